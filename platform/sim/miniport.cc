#include "sim/miniport.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <unordered_map>

#include "plat/text.h"
#include "sim/faults.h"
#include "sim/machine.h"
#include "sim/media_file.h"
#include "sim/miniport_pci.h"
#include "sim/names.h"
#include "sim/report.h"
#include "sim/world_edit.h"

namespace sim {

using plat::WinError;

namespace {

constexpr std::uint32_t kMaxInstances = 32;
constexpr std::uint64_t kMiB = 1024ull * 1024;
constexpr std::uint64_t kPage = 4096;
constexpr std::uint64_t kArenaPhysBase = 0x200000000ull;  // 8 GiB
constexpr std::uint64_t kPreallocRegion = 128 * kMiB;
constexpr std::uint64_t kBarSize = 16 * 1024;
constexpr std::uint64_t kBarSlots = 1024;
constexpr std::size_t kEnvelopeLogLimit = 10000;

// Size of queue-memory buffer i of the prealloc description.
std::uint64_t prealloc_size(std::size_t i) {
  if (i == 0) return 4096;
  if (i <= 512) return 65536;
  if (i <= 1024) return 16384;
  if (i <= 3104) return 32768;
  if (i <= 5184) return 8192;
  return 4096;
}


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

bool all_zero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

// Length of a text field that must be zero-terminated inside the field; nullopt when it is not.
std::optional<std::size_t> terminated_length(const char* field, std::size_t size) {
  const std::size_t n = strnlen(field, size);
  if (n == size) return std::nullopt;
  return n;
}

// A blank-padded text field: not empty, no zero bytes.
bool blank_padded_ok(const char* field, std::size_t size) {
  bool any = false;
  for (std::size_t i = 0; i < size; ++i) {
    if (field[i] == '\0') return false;
    if (field[i] != ' ') any = true;
  }
  return any;
}

void pad_copy(char* field, std::size_t size, const std::string& text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

std::uint32_t jnum(const Json& j, const char* key, std::uint32_t def) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<std::uint32_t>() : def;
}

bool jflag(const Json& j, const char* key, bool def) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : def;
}

const Json& jobj(const Json& j, const char* key) {
  static const Json empty = Json::object();
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? *it : empty;
}

const Json* first_namespace(const Json& ctrl) {
  auto it = ctrl.find("namespaces");
  if (it == ctrl.end() || !it->is_array() || it->empty()) return nullptr;
  return &(*it)[0];
}

// Registry of the miniports of live machines.
struct Registry {
  std::mutex mu;
  std::map<const Machine*, std::weak_ptr<Miniport>> map;
};
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

class MiniportFile : public DeviceFile {
 public:
  MiniportFile(std::shared_ptr<Miniport> mp, std::uint16_t node) : mp_(std::move(mp)), node_(node) {}
  void ioctl(std::shared_ptr<IoctlRequest> request) override { mp_->handle(std::move(request)); }
  bool numa_node(std::uint16_t& node, WinError& error) override {
    node = node_;
    error = 0;
    return true;
  }

 private:
  std::shared_ptr<Miniport> mp_;
  std::uint16_t node_;
};

}  // namespace


// ---------------------------------------------------------------------------------------------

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
    std::array<Instance, kMaxInstances> inst;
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

  std::mutex threads_mu;
  std::vector<std::thread> threads;
  // Virtual-drive disks waiting for their time; ended early when the miniport goes.
  std::mutex timer_mu;
  std::condition_variable timer_cv;
  bool stopping = false;

  void schedule_vd_disk(std::uint32_t key, const mp::VdCreate& v, std::uint64_t generation,
                        std::chrono::milliseconds delay);
  void withdraw_vd_disk(std::uint32_t key);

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
    return i < kMaxInstances && (state.inst[i].kind == InstanceKind::nvme || state.inst[i].kind == InstanceKind::block);
  }
  // Instance `i` when it is of `kind`, else null.
  Instance* instance_locked(std::uint32_t i, InstanceKind kind) {
    return i < kMaxInstances && state.inst[i].kind == kind ? &state.inst[i] : nullptr;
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

Miniport::Impl::~Impl() {
  {
    std::lock_guard g(timer_mu);
    stopping = true;
  }
  timer_cv.notify_all();
  std::vector<std::thread> ts;
  {
    std::lock_guard g(threads_mu);
    ts.swap(threads);
  }
  for (auto& t : ts) t.join();
  if (arena) ::munmap(arena, arena_size);
  if (lock_fd >= 0) ::close(lock_fd);
  if (maps_fd >= 0) ::close(maps_fd);
  if (state_fd >= 0) ::close(state_fd);
}

// ---- driver state ---------------------------------------------------------------------------

namespace {

void append_hex(std::string& out, const void* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  const std::size_t at = out.size();
  out.resize(at + n * 2);
  char* o = out.data() + at;
  const auto* b = static_cast<const std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) {
    *o++ = digits[b[i] >> 4];
    *o++ = digits[b[i] & 15];
  }
}

// A record from its hex text; false when the text is not a record of that size.
template <class T>
bool record_of(const Json& j, T& rec) {
  if (!j.is_string()) return false;
  const std::string& t = j.get_ref<const std::string&>();
  if (t.size() != sizeof(T) * 2) return false;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  auto* b = reinterpret_cast<std::uint8_t*>(&rec);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    const int hi = nib(t[2 * i]), lo = nib(t[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    b[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

const char* kind_name(Miniport::InstanceKind k) {
  switch (k) {
    case Miniport::InstanceKind::allocated: return "allocated";
    case Miniport::InstanceKind::nvme: return "nvme";
    case Miniport::InstanceKind::block: return "block";
    default: return "free";
  }
}

}  // namespace

namespace {

void file_lock(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
}

}  // namespace

void Miniport::Impl::open_lock_file_locked() {
  // One descriptor of the lock file per miniport, opened on first use (threads of this process
  // are kept apart by the mutex, other processes by the flock).
  if (lock_fd >= 0) return;
  const auto lock_path = state_dir / "miniport.lock";
  std::error_code ec;
  std::filesystem::create_directories(state_dir, ec);
  lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd < 0) throw WorldError("sim: cannot open lock file " + lock_path.string() + ": " + std::strerror(errno));
}

Miniport::Impl::StateLock::StateLock(Impl& d, Access access) : d_(d), g_(d.mu), access_(access) {
  if (access_ == Access::look && d_.state_current_locked()) return;
  d_.open_lock_file_locked();
  file_lock(d_.lock_fd, access_ == Access::look ? LOCK_SH : LOCK_EX);
  try {
    if (access_ == Access::maps) {
      d_.load_maps_locked();
    } else {
      d_.load_state_locked();
    }
  } catch (...) {
    file_lock(d_.lock_fd, LOCK_UN);
    throw;
  }
  if (access_ == Access::look) file_lock(d_.lock_fd, LOCK_UN);
}

Miniport::Impl::StateLock::~StateLock() {
  if (access_ == Access::look) return;
  if (access_ == Access::change) {
    try {
      d_.save_state_locked();
    } catch (const std::exception& e) {
      report_sim_error(e);
    }
  }
  file_lock(d_.lock_fd, LOCK_UN);
}

// The state file's text, written out directly: a kick resumes every virtual drive, one command
// and one rewrite each, and building a JSON tree of the whole state for every one of them cost
// more than the rest of the command. Hex records, numbers and booleans need no escaping; the
// strings of an instance go through the JSON encoder. from_json reads it back.
std::string Miniport::Impl::DriverState::text(std::size_t reserve) const {
  std::string t;
  t.reserve(reserve + 1024);
  auto str = [&](const std::string& s) { t += Json(s).dump(); };
  auto num = [&](auto v) { t += std::to_string(v); };
  auto sep = [&](bool& first) {
    if (!first) t += ',';
    first = false;
  };
  // "key":{"<number>":value,...}, with `value` writing each entry's value.
  auto numbered = [&](const char* key, const auto& m, auto value) {
    t += '"';
    t += key;
    t += "\":{";
    bool first = true;
    for (const auto& [k, v] : m) {
      sep(first);
      t += '"';
      num(k);
      t += "\":";
      value(v);
    }
    t += "},";
  };
  auto lives = [&](const char* key, const std::map<std::uint32_t, Miniport::SetLife>& m) {
    numbered(key, m, [&](const Miniport::SetLife& l) {
      t += '[';
      num(static_cast<int>(l.phase));
      t += ',';
      num(l.resumes);
      t += ',';
      num(l.resets);
      t += ']';
    });
  };
  auto records = [&](const char* key, const auto& m) {
    numbered(key, m, [&](const auto& rec) {
      t += '"';
      append_hex(t, &rec, sizeof(rec));
      t += '"';
    });
  };
  t += '{';
  lives("dg_life", dg_life);
  records("drive_groups", dgs);
  t += "\"forcekmem\":[";
  bool first = true;
  for (const auto& f : forcekmem) {
    sep(first);
    str(f);
  }
  t += "],\"generations\":";
  num(generations);
  t += ",\"instances\":[";
  first = true;
  for (std::uint32_t n = 0; n < kMaxInstances; ++n) {
    const Instance& i = inst[n];
    if (i.kind == InstanceKind::free) continue;
    sep(first);
    t += "{\"ctrl_id\":";
    num(i.ctrl_id);
    t += ",\"dblfwd\":";
    t += i.dblfwd ? "true" : "false";
    t += ",\"device_key\":";
    str(i.device_key);
    t += ",\"disabled\":";
    t += i.disabled ? "true" : "false";
    t += ",\"instance\":";
    num(n);
    t += ",\"kind\":\"";
    t += kind_name(i.kind);
    t += "\",\"media\":";
    str(i.media);
    t += ",\"revision\":";
    num(i.revision);
    t += ",\"size\":";
    num(i.size);
    t += '}';
  }
  t += "],\"pd_dg_ids\":{";
  first = true;
  for (const auto& [guid, id] : pd_dg_ids) {
    sep(first);
    str(guid);
    t += ':';
    num(id);
  }
  t += "},";
  numbered("vd_generation", vd_generation, [&](std::uint64_t g) { num(g); });
  lives("vd_life", vd_life);
  records("virtual_drives", vds);
  t.back() = '}';
  t += '\n';
  return t;
}

Miniport::Impl::DriverState Miniport::Impl::DriverState::from_json(const Json& j) {
  DriverState s;
  if (!j.is_object()) return s;
  auto num = [](const Json& o, const char* k) -> std::uint64_t {
    auto it = o.find(k);
    return it != o.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
  };
  if (auto it = j.find("instances"); it != j.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_object()) continue;
      const std::uint64_t n = num(e, "instance");
      if (n >= kMaxInstances) continue;
      Instance i;
      const std::string kind = e.value("kind", std::string());
      i.kind = kind == "allocated" ? InstanceKind::allocated
               : kind == "nvme"    ? InstanceKind::nvme
               : kind == "block"   ? InstanceKind::block
                                   : InstanceKind::free;
      if (auto c = e.find("ctrl_id"); c != e.end() && c->is_number_integer()) i.ctrl_id = c->get<std::int64_t>();
      if (auto t = e.find("device_key"); t != e.end() && t->is_string()) i.device_key = t->get<std::string>();
      if (auto t = e.find("media"); t != e.end() && t->is_string()) i.media = t->get<std::string>();
      i.size = num(e, "size");
      if (auto b = e.find("disabled"); b != e.end() && b->is_boolean()) i.disabled = b->get<bool>();
      if (auto b = e.find("dblfwd"); b != e.end() && b->is_boolean()) i.dblfwd = b->get<bool>();
      i.revision = num(e, "revision");
      s.inst[n] = i;
    }
  }
  auto records = [&](const char* key, auto& map) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_object()) return;
    for (const auto& [k, v] : it->items()) {
      typename std::decay_t<decltype(map)>::mapped_type rec{};
      char* end = nullptr;
      const unsigned long id = std::strtoul(k.c_str(), &end, 10);
      if (end && *end == '\0' && id <= 0xFFFFFFFFul && record_of(v, rec)) map[static_cast<std::uint32_t>(id)] = rec;
    }
  };
  records("drive_groups", s.dgs);
  records("virtual_drives", s.vds);
  auto key_of = [](const std::string& k, std::uint32_t& out) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(k.c_str(), &end, 10);
    if (!end || *end != '\0' || v > 0xFFFFFFFFul) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  };
  auto lives = [&](const char* key, std::map<std::uint32_t, Miniport::SetLife>& m) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_object()) return;
    for (const auto& [k, v] : it->items()) {
      std::uint32_t id = 0;
      if (!key_of(k, id) || !v.is_array() || v.size() != 3 || !v[0].is_number_unsigned() || v[0].get<std::uint64_t>() > 3 ||
          !v[1].is_number_unsigned() || !v[2].is_number_unsigned()) {
        continue;
      }
      m[id] = {static_cast<Miniport::SetLife::Phase>(v[0].get<int>()), v[1].get<std::uint32_t>(), v[2].get<std::uint32_t>()};
    }
  };
  lives("dg_life", s.dg_life);
  lives("vd_life", s.vd_life);
  if (auto it = j.find("vd_generation"); it != j.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      std::uint32_t id = 0;
      if (key_of(k, id) && v.is_number_unsigned()) s.vd_generation[id] = v.get<std::uint64_t>();
    }
  }
  if (auto it = j.find("generations"); it != j.end() && it->is_number_unsigned()) s.generations = it->get<std::uint64_t>();
  if (auto it = j.find("forcekmem"); it != j.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (e.is_string()) s.forcekmem.insert(e.get<std::string>());
    }
  }
  if (auto it = j.find("pd_dg_ids"); it != j.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      if (v.is_number_integer()) s.pd_dg_ids[k] = v.get<std::int32_t>();
    }
  }
  return s;
}

