#pragma once

// The parts of the simulated miniport, shared by its files (miniport*.cc, each one concern):
// miniport.cc the component and its arena, miniport_state.cc the driver state as one value,
// miniport_state_file.cc its file and the state lock, miniport_mappings.cc the mapping journal,
// miniport_commands.cc the command table, miniport_devices.cc drive instances and their I/O,
// miniport_sets.cc drive groups and virtual drives, miniport_vd_disks.cc the virtual drives'
// disks, miniport_config_space.cc PCI configuration spaces, miniport_test_controls.cc what tests
// ask and set.

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sim/machine.h"
#include "sim/media_file.h"
#include "sim/miniport.h"
#include "sim/miniport_pci.h"
#include "sim/names.h"
#include "sim/report.h"
#include "sim/world_edit.h"

namespace sim {

using plat::WinError;

namespace miniport_detail {

constexpr std::uint32_t kMaxInstances = 32;
constexpr std::uint64_t kMiB = 1024ull * 1024;
constexpr std::uint64_t kPage = 4096;
constexpr std::uint64_t kArenaPhysBase = 0x200000000ull;  // 8 GiB
constexpr std::uint64_t kPreallocRegion = 128 * kMiB;
constexpr std::uint64_t kBarSize = 16 * 1024;
constexpr std::uint64_t kBarSlots = 1024;
constexpr std::size_t kEnvelopeLogLimit = 10000;

template <class T>
T load(std::span<const std::uint8_t> in) {
  T v;
  std::memcpy(&v, in.data(), sizeof(T));
  return v;
}

template <class T>
void store(std::span<std::uint8_t> out, const T& v) {
  std::memcpy(out.data(), &v, sizeof(T));
}

inline bool all_zero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

// Length of a text field that must be zero-terminated inside the field; nullopt when it is not.
inline std::optional<std::size_t> terminated_length(const char* field, std::size_t size) {
  const std::size_t n = strnlen(field, size);
  if (n == size) return std::nullopt;
  return n;
}

inline std::uint32_t jnum(const Json& j, const char* key, std::uint32_t def) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<std::uint32_t>() : def;
}

inline const Json& jobj(const Json& j, const char* key) {
  static const Json empty = Json::object();
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? *it : empty;
}

}  // namespace miniport_detail

struct Miniport::Impl {
  explicit Impl(Machine& m) : machine(m) {}
  ~Impl();

  Machine& machine;
  mutable std::mutex mu;

  std::deque<MiniportEnvelope> log;

  struct Injection {
    enum class Kind { fail, pending, pending_cancel, odd } kind = Kind::fail;
    WinError error = 0;
    std::chrono::milliseconds delay{0};
    std::vector<std::uint8_t> output;
    int count = -1;
  };
  std::map<std::uint32_t, std::vector<Injection>> injections;
  OpalResponder opal_responder;

  struct Instance {
    InstanceKind kind = InstanceKind::free;
    std::int64_t ctrl_id = -1;  // nvme
    std::string device_key;     // block: "disk:<id>" or "nvme:<id>"
    std::string media;
    std::uint64_t size = 0;
    bool disabled = false;
    bool dblfwd = false;
    std::chrono::steady_clock::time_point ready_at{};  // nvme: "not ready" until then
    std::uint64_t revision = 0;  // nvme: the newest world revision it was found bound in
  };
  // What the driver keeps in the machine (driver/miniport.json): read and written as one value.
  struct DriverState {
    std::array<Instance, miniport_detail::kMaxInstances> inst;
    std::map<std::uint32_t, mp::DgCreate> dgs;
    std::map<std::uint32_t, mp::VdCreate> vds;
    std::map<std::uint32_t, Miniport::SetLife> dg_life;
    std::map<std::uint32_t, Miniport::SetLife> vd_life;
    std::map<std::uint32_t, std::uint64_t> vd_generation;  // changes with every VD_CREATE of the key
    std::uint64_t generations = 0;
    std::set<std::string> forcekmem;
    std::map<std::string, std::int32_t> pd_dg_ids;

    // The file's text without its write count and padding; `reserve` is a length to allot for it.
    std::string text(std::size_t reserve = 0) const;
    // The state a file's JSON holds (anything it does not hold well is left at its start value).
    static DriverState from_json(const Json& j);
    // Whether both hold the same in everything the file holds (an instance's ready time is the
    // process's own).
    bool same_file_content(const DriverState& o) const;
  };
  DriverState state;
  std::multimap<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> maps;  // host -> (phys, length)

  // Physical-memory arena.
  std::uint8_t* arena = nullptr;
  std::uint64_t arena_size = 0;
  std::uint64_t bar_base = 0;
  mp::DmaPool pool{};
  std::array<std::uint64_t, mp::kPreallocEntries> prealloc{};

  std::map<std::uint64_t, PciConfigSpaceSim> config;
  std::deque<PciConfigWrite> config_writes;
  std::map<std::string, std::shared_ptr<MediaFile>> media;

  // The timer threads of the virtual drives' disks, by virtual-drive key; each is joined when its
  // virtual drive goes (or the miniport does), so that no finished thread keeps its stack.
  std::mutex threads_mu;
  std::multimap<std::uint32_t, std::thread> threads;
  // Virtual-drive disks waiting for their time; ended early when the miniport goes, or when the
  // virtual drive of that generation is destroyed.
  std::mutex timer_mu;
  std::condition_variable timer_cv;
  bool stopping = false;
  std::set<std::uint64_t> ended_generations;

