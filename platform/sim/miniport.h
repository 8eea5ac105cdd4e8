#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "plat/errors.h"
#include "sim/device_io_sim.h"
#include "sim/miniport_records.h"

// The product's kernel-mode storage miniport on the simulated machine: the device behind the
// "Tarvo Virtual NVMe Controller" storage-port interface. It takes the service-command control
// (IOCTL_MINIPORT_PROCESS_SERVICE_IRP), checks every envelope (total length, payload length,
// trailing zero word) and answers each sub-command with its record:
//  - drive instances 0..31 (ALLOC_ID / FREE_ID, bound NVMe controllers, attached block devices);
//  - queue facts of NVMe controllers bound to the product's driver (world "nvme_controllers");
//  - internal read, write and flush on the media files;
//  - the DMA pool and queue-memory descriptions and MAP_ADDR / UNMAP_ADDR over a sparse
//    physical-memory arena that lives in this process;
//  - PCI configuration spaces of the machine's functions (controllers and their slot ports) with
//    capability chains: PCI Express capability with Slot Capabilities / Slot Control, NPEM;
//  - drive-group and virtual-drive records, checked field by field, with their life in the driver
//    (created, reset, resumed, destroyed; a virtual drive started, resumed, destroyed). A started
//    virtual drive appears as a disk of the machine a short while later (world "disks", entry
//    "vd<dg>_<vd>" with vendor "TARVO", its NQN as WWID and a media file of its size, numbered
//    \\.\PhysicalDrive<n> with the lowest free number); destroying it takes the disk away;
//  - driver version, CPU count, test counters, Opal send / receive.
// Driver state (drive instances, drive-group and virtual-drive records and their states, mapped
// ranges, the NQNs marked for kernel memory, the drives' group IDs) is kept in the machine, not in
// one process: <world dir>/driver/miniport.json and the journal of mapped ranges
// driver/mappings.log under flock on driver/miniport.lock (a command that only reads the state
// takes it from memory while the file is unchanged), and the physical-memory arena in the
// sparse file driver/memory. A service that stops or dies and starts
// again meets the driver as it left it, as with a kernel driver that outlives its service;
// sim::reboot_machine (`tarvo-sim reboot`) clears it as a power cycle would. world.json supplies the
// facts.
//
// world.json, all keys optional:
//   "miniport": { "present": true, "version": "1.2.0.0", "cpu_count": 16,
//                 "test_info": { "total_gpu_request": 0, "inflight_gpu_request": 0,
//                                "total_cpu_request": 0, "inflight_cpu_request": 0 },
//                 "dma_pool_pages": { "kernel": 2048, "gpu": 2048 },
//                 "vd_disk_delay_ms": 2000 }   // machine clock from VD_CREATE to the disk
//   per NVMe controller: "io_queues" (64), "qlen" (9), "mdts" (64), "io_timeout_ms" (30000),
//                 "force_dblfwd" (false), "not_ready" (false: true answers a namespace size of 0),
//                 "ready_delay_ms" (0: the size stays 0 for that long, by the machine's clock, after
//                 the controller is first asked for on the product's driver)
//   per controller "slot": "npem" (false), "caps" ("normal", "loop": the standard list points
//                 back to an earlier entry, "ext_loop": the extended list loops, "ones": every
//                 read answers all ones), "attention_indicator" / "power_indicator" (true)
//   faults: { "call": "miniport.service", "target": "<command name>", "code": <sub-code>, ... }
//
// Tests reach the miniport of a machine with Miniport::of(machine) and can make any sub-command
// fail with a Windows error, answer pending (see answer_pending), or answer odd output bytes.
namespace sim {

class Machine;

// One envelope as received.
struct MiniportEnvelope {
  std::uint32_t control_code = 0;
  std::uint32_t sub_code = 0;        // 0 when the input is too short to hold one
  std::vector<std::uint8_t> bytes;   // the whole input of the control
  std::uint32_t out_size = 0;        // size of the caller's output buffer
  bool valid = false;                // the envelope passed the checks
};

// What the Opal responder sees and answers (target = drive instance).
struct OpalTransfer {
  bool send = false;
  std::uint32_t target = 0;
  std::uint8_t protocol = 0;
  std::uint16_t comid = 0;
  std::string device;                // the instance's device: "nvme:<controller id>" or "disk:<id>"
  std::vector<std::uint8_t> data;    // send: the data bytes
};
// One write to a PCI configuration space, as the miniport took it (Slot Control, NPEM Control and
// every other register): the register's value of the write's width before and after it (all ones
// for a function that is not there; read-only bits keep their value).
struct PciConfigWrite {
  std::uint64_t location = 0;  // PciLocation of the function
  std::uint32_t offset = 0;
  std::uint32_t width = 0;     // 1, 2 or 4
  std::uint32_t value = 0;     // the value written
  std::uint32_t before = 0;
  std::uint32_t after = 0;
};

// Answers one transfer: 0 or a Windows error; for a receive fills `out` (the caller's buffer).
using OpalResponder = std::function<plat::WinError(const OpalTransfer& t, std::span<std::uint8_t> out)>;

class Miniport : public DeviceComponent, public std::enable_shared_from_this<Miniport> {
 public:
  explicit Miniport(Machine& machine);
  ~Miniport() override;