namespace {

// The identity of a file's content as stat sees it (all 0 when it is missing).
void key_of(const struct stat& st, std::uint64_t (&key)[4]) {
  key[0] = static_cast<std::uint64_t>(st.st_ino);
  key[1] = static_cast<std::uint64_t>(st.st_size);
  key[2] = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + st.st_mtim.tv_nsec;
  key[3] = static_cast<std::uint64_t>(st.st_ctim.tv_sec) * 1000000000ull + st.st_ctim.tv_nsec;
}

void file_key(const std::filesystem::path& path, std::uint64_t (&key)[4]) {
  struct stat st {};
  std::fill(key, key + 4, 0);
  if (::stat(path.c_str(), &st) == 0) key_of(st, key);
}

// One entry of the mapping journal: '+' mapped, '-' unmapped.
struct MapEntry {
  std::uint8_t op;
  std::uint8_t pad[7];
  std::uint64_t host, phys, length;
};
static_assert(sizeof(MapEntry) == 32);

}  // namespace

void Miniport::Impl::load_maps_locked() {
  const auto path = state_dir / "mappings.log";
  struct stat st {};
  // Still the file of that name (linked) and of the length this process left it at: unchanged.
  if (maps_fd >= 0 && ::fstat(maps_fd, &st) == 0 && st.st_nlink > 0 && static_cast<std::uint64_t>(st.st_ino) == maps_ino &&
      static_cast<std::uint64_t>(st.st_size) == maps_size) {
    return;
  }
  if (maps_fd < 0 && maps_ino == 0 && ::stat(path.c_str(), &st) != 0) return;  // still none
  if (maps_fd >= 0) {
    ::close(maps_fd);
    maps_fd = -1;
  }
  maps.clear();
  maps_entries = 0;
  maps_ino = 0;
  maps_size = 0;
  maps_fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (maps_fd < 0) return;  // none (a power cycle took it)
  if (::fstat(maps_fd, &st) == 0) {
    maps_ino = static_cast<std::uint64_t>(st.st_ino);
    maps_size = static_cast<std::uint64_t>(st.st_size);
  }
  std::ifstream f(path, std::ios::binary);
  MapEntry e{};
  while (maps_entries * sizeof(e) + sizeof(e) <= maps_size && f.read(reinterpret_cast<char*>(&e), sizeof(e))) {
    ++maps_entries;
    if (e.op == '+') {
      maps.emplace(e.host, std::pair<std::uint64_t, std::uint64_t>(e.phys, e.length));
      continue;
    }
    auto [b, end] = maps.equal_range(e.host);
    for (auto it = b; it != end; ++it) {
      if (it->second.first == e.phys && it->second.second == e.length) {
        maps.erase(it);
        break;
      }
    }
  }
}

void Miniport::Impl::journal_map_locked(bool mapped, std::uint64_t host, std::uint64_t phys, std::uint64_t length) {
  const auto path = state_dir / "mappings.log";
  // Many maps and unmaps come in a row (the DMA space maps thousands of buffers): one entry is
  // appended each time, and the journal is rewritten with the live mappings when it has grown.
  auto keep = [&](int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      throw WorldError("sim: cannot read driver state " + path.string() + ": " + std::strerror(err));
    }
    if (maps_fd >= 0) ::close(maps_fd);
    maps_fd = fd;
    maps_ino = static_cast<std::uint64_t>(st.st_ino);
    maps_size = static_cast<std::uint64_t>(st.st_size);
  };
  if (maps_entries > 2 * maps.size() + 1024) {
    const auto tmp = state_dir / "mappings.log.tmp";
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      for (const auto& [h, pl] : maps) {
        const MapEntry e{'+', {}, h, pl.first, pl.second};
        f.write(reinterpret_cast<const char*>(&e), sizeof(e));
      }
      if (!f.flush()) throw WorldError("sim: cannot write driver state " + tmp.string());
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      throw WorldError("sim: cannot replace driver state " + path.string() + ": " + std::strerror(errno));
    }
    maps_entries = maps.size();
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0) throw WorldError("sim: cannot open driver state " + path.string() + ": " + std::strerror(errno));
    keep(fd);
    return;
  }
  if (maps_fd < 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw WorldError("sim: cannot open driver state " + path.string() + ": " + std::strerror(errno));
    keep(fd);
  }
  // The exclusive lock is held and the journal was found as this process left it, so the entry
  // lands at the known end.
  const MapEntry e{static_cast<std::uint8_t>(mapped ? '+' : '-'), {}, host, phys, length};
  if (::write(maps_fd, &e, sizeof(e)) != static_cast<ssize_t>(sizeof(e))) {
    const int err = errno;
    ::close(maps_fd);
    maps_fd = -1;
    maps_ino = 0;
    maps_size = 0;
    throw WorldError("sim: cannot write driver state " + path.string() + ": " + std::strerror(err));
  }
  ++maps_entries;
  maps_size += sizeof(e);
}

// The state file starts with its write count, `{"writes":N,`, which every writer (all hold the
// lock) raises by one: a file rewritten in place within one tick of the file clock keeps its
// size and times, but not its count.
constexpr std::string_view kWritesPrefix = "{\"writes\":";

