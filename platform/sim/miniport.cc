#include "sim/miniport.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstring>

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

struct CommandInfo {
  std::uint32_t code;
  const char* name;
};
constexpr CommandInfo kCommands[] = {
    {mp::kGetDmaPool, "IOCTL_GET_DMA_POOL"},
    {mp::kMapAddr, "IOCTL_MAP_ADDR"},
    {mp::kUnmapAddr, "IOCTL_UNMAP_ADDR"},
    {mp::kGetPreallocMem, "IOCTL_GET_PREALLOC_MEM"},
    {mp::kQueryPciNvme, "IOCTL_QUERY_PCI_NVME"},
    {mp::kPciNvmeDealloc, "IOCTL_PCI_NVME_DEALLOC"},
    {mp::kPciNvmeReset, "IOCTL_PCI_NVME_RESET"},
    {mp::kAllocId, "IOCTL_ALLOC_ID"},
    {mp::kFreeId, "IOCTL_FREE_ID"},
    {mp::kBlkCreate, "IOCTL_BLK_CREATE"},
    {mp::kBlkDestroy, "IOCTL_BLK_DESTROY"},
    {mp::kBlkReset, "IOCTL_BLK_RESET"},
    {mp::kDgCreate, "IOCTL_DG_CREATE"},
    {mp::kDgDestroy, "IOCTL_DG_DESTROY"},
    {mp::kVdCreate, "IOCTL_VD_CREATE"},
    {mp::kVdDestroy, "IOCTL_VD_DESTROY"},
    {mp::kVdResume, "IOCTL_VD_RESUME"},
    {mp::kGetCpuNr, "IOCTL_GET_CPU_NR"},
    {mp::kDgReset, "IOCTL_DG_RESET"},
    {mp::kDblfwSetup, "IOCTL_DBLFW_SETUP"},
    {mp::kDblfwClear, "IOCTL_DBLFW_CLEAR"},
    {mp::kGetVersion, "IOCTL_GET_VERSION"},
    {mp::kForceKmemSet, "IOCTL_FORCEKMEM_SET"},
    {mp::kPciInternalIo, "IOCTL_PCI_INTERNAL_IO"},
    {mp::kOpalSend, "IOCTL_OPAL_SEND"},
    {mp::kOpalRecv, "IOCTL_OPAL_RECV"},
    {mp::kSetPdDgId, "IOCTL_SET_PD_DG_ID"},
    {mp::kPciNvmeCtrlerDisable, "IOCTL_PCI_NVME_CTRLER_DISABLE"},
    {mp::kDgResume, "IOCTL_DG_RESUME"},
    {mp::kGetTestInfo, "IOCTL_GET_TEST_INFO"},
    {mp::kPciConfigRead, "IOCTL_PCI_CONFIG_READ"},
    {mp::kPciConfigWrite, "IOCTL_PCI_CONFIG_WRITE"},
};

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

