#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "plat/device_io.h"
#include "sim/clock.h"
#include "sim/faults.h"

// DeviceIo of the simulated machine: a dispatcher that hands every open to the component that
// answers the path, keeps the handles, their positions and the overlapped requests in flight, and
// applies injected faults. It answers nothing by itself: a path no component takes is "file not
// found" (2).
//
// Plugging a component in: derive from DeviceComponent (opens) and DeviceFile (one open handle),
// then register it from your own .cc file under platform/sim:
//
//   static sim::ComponentRegistration reg("nvme-disks", [](sim::Machine& m) {
//     m.device_io().add_component("\\\\?\\scsi#disk&ven_nvme", std::make_shared<NvmeDisks>(m));
//   });
//
// Prefixes match with letter case ignored; the longest prefix is asked first, and a component
// answering kErrorFileNotFound passes the open on to the next shorter matching prefix.
namespace sim {

struct IoResult {
  bool ok = true;
  plat::WinError error = 0;
  std::uint32_t bytes = 0;
  static IoResult success(std::uint32_t bytes = 0) { return {true, 0, bytes}; }
  static IoResult failure(plat::WinError e) { return {false, e, 0}; }
};

// One device control handed to a component. `input` is the caller's input (copied); `output` is
// the caller's buffer, valid until the request has ended. A component ends it exactly once, in
// one of three ways, before ioctl() returns or later from any thread:
//  - complete(): the answer now (a synchronous answer, or a pending one ended by the component's
//    own thread);
//  - complete_at(): a pending answer decided now and delivered when the machine's clock reaches
//    `when` (so a test on the virtual clock sees it complete, or time out, without real waiting);
//    a cancel does not stop it: the command has already taken effect;
//  - end_on_cancel(): a pending command that has not taken effect and ends only when cancelled
//    (cancel_io, or closing the handle), with 995.
class IoctlRequest {
 public:
  std::uint32_t code = 0;
  std::vector<std::uint8_t> input;
  std::span<std::uint8_t> output;
  bool overlapped = false;  // the caller uses the pending form

  void complete(IoResult r);
  void complete_at(std::chrono::steady_clock::time_point when, IoResult r, std::vector<std::uint8_t> answer);
  void end_on_cancel();
  bool cancelled() const { return cancelled_.load(); }  // cancel_io was called; end soon with 995

 private:
  friend class DeviceIoSim;
  void complete_locked(IoResult r);
  void deliver_locked();  // the answer of complete_at, now
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  IoResult result_;
  std::optional<std::chrono::steady_clock::time_point> ready_at_;
  IoResult scheduled_;
  std::vector<std::uint8_t> answer_;
  bool end_on_cancel_ = false;
  std::atomic<bool> cancelled_{false};
};

// One open of a device path. Offsets are explicit; the dispatcher keeps the handle's position.
class DeviceFile {
 public:
  virtual ~DeviceFile() = default;
  // Default: kErrorInvalidFunction.
  virtual void ioctl(std::shared_ptr<IoctlRequest> request);
  virtual IoResult read(std::uint64_t offset, std::span<std::uint8_t> buffer);
  virtual IoResult write(std::uint64_t offset, std::span<const std::uint8_t> buffer);
  virtual IoResult flush();
  // The length of the device (for a seek from the end); nullopt when it has none.
  virtual std::optional<std::uint64_t> length();
  // Default: node 0.
  virtual bool numa_node(std::uint16_t& node, plat::WinError& error);
};

class DeviceComponent {
 public:
  virtual ~DeviceComponent() = default;
  // Opens `path`; null with `error` set when it cannot (kErrorFileNotFound: not mine).
  virtual std::shared_ptr<DeviceFile> open(std::string_view path, const plat::OpenArgs& args, plat::WinError& error) = 0;
};

class DeviceIoSim : public plat::DeviceIo {
 public:
  // Waits of the callers (pending controls, overlapped results) run on `clock`.
  DeviceIoSim(Faults& faults, Clock& clock) : faults_(faults), clock_(clock) {}