  // The miniport of a machine (null when the component is not installed).
  static std::shared_ptr<Miniport> of(Machine& machine);

  std::shared_ptr<DeviceFile> open(std::string_view path, const plat::OpenArgs& args, plat::WinError& error) override;

  // ---- what tests check ---------------------------------------------------------------------
  std::vector<MiniportEnvelope> envelopes() const;  // oldest first, at most the last 10000
  std::vector<MiniportEnvelope> envelopes(std::uint32_t sub_code) const;
  void clear_envelopes();
  // Virtual-drive disk timer threads this process holds, running or finished but not yet joined.
  std::size_t vd_disk_timer_threads() const;

  // ---- what tests inject (count -1: every call) -----------------------------------------------
  void fail_command(std::uint32_t sub_code, plat::WinError error, int count = -1);
  // Answers pending, decided before the command runs:
  //  - answer_pending: the command runs now and its answer arrives `delay` later on the machine's
  //    clock (virtual in tests); a cancel comes too late to stop it;
  //  - answer_pending_cancel: the command does not run; it stays pending until it is cancelled
  //    (cancel_io or closing the handle) and then ends with 995. Sent without an OVERLAPPED it is
  //    aborted (995) at once.
  void answer_pending(std::uint32_t sub_code, std::chrono::milliseconds delay, int count = -1);
  void answer_pending_cancel(std::uint32_t sub_code, int count = -1);
  // Answers success with these bytes in the output buffer instead of the real answer.
  void answer_odd(std::uint32_t sub_code, std::vector<std::uint8_t> output, int count = -1);
  void clear_injections();
  void set_opal_responder(OpalResponder responder);

  // ---- driver state ---------------------------------------------------------------------------
  enum class InstanceKind { free, allocated, nvme, block };
  InstanceKind instance_kind(std::uint32_t instance) const;
  std::size_t instances_in_use() const;
  bool has_dg(std::uint32_t dg_id) const;
  std::optional<mp::DgCreate> dg_record(std::uint32_t dg_id) const;
  std::optional<mp::VdCreate> vd_record(std::uint32_t vd_key) const;
  // The life of a drive group or virtual drive in the driver: its last command and how often it
  // was resumed or reset. None while the driver does not hold it (never made, or destroyed).
  struct SetLife {
    enum class Phase { created, started, resumed, reset } phase = Phase::created;
    std::uint32_t resumes = 0;
    std::uint32_t resets = 0;
  };
  std::optional<SetLife> dg_life(std::uint32_t dg_id) const;
  std::optional<SetLife> vd_life(std::uint32_t vd_key) const;
  // The world disk id of a virtual drive's disk ("vd<dg>_<vd>").
  static std::string vd_disk_id(std::uint32_t vd_key);
  std::set<std::string> forcekmem_nqns() const;
  std::size_t mappings() const;
  // The current configuration space of a PCI function (4096 bytes), empty when it has none.
  std::vector<std::uint8_t> pci_config(std::uint64_t location) const;
  // The configuration-space writes taken, oldest first (at most the last 10000).
  std::vector<PciConfigWrite> pci_config_writes() const;
  void clear_pci_config_writes();
  // The arena's host address of a physical address, null outside the arena.
  void* arena_host_address(std::uint64_t phys) const;

  // Answers one control (called by the open file).
  void handle(std::shared_ptr<IoctlRequest> request);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Names of the sub-commands ("IOCTL_QUERY_PCI_NVME"), "" for an unknown code.
std::string miniport_command_name(std::uint32_t sub_code);

}  // namespace sim