std::string miniport_command_name(std::uint32_t sub_code) {
  for (const auto& c : kCommands) {
    if (c.code == sub_code) return c.name;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------

struct Miniport::Impl {
  explicit Impl(Machine& m) : machine(m) {}
  ~Impl();

  Machine& machine;
  mutable std::mutex mu;

  std::deque<MiniportEnvelope> log;

  struct Injection {
    enum class Kind { fail, pending, odd } kind = Kind::fail;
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
  };
  std::array<Instance, kMaxInstances> inst;

  std::map<std::uint32_t, mp::DgCreate> dgs;
  std::map<std::uint32_t, mp::VdCreate> vds;
  std::map<std::uint32_t, Miniport::SetLife> dg_life;
  std::map<std::uint32_t, Miniport::SetLife> vd_life;
  std::map<std::uint32_t, std::uint64_t> vd_generation;  // changes with every VD_CREATE of the key
  std::uint64_t generations = 0;
  std::set<std::string> forcekmem;
  std::map<std::string, std::int32_t> pd_dg_ids;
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

  void setup_arena(const Json& world);
  std::optional<Injection> take_injection(std::uint32_t sub_code);
  void reconcile_locked(const Json& world);
  std::optional<std::uint32_t> free_instance_locked() const;
  bool attached_locked(std::uint32_t i) const {
    return i < kMaxInstances && (inst[i].kind == InstanceKind::nvme || inst[i].kind == InstanceKind::block);
  }
  // Instance `i` when it is of `kind`, else null.
  Instance* instance_locked(std::uint32_t i, InstanceKind kind) {
    return i < kMaxInstances && inst[i].kind == kind ? &inst[i] : nullptr;
  }
  // The namespace media of an NVMe instance; an error when its controller is gone or failed.
  std::optional<IoResult> nvme_media_locked(const Json& world, const Instance& i, std::string& media,
                                            std::uint64_t& size) const;
  bool members_ok_locked(const std::uint32_t (&members)[32], std::uint32_t n) const;
  std::shared_ptr<MediaFile> media_file(const std::string& name, std::uint64_t size);
  PciConfigSpaceSim* config_locked(std::uint64_t location, const Json& world);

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
}

void Miniport::Impl::setup_arena(const Json& world) {
  const Json& mp_cfg = jobj(world, "miniport");
  const Json& pages = jobj(mp_cfg, "dma_pool_pages");
  const std::uint32_t kern_pages = std::clamp<std::uint32_t>(jnum(pages, "kernel", 2048), 2, 65536);
  const std::uint32_t gpu_pages = std::clamp<std::uint32_t>(jnum(pages, "gpu", 2048), 2, 65536);
  const std::uint32_t nodes = std::clamp<std::uint32_t>(jnum(jobj(world, "machine"), "numa_nodes", 1), 1, 8);

  const std::uint64_t pools_size = std::uint64_t(nodes) * (kern_pages + gpu_pages) * kPage;
  arena_size = kPreallocRegion + pools_size + kBarSlots * kBarSize;
  void* p = ::mmap(nullptr, arena_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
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

void Miniport::Impl::reconcile_locked(const Json& world) {
  for (auto& i : inst) {
    if (i.kind != InstanceKind::nvme) continue;
    const Json* c = find_nvme_controller(world, i.ctrl_id);
    if (!c || c->value("driver", std::string()) != kDriverTarvo) i = Instance{};
  }
}

std::optional<std::uint32_t> Miniport::Impl::free_instance_locked() const {
  for (std::uint32_t i = 0; i < kMaxInstances; ++i) {
    if (inst[i].kind == InstanceKind::free) return i;
  }
  return std::nullopt;
}

std::optional<IoResult> Miniport::Impl::nvme_media_locked(const Json& world, const Instance& i, std::string& media,
                                                         std::uint64_t& size) const {
  const Json* c = find_nvme_controller(world, i.ctrl_id);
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
    if (instance >= kMaxInstances || inst[instance].kind == InstanceKind::free) return false;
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

PciConfigSpaceSim* Miniport::Impl::config_locked(std::uint64_t location, const Json& world) {
  const auto functions = miniport_pci_functions(world);
  auto f = functions.find(location);
  if (f == functions.end()) {
    config.erase(location);
    return nullptr;
  }
  PciConfigSpaceSim fresh = build_pci_config(f->second);
  auto it = config.find(location);
  if (it == config.end() || it->second.signature != fresh.signature) {
    it = config.insert_or_assign(location, std::move(fresh)).first;
  }
  return &it->second;
}

// ---- commands -------------------------------------------------------------------------------

IoResult Miniport::Impl::execute(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  // Size checks: the exact payload length and an output buffer large enough for the answer.
  auto sizes = [&](std::size_t want_in, std::size_t want_out) -> std::optional<IoResult> {
    if (in.size() != want_in) return IoResult::failure(plat::kErrorInvalidParameter);
    if (out.size() < want_out) return IoResult::failure(plat::kErrorInsufficientBuffer);
    return std::nullopt;
  };
  auto u32 = [&] { return load<std::uint32_t>(in); };
  const auto world_ptr = machine.world().snapshot();
  const Json& world = *world_ptr;
  const Json& mp_cfg = jobj(world, "miniport");

  switch (code) {
    case mp::kGetDmaPool: {
      if (auto e = sizes(0, sizeof(mp::DmaPool))) return *e;
      if (!arena) return IoResult::failure(plat::kErrorNotEnoughMemory);
      store(out, pool);
      return IoResult::success(sizeof(mp::DmaPool));
    }
    case mp::kGetPreallocMem: {
      if (auto e = sizes(0, mp::kPreallocEntries * 8)) return *e;
      if (!arena) return IoResult::failure(plat::kErrorNotEnoughMemory);
      std::memcpy(out.data(), prealloc.data(), mp::kPreallocEntries * 8);
      return IoResult::success(mp::kPreallocEntries * 8);
    }
    case mp::kMapAddr: {
      if (auto e = sizes(sizeof(mp::MapAddr), sizeof(mp::MapAddr))) return *e;
      mp::MapAddr m = load<mp::MapAddr>(in);
      if (!arena || m.length == 0 || m.phys_addr < kArenaPhysBase || m.phys_addr - kArenaPhysBase > arena_size ||
          m.length > arena_size - (m.phys_addr - kArenaPhysBase)) {
        return IoResult::failure(plat::kErrorInvalidParameter);
      }
      m.mapped_addr = reinterpret_cast<std::uintptr_t>(arena + (m.phys_addr - kArenaPhysBase));
      {
        std::lock_guard g(mu);
        maps.emplace(std::uint64_t(m.mapped_addr), std::pair<std::uint64_t, std::uint64_t>(std::uint64_t(m.phys_addr), std::uint64_t(m.length)));
      }
      store(out, m);
      return IoResult::success(sizeof(m));
    }
    case mp::kUnmapAddr: {
      if (auto e = sizes(sizeof(mp::MapAddr), 0)) return *e;
      const mp::MapAddr m = load<mp::MapAddr>(in);
      std::lock_guard g(mu);
      auto [b, e] = maps.equal_range(m.mapped_addr);
      for (auto it = b; it != e; ++it) {
        if (it->second.first == m.phys_addr && it->second.second == m.length) {
          maps.erase(it);
          return IoResult::success();
        }
      }
      return IoResult::failure(plat::kErrorInvalidParameter);
    }
    case mp::kQueryPciNvme:
      if (auto e = sizes(sizeof(mp::NvmeQuery), sizeof(mp::NvmeQuery))) return *e;
      return query_pci_nvme(in, out);
    case mp::kPciNvmeDealloc:
      if (auto e = sizes(4, 0)) return *e;
      return dealloc(u32());
    case mp::kPciNvmeReset:
    case mp::kBlkReset: {
      if (auto e = sizes(sizeof(mp::DevReset), 0)) return *e;
      const mp::DevReset r = load<mp::DevReset>(in);
      if (r.dg_id != 0xFFFFFFFFu && r.dg_id > 3) return IoResult::failure(plat::kErrorInvalidParameter);
      std::lock_guard g(mu);
      reconcile_locked(world);
      const InstanceKind want = code == mp::kPciNvmeReset ? InstanceKind::nvme : InstanceKind::block;
      Instance* i = instance_locked(r.instance, want);
      if (!i) return IoResult::failure(plat::kErrorDeviceNotConnected);
      if (want == InstanceKind::nvme) {
        const Json* c = find_nvme_controller(world, i->ctrl_id);
        if (c && c->value("failed", false)) return IoResult::failure(plat::kErrorIoDevice);
        i->disabled = false;
      }
      return IoResult::success();
    }
    case mp::kPciNvmeCtrlerDisable:
    case mp::kDblfwClear: {
      if (auto e = sizes(4, 0)) return *e;
      std::lock_guard g(mu);
      reconcile_locked(world);
      Instance* i = instance_locked(u32(), InstanceKind::nvme);
      if (!i) return IoResult::failure(plat::kErrorDeviceNotConnected);
      if (code == mp::kPciNvmeCtrlerDisable) i->disabled = true;
      else i->dblfwd = false;
      return IoResult::success();
    }
    case mp::kDblfwSetup: {
      if (auto e = sizes(sizeof(mp::DblfwSetup), 0)) return *e;
      const mp::DblfwSetup d = load<mp::DblfwSetup>(in);
      if (d.dg_id > 3 || d.nrq == 0 || d.nrq > 65) return IoResult::failure(plat::kErrorInvalidParameter);
      std::lock_guard g(mu);
      reconcile_locked(world);
      Instance* i = instance_locked(d.instance, InstanceKind::nvme);
      if (!i) return IoResult::failure(plat::kErrorDeviceNotConnected);
      i->dblfwd = true;
      return IoResult::success();
    }
    case mp::kAllocId: {
      if (auto e = sizes(0, 4)) return *e;
      std::lock_guard g(mu);
      reconcile_locked(world);
      auto i = free_instance_locked();
      if (!i) return IoResult::failure(plat::kErrorNoSystemResources);
      inst[*i] = Instance{};
      inst[*i].kind = InstanceKind::allocated;
      store(out, *i);
      return IoResult::success(4);
    }
    case mp::kFreeId:
    case mp::kBlkDestroy: {
      // A number from ALLOC_ID goes back; an attached block device is detached.
      if (auto e = sizes(4, 0)) return *e;
      const bool block = code == mp::kBlkDestroy;
      std::lock_guard g(mu);
      Instance* i = instance_locked(u32(), block ? InstanceKind::block : InstanceKind::allocated);
      if (!i) return IoResult::failure(block ? plat::kErrorDeviceNotConnected : plat::kErrorInvalidParameter);
      *i = Instance{};
      return IoResult::success();
    }
    case mp::kBlkCreate:
      if (auto e = sizes(sizeof(mp::BlkCreate), sizeof(mp::BlkCreate))) return *e;
      return blk_create(in, out);
    case mp::kDgCreate:
      if (auto e = sizes(sizeof(mp::DgCreate), 0)) return *e;
      return dg_create(in);
    case mp::kDgResume:
      if (auto e = sizes(sizeof(mp::DgResume), 0)) return *e;
      return dg_resume(in);
    case mp::kDgDestroy:
    case mp::kDgReset: {
      if (auto e = sizes(4, 0)) return *e;
      const std::uint32_t id = u32();
      std::lock_guard g(mu);
      if (!dgs.count(id)) return IoResult::failure(plat::kErrorNotFound);
      if (code == mp::kDgDestroy) {
        for (const auto& [key, vd] : vds) {
          if ((key >> 16) == id) return IoResult::failure(plat::kErrorBusy);
        }
        dgs.erase(id);
        dg_life.erase(id);
      } else {
        Miniport::SetLife& life = dg_life[id];
        life.phase = Miniport::SetLife::Phase::reset;
        ++life.resets;
      }
      return IoResult::success();
    }
    case mp::kVdCreate:
      if (auto e = sizes(sizeof(mp::VdCreate), sizeof(mp::VdCreate))) return *e;
      return vd_create(in, out);
    case mp::kVdDestroy: {
      if (auto e = sizes(4, 0)) return *e;
      const std::uint32_t key = u32();
      {
        std::lock_guard g(mu);
        if (!vds.erase(key)) return IoResult::failure(plat::kErrorNotFound);
        vd_life.erase(key);
        vd_generation.erase(key);
      }
      withdraw_vd_disk(key);
      return IoResult::success();
    }
    case mp::kVdResume: {
      if (auto e = sizes(sizeof(mp::VdResume), 0)) return *e;
      const mp::VdResume r = load<mp::VdResume>(in);
      if (r.optimal > 1) return IoResult::failure(plat::kErrorInvalidParameter);
      std::lock_guard g(mu);
      auto it = vds.find(r.vd_key);
      if (it == vds.end()) return IoResult::failure(plat::kErrorNotFound);
      it->second.optimal = r.optimal;
      Miniport::SetLife& life = vd_life[r.vd_key];
      life.phase = Miniport::SetLife::Phase::resumed;
      ++life.resumes;
      return IoResult::success();
    }
    case mp::kSetPdDgId: {
      if (auto e = sizes(sizeof(mp::SetPdDgId), 0)) return *e;
      const mp::SetPdDgId r = load<mp::SetPdDgId>(in);
      auto n = terminated_length(r.guid, sizeof(r.guid));
      if (!n || *n == 0 || r.dg_id < -1 || r.dg_id > 3) return IoResult::failure(plat::kErrorInvalidParameter);
      std::lock_guard g(mu);
      pd_dg_ids[std::string(r.guid, *n)] = r.dg_id;
      return IoResult::success();
    }
    case mp::kForceKmemSet: {
      if (auto e = sizes(223, 0)) return *e;
      const char* p = reinterpret_cast<const char*>(in.data());
      const std::size_t n = strnlen(p, 223);
      if (n == 0 || !all_zero(in.data() + n, 223 - n)) return IoResult::failure(plat::kErrorInvalidParameter);
      std::lock_guard g(mu);
      forcekmem.insert(std::string(p, n));
      return IoResult::success();
    }
    case mp::kPciInternalIo:
      return internal_io(in, out);
    case mp::kOpalSend:
    case mp::kOpalRecv:
      return opal(code == mp::kOpalSend, in, out);
    case mp::kGetCpuNr: {
      if (auto e = sizes(0, 4)) return *e;
      const std::uint32_t hw = std::max(1u, std::thread::hardware_concurrency());
      store(out, jnum(mp_cfg, "cpu_count", hw));
      return IoResult::success(4);
    }
    case mp::kGetVersion: {
      if (auto e = sizes(0, 64)) return *e;
      std::string v = mp_cfg.contains("version") && mp_cfg["version"].is_string() ? mp_cfg["version"].get<std::string>()
                                                                                  : std::string("1.0.0.0");
      v.resize(std::min<std::size_t>(v.size(), 63));
      std::memset(out.data(), 0, 64);
      std::memcpy(out.data(), v.data(), v.size());
      return IoResult::success(64);
    }
    case mp::kGetTestInfo: {
      if (auto e = sizes(0, sizeof(mp::TestInfo))) return *e;
      const Json& t = jobj(mp_cfg, "test_info");
      mp::TestInfo info{};
      info.total_gpu_request = static_cast<std::int32_t>(jnum(t, "total_gpu_request", 0));
      info.inflight_gpu_request = static_cast<std::int32_t>(jnum(t, "inflight_gpu_request", 0));
      info.total_cpu_request = static_cast<std::int32_t>(jnum(t, "total_cpu_request", 0));
      info.inflight_cpu_request = static_cast<std::int32_t>(jnum(t, "inflight_cpu_request", 0));
      store(out, info);
      return IoResult::success(sizeof(info));
    }
    case mp::kPciConfigRead:
    case mp::kPciConfigWrite:
      return pci_config(code == mp::kPciConfigWrite, in, out);
    default:
      return IoResult::failure(plat::kErrorInvalidFunction);
  }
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
    std::lock_guard g(mu);
    reconcile_locked(world);
    std::optional<std::uint32_t> found;
    for (std::uint32_t i = 0; i < kMaxInstances; ++i) {
      if (inst[i].kind == InstanceKind::nvme && inst[i].ctrl_id == id) found = i;
    }
    if (!found) {
      found = free_instance_locked();
      if (!found) return IoResult::failure(plat::kErrorNoSystemResources);
      inst[*found] = Instance{};
      inst[*found].kind = InstanceKind::nvme;
      inst[*found].ctrl_id = id;
      inst[*found].ready_at = now + std::chrono::milliseconds(ctrl->value("ready_delay_ms", std::uint64_t{0}));
    }
    instance = *found;
    ready = now >= inst[instance].ready_at;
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
  std::string pdo;
  bool terminated = false;
  char16_t name[256];
  std::memcpy(name, b.pdo_name, sizeof(name));
  for (char16_t c : name) {
    if (c == 0) {
      terminated = true;
      break;
    }
    pdo.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  if (!terminated || pdo.empty()) return IoResult::failure(plat::kErrorInvalidParameter);

  // The device tree before the lock: its providers may ask this miniport.
  const std::vector<DeviceNode> nodes = machine.device_tree().nodes();
  std::string instance_id;
  for (const auto& n : nodes) {
    auto p = n.properties.find(plat::DevProp::pdo_name);
    if (p != n.properties.end() && equals_nocase(p->second.text, pdo)) instance_id = n.instance_id;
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

  std::lock_guard g(mu);
  for (const auto& i : inst) {
    if (i.kind == InstanceKind::block && i.device_key == key) return IoResult::failure(plat::kErrorAlreadyExists);
  }
  auto i = free_instance_locked();
  if (!i) return IoResult::failure(plat::kErrorNoSystemResources);
  inst[*i] = Instance{};
  inst[*i].kind = InstanceKind::block;
  inst[*i].device_key = key;
  inst[*i].media = media;
  inst[*i].size = size;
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
    std::lock_guard g(mu);
    reconcile_locked(world);
    if (!attached_locked(io.instance)) return IoResult::failure(plat::kErrorDeviceNotConnected);
    const Instance& i = inst[io.instance];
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
    std::lock_guard g(mu);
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
  std::lock_guard g(mu);
  if (dgs.count(d.dg_id)) return IoResult::failure(plat::kErrorAlreadyExists);
  std::uint32_t members[32];
  std::memcpy(members, d.members, sizeof(members));
  if (!members_ok_locked(members, d.nr_members)) return IoResult::failure(plat::kErrorInvalidParameter);
  dgs[d.dg_id] = d;
  dg_life[d.dg_id] = Miniport::SetLife{};
  return IoResult::success();
}

IoResult Miniport::Impl::dg_resume(std::span<const std::uint8_t> in) {
  const mp::DgResume r = load<mp::DgResume>(in);
  if (r.state < 1 || r.state > 4 || r.readonly > 1) return IoResult::failure(plat::kErrorInvalidParameter);
  std::lock_guard g(mu);
  auto it = dgs.find(r.dg_id);
  if (it == dgs.end()) return IoResult::failure(plat::kErrorNotFound);
  std::uint32_t members[32];
  std::memcpy(members, r.members, sizeof(members));
  if (!members_ok_locked(members, it->second.nr_members)) return IoResult::failure(plat::kErrorInvalidParameter);
  it->second.state = r.state;
  std::memcpy(it->second.members, r.members, sizeof(r.members));
  Miniport::SetLife& life = dg_life[r.dg_id];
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
  std::lock_guard g(mu);
  auto dg = dgs.find(v.dg_id);
  if (dg == dgs.end()) return IoResult::failure(plat::kErrorNotFound);
  if (v.redundant != (dg->second.mode != 1 ? 1 : 0)) return IoResult::failure(plat::kErrorInvalidParameter);
  if (v.block_offset > dg->second.block_num || v.block_num > dg->second.block_num - v.block_offset) {
    return IoResult::failure(plat::kErrorInvalidParameter);
  }
  const std::uint32_t key = (v.dg_id << 16) | v.vd_id;
  if (vds.count(key)) return IoResult::failure(plat::kErrorAlreadyExists);
  for (const auto& [k, o] : vds) {
    if ((k >> 16) != v.dg_id) continue;
    if (v.block_offset < o.block_offset + o.block_num && o.block_offset < v.block_offset + v.block_num) {
      return IoResult::failure(plat::kErrorInvalidParameter);
    }
  }
  vds[key] = v;
  Miniport::SetLife life;
  life.phase = Miniport::SetLife::Phase::started;
  vd_life[key] = life;
  const std::uint64_t generation = vd_generation[key] = ++generations;
  const auto delay = std::chrono::milliseconds(
      jnum(jobj(*machine.world().snapshot(), "miniport"), "vd_disk_delay_ms", 2000));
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
  std::lock_guard g(threads_mu);
  threads.emplace_back([this, key, v, generation, delay] {
    try {
      Clock& clock = machine.clock();
      const auto end = clock.steady_now() + delay;
      {
        std::unique_lock l(timer_mu);
        while (!stopping && clock.steady_now() < end) clock.wait_for(timer_cv, l, end - clock.steady_now());
        if (stopping) return;
      }
      // Under the miniport's lock, so that a destroy in between cannot leave the disk behind.
      std::lock_guard g(mu);
      auto gen = vd_generation.find(key);
      if (gen == vd_generation.end() || gen->second != generation) return;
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
                  {"product", "Tarvo VD " + model},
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

void Miniport::Impl::withdraw_vd_disk(std::uint32_t key) {
  const std::string id = Miniport::vd_disk_id(key);
  try {
    std::lock_guard g(mu);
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
    std::lock_guard g(mu);
    reconcile_locked(*machine.world().snapshot());
    if (!attached_locked(h.target)) return IoResult::failure(plat::kErrorDeviceNotConnected);
    responder = opal_responder;
    const Instance& i = inst[h.target];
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
  PciConfigSpaceSim* s = config_locked(r.location, *world_ptr);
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
    return IoResult::success();
  }
  store(out, current());
  return IoResult::success(4);
}

// ---- the component --------------------------------------------------------------------------

Miniport::Miniport(Machine& machine) : impl_(std::make_unique<Impl>(machine)) {
  Json world = Json::object();
  try {
    world = *machine.world().snapshot();
  } catch (const std::exception& e) {
    report_sim_error(e);
  }
  impl_->setup_arena(world);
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

  auto finish = [request, answer = std::move(answer), result]() {
    if (result.ok) std::copy_n(answer.begin(), std::min<std::size_t>(result.bytes, request->output.size()),
                               request->output.begin());
    request->complete(result);
  };
  if (!(inj && inj->kind == Impl::Injection::Kind::pending)) {
    finish();
    return;
  }
  const auto delay = inj->delay;
  std::lock_guard g(d.threads_mu);
  d.threads.emplace_back([request, delay, finish = std::move(finish)]() mutable {
    const auto end = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < end) {
      if (request->cancelled()) {
        request->complete(IoResult::failure(plat::kErrorOperationAborted));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    finish();
  });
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
  std::lock_guard g(impl_->mu);
  return instance < kMaxInstances ? impl_->inst[instance].kind : InstanceKind::free;
}

std::size_t Miniport::instances_in_use() const {
  std::lock_guard g(impl_->mu);
  return static_cast<std::size_t>(std::count_if(impl_->inst.begin(), impl_->inst.end(),
                                                [](const auto& i) { return i.kind != InstanceKind::free; }));
}

bool Miniport::has_dg(std::uint32_t dg_id) const {
  std::lock_guard g(impl_->mu);
  return impl_->dgs.count(dg_id) != 0;
}

std::optional<mp::DgCreate> Miniport::dg_record(std::uint32_t dg_id) const {
  std::lock_guard g(impl_->mu);
  auto it = impl_->dgs.find(dg_id);
  if (it == impl_->dgs.end()) return std::nullopt;
  return it->second;
}

std::optional<mp::VdCreate> Miniport::vd_record(std::uint32_t vd_key) const {
  std::lock_guard g(impl_->mu);
  auto it = impl_->vds.find(vd_key);
  if (it == impl_->vds.end()) return std::nullopt;
  return it->second;
}

std::optional<Miniport::SetLife> Miniport::dg_life(std::uint32_t dg_id) const {
  std::lock_guard g(impl_->mu);
  if (!impl_->dgs.count(dg_id)) return std::nullopt;
  auto it = impl_->dg_life.find(dg_id);
  return it == impl_->dg_life.end() ? Miniport::SetLife{} : it->second;
}

std::optional<Miniport::SetLife> Miniport::vd_life(std::uint32_t vd_key) const {
  std::lock_guard g(impl_->mu);
  if (!impl_->vds.count(vd_key)) return std::nullopt;
  auto it = impl_->vd_life.find(vd_key);
  if (it != impl_->vd_life.end()) return it->second;
  Miniport::SetLife started;
  started.phase = Miniport::SetLife::Phase::started;
  return started;
}

std::set<std::string> Miniport::forcekmem_nqns() const {
  std::lock_guard g(impl_->mu);
  return impl_->forcekmem;
}

std::size_t Miniport::mappings() const {
  std::lock_guard g(impl_->mu);
  return impl_->maps.size();
}

std::vector<std::uint8_t> Miniport::pci_config(std::uint64_t location) const {
  const auto world = impl_->machine.world().snapshot();
  std::lock_guard g(impl_->mu);
  PciConfigSpaceSim* s = impl_->config_locked(location, *world);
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