  void add_component(std::string prefix, std::shared_ptr<DeviceComponent> component);

  // Handles now open (for tests that check nothing leaks).
  std::size_t open_handles() const;
  // The path a handle was opened with, empty for an unknown handle.
  std::string handle_path(plat::Handle h) const;

  plat::Handle open(std::string_view path, const plat::OpenArgs& args, plat::WinError& error) override;
  bool close(plat::Handle h) override;
  bool ioctl(plat::Handle h, std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
             std::uint32_t& bytes_returned, plat::WinError& error) override;
  bool ioctl_overlapped(plat::Handle h, std::uint32_t code, std::span<const std::uint8_t> in,
                        std::span<std::uint8_t> out, plat::Overlapped& ov, std::uint32_t& bytes_returned,
                        plat::WinError& error) override;
  bool get_overlapped_result(plat::Handle h, plat::Overlapped& ov, std::uint32_t& bytes_returned,
                             std::optional<std::chrono::milliseconds> wait, plat::WinError& error) override;
  bool cancel_io(plat::Handle h, const plat::Overlapped& ov, plat::WinError& error) override;
  bool read(plat::Handle h, std::span<std::uint8_t> buffer, std::uint32_t& bytes_read, plat::WinError& error) override;
  bool write(plat::Handle h, std::span<const std::uint8_t> buffer, std::uint32_t& bytes_written,
             plat::WinError& error) override;
  bool seek(plat::Handle h, std::int64_t distance, plat::SeekFrom from, std::uint64_t& new_position,
            plat::WinError& error) override;
  bool flush(plat::Handle h, plat::WinError& error) override;
  bool numa_node(plat::Handle h, std::uint16_t& node, plat::WinError& error) override;

 private:
  struct OpenFile {
    std::string path;
    plat::OpenArgs args;
    std::shared_ptr<DeviceFile> file;
    std::mutex mu;  // guards position
    std::uint64_t position = 0;
    std::map<std::uint64_t, std::shared_ptr<IoctlRequest>> pending;  // under DeviceIoSim::mu_
  };
  std::shared_ptr<OpenFile> find(plat::Handle h) const;
  std::optional<plat::WinError> fault(std::string_view call, std::string_view path,
                                      std::optional<std::uint32_t> code = std::nullopt);
  // The open file of a handle, once the call's injected fault (if any) has been applied; null with
  // `error` set when the handle is unknown or the fault hits.
  std::shared_ptr<OpenFile> enter(plat::Handle h, std::string_view call, plat::WinError& error,
                                  std::optional<std::uint32_t> code = std::nullopt);
  // ReadFile and WriteFile: the access check, the fault, the transfer at the handle's position.
  template <class Buffer, class Op>
  bool transfer(plat::Handle h, std::string_view call, std::uint32_t access, Buffer buffer, std::uint32_t& bytes,
                plat::WinError& error, Op op);
  static std::shared_ptr<IoctlRequest> make_request(std::uint32_t code, std::span<const std::uint8_t> in,
                                                    std::span<std::uint8_t> out, bool overlapped);
  // Hands the request to the handle's component.
  static void start(OpenFile& f, const std::shared_ptr<IoctlRequest>& r);
  // Waits (the request's mutex held in `g`) until the request has ended, delivering a scheduled
  // answer whose time has come; nullopt waits without limit. False when `wait` ran out first.
  bool await(IoctlRequest& r, std::unique_lock<std::mutex>& g, std::optional<std::chrono::nanoseconds> wait);
  // The answer of a completed control (its mutex held by the caller).
  static bool collect(const IoctlRequest& r, std::uint32_t& bytes_returned, plat::WinError& error);

  Faults& faults_;
  Clock& clock_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<DeviceComponent>>> components_;
  std::map<plat::Handle, std::shared_ptr<OpenFile>> handles_;
  plat::Handle next_handle_ = 0x100;
  std::uint64_t next_token_ = 1;
};

}  // namespace sim