int Miniport::Impl::state_file_locked(std::uint64_t ino, bool create) {
  if (state_fd >= 0 && state_fd_ino == ino) return state_fd;
  if (state_fd >= 0) ::close(state_fd);
  // A look holds no file lock, so it never makes the file (a power cycle may just have taken it).
  state_fd = ::open((state_dir / "miniport.json").c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
  struct stat st {};
  state_fd_ino = state_fd >= 0 && ::fstat(state_fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
  return state_fd;
}

std::optional<std::uint64_t> Miniport::Impl::writes_on_file_locked(std::uint64_t ino) {
  const int fd = state_file_locked(ino, false);
  char head[48];
  const ssize_t n = fd >= 0 ? ::pread(fd, head, sizeof(head), 0) : -1;
  if (n <= static_cast<ssize_t>(kWritesPrefix.size())) return std::nullopt;
  const std::string_view h(head, static_cast<std::size_t>(n));
  if (!h.starts_with(kWritesPrefix)) return std::nullopt;
  std::uint64_t v = 0;
  std::size_t i = kWritesPrefix.size();
  for (; i < h.size() && h[i] >= '0' && h[i] <= '9'; ++i) v = v * 10 + static_cast<std::uint64_t>(h[i] - '0');
  if (i == kWritesPrefix.size() || i == h.size() || h[i] != ',') return std::nullopt;
  return v;
}

bool Miniport::Impl::state_current_locked() {
  // The open descriptor is the file of that name while it is still linked: a rewrite is in place,
  // a replacement is renamed over it and a power cycle removes it.
  std::uint64_t key[4];
  struct stat st {};
  if (state_fd >= 0 && ::fstat(state_fd, &st) == 0 && st.st_nlink > 0 && static_cast<std::uint64_t>(st.st_ino) == state_fd_ino) {
    key_of(st, key);
  } else {
    file_key(state_dir / "miniport.json", key);
  }
  if (!std::equal(key, key + 4, state_key)) return false;
  if (key[0] == 0) return state_text.empty();
  return writes_on_file_locked(key[0]) == state_writes;
}

void Miniport::Impl::load_state_locked() {
  if (state_current_locked()) return;
  const auto path = state_dir / "miniport.json";
  std::uint64_t key[4];
  file_key(path, key);
  std::string text;
  if (key[0] != 0) {
    std::ifstream f(path, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  Json j = Json::object();
  if (!text.empty()) {
    j = Json::parse(text, nullptr, false);
    if (j.is_discarded()) {
      report_sim_error(WorldError("sim: driver state " + path.string() + " is not valid JSON; the driver starts afresh"));
      j = Json::object();
    }
  }
  state = DriverState::from_json(j);
  state_writes = j.is_object() && j.contains("writes") && j["writes"].is_number_unsigned() ? j["writes"].get<std::uint64_t>() : 0;
  state_file_size = text.size();
  // The text without its count and padding, as state_text_now writes it.
  text.erase(text.find_last_not_of(' ') + 1);
  if (std::string_view(text).starts_with(kWritesPrefix)) {
    const auto comma = text.find(',');
    text = comma == std::string::npos ? std::string() : "{" + text.substr(comma + 1);
  }
  state_text = text;
  std::copy(key, key + 4, state_key);
  persisted = state;
}

namespace {

// The fields of an instance the state file holds.
bool same_instance(const Miniport::Impl::Instance& a, const Miniport::Impl::Instance& b) {
  return a.kind == b.kind && a.ctrl_id == b.ctrl_id && a.device_key == b.device_key && a.media == b.media &&
         a.size == b.size && a.disabled == b.disabled && a.dblfwd == b.dblfwd;
}

template <class Map>
bool same_records(const Map& a, const Map& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return x.first == y.first && std::memcmp(&x.second, &y.second, sizeof(x.second)) == 0;
         });
}

bool same_lives(const std::map<std::uint32_t, Miniport::SetLife>& a, const std::map<std::uint32_t, Miniport::SetLife>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return x.first == y.first && x.second.phase == y.second.phase && x.second.resumes == y.second.resumes &&
                  x.second.resets == y.second.resets;
         });
}

}  // namespace

bool Miniport::Impl::DriverState::same_file_content(const DriverState& o) const {
  for (std::size_t n = 0; n < kMaxInstances; ++n) {
    if (!same_instance(inst[n], o.inst[n])) return false;
  }
  return generations == o.generations && same_records(dgs, o.dgs) && same_records(vds, o.vds) &&
         same_lives(dg_life, o.dg_life) && same_lives(vd_life, o.vd_life) && vd_generation == o.vd_generation &&
         forcekmem == o.forcekmem && pd_dg_ids == o.pd_dg_ids;
}

void Miniport::Impl::save_state_locked() {
  // Most commands change nothing the file holds (I/O, maps, queries): nothing to encode or write.
  if (state.same_file_content(persisted)) return;
  const std::string text = state.text(state_text.size());
  if (text == state_text) {
    persisted = state;  // a change that came back to what the file holds
    return;
  }
  // Rewritten in place with one write, padded with blanks to the old length: a process killed
  // mid-command cannot cut one write short, so the file never holds half a state, and no reader
  // looks without the lock. A temporary file renamed over the old one made the file system write
  // it out at once, for every command (a kick resumes every virtual drive, one command each).
  const auto path = state_dir / "miniport.json";
  std::uint64_t key[4];
  file_key(path, key);
  const int fd = state_file_locked(key[0], true);
  if (fd < 0) throw WorldError("sim: cannot write driver state " + path.string() + ": " + std::strerror(errno));
  std::string content(kWritesPrefix);
  content += std::to_string(state_writes + 1);
  content += ',';
  content.append(text, 1, std::string::npos);
  if (content.size() < state_file_size) content.append(state_file_size - content.size(), ' ');
  const ssize_t n = ::pwrite(fd, content.data(), content.size(), 0);
  if (n != static_cast<ssize_t>(content.size())) {
    throw WorldError("sim: cannot write driver state " + path.string() + ": " + std::strerror(n < 0 ? errno : EIO));
  }
  ++state_writes;
  state_file_size = content.size();
  state_text = text;
  file_key(path, state_key);
  persisted = state;
}

