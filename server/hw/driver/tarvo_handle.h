#pragma once

#include <memory>

#include "plat/device_io.h"
#include "plat/types.h"

// A handle to a Windows device. Always held through std::shared_ptr<TarvoHandle>; the kernel
// driver's handle is shared by the service core, the GPU objects, the drive objects, the LED
// manager and the self-encrypting-drive transport.
class TarvoHandle {
 public:
  virtual ~TarvoHandle() = default;
  // The native handle (plat::kInvalidHandle when there is none).
  virtual plat::Handle get() const = 0;
  // The device interface the handle was opened on, through which everything sent on it goes
  // (null: the current platform's).
  virtual std::shared_ptr<plat::DeviceIo> device_io() const { return nullptr; }
};

// A native handle that is closed when the object goes. Wraps the miniport interface opened by
// open_tarvo_handle and the per-drive device handles.
class TarvoWinHandle : public TarvoHandle {
 public:
  // Takes ownership of `handle`, which `io` (by default the current platform's DeviceIo) opened;
  // the handle is closed through the same DeviceIo.
  explicit TarvoWinHandle(plat::Handle handle, std::shared_ptr<plat::DeviceIo> io = nullptr);
  ~TarvoWinHandle() override;
  TarvoWinHandle(const TarvoWinHandle&) = delete;
  TarvoWinHandle& operator=(const TarvoWinHandle&) = delete;

  plat::Handle get() const override { return handle_; }
  std::shared_ptr<plat::DeviceIo> device_io() const override { return io_; }

 private:
  plat::Handle handle_;
  std::shared_ptr<plat::DeviceIo> io_;
};

// Description of the product's storage miniport in the device tree.
inline constexpr const char* kTarvoMiniportDescription = "Tarvo Virtual NVMe Controller";

// Finds the product's miniport among the present storage-port devices and opens its interface for
// overlapped I/O. Empty on failure (logged).
std::shared_ptr<TarvoHandle> open_tarvo_handle();
