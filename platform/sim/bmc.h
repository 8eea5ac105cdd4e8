#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "plat/ipmi.h"

// The baseboard management controller of the simulated machine, behind plat::Ipmi: the WMI class
// "Microsoft_IPMI" in "ROOT\WMI" with one instance and its method "RequestResponse".
//
// world.json:
//   "bmc": null                      no BMC (the default): getting the class fails (WBEM_E_INVALID_CLASS)
//   "bmc": { "profile": "dell",      "dell" answers the drive-state requests below, "generic" (the
//                                    default) answers every request with completion code 0 and no data
//            "server_type": 32,      dell: byte 10 of the GetSystemInfo (0xDD, set 2) answer
//            "bays": [ { "pci": { "segment": 0, "bus": 65, "device": 0, "function": 0 },
//                        "bay": 0, "slot": 3 } ],
//                                    dell: the bay and slot of the drive at a PCI address; without
//                                    the key every NVMe controller with a "pci" address is in bay 0,
//                                    slot = its "slot"."slot_number" (else its position)
//            "completion_code": 0 }  answered to every request instead (for failure paths)
//   faults: "ipmi.co_initialize|create_locator|connect_server|set_proxy_blanket|get_class|
//            enumerate_instances|next_instance|instance_text|method_in_params|put_in_params|
//            exec_method" (HRESULT errors); exec_method's target is "netfn=0x30 cmd=0xd5", its code
//            netfn << 8 | cmd.
//
// Dell requests answered: GetSystemInfo (netfn 0x06, cmd 0x59, data 00 DD 02 00); get bay/slot
// (netfn 0x30, cmd 0xD5, data 01 <sub> 06 00 00 00 <bus> <device*8+function>, sub 0x07 for server
// types 0x10/0x11, 0x17 for 0x20/0x21, 0x37 otherwise): bytes 7 and 8 of the answer, 0xFF when
// the address has no bay; SetDriveState (netfn 0x30, cmd 0xD5, 20 bytes 00 <sub> 0E 00 00 00 0E 00
// <bay> <slot> <state low> <state high> 00..., sub 0x04/0x14/0x34): the state is kept per bay and
// slot. A sub-function that does not fit the server type answers completion code 0xCC.
//
// Every request answered is recorded: in memory (tests) and as one JSON line in
// "<world dir>/ipmi.log" ({"netfn","cmd","lun","sa","data","ccode","response"}).
namespace sim {

class Machine;

struct BmcRequest {
  std::uint8_t netfn = 0;
  std::uint8_t cmd = 0;
  std::uint8_t lun = 0;
  std::uint8_t sa = 0;
  std::vector<std::uint8_t> data;
  std::uint8_t ccode = 0;
  std::vector<std::uint8_t> response;  // the response data after the completion code
};

class Bmc : public plat::Ipmi, public std::enable_shared_from_this<Bmc> {
 public:
  explicit Bmc(Machine& machine);

  // The BMC of a machine (null when the component is not installed).
  static std::shared_ptr<Bmc> of(Machine& machine);

  plat::HResult co_initialize() override;
  void co_uninitialize() override;
  plat::HResult create_locator(std::unique_ptr<plat::IpmiConnection>& out) override;

  // ---- what tests check ---------------------------------------------------------------------
  std::vector<BmcRequest> requests() const;  // oldest first, at most the last 10000
  void clear_requests();
  // Dell drive states by (bay, slot).
  std::map<std::pair<std::uint8_t, std::uint8_t>, std::uint16_t> drive_states() const;
  // COM initialisations not yet undone, and connections (locators) still alive.
  int com_balance() const { return com_.load(); }
  int live_connections() const { return connections_.load(); }
  std::filesystem::path request_log() const;

  // A test's own answer to a request; nullopt: the profile answers.
  using Responder = std::function<std::optional<plat::IpmiResponseParams>(const plat::IpmiRequestParams&)>;
  void set_responder(Responder responder);

  // ---- used by the connections ----------------------------------------------------------------
  Machine& machine() { return machine_; }
  bool present() const;
  plat::HResult answer(const plat::IpmiRequestParams& in, plat::IpmiResponseParams& out);
  void connection_made() { ++connections_; }
  void connection_gone() { --connections_; }

 private:
  Machine& machine_;
  mutable std::mutex mu_;
  std::deque<BmcRequest> log_;
  std::map<std::pair<std::uint8_t, std::uint8_t>, std::uint16_t> states_;
  Responder responder_;
  std::atomic<int> com_{0};
  std::atomic<int> connections_{0};
};

}  // namespace sim
