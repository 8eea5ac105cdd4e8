// Answers of the kernel driver's service-command channel: every answer the service reads back
// (immediate, pending, cancelled after the pending limit, failed; any byte count, short or longer
// than the buffer) through the command wrappers, and the PCI capability walks over configuration
// registers read through the channel.
//
// Input: a stream of answers, one per command sent, each
//   mode byte (low 2 bits: 0 immediate, 1 pending then done, 2 pending past the limit, 3 failed),
//   byte count (16 bits, little-endian), then as many answer bytes as fit the caller's buffer.
// Once the input is used up, every command fails.
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "fuzz_common.h"
#include "hw/driver/channel.h"
#include "hw/driver/pci_config.h"
#include "plat/device_io.h"

namespace {

struct Answer {
  uint8_t mode = 3;
  uint16_t bytes = 0;
  std::vector<uint8_t> data;
};

// A driver that answers each command with the next answer of the input.
class ScriptedDriver : public plat::DeviceIo {
 public:
  ScriptedDriver(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  plat::Handle open(std::string_view, const plat::OpenArgs&, plat::WinError& error) override {
    error = plat::kErrorAccessDenied;
    return plat::kInvalidHandle;
  }
  bool close(plat::Handle) override { return true; }
  bool ioctl(plat::Handle, std::uint32_t, std::span<const std::uint8_t>, std::span<std::uint8_t>, std::uint32_t&,
             plat::WinError& error) override {
    error = plat::kErrorInvalidFunction;
    return false;
  }
  bool ioctl_overlapped(plat::Handle, std::uint32_t code, std::span<const std::uint8_t> in,
                        std::span<std::uint8_t> out, plat::Overlapped& ov, std::uint32_t& bytes_returned,
                        plat::WinError& error) override {
    if (code != IOCTL_MINIPORT_PROCESS_SERVICE_IRP || in.size() < TARVO_ENVELOPE_OVERHEAD) __builtin_trap();
    const Answer a = next(out.size());
    if (!a.data.empty()) std::memcpy(out.data(), a.data.data(), a.data.size());
    switch (a.mode & 3) {
      case 0:
        bytes_returned = a.bytes;
        error = 0;
        return true;
      case 1:
      case 2:
        pending_ = a;
        ov.token = 1;
        error = plat::kErrorIoPending;
        return false;
      default:
        // A failure's error is taken from the count; "pending" is only ever a request in flight.
        error = a.bytes == 0 || a.bytes == plat::kErrorIoPending ? plat::kErrorIoDevice : a.bytes;
        return false;
    }
  }
  bool get_overlapped_result(plat::Handle, plat::Overlapped& ov, std::uint32_t& bytes_returned,
                             std::optional<std::chrono::milliseconds> wait, plat::WinError& error) override {
    if (ov.token == 0 || !pending_) __builtin_trap();  // nothing in flight
    if ((pending_->mode & 3) == 2 && wait && !cancelled_) {
      error = plat::kWaitTimeout;
      return false;
    }
    ov.token = 0;
    bytes_returned = pending_->bytes;
    const bool cancelled = cancelled_;
    pending_.reset();
    cancelled_ = false;
    error = cancelled ? plat::kErrorOperationAborted : 0;
    return !cancelled;
  }
  bool cancel_io(plat::Handle, const plat::Overlapped& ov, plat::WinError& error) override {
    if (ov.token == 0 || !pending_) {
      error = plat::kErrorNotFound;
      return false;
    }
    cancelled_ = true;
    error = 0;
    return true;
  }
  bool read(plat::Handle, std::span<std::uint8_t>, std::uint32_t&, plat::WinError& error) override {
    error = plat::kErrorInvalidFunction;
    return false;
  }
  bool write(plat::Handle, std::span<const std::uint8_t>, std::uint32_t&, plat::WinError& error) override {
    error = plat::kErrorInvalidFunction;
    return false;
  }
  bool seek(plat::Handle, std::int64_t, plat::SeekFrom, std::uint64_t&, plat::WinError& error) override {
    error = plat::kErrorInvalidFunction;
    return false;
  }
  bool flush(plat::Handle, plat::WinError& error) override {
    error = plat::kErrorInvalidFunction;
    return false;
  }
  bool numa_node(plat::Handle, std::uint16_t&, plat::WinError& error) override {
    error = plat::kErrorInvalidFunction;
    return false;
  }

  bool used_up() const { return at_ >= size_; }

 private:
  Answer next(size_t room) {
    Answer a;
    if (at_ + 3 > size_) {
      at_ = size_;
      return a;  // failed
    }
    a.mode = data_[at_];
    a.bytes = static_cast<uint16_t>(data_[at_ + 1] | data_[at_ + 2] << 8);
    at_ += 3;
    const size_t n = std::min(room, size_ - at_);
    a.data.assign(data_ + at_, data_ + at_ + n);
    at_ += n;
    return a;
  }

  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  std::optional<Answer> pending_;
  bool cancelled_ = false;
};

class ScriptedHandle : public TarvoHandle {
 public:
  explicit ScriptedHandle(std::shared_ptr<ScriptedDriver> io) : io_(std::move(io)) {}
  plat::Handle get() const override { return 0x100; }
  std::shared_ptr<plat::DeviceIo> device_io() const override { return io_; }