void Miniport::Impl::setup_arena(const Json& world) {
  const Json& mp_cfg = jobj(world, "miniport");
  const Json& pages = jobj(mp_cfg, "dma_pool_pages");
  const std::uint32_t kern_pages = std::clamp<std::uint32_t>(jnum(pages, "kernel", 2048), 2, 65536);
  const std::uint32_t gpu_pages = std::clamp<std::uint32_t>(jnum(pages, "gpu", 2048), 2, 65536);
  const std::uint32_t nodes = std::clamp<std::uint32_t>(jnum(jobj(world, "machine"), "numa_nodes", 1), 1, 8);

  const std::uint64_t pools_size = std::uint64_t(nodes) * (kern_pages + gpu_pages) * kPage;
  arena_size = kPreallocRegion + pools_size + kBarSlots * kBarSize;
  // Physical memory outlives the service as the driver does: the arena is a sparse file of the
  // machine, mapped shared (an anonymous mapping when the file cannot be made).
  void* p = MAP_FAILED;
  {
    std::error_code ec;
    std::filesystem::create_directories(state_dir, ec);
    const auto path = state_dir / "memory";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 &&
          (static_cast<std::uint64_t>(st.st_size) >= arena_size || ::ftruncate(fd, static_cast<off_t>(arena_size)) == 0)) {
        p = ::mmap(nullptr, arena_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
      }
      ::close(fd);
    }
  }
  if (p == MAP_FAILED) {
    p = ::mmap(nullptr, arena_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  if (p == MAP_FAILED) {
    arena = nullptr;
    arena_size = 0;
    return;
  }
  arena = static_cast<std::uint8_t*>(p);

  std::uint64_t at = kArenaPhysBase;
  for (std::size_t i = 0; i < mp::kPreallocBuffers; ++i) {
    prealloc[i] = at;
    at += prealloc_size(i);
  }
  at = kArenaPhysBase + kPreallocRegion;
  pool.nr_nodes = nodes;
  pool.kern_pages = kern_pages;
  pool.gpu_pages = gpu_pages;
  pool.kern_extra_pages = kern_pages / 2;
  pool.gpu_extra_pages = gpu_pages / 2;
  for (std::uint32_t n = 0; n < nodes; ++n) {
    pool.node_ids[n] = static_cast<std::uint8_t>(n);
    pool.kern_pool[n] = at;
    pool.kern_table[n] = at + std::uint64_t(pool.kern_extra_pages) * kPage;
    at += std::uint64_t(kern_pages) * kPage;
    pool.gpu_pool[n] = at;
    pool.gpu_table[n] = at + std::uint64_t(pool.gpu_extra_pages) * kPage;
    at += std::uint64_t(gpu_pages) * kPage;
  }
  bar_base = at;
}

std::optional<Miniport::Impl::Injection> Miniport::Impl::take_injection(std::uint32_t sub_code) {
  std::lock_guard g(mu);
  auto it = injections.find(sub_code);
  if (it == injections.end() || it->second.empty()) return std::nullopt;
  Injection inj = it->second.front();
  if (it->second.front().count > 0 && --it->second.front().count == 0) it->second.erase(it->second.begin());
  return inj;
}

Miniport::Impl::ControllerFacts Miniport::Impl::controller_locked(const Json& world, std::int64_t id) {
  auto of = [&] {
    ControllerFacts f;
    f.ctrl = find_nvme_controller(world, id);
    if (f.ctrl) {
      auto d = f.ctrl->find("driver");
      f.tarvo = d != f.ctrl->end() && d->is_string() && d->get_ref<const std::string&>() == kDriverTarvo;
    }
    return f;
  };
  if (facts_world.get() != &world) {
    auto current = machine.world().snapshot();
    if (current.get() != &world) return of();  // an older world: asked directly
    facts_world = std::move(current);
    facts.clear();
  }
  auto it = facts.find(id);
  if (it == facts.end()) it = facts.emplace(id, of()).first;
  return it->second;
}

void Miniport::Impl::reconcile_locked(const Json& world) {
  const std::uint64_t revision = world.value("revision", std::uint64_t{0});
  for (auto& i : state.inst) {
    if (i.kind != InstanceKind::nvme) continue;
    // A command holding a world read before the instance was found bound knows nothing newer.
    if (revision < i.revision) continue;
    if (!controller_locked(world, i.ctrl_id).tarvo) i = Instance{};
  }
}

std::optional<std::uint32_t> Miniport::Impl::free_instance_locked() const {
  for (std::uint32_t i = 0; i < kMaxInstances; ++i) {
    if (state.inst[i].kind == InstanceKind::free) return i;
  }
  return std::nullopt;
}

std::optional<IoResult> Miniport::Impl::nvme_media_locked(const Json& world, const Instance& i, std::string& media,
                                                         std::uint64_t& size) {
  const Json* c = controller_locked(world, i.ctrl_id).ctrl;
  const Json* ns = c ? first_namespace(*c) : nullptr;
  if (!ns) return IoResult::failure(plat::kErrorDeviceNotConnected);
  if (c->value("failed", false)) return IoResult::failure(plat::kErrorIoDevice);
  media = ns->value("media", std::string());
  size = ns->value("size_bytes", std::uint64_t{0});
  return std::nullopt;
}

bool Miniport::Impl::members_ok_locked(const std::uint32_t (&members)[32], std::uint32_t n) const {
  for (std::uint32_t i = 0; i < 32; ++i) {
    if (i >= n) {
      if (members[i] != 0) return false;
      continue;
    }
    const std::uint32_t instance = members[i] >> 16;
    if (instance == 0xFFFF) continue;  // a missing member
    if (instance >= kMaxInstances || state.inst[instance].kind == InstanceKind::free) return false;
  }
  return true;
}

std::shared_ptr<MediaFile> Miniport::Impl::media_file(const std::string& name, std::uint64_t size) {
  std::lock_guard g(mu);
  auto& slot = media[name];
  if (!slot || slot->length() != size) {
    machine.world().ensure_media(name, size);
    slot = std::make_shared<MediaFile>(machine.world().media_path(name), size, true);
  }
  return slot;
}

PciConfigSpaceSim* Miniport::Impl::config_locked(std::uint64_t location, const std::shared_ptr<const Json>& world) {
  if (pci_world != world) {
    pci_functions = miniport_pci_functions(*world);
    pci_world = world;
    pci_checked.clear();
  }
  auto f = pci_functions.find(location);
  if (f == pci_functions.end()) {
    config.erase(location);
    return nullptr;
  }
  auto it = config.find(location);
  // A space already compared with this world is answered as it stands.
  if (it != config.end() && pci_checked.count(location) != 0) return &it->second;
  PciConfigSpaceSim fresh = build_pci_config(f->second);
  if (it == config.end() || it->second.signature != fresh.signature) {
    it = config.insert_or_assign(location, std::move(fresh)).first;
  }
  pci_checked.insert(location);
  return &it->second;
}

// ---- commands -------------------------------------------------------------------------------

namespace {

// One command being answered: its code, payload and output, and the world read on first use.
struct Call {
  Miniport::Impl& d;
  std::uint32_t code;
  std::span<const std::uint8_t> in;
  std::span<std::uint8_t> out;
  std::shared_ptr<const Json> world_ptr;
  const Json& world() {
    if (!world_ptr) world_ptr = d.machine.world().snapshot();
    return *world_ptr;
  }
  const Json& config() { return jobj(world(), "miniport"); }
  std::uint32_t u32() const { return load<std::uint32_t>(in); }
};

using Instance = Miniport::Impl::Instance;
using Kind = Miniport::InstanceKind;
using StateLock = Miniport::Impl::StateLock;

IoResult get_dma_pool(Call& c) {
  if (!c.d.arena) return IoResult::failure(plat::kErrorNotEnoughMemory);
  store(c.out, c.d.pool);
  return IoResult::success(sizeof(mp::DmaPool));
}

IoResult get_prealloc_mem(Call& c) {
  if (!c.d.arena) return IoResult::failure(plat::kErrorNotEnoughMemory);
  std::memcpy(c.out.data(), c.d.prealloc.data(), mp::kPreallocEntries * 8);
  return IoResult::success(mp::kPreallocEntries * 8);
}

IoResult map_addr(Call& c) {
  Miniport::Impl& d = c.d;
  mp::MapAddr m = load<mp::MapAddr>(c.in);
  if (!d.arena || m.length == 0 || m.phys_addr < kArenaPhysBase || m.phys_addr - kArenaPhysBase > d.arena_size ||
      m.length > d.arena_size - (m.phys_addr - kArenaPhysBase)) {
    return IoResult::failure(plat::kErrorInvalidParameter);
  }
  m.mapped_addr = reinterpret_cast<std::uintptr_t>(d.arena + (m.phys_addr - kArenaPhysBase));
  {
    StateLock g(d, Miniport::Impl::Access::maps);
    d.maps.emplace(std::uint64_t(m.mapped_addr), std::pair<std::uint64_t, std::uint64_t>(std::uint64_t(m.phys_addr), std::uint64_t(m.length)));
    d.journal_map_locked(true, m.mapped_addr, m.phys_addr, m.length);
  }
  store(c.out, m);
  return IoResult::success(sizeof(m));
}

IoResult unmap_addr(Call& c) {
  const mp::MapAddr m = load<mp::MapAddr>(c.in);
  StateLock g(c.d, Miniport::Impl::Access::maps);
  auto [b, e] = c.d.maps.equal_range(m.mapped_addr);
  for (auto it = b; it != e; ++it) {
    if (it->second.first == m.phys_addr && it->second.second == m.length) {
      c.d.maps.erase(it);
      c.d.journal_map_locked(false, m.mapped_addr, m.phys_addr, m.length);
      return IoResult::success();
    }
  }
  return IoResult::failure(plat::kErrorInvalidParameter);
}

IoResult query_pci_nvme(Call& c) { return c.d.query_pci_nvme(c.in, c.out); }
IoResult pci_nvme_dealloc(Call& c) { return c.d.dealloc(c.u32()); }

// PCI_NVME_RESET and BLK_RESET.
IoResult dev_reset(Call& c) {
  const mp::DevReset r = load<mp::DevReset>(c.in);
  if (r.dg_id != 0xFFFFFFFFu && r.dg_id > 3) return IoResult::failure(plat::kErrorInvalidParameter);
  const Json& world = c.world();
  StateLock g(c.d);
  c.d.reconcile_locked(world);
  const Kind want = c.code == mp::kPciNvmeReset ? Kind::nvme : Kind::block;
  Instance* i = c.d.instance_locked(r.instance, want);
  if (!i) return IoResult::failure(plat::kErrorDeviceNotConnected);
  if (want == Kind::nvme) {
    const Json* ctrl = c.d.controller_locked(world, i->ctrl_id).ctrl;
    if (ctrl && ctrl->value("failed", false)) return IoResult::failure(plat::kErrorIoDevice);
    i->disabled = false;
  }
  return IoResult::success();
}

// PCI_NVME_CTRLER_DISABLE and DBLFW_CLEAR.
IoResult nvme_flag_off(Call& c) {
  const Json& world = c.world();
  StateLock g(c.d);
  c.d.reconcile_locked(world);
  Instance* i = c.d.instance_locked(c.u32(), Kind::nvme);
  if (!i) return IoResult::failure(plat::kErrorDeviceNotConnected);
  if (c.code == mp::kPciNvmeCtrlerDisable) {
    i->disabled = true;
  } else {
    i->dblfwd = false;
  }
  return IoResult::success();
}

IoResult dblfw_setup(Call& c) {
  const mp::DblfwSetup r = load<mp::DblfwSetup>(c.in);
  if (r.dg_id > 3 || r.nrq == 0 || r.nrq > 65) return IoResult::failure(plat::kErrorInvalidParameter);
  const Json& world = c.world();
  StateLock g(c.d);
  c.d.reconcile_locked(world);
  Instance* i = c.d.instance_locked(r.instance, Kind::nvme);
  if (!i) return IoResult::failure(plat::kErrorDeviceNotConnected);
  i->dblfwd = true;
  return IoResult::success();
}

IoResult alloc_id(Call& c) {
  const Json& world = c.world();
  StateLock g(c.d);
  c.d.reconcile_locked(world);
  auto i = c.d.free_instance_locked();
  if (!i) return IoResult::failure(plat::kErrorNoSystemResources);
  c.d.state.inst[*i] = Instance{};
  c.d.state.inst[*i].kind = Kind::allocated;
  store(c.out, *i);
  return IoResult::success(4);
}

// FREE_ID gives a number from ALLOC_ID back; BLK_DESTROY detaches a block device.
IoResult free_instance(Call& c) {
  const bool block = c.code == mp::kBlkDestroy;
  StateLock g(c.d);
  Instance* i = c.d.instance_locked(c.u32(), block ? Kind::block : Kind::allocated);
  if (!i) return IoResult::failure(block ? plat::kErrorDeviceNotConnected : plat::kErrorInvalidParameter);
  *i = Instance{};
  return IoResult::success();
}

IoResult blk_create(Call& c) { return c.d.blk_create(c.in, c.out); }
IoResult dg_create(Call& c) { return c.d.dg_create(c.in); }
IoResult dg_resume(Call& c) { return c.d.dg_resume(c.in); }

// DG_DESTROY and DG_RESET: both refuse a group the driver does not have.
IoResult dg_destroy_or_reset(Call& c) {
  const std::uint32_t id = c.u32();
  StateLock g(c.d);
  if (!c.d.state.dgs.count(id)) return IoResult::failure(plat::kErrorNotFound);
  if (c.code == mp::kDgDestroy) {
    for (const auto& [key, vd] : c.d.state.vds) {
      if ((key >> 16) == id) return IoResult::failure(plat::kErrorBusy);
    }
    c.d.state.dgs.erase(id);
    c.d.state.dg_life.erase(id);
  } else {
    Miniport::SetLife& life = c.d.state.dg_life[id];
    life.phase = Miniport::SetLife::Phase::reset;
    ++life.resets;
  }
  return IoResult::success();
}

IoResult vd_create(Call& c) { return c.d.vd_create(c.in, c.out); }

IoResult vd_destroy(Call& c) {
  const std::uint32_t key = c.u32();
  {
    StateLock g(c.d);
    if (!c.d.state.vds.erase(key)) return IoResult::failure(plat::kErrorNotFound);
    c.d.state.vd_life.erase(key);
    c.d.state.vd_generation.erase(key);
  }
  c.d.withdraw_vd_disk(key);
  return IoResult::success();
}

IoResult vd_resume(Call& c) {
  const mp::VdResume r = load<mp::VdResume>(c.in);
  if (r.optimal > 1) return IoResult::failure(plat::kErrorInvalidParameter);
  StateLock g(c.d);
  auto it = c.d.state.vds.find(r.vd_key);
  if (it == c.d.state.vds.end()) return IoResult::failure(plat::kErrorNotFound);
  it->second.optimal = r.optimal;
  Miniport::SetLife& life = c.d.state.vd_life[r.vd_key];
  life.phase = Miniport::SetLife::Phase::resumed;
  ++life.resumes;
  return IoResult::success();
}

IoResult set_pd_dg_id(Call& c) {
  const mp::SetPdDgId r = load<mp::SetPdDgId>(c.in);
  auto n = terminated_length(r.guid, sizeof(r.guid));
  if (!n || *n == 0 || r.dg_id < -1 || r.dg_id > 3) return IoResult::failure(plat::kErrorInvalidParameter);
  StateLock g(c.d);
  c.d.state.pd_dg_ids[std::string(r.guid, *n)] = r.dg_id;
  return IoResult::success();
}

IoResult forcekmem_set(Call& c) {
  const char* p = reinterpret_cast<const char*>(c.in.data());
  const std::size_t n = strnlen(p, 223);
  if (n == 0 || !all_zero(c.in.data() + n, 223 - n)) return IoResult::failure(plat::kErrorInvalidParameter);
  StateLock g(c.d);
  c.d.state.forcekmem.insert(std::string(p, n));
  return IoResult::success();
}

IoResult pci_internal_io(Call& c) { return c.d.internal_io(c.in, c.out); }
IoResult opal(Call& c) { return c.d.opal(c.code == mp::kOpalSend, c.in, c.out); }
IoResult pci_config(Call& c) { return c.d.pci_config(c.code == mp::kPciConfigWrite, c.in, c.out); }

IoResult get_cpu_nr(Call& c) {
  const std::uint32_t hw = std::max(1u, std::thread::hardware_concurrency());
  store(c.out, jnum(c.config(), "cpu_count", hw));
  return IoResult::success(4);
}

IoResult get_version(Call& c) {
  const Json& cfg = c.config();
  auto it = cfg.find("version");
  std::string v = it != cfg.end() && it->is_string() ? it->get<std::string>() : std::string("1.0.0.0");
  v.resize(std::min<std::size_t>(v.size(), 63));
  std::memset(c.out.data(), 0, 64);
  std::memcpy(c.out.data(), v.data(), v.size());
  return IoResult::success(64);
}

IoResult get_test_info(Call& c) {
  const Json& t = jobj(c.config(), "test_info");
  mp::TestInfo info{};
  info.total_gpu_request = static_cast<std::int32_t>(jnum(t, "total_gpu_request", 0));
  info.inflight_gpu_request = static_cast<std::int32_t>(jnum(t, "inflight_gpu_request", 0));
  info.total_cpu_request = static_cast<std::int32_t>(jnum(t, "total_cpu_request", 0));
  info.inflight_cpu_request = static_cast<std::int32_t>(jnum(t, "inflight_cpu_request", 0));
  store(c.out, info);
  return IoResult::success(sizeof(info));
}

// The command table: name, the exact payload size (kAnySize: the handler checks it), the least
// output buffer the answer needs, and the handler.
constexpr std::int64_t kAnySize = -1;
struct CommandInfo {
  std::uint32_t code;
  const char* name;
  std::int64_t in_size;
  std::size_t min_out;
  IoResult (*handler)(Call&);
};
constexpr CommandInfo kCommands[] = {
    {mp::kGetDmaPool, "IOCTL_GET_DMA_POOL", 0, sizeof(mp::DmaPool), get_dma_pool},
    {mp::kMapAddr, "IOCTL_MAP_ADDR", sizeof(mp::MapAddr), sizeof(mp::MapAddr), map_addr},
    {mp::kUnmapAddr, "IOCTL_UNMAP_ADDR", sizeof(mp::MapAddr), 0, unmap_addr},
    {mp::kGetPreallocMem, "IOCTL_GET_PREALLOC_MEM", 0, mp::kPreallocEntries * 8, get_prealloc_mem},
    {mp::kQueryPciNvme, "IOCTL_QUERY_PCI_NVME", sizeof(mp::NvmeQuery), sizeof(mp::NvmeQuery), query_pci_nvme},
    {mp::kPciNvmeDealloc, "IOCTL_PCI_NVME_DEALLOC", 4, 0, pci_nvme_dealloc},
    {mp::kPciNvmeReset, "IOCTL_PCI_NVME_RESET", sizeof(mp::DevReset), 0, dev_reset},
    {mp::kAllocId, "IOCTL_ALLOC_ID", 0, 4, alloc_id},
    {mp::kFreeId, "IOCTL_FREE_ID", 4, 0, free_instance},
    {mp::kBlkCreate, "IOCTL_BLK_CREATE", sizeof(mp::BlkCreate), sizeof(mp::BlkCreate), blk_create},
    {mp::kBlkDestroy, "IOCTL_BLK_DESTROY", 4, 0, free_instance},
    {mp::kBlkReset, "IOCTL_BLK_RESET", sizeof(mp::DevReset), 0, dev_reset},
    {mp::kDgCreate, "IOCTL_DG_CREATE", sizeof(mp::DgCreate), 0, dg_create},
    {mp::kDgDestroy, "IOCTL_DG_DESTROY", 4, 0, dg_destroy_or_reset},
    {mp::kVdCreate, "IOCTL_VD_CREATE", sizeof(mp::VdCreate), sizeof(mp::VdCreate), vd_create},
    {mp::kVdDestroy, "IOCTL_VD_DESTROY", 4, 0, vd_destroy},
    {mp::kVdResume, "IOCTL_VD_RESUME", sizeof(mp::VdResume), 0, vd_resume},
    {mp::kGetCpuNr, "IOCTL_GET_CPU_NR", 0, 4, get_cpu_nr},
    {mp::kDgReset, "IOCTL_DG_RESET", 4, 0, dg_destroy_or_reset},
    {mp::kDblfwSetup, "IOCTL_DBLFW_SETUP", sizeof(mp::DblfwSetup), 0, dblfw_setup},
    {mp::kDblfwClear, "IOCTL_DBLFW_CLEAR", 4, 0, nvme_flag_off},
    {mp::kGetVersion, "IOCTL_GET_VERSION", 0, 64, get_version},
    {mp::kForceKmemSet, "IOCTL_FORCEKMEM_SET", 223, 0, forcekmem_set},
    {mp::kPciInternalIo, "IOCTL_PCI_INTERNAL_IO", kAnySize, 0, pci_internal_io},
    {mp::kOpalSend, "IOCTL_OPAL_SEND", kAnySize, 0, opal},
    {mp::kOpalRecv, "IOCTL_OPAL_RECV", kAnySize, 0, opal},
    {mp::kSetPdDgId, "IOCTL_SET_PD_DG_ID", sizeof(mp::SetPdDgId), 0, set_pd_dg_id},
    {mp::kPciNvmeCtrlerDisable, "IOCTL_PCI_NVME_CTRLER_DISABLE", 4, 0, nvme_flag_off},
    {mp::kDgResume, "IOCTL_DG_RESUME", sizeof(mp::DgResume), 0, dg_resume},
    {mp::kGetTestInfo, "IOCTL_GET_TEST_INFO", 0, sizeof(mp::TestInfo), get_test_info},
    {mp::kPciConfigRead, "IOCTL_PCI_CONFIG_READ", kAnySize, 0, pci_config},
    {mp::kPciConfigWrite, "IOCTL_PCI_CONFIG_WRITE", kAnySize, 0, pci_config},
};

const CommandInfo* command_info(std::uint32_t code) {
  for (const auto& c : kCommands) {
    if (c.code == code) return &c;
  }
  return nullptr;
}

}  // namespace

std::string miniport_command_name(std::uint32_t sub_code) {
  const CommandInfo* c = command_info(sub_code);
  return c ? c->name : "";
}

IoResult Miniport::Impl::execute(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  const CommandInfo* info = command_info(code);
  if (!info) return IoResult::failure(plat::kErrorInvalidFunction);
  // The exact payload length and an output buffer large enough for the answer.
  if (info->in_size != kAnySize && in.size() != static_cast<std::size_t>(info->in_size)) {
    return IoResult::failure(plat::kErrorInvalidParameter);
  }
  if (out.size() < info->min_out) return IoResult::failure(plat::kErrorInsufficientBuffer);
  Call call{*this, code, in, out, nullptr};
  return info->handler(call);
}

IoResult Miniport::Impl::query_pci_nvme(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  const mp::NvmeQuery q = load<mp::NvmeQuery>(in);
  const std::string nqn(q.nqn, strnlen(q.nqn, sizeof(q.nqn)));
  if (nqn.empty()) return IoResult::failure(plat::kErrorInvalidParameter);
  const auto world_ptr = machine.world().snapshot();
  const Json& world = *world_ptr;

  const Json* ctrl = nullptr;
  if (auto it = world.find("nvme_controllers"); it != world.end() && it->is_array()) {
    for (const auto& c : *it) {
      if (c.value("subnqn", std::string()) == nqn && c.value("driver", std::string()) == kDriverTarvo) ctrl = &c;
    }
  }
  if (!ctrl) return IoResult::failure(plat::kErrorDeviceNotConnected);
  if (ctrl->value("failed", false)) return IoResult::failure(plat::kErrorIoDevice);
  const Json* ns = first_namespace(*ctrl);
  if (!ns) return IoResult::failure(plat::kErrorDeviceNotConnected);
  const std::int64_t id = ctrl->value("id", std::int64_t{-1});

  std::uint32_t instance = 0;
  bool ready = true;
  const auto now = machine.clock().steady_now();
  {
    StateLock g(*this);
    reconcile_locked(world);
    std::optional<std::uint32_t> found;
    for (std::uint32_t i = 0; i < kMaxInstances; ++i) {
      if (state.inst[i].kind == InstanceKind::nvme && state.inst[i].ctrl_id == id) found = i;
    }
    if (!found) {
      found = free_instance_locked();
      if (!found) return IoResult::failure(plat::kErrorNoSystemResources);
      state.inst[*found] = Instance{};
      state.inst[*found].kind = InstanceKind::nvme;
      state.inst[*found].ctrl_id = id;
      state.inst[*found].ready_at = now + std::chrono::milliseconds(ctrl->value("ready_delay_ms", std::uint64_t{0}));
    }
    instance = *found;
    state.inst[instance].revision = std::max(state.inst[instance].revision, world.value("revision", std::uint64_t{0}));
    ready = now >= state.inst[instance].ready_at;
  }

  const std::uint64_t size = ns->value("size_bytes", std::uint64_t{0});
  const std::uint32_t lba_size = ns->value("lba_size", std::uint32_t{512});
  const std::uint64_t rounded = size / kPage * kPage;
  const std::uint64_t usable = rounded > 64 * kMiB ? (rounded - 64 * kMiB) / 512 : 0;

  mp::NvmeQuery a{};
  std::memcpy(a.nqn, q.nqn, sizeof(a.nqn));
  a.bar0 = id >= 0 && std::uint64_t(id) < kBarSlots ? bar_base + std::uint64_t(id) * kBarSize : 0;
  a.nr_sectors = jflag(*ctrl, "not_ready", false) || !ready ? 0 : usable;
  a.instance = instance;
  a.nrq = static_cast<std::int32_t>(jnum(*ctrl, "io_queues", 64));
  a.db_stride = 4;
  a.force_dblfwd = jflag(*ctrl, "force_dblfwd", false) ? 1 : 0;
  a.qlen = static_cast<std::uint16_t>(jnum(*ctrl, "qlen", 9));
  a.mdts = static_cast<std::uint16_t>(jnum(*ctrl, "mdts", 64));
  a.lba_shift = lba_size == 4096 ? 12 : 9;
  a.mpsmin = 0;
  pad_copy(a.model, sizeof(a.model), ctrl->value("model", std::string()));
  pad_copy(a.serial, sizeof(a.serial), ctrl->value("serial", std::string()));
  a.timeout_ms = jnum(*ctrl, "io_timeout_ms", 30000);
  a.nsid = ns->value("nsid", std::uint32_t{1});
  store(out, a);
  return IoResult::success(sizeof(a));
}

IoResult Miniport::Impl::blk_create(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  mp::BlkCreate b = load<mp::BlkCreate>(in);
  if (b.nr_queues == 0) return IoResult::failure(plat::kErrorInvalidParameter);
  char16_t name[256];
  std::memcpy(name, b.pdo_name, sizeof(name));
  const std::u16string_view wide(name, std::size(name));
  const std::size_t end = wide.find(u'\0');
  if (end == std::u16string_view::npos || end == 0) return IoResult::failure(plat::kErrorInvalidParameter);
  const std::string pdo = plat::utf16_to_utf8(wide.substr(0, end));

  // The device tree before the lock: its providers may ask this miniport.
  const auto nodes = machine.device_tree().nodes();
  std::string instance_id;
  for (const auto& n : *nodes) {
    auto p = n->properties.find(plat::DevProp::pdo_name);
    if (p != n->properties.end() && equals_nocase(p->second.text, pdo)) instance_id = n->instance_id;
  }
  if (instance_id.empty()) return IoResult::failure(plat::kErrorFileNotFound);

  const auto world_ptr = machine.world().snapshot();
  const Json& world = *world_ptr;
  std::string key, media;
  std::uint64_t size = 0;
  if (auto it = world.find("disks"); it != world.end() && it->is_array()) {
    for (const auto& d : *it) {
      if (equals_nocase(disk_instance_id(d), instance_id)) {
        key = "disk:" + d.value("id", std::string());
        media = d.value("media", std::string());
        size = d.value("size_bytes", std::uint64_t{0});
      }
    }
  }
  if (auto it = world.find("nvme_controllers"); key.empty() && it != world.end() && it->is_array()) {
    for (const auto& c : *it) {
      if (c.value("driver", std::string()) != kDriverStornvme) continue;
      if (!equals_nocase(nvme_disk_instance_id(c), instance_id)) continue;
      if (const Json* ns = first_namespace(c)) {
        key = "nvme:" + std::to_string(c.value("id", std::int64_t{-1}));
        media = ns->value("media", std::string());
        size = ns->value("size_bytes", std::uint64_t{0});
      }
    }
  }
  if (key.empty() || media.empty()) return IoResult::failure(plat::kErrorNotSupported);

  StateLock g(*this);
  for (const auto& i : state.inst) {
    if (i.kind == InstanceKind::block && i.device_key == key) return IoResult::failure(plat::kErrorAlreadyExists);
  }
  auto i = free_instance_locked();
  if (!i) return IoResult::failure(plat::kErrorNoSystemResources);
  state.inst[*i] = Instance{};
  state.inst[*i].kind = InstanceKind::block;
  state.inst[*i].device_key = key;
  state.inst[*i].media = media;
  state.inst[*i].size = size;
  b.instance = *i;
  store(out, b);
  return IoResult::success(sizeof(b));
}

IoResult Miniport::Impl::internal_io(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (in.size() < sizeof(mp::InternalIo)) return IoResult::failure(plat::kErrorInvalidParameter);
  const mp::InternalIo io = load<mp::InternalIo>(in);
  if (io.zero != 0 || io.pd_id > 31) return IoResult::failure(plat::kErrorInvalidParameter);
  switch (io.type) {
    case 0:
      if (in.size() != sizeof(io) || io.length > 0xFFFFFFFFull) return IoResult::failure(plat::kErrorInvalidParameter);
      if (out.size() < io.length) return IoResult::failure(plat::kErrorInsufficientBuffer);
      break;
    case 1:
      if (in.size() != sizeof(io) + io.length) return IoResult::failure(plat::kErrorInvalidParameter);
      break;
    case 2:
      if (in.size() != sizeof(io)) return IoResult::failure(plat::kErrorInvalidParameter);
      break;
    default:
      return IoResult::failure(plat::kErrorInvalidParameter);
  }

  const auto world_ptr = machine.world().snapshot();
  const Json& world = *world_ptr;
  std::string media;
  std::uint64_t size = 0;
  {
    StateLock g(*this, Access::look);
    reconcile_locked(world);
    if (!attached_locked(io.instance)) return IoResult::failure(plat::kErrorDeviceNotConnected);
    const Instance& i = state.inst[io.instance];
    if (i.kind == InstanceKind::nvme) {
      if (auto e = nvme_media_locked(world, i, media, size)) return *e;
      if (i.disabled) return IoResult::failure(plat::kErrorIoDevice);
    } else {
      media = i.media;
      size = i.size;
    }
  }
  if (media.empty()) return IoResult::failure(plat::kErrorIoDevice);
  auto file = media_file(media, size);
  if (!file->is_open()) return IoResult::failure(plat::win_error_from_errno(file->open_error()));
  if (io.type == 2) return file->flush();
  if (io.offset > size || io.length > size - io.offset) return IoResult::failure(plat::kErrorSectorNotFound);
  if (io.type == 0) {
    IoResult r = file->read(io.offset, out.first(static_cast<std::size_t>(io.length)));
    if (r.ok && r.bytes != io.length) return IoResult::failure(plat::kErrorReadFault);
    return r;
  }
  IoResult r = file->write(io.offset, in.subspan(sizeof(io)));
  return r.ok ? IoResult::success() : r;
}

IoResult Miniport::Impl::dealloc(std::uint32_t instance) {
  const auto world_ptr = machine.world().snapshot();
  const Json& world = *world_ptr;
  std::string media;
  std::uint64_t size = 0;
  {
    StateLock g(*this, Access::look);
    reconcile_locked(world);
    const Instance* i = instance_locked(instance, InstanceKind::nvme);
    if (!i) return IoResult::failure(plat::kErrorDeviceNotConnected);
    if (auto e = nvme_media_locked(world, *i, media, size)) return *e;
  }
  if (media.empty()) return IoResult::failure(plat::kErrorIoDevice);
  machine.world().ensure_media(media, size);
  const auto path = machine.world().media_path(media);
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return IoResult::failure(plat::win_error_from_errno(errno));
  int rc = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
  if (rc != 0) rc = (::ftruncate(fd, 0) == 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0) ? 0 : -1;
  const int err = errno;
  ::close(fd);
  return rc == 0 ? IoResult::success() : IoResult::failure(plat::win_error_from_errno(err));
}

IoResult Miniport::Impl::dg_create(std::span<const std::uint8_t> in) {
  const mp::DgCreate d = load<mp::DgCreate>(in);
  const std::uint8_t want_parity = d.mode == 4 ? 1 : d.mode == 5 ? 2 : 0;
  if (d.dg_id > 3 || d.block_num == 0 || d.mode < 1 || d.mode > 5 || d.parity_count != want_parity ||
      d.nr_members < 1 || d.nr_members > 32 || d.state < 1 || d.state > 4 || !all_zero(d.rsvd4, sizeof(d.rsvd4)) ||
      !all_zero(d.rsvd18, sizeof(d.rsvd18)) || !all_zero(d.rsvd156, sizeof(d.rsvd156))) {
    return IoResult::failure(plat::kErrorInvalidParameter);
  }
  StateLock g(*this);
  if (state.dgs.count(d.dg_id)) return IoResult::failure(plat::kErrorAlreadyExists);
  std::uint32_t members[32];
  std::memcpy(members, d.members, sizeof(members));
  if (!members_ok_locked(members, d.nr_members)) return IoResult::failure(plat::kErrorInvalidParameter);
  state.dgs[d.dg_id] = d;
  state.dg_life[d.dg_id] = Miniport::SetLife{};
  return IoResult::success();
}

IoResult Miniport::Impl::dg_resume(std::span<const std::uint8_t> in) {
  const mp::DgResume r = load<mp::DgResume>(in);
  if (r.state < 1 || r.state > 4 || r.readonly > 1) return IoResult::failure(plat::kErrorInvalidParameter);
  StateLock g(*this);
  auto it = state.dgs.find(r.dg_id);
  if (it == state.dgs.end()) return IoResult::failure(plat::kErrorNotFound);
  std::uint32_t members[32];
  std::memcpy(members, r.members, sizeof(members));
  if (!members_ok_locked(members, it->second.nr_members)) return IoResult::failure(plat::kErrorInvalidParameter);
  it->second.state = r.state;
  std::memcpy(it->second.members, r.members, sizeof(r.members));
  Miniport::SetLife& life = state.dg_life[r.dg_id];
  life.phase = Miniport::SetLife::Phase::resumed;
  ++life.resumes;
  return IoResult::success();
}

IoResult Miniport::Impl::vd_create(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  const mp::VdCreate v = load<mp::VdCreate>(in);
  auto nqn_len = terminated_length(v.nqn, sizeof(v.nqn));
  if (v.vd_id > 0xFFFF || v.block_num == 0 || v.optimal > 1 || v.xfer_shift < 5 || v.xfer_shift > 9 ||
      v.redundant > 1 || v.zero385 != 0 || v.no_force_kmem > 1 || !all_zero(v.rsvd36, sizeof(v.rsvd36)) ||
      !all_zero(v.rsvd387, sizeof(v.rsvd387)) || !nqn_len || *nqn_len == 0 ||
      !blank_padded_ok(v.model, sizeof(v.model)) || !blank_padded_ok(v.serial, sizeof(v.serial)) ||
      !blank_padded_ok(v.fw_rev, sizeof(v.fw_rev))) {
    return IoResult::failure(plat::kErrorInvalidParameter);
  }
  const auto delay = std::chrono::milliseconds(
      jnum(jobj(*machine.world().snapshot(), "miniport"), "vd_disk_delay_ms", 2000));
  StateLock g(*this);
  auto dg = state.dgs.find(v.dg_id);
  if (dg == state.dgs.end()) return IoResult::failure(plat::kErrorNotFound);
  if (v.redundant != (dg->second.mode != 1 ? 1 : 0)) return IoResult::failure(plat::kErrorInvalidParameter);
  if (v.block_offset > dg->second.block_num || v.block_num > dg->second.block_num - v.block_offset) {
    return IoResult::failure(plat::kErrorInvalidParameter);
  }
  const std::uint32_t key = (v.dg_id << 16) | v.vd_id;
  if (state.vds.count(key)) return IoResult::failure(plat::kErrorAlreadyExists);
  for (const auto& [k, o] : state.vds) {
    if ((k >> 16) != v.dg_id) continue;
    if (v.block_offset < o.block_offset + o.block_num && o.block_offset < v.block_offset + v.block_num) {
      return IoResult::failure(plat::kErrorInvalidParameter);
    }
  }
  state.vds[key] = v;
  Miniport::SetLife life;
  life.phase = Miniport::SetLife::Phase::started;
  state.vd_life[key] = life;
  const std::uint64_t generation = state.vd_generation[key] = ++state.generations;
  schedule_vd_disk(key, v, generation, delay);
  store(out, v);
  return IoResult::success(sizeof(v));
}

// ---- virtual-drive disks --------------------------------------------------------------------

namespace {

std::string padded_text(const char* field, std::size_t width) {
  std::string t(field, strnlen(field, width));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

// The lowest disk number no disk or NVMe namespace of the world uses.
std::int64_t free_disk_number(const Json& w) {
  std::set<std::int64_t> used;
  if (auto it = w.find("nvme_controllers"); it != w.end() && it->is_array()) {
    for (const auto& c : *it) {
      if (c.contains("disk_number") && c["disk_number"].is_number_integer()) used.insert(c["disk_number"].get<std::int64_t>());
      if (auto ns = c.find("namespaces"); ns != c.end() && ns->is_array()) {
        for (const auto& n : *ns) {
          if (n.contains("disk_number") && n["disk_number"].is_number_integer()) {
            used.insert(n["disk_number"].get<std::int64_t>());
          }
        }
      }
    }
  }
  if (auto it = w.find("disks"); it != w.end() && it->is_array()) {
    for (const auto& d : *it) {
      if (d.contains("disk_number") && d["disk_number"].is_number_integer()) used.insert(d["disk_number"].get<std::int64_t>());
    }
  }
  std::int64_t n = 0;
  while (used.count(n)) ++n;
  return n;
}

}  // namespace

std::string Miniport::vd_disk_id(std::uint32_t vd_key) {
  return "vd" + std::to_string(vd_key >> 16) + "_" + std::to_string(vd_key & 0xFFFF);
}

void Miniport::Impl::schedule_vd_disk(std::uint32_t key, const mp::VdCreate& v, std::uint64_t generation,
                                      std::chrono::milliseconds delay) {
  // The delay runs from the create, not from whenever the thread first gets to run.
  const auto end = machine.clock().steady_now() + delay;
  std::lock_guard g(threads_mu);
  threads.emplace_back([this, key, v, generation, end] {
    try {
      Clock& clock = machine.clock();
      {
        std::unique_lock l(timer_mu);
        while (!stopping && clock.steady_now() < end) clock.wait_for(timer_cv, l, end - clock.steady_now());
        if (stopping) return;
      }
      // Under the miniport's lock, so that a destroy in between cannot leave the disk behind.
      StateLock g(*this);
      auto gen = state.vd_generation.find(key);
      if (gen == state.vd_generation.end() || gen->second != generation) return;
      const std::string id = Miniport::vd_disk_id(key);
      const std::string model = padded_text(v.model, sizeof(v.model));
      machine.world().update([&](Json& w) {
        Json& disks = w["disks"];
        if (!disks.is_array()) disks = Json::array();
        for (const auto& d : disks) {
          if (d.value("id", std::string()) == id) return false;
        }
        Json d = {{"id", id},
                  {"bus", "scsi"},
                  {"vendor", "TARVO"},
                  {"product", "Virtual Drive"},
                  {"friendly_name", "Tarvo VD " + model},
                  {"serial", padded_text(v.serial, sizeof(v.serial))},
                  {"firmware", padded_text(v.fw_rev, sizeof(v.fw_rev))},
                  {"wwid", std::string(v.nqn, strnlen(v.nqn, sizeof(v.nqn)))},
                  {"size_bytes", v.block_num * kPage},
                  {"media", id + ".img"},
                  {"disk_number", free_disk_number(w)},
                  {"virtual_drive", key}};
        disks.push_back(std::move(d));
        return true;
      });
    } catch (const std::exception& e) {
      report_sim_error(e);
    }
  });
}

// The driver shows its virtual drives' disks whether or not the process that created them still
// runs: a disk that had not appeared when that process ended appears after the delay, counted from
// when this process met the driver again.
void Miniport::Impl::rearm_vd_disks() {
  try {
    if (!std::filesystem::exists(state_dir / "miniport.json")) return;
    const auto world = machine.world().snapshot();
    const auto delay = std::chrono::milliseconds(jnum(jobj(*world, "miniport"), "vd_disk_delay_ms", 2000));
    std::set<std::string> present;
    if (auto it = world->find("disks"); it != world->end() && it->is_array()) {
      for (const auto& d : *it) present.insert(d.value("id", std::string()));
    }
    StateLock g(*this, Access::look);
    for (const auto& [key, v] : state.vds) {
      auto gen = state.vd_generation.find(key);
      if (gen == state.vd_generation.end() || present.count(Miniport::vd_disk_id(key))) continue;
      schedule_vd_disk(key, v, gen->second, delay);
    }
  } catch (const std::exception& e) {
    report_sim_error(e);
  }
}

void Miniport::Impl::withdraw_vd_disk(std::uint32_t key) {
  const std::string id = Miniport::vd_disk_id(key);
  try {
    StateLock g(*this);
    machine.world().update([&](Json& w) {
      auto it = w.find("disks");
      if (it == w.end() || !it->is_array()) return false;
      const auto before = it->size();
      it->erase(std::remove_if(it->begin(), it->end(), [&](const Json& d) { return d.value("id", std::string()) == id; }),
                it->end());
      return it->size() != before;
    });
  } catch (const std::exception& e) {
    report_sim_error(e);
  }
}


IoResult Miniport::Impl::opal(bool send, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (in.size() < 16) return IoResult::failure(plat::kErrorInvalidParameter);
  const mp::OpalHeader h = load<mp::OpalHeader>(in);
  if (h.zero != 0 || !all_zero(in.data() + in.size() - 4, 4)) return IoResult::failure(plat::kErrorInvalidParameter);
  if (send ? (h.length != in.size() - 16) : (in.size() != 16 || h.length != 0 || out.empty())) {
    return IoResult::failure(plat::kErrorInvalidParameter);
  }
  OpalResponder responder;
  std::string device;
  {
    StateLock g(*this, Access::look);
    reconcile_locked(*machine.world().snapshot());
    if (!attached_locked(h.target)) return IoResult::failure(plat::kErrorDeviceNotConnected);
    responder = opal_responder;
    const Instance& i = state.inst[h.target];
    device = i.kind == InstanceKind::nvme ? "nvme:" + std::to_string(i.ctrl_id) : i.device_key;
  }
  OpalTransfer t;
  t.device = std::move(device);
  t.send = send;
  t.target = h.target;
  t.protocol = h.protocol;
  t.comid = h.comid;
  if (send) t.data.assign(in.begin() + 12, in.begin() + 12 + h.length);
  if (!send) std::fill(out.begin(), out.end(), 0);
  // Without a responder the drive is not self-encrypting: sends are taken, receives read zeros.
  if (responder) {
    if (WinError e = responder(t, send ? std::span<std::uint8_t>() : out)) return IoResult::failure(e);
  }
  return IoResult::success(send ? 0 : static_cast<std::uint32_t>(out.size()));
}

namespace {

// Every configuration-space write also goes to "<world dir>/pci_config.log", one JSON line each,
// so that what the slots' registers were asked is visible outside the process (as the BMC's
// ipmi.log is). Past 1 MiB the file becomes pci_config.log.1 (replacing an older one).
void journal_pci_write(const std::filesystem::path& world_dir, const PciConfigWrite& rec) {
  constexpr off_t kJournalLimit = 1 << 20;
  const auto path = world_dir / "pci_config.log";
  char bdf[32];
  std::snprintf(bdf, sizeof bdf, "%04x:%02x:%02x.%x", unsigned(rec.location >> 24), unsigned(rec.location >> 16) & 0xFF,
                unsigned(rec.location >> 8) & 0xFF, unsigned(rec.location) & 0xFF);
  const std::string text = Json{{"bdf", bdf},          {"offset", rec.offset}, {"width", rec.width},
                                {"value", rec.value},  {"before", rec.before}, {"after", rec.after}}
                               .dump() +
                           "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ::flock(fd, LOCK_EX);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size >= kJournalLimit) {
    std::error_code ec;
    std::filesystem::rename(path, path.string() + ".1", ec);
    ::flock(fd, LOCK_UN);
    ::close(fd);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ::flock(fd, LOCK_EX);
  }
  [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace

IoResult Miniport::Impl::pci_config(bool write, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (in.size() != sizeof(mp::PciConfig)) return IoResult::failure(plat::kErrorInvalidParameter);
  if (!write && out.size() < 4) return IoResult::failure(plat::kErrorInsufficientBuffer);
  const mp::PciConfig r = load<mp::PciConfig>(in);
  const std::uint64_t w = r.width;
  if ((w != 1 && w != 2 && w != 4) || r.offset > 4096 - w || r.offset % w != 0 ||
      (r.location >> 41) != 0) {
    return IoResult::failure(plat::kErrorInvalidParameter);
  }
  const std::uint32_t mask = w == 4 ? 0xFFFFFFFFu : (1u << (8 * w)) - 1;
  if (write ? (r.value & ~mask) != 0 : r.value != 0) return IoResult::failure(plat::kErrorInvalidParameter);

  const auto world_ptr = machine.world().snapshot();
  std::lock_guard g(mu);
  PciConfigSpaceSim* s = config_locked(r.location, world_ptr);
  auto current = [&] {
    std::uint32_t v = mask;
    if (s && !s->all_ones) {
      v = 0;
      for (std::uint32_t k = 0; k < w; ++k) v |= std::uint32_t(s->bytes[r.offset + k]) << (8 * k);
    }
    return v;
  };
  if (write) {
    PciConfigWrite rec{r.location, r.offset, static_cast<std::uint32_t>(w), r.value, current(), 0};
    // Writes to a function that is not there, or to read-only bits, go nowhere (as on the bus).
    if (s && !s->all_ones) {
      for (std::uint32_t k = 0; k < w; ++k) {
        const std::uint8_t v = static_cast<std::uint8_t>(r.value >> (8 * k));
        std::uint8_t& b = s->bytes[r.offset + k];
        const std::uint8_t m = s->writable[r.offset + k];
        b = static_cast<std::uint8_t>((b & ~m) | (v & m));
      }
    }
    rec.after = current();
    config_writes.push_back(rec);
    while (config_writes.size() > kEnvelopeLogLimit) config_writes.pop_front();
    journal_pci_write(machine.world().dir(), rec);
    return IoResult::success();
  }
  store(out, current());
  return IoResult::success(4);
}

// ---- the component --------------------------------------------------------------------------

Miniport::Miniport(Machine& machine) : impl_(std::make_unique<Impl>(machine)) {
  impl_->state_dir = driver_state_dir(machine.world().dir());
  Json world = Json::object();
  try {
    world = *machine.world().snapshot();
  } catch (const std::exception& e) {
    report_sim_error(e);
  }
  impl_->setup_arena(world);
  impl_->rearm_vd_disks();
}

Miniport::~Miniport() = default;

std::shared_ptr<Miniport> Miniport::of(Machine& machine) {
  Registry& r = registry();
  std::lock_guard g(r.mu);
  auto it = r.map.find(&machine);
  return it == r.map.end() ? nullptr : it->second.lock();
}

std::shared_ptr<DeviceFile> Miniport::open(std::string_view path, const plat::OpenArgs& args, WinError& error) {
  const auto world = impl_->machine.world().snapshot();
  if (resolve_path(*world, path).kind != PathTarget::Kind::miniport) {
    error = plat::kErrorFileNotFound;
    return nullptr;
  }
  error = 0;
  const auto node = static_cast<std::uint16_t>(jnum(jobj(*world, "miniport"), "numa_node", 0));
  return std::make_shared<MiniportFile>(shared_from_this(), node);
}

void Miniport::handle(std::shared_ptr<IoctlRequest> request) {
  Impl& d = *impl_;
  if (request->code != mp::kServiceIoctl) {
    request->complete(IoResult::failure(plat::kErrorInvalidFunction));
    return;
  }
  const std::vector<std::uint8_t>& in = request->input;
  MiniportEnvelope rec;
  rec.control_code = request->code;
  rec.bytes = in;
  rec.out_size = static_cast<std::uint32_t>(request->output.size());
  mp::EnvelopeHeader hdr{};
  if (in.size() >= 8) std::memcpy(&hdr, in.data(), std::min<std::size_t>(in.size(), sizeof(hdr)));
  rec.sub_code = in.size() >= 8 ? hdr.sub_code : 0;
  rec.valid = in.size() >= 16 && hdr.total_length == in.size() && hdr.payload_length == in.size() - 16 &&
              all_zero(in.data() + in.size() - 4, 4);
  {
    std::lock_guard g(d.mu);
    d.log.push_back(rec);
    while (d.log.size() > kEnvelopeLogLimit) d.log.pop_front();
  }
  if (!rec.valid) {
    request->complete(IoResult::failure(plat::kErrorInvalidParameter));
    return;
  }
  const std::uint32_t code = hdr.sub_code;
  const std::span<const std::uint8_t> payload(in.data() + 12, hdr.payload_length);

  auto inj = d.take_injection(code);
  if (inj && inj->kind == Impl::Injection::Kind::fail) {
    request->complete(IoResult::failure(inj->error));
    return;
  }
  if (inj && inj->kind == Impl::Injection::Kind::pending_cancel) {
    // Decided up front: the command does not run; it stays pending until cancelled (995).
    request->end_on_cancel();
    return;
  }
  if (auto hit = d.machine.faults().check("miniport.service", miniport_command_name(code), code); hit && hit->error) {
    request->complete(IoResult::failure(static_cast<WinError>(hit->error)));
    return;
  }

  std::vector<std::uint8_t> answer(request->output.size());
  IoResult result;
  if (inj && inj->kind == Impl::Injection::Kind::odd) {
    const std::size_t n = std::min(answer.size(), inj->output.size());
    std::copy_n(inj->output.begin(), n, answer.begin());
    result = IoResult::success(static_cast<std::uint32_t>(n));
  } else {
    try {
      result = d.execute(code, payload, answer);
    } catch (const std::exception& e) {
      report_sim_error(e);
      result = IoResult::failure(plat::kErrorGenFailure);
    }
  }

  if (inj && inj->kind == Impl::Injection::Kind::pending) {
    // Decided up front: the command has run; its answer arrives `delay` later on the machine's clock.
    request->complete_at(d.machine.clock().steady_now() + inj->delay, result, std::move(answer));
    return;
  }
  if (result.ok) {
    std::copy_n(answer.begin(), std::min<std::size_t>(result.bytes, request->output.size()), request->output.begin());
  }
  request->complete(result);
}

// ---- test controls --------------------------------------------------------------------------

std::vector<MiniportEnvelope> Miniport::envelopes() const {
  std::lock_guard g(impl_->mu);
  return {impl_->log.begin(), impl_->log.end()};
}

std::vector<MiniportEnvelope> Miniport::envelopes(std::uint32_t sub_code) const {
  std::vector<MiniportEnvelope> out;
  std::lock_guard g(impl_->mu);
  for (const auto& e : impl_->log) {
    if (e.sub_code == sub_code) out.push_back(e);
  }
  return out;
}

void Miniport::clear_envelopes() {
  std::lock_guard g(impl_->mu);
  impl_->log.clear();
}

void Miniport::fail_command(std::uint32_t sub_code, WinError error, int count) {
  std::lock_guard g(impl_->mu);
  impl_->injections[sub_code].push_back({Impl::Injection::Kind::fail, error, {}, {}, count});
}

void Miniport::answer_pending(std::uint32_t sub_code, std::chrono::milliseconds delay, int count) {
  std::lock_guard g(impl_->mu);
  impl_->injections[sub_code].push_back({Impl::Injection::Kind::pending, 0, delay, {}, count});
}

void Miniport::answer_pending_cancel(std::uint32_t sub_code, int count) {
  std::lock_guard g(impl_->mu);
  impl_->injections[sub_code].push_back({Impl::Injection::Kind::pending_cancel, 0, {}, {}, count});
}

void Miniport::answer_odd(std::uint32_t sub_code, std::vector<std::uint8_t> output, int count) {
  std::lock_guard g(impl_->mu);
  impl_->injections[sub_code].push_back({Impl::Injection::Kind::odd, 0, {}, std::move(output), count});
}

void Miniport::clear_injections() {
  std::lock_guard g(impl_->mu);
  impl_->injections.clear();
}

void Miniport::set_opal_responder(OpalResponder responder) {
  std::lock_guard g(impl_->mu);
  impl_->opal_responder = std::move(responder);
}

Miniport::InstanceKind Miniport::instance_kind(std::uint32_t instance) const {
  Impl::StateLock g(*impl_, Impl::Access::look);
  return instance < kMaxInstances ? impl_->state.inst[instance].kind : InstanceKind::free;
}

std::size_t Miniport::instances_in_use() const {
  Impl::StateLock g(*impl_, Impl::Access::look);
  return static_cast<std::size_t>(std::count_if(impl_->state.inst.begin(), impl_->state.inst.end(),
                                                [](const auto& i) { return i.kind != InstanceKind::free; }));
}

bool Miniport::has_dg(std::uint32_t dg_id) const {
  Impl::StateLock g(*impl_, Impl::Access::look);
  return impl_->state.dgs.count(dg_id) != 0;
}

std::optional<mp::DgCreate> Miniport::dg_record(std::uint32_t dg_id) const {
  Impl::StateLock g(*impl_, Impl::Access::look);
  auto it = impl_->state.dgs.find(dg_id);
  if (it == impl_->state.dgs.end()) return std::nullopt;
  return it->second;
}

std::optional<mp::VdCreate> Miniport::vd_record(std::uint32_t vd_key) const {
  Impl::StateLock g(*impl_, Impl::Access::look);
  auto it = impl_->state.vds.find(vd_key);
  if (it == impl_->state.vds.end()) return std::nullopt;
  return it->second;
}

std::optional<Miniport::SetLife> Miniport::dg_life(std::uint32_t dg_id) const {
  Impl::StateLock g(*impl_, Impl::Access::look);
  if (!impl_->state.dgs.count(dg_id)) return std::nullopt;
  auto it = impl_->state.dg_life.find(dg_id);
  return it == impl_->state.dg_life.end() ? Miniport::SetLife{} : it->second;
}

std::optional<Miniport::SetLife> Miniport::vd_life(std::uint32_t vd_key) const {
  Impl::StateLock g(*impl_, Impl::Access::look);
  if (!impl_->state.vds.count(vd_key)) return std::nullopt;
  auto it = impl_->state.vd_life.find(vd_key);
  if (it != impl_->state.vd_life.end()) return it->second;
  Miniport::SetLife started;
  started.phase = Miniport::SetLife::Phase::started;
  return started;
}

std::set<std::string> Miniport::forcekmem_nqns() const {
  Impl::StateLock g(*impl_, Impl::Access::look);
  return impl_->state.forcekmem;
}

std::size_t Miniport::mappings() const {
  Impl::StateLock g(*impl_, Impl::Access::maps);
  return impl_->maps.size();
}

std::vector<std::uint8_t> Miniport::pci_config(std::uint64_t location) const {
  const auto world = impl_->machine.world().snapshot();
  std::lock_guard g(impl_->mu);
  PciConfigSpaceSim* s = impl_->config_locked(location, world);
  if (!s) return {};
  return {s->bytes.begin(), s->bytes.end()};
}

std::vector<PciConfigWrite> Miniport::pci_config_writes() const {
  std::lock_guard g(impl_->mu);
  return {impl_->config_writes.begin(), impl_->config_writes.end()};
}

void Miniport::clear_pci_config_writes() {
  std::lock_guard g(impl_->mu);
  impl_->config_writes.clear();
}

void* Miniport::arena_host_address(std::uint64_t phys) const {
  if (!impl_->arena || phys < kArenaPhysBase || phys - kArenaPhysBase >= impl_->arena_size) return nullptr;
  return impl_->arena + (phys - kArenaPhysBase);
}

namespace {

const ComponentRegistration kMiniportRegistration("miniport", [](Machine& m) {
  auto mp = std::make_shared<Miniport>(m);
  m.device_io().add_component(miniport_interface_path(), mp);
  Registry& r = registry();
  std::lock_guard g(r.mu);
  for (auto it = r.map.begin(); it != r.map.end();) {
    it = it->second.expired() ? r.map.erase(it) : std::next(it);
  }
  r.map[&m] = mp;
});

}  // namespace

}  // namespace sim
