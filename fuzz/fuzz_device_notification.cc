// Device-notification records (disk-interface arrival and removal, the driver's custom event) as
// the service's handler receives them, decoded and handed to a recording core.
//
// Input: the event type's selector byte, then the record's bytes. The platform hands over a
// record as long as its size field says; the target keeps that promise by padding a record whose
// size field claims more than the input holds (up to the decoder's own limit, beyond which the
// decoder must refuse the record before reading it).
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "host/host_state.h"
#include "host/notifications.h"
#include "host/server_parts.h"
#include "plat/device_events.h"

namespace {

constexpr uint32_t kEventTypes[] = {plat::kDbtDeviceArrival, plat::kDbtDeviceRemoveComplete, plat::kDbtCustomEvent,
                                    plat::kDbtDeviceQueryRemove};
constexpr size_t kLargestRecord = 64 * 1024;

// Records what reaches the core; arrivals are not followed further (they open the disk).
class RecordingCore : public HostCore {
 public:
  int init() override { return 0; }
  StopAnswer prepare_shutdown(bool) override { return StopAnswer::agree; }
  bool shutdown() override { return true; }
  void handle_device_event(const DeviceEvent& event) override { check(event.text); }

  size_t record_size = 0;

 private:
  // A text decoded from a record lies within it and stops at its terminator.
  void check(const std::string& text) const {
    if (text.size() >= record_size || text.find('\0') != std::string::npos) __builtin_trap();
  }
};

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

std::string with_selector(uint8_t selector, const std::vector<uint8_t>& record) {
  return std::string(1, static_cast<char>(selector)) + std::string(record.begin(), record.end());
}

// Records as the system builds them (the simulated machine's encoders lay out the same bytes).
void write_seeds() {
  const std::string path = "\\\\?\\scsi#disk&ven_nvme&prod_sim#4&1a2b3c4d&0&000000#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  const size_t iface_size = (plat::kDevIfaceNameOffset + 2 * (path.size() + 1) + 7) / 8 * 8;
  std::vector<uint8_t> iface(iface_size, 0);
  put32(iface, 0, static_cast<uint32_t>(iface_size));
  put32(iface, 4, plat::kDbtDevtypDeviceInterface);
  for (size_t i = 0; i < path.size(); ++i) iface[plat::kDevIfaceNameOffset + 2 * i] = static_cast<uint8_t>(path[i]);
  tarvo_fuzz::write_seed("disk-arrival.bin", with_selector(0, iface));
  tarvo_fuzz::write_seed("disk-removal.bin", with_selector(1, iface));

  const std::string nqn = "nqn.2014-08.org.example:nvme:SIM0001      ";
  const size_t handle_size = (plat::kDevHandleDataOffset + 4 + nqn.size() + 1 + 7) / 8 * 8;
  std::vector<uint8_t> handle(handle_size, 0);
  put32(handle, 0, static_cast<uint32_t>(handle_size));
  put32(handle, 4, plat::kDbtDevtypHandle);
  const auto& g = kTarvoEventGuid;
  put32(handle, plat::kDevHandleGuidOffset, g.data1);
  std::memcpy(&handle[plat::kDevHandleGuidOffset + 4], &g.data2, 2);
  std::memcpy(&handle[plat::kDevHandleGuidOffset + 6], &g.data3, 2);
  std::memcpy(&handle[plat::kDevHandleGuidOffset + 8], g.data4.data(), 8);
  put32(handle, plat::kDevHandleNameOffsetOffset, 0xFFFFFFFFu);
  put32(handle, plat::kDevHandleDataOffset, 1);  // drive removed
  std::memcpy(&handle[plat::kDevHandleDataOffset + 4], nqn.data(), nqn.size());
  tarvo_fuzz::write_seed("driver-event.bin", with_selector(2, handle));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvo_fuzz::quiet_logs();
  if (tarvo_fuzz::making_seeds()) write_seeds();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t event_type = kEventTypes[data[0] % std::size(kEventTypes)];
  std::vector<uint8_t> record(data + 1, data + size);
  if (record.size() >= 4) {
    uint32_t claimed = 0;
    std::memcpy(&claimed, record.data(), 4);
    if (claimed > record.size() && claimed <= kLargestRecord) record.resize(claimed, 0);
  }
  // Copy to a buffer of the record's exact size, so that reads past it are seen.
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[std::max<size_t>(record.size(), 1)]);
  if (!record.empty()) std::memcpy(bytes.get(), record.data(), record.size());
  const void* rec = record.empty() ? nullptr : bytes.get();

  if (rec != nullptr && record.size() < 4) return 0;  // shorter than the size field: not a record
  auto core = std::make_shared<RecordingCore>();
  core->record_size = record.size();
  if (auto r = decode_interface_record(rec)) core->handle_device_event({DeviceEventKind::disk_removed, 0, r->path});
  if (auto r = decode_handle_record(rec))
    core->handle_device_event({DeviceEventKind::driver_event, r->event_code, r->text});
  (void)record_kind(rec);

  // The handler itself, with a core that only records (an arrival's disk lookup is not reached
  // without a core, so the handler runs without one for those).
  if (event_type != plat::kDbtDeviceArrival) set_core_ref(core);
  HandleDeviceEvent(event_type, rec);
  set_core_ref(nullptr);
  return 0;
}