  void schedule_vd_disk(std::uint32_t key, const mp::VdCreate& v, std::uint64_t generation,
                        std::chrono::milliseconds delay);
  void withdraw_vd_disk(std::uint32_t key);
  // Ends the disk timers of a destroyed virtual drive and joins them; without StateLock held.
  void end_vd_disk_timers(std::uint32_t key, std::uint64_t generation);

  // ---- driver state kept in the machine (see driver_state_dir) --------------------------------
  // `state` is a copy of the state file and `maps` of the mapping journal, valid under StateLock.
  std::filesystem::path state_dir;
  int lock_fd = -1;                        // driver/miniport.lock, open for the miniport's life
  std::string state_text;                  // the state's text as last read or written (no count, no padding)
  std::uint64_t state_writes = 0;          // the file's write count then
  std::size_t state_file_size = 0;         // the file's length then
  int state_fd = -1;                       // driver/miniport.json, open while it is the file of that name
  std::uint64_t state_fd_ino = 0;
  int state_file_locked(std::uint64_t ino, bool create);
  std::optional<std::uint64_t> writes_on_file_locked(std::uint64_t ino);
  // The state as last read or written, to tell without encoding it whether a command changed it.
  DriverState persisted;
  std::uint64_t state_key[4] = {0, 0, 0, 0};  // the file's identity then (0s: none)

  // The in-process mutex and a fresh copy of the state for one command. What the command does
  // with the state decides the rest:
  //  - look: reads it (I/O, queries, what tests check). The state file is taken as it was last
  //    read while it is unchanged (a look at its descriptor and its write count); otherwise it is
  //    read again under the shared file lock. What a look derives from the world (an instance
  //    whose controller left the product's driver) is not written back: every command derives it
  //    again, and the next change writes it.
  //  - change: holds the exclusive file lock for the command and writes a changed state back
  //    when the lock ends.
  //  - maps: holds the exclusive file lock and brings only the mapped ranges up to date (a map
  //    command touches nothing else).
  enum class Access { look, change, maps };
  class StateLock {
   public:
    explicit StateLock(Impl& d, Access access = Access::change);
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

   private:
    Impl& d_;
    std::lock_guard<std::mutex> g_;
    Access access_;
  };
  void open_lock_file_locked();
  bool state_current_locked();
  void load_state_locked();
  void save_state_locked();
  // The mapped ranges: a journal of maps and unmaps (driver/mappings.log), replayed on load. The
  // journal is only ever appended to or replaced by a rename, so its inode and length tell it.
  std::uint64_t maps_ino = 0;     // the journal as last read or written (0: none)
  std::uint64_t maps_size = 0;
  std::size_t maps_entries = 0;
  int maps_fd = -1;  // the journal, open while it is the file of that name
  void load_maps_locked();
  void journal_map_locked(bool mapped, std::uint64_t host, std::uint64_t phys, std::uint64_t length);

  void setup_arena(const Json& world);
  void rearm_vd_disks();
  std::optional<Injection> take_injection(std::uint32_t sub_code);
  void reconcile_locked(const Json& world);
  // A controller of `world` by id, and whether it is bound to the product's driver. Every command
  // asks this for each drive instance: the answers are kept while the world is the machine's
  // current one (held here, so that its address stays its own).
  struct ControllerFacts {
    const Json* ctrl = nullptr;
    bool tarvo = false;
  };
  ControllerFacts controller_locked(const Json& world, std::int64_t id);
  std::shared_ptr<const Json> facts_world;
  std::unordered_map<std::int64_t, ControllerFacts> facts;
  std::optional<std::uint32_t> free_instance_locked() const;
  bool attached_locked(std::uint32_t i) const {
    return i < miniport_detail::kMaxInstances && (state.inst[i].kind == InstanceKind::nvme || state.inst[i].kind == InstanceKind::block);
  }
  // Instance `i` when it is of `kind`, else null.
  Instance* instance_locked(std::uint32_t i, InstanceKind kind) {
    return i < miniport_detail::kMaxInstances && state.inst[i].kind == kind ? &state.inst[i] : nullptr;
  }
  // The namespace media of an NVMe instance; an error when its controller is gone or failed.
  std::optional<IoResult> nvme_media_locked(const Json& world, const Instance& i, std::string& media,
                                            std::uint64_t& size);
  bool members_ok_locked(const std::uint32_t (&members)[32], std::uint32_t n) const;
  std::shared_ptr<MediaFile> media_file(const std::string& name, std::uint64_t size);
  PciConfigSpaceSim* config_locked(std::uint64_t location, const std::shared_ptr<const Json>& world);
  // The PCI functions of `pci_world` (kept with the snapshot they point into).
  std::shared_ptr<const Json> pci_world;
  std::map<std::uint64_t, PciFunctionSource> pci_functions;
  // The spaces in `config` found to match `pci_world`.
  std::set<std::uint64_t> pci_checked;

  IoResult execute(std::uint32_t sub_code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
  IoResult query_pci_nvme(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
  IoResult blk_create(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
  IoResult internal_io(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
  IoResult dealloc(std::uint32_t instance);
  IoResult dg_create(std::span<const std::uint8_t> in);
  IoResult dg_resume(std::span<const std::uint8_t> in);
  IoResult vd_create(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
  IoResult opal(bool send, std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
  IoResult pci_config(bool write, std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
};

}  // namespace sim