 private:
  std::shared_ptr<ScriptedDriver> io_;
};

void put_answer(std::string& out, uint8_t mode, uint16_t bytes, const void* data, size_t size) {
  out.push_back(static_cast<char>(mode));
  out.push_back(static_cast<char>(bytes & 0xFF));
  out.push_back(static_cast<char>(bytes >> 8));
  out.append(static_cast<const char*>(data), size);
}

// The answers of a sound driver to the first commands below, and a configuration space with a
// PCI Express capability and one extended capability, as the simulated miniport would give them.
void write_seeds() {
  std::string s;
  const char version[TARVO_VERSION_FIELD] = "1.4.2";
  put_answer(s, 0, sizeof version, version, sizeof version);
  NvmeQueryRecord q{};
  q.nr_sectors = 1 << 21;
  q.nrq = 8;
  q.qlen = 10;
  q.mdts = 64;
  q.lba_shift = 9;
  std::memcpy(q.model, "SimNVMe", 7);
  put_answer(s, 1, sizeof q, &q, sizeof q);
  const uint32_t id = 3, cpus = 16;
  put_answer(s, 0, 4, &id, 4);
  put_answer(s, 2, 4, &cpus, 4);
  tarvo_fuzz::write_seed("sound-driver.bin", s);

  std::string pci;
  auto reg = [&](uint32_t value) { put_answer(pci, 0, 4, &value, 4); };
  for (int i = 0; i < 4; ++i) put_answer(pci, 3, 0, nullptr, 0);  // version, query, id, cpus fail
  put_answer(pci, 3, 0, nullptr, 0);                               // test info
  put_answer(pci, 3, 0, nullptr, 0);                               // map
  // find_capability(0x10): status, pointer, then (id, next) pairs; find_ext_capability walks the
  // capabilities again, then reads the extended headers.
  const uint32_t capability_walk[] = {0x10, 0x40, 0x01, 0x50, 0x10, 0x00};
  for (int walk = 0; walk < 2; ++walk) {
    for (uint32_t value : capability_walk) reg(value);
  }
  reg(0x14010001);  // AER at 0x100, next 0x140
  reg(0x00010029);  // NPEM at 0x140, last
  tarvo_fuzz::write_seed("pci-capabilities.bin", pci);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvo_fuzz::quiet_logs();
  if (tarvo_fuzz::making_seeds()) write_seeds();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto io = std::make_shared<ScriptedDriver>(data, size);
  TarvoHandlePtr h = std::make_shared<ScriptedHandle>(io);

  std::string version;
  if (ioctl_get_driver_version(h, version) == 0 && version.size() > TARVO_VERSION_FIELD) __builtin_trap();

  NvmeQueryRecord query{};
  std::memcpy(query.nqn, "nqn.2014-08.org.example:fuzz", 28);
  (void)ioctl_query_pci_nvme(h, &query);

  (void)ioctl_alloc_id(h);
  (void)ioctl_get_cpu_nr(h);
  TestInfoRecord info{};
  (void)ioctl_get_test_info(h, &info);
  (void)ioctl_map_addr(h, 0x100000, 4096);

  const PciConfigSpace config(make_pci_location(0, 0x40, 0, 0), h);
  const int cap = config.find_capability(kPciCapIdExpress);
  if (cap != -1 && (cap < 4 || cap > 0xFC || cap % 4 != 0)) __builtin_trap();
  const int ext = config.find_ext_capability(kPciExtCapIdNpem);
  if (ext != -1 && (ext < 4 || ext > 0xFFC || ext % 4 != 0)) __builtin_trap();

  if (!io->used_up()) {
    static TARVO_DMA_Pool pool;
    pool = TARVO_DMA_Pool{};
    (void)ioctl_get_dma_pool(h, &pool);
  }
  return 0;
}
