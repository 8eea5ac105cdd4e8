// The service commands: the table of codes, payload sizes and handlers, and the handlers of
// the commands that need no more than a few lines.

#include "sim/miniport_impl.h"

namespace sim {

using namespace miniport_detail;

namespace {

// One command being answered: its code, payload and output, and the world read on first use.
struct Call {
  Miniport::Impl& d;
  std::uint32_t code;
  std::span<const std::uint8_t> in;
  std::span<std::uint8_t> out;
  std::shared_ptr<const Json> world_ptr;
  // The snapshot is held for the whole call, so a handler works on one view of the world and
  // references into it stay valid until the answer is made. Handlers that need both the world and
  // the driver state read the world first, then take the StateLock.
  const Json& world() {
    if (!world_ptr) world_ptr = d.machine.world().snapshot();
    return *world_ptr;
  }
  const Json& config() { return jobj(world(), "miniport"); }
  // Reads the first four payload bytes; the table's exact size of 4 guarantees that they are
  // there.
  std::uint32_t u32() const { return load<std::uint32_t>(in); }
};

using Instance = Miniport::Impl::Instance;
using Kind = Miniport::InstanceKind;
using StateLock = Miniport::Impl::StateLock;

IoResult get_dma_pool(Call& c) {
  if (!c.d.arena) return IoResult::failure(plat::kErrorNotEnoughMemory);
  // The description was filled in by setup_arena and holds physical addresses; a caller turns them
  // into usable pointers with MAP_ADDR.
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
  // The range test subtracts instead of adding phys_addr and length, so huge values cannot wrap
  // past it. At offset 0x9000 of a 0x10000-byte arena, 0x7000 bytes remain: a length of 0x7000
  // passes and 0x7001 is refused. Zero length is refused as well.
  if (!d.arena || m.length == 0 || m.phys_addr < kArenaPhysBase || m.phys_addr - kArenaPhysBase > d.arena_size ||
      m.length > d.arena_size - (m.phys_addr - kArenaPhysBase)) {
    return IoResult::failure(plat::kErrorInvalidParameter);
  }
  // A host address inside this process's mapping of the arena, so no new mapping is made and two
  // overlapping requests see the same bytes.
  m.mapped_addr = reinterpret_cast<std::uintptr_t>(d.arena + (m.phys_addr - kArenaPhysBase));
  {
    StateLock g(d, Miniport::Impl::Access::maps);
    // The record in memory and the journal line are written under the same lock, so the two agree
    // on the order of maps and unmaps.
    d.maps.emplace(std::uint64_t(m.mapped_addr), std::pair<std::uint64_t, std::uint64_t>(std::uint64_t(m.phys_addr), std::uint64_t(m.length)));
    d.journal_map_locked(true, m.mapped_addr, m.phys_addr, m.length);
  }
  store(c.out, m);
  return IoResult::success(sizeof(m));
}

IoResult unmap_addr(Call& c) {
  const mp::MapAddr m = load<mp::MapAddr>(c.in);
  StateLock g(c.d, Miniport::Impl::Access::maps);
  // Ranges of different lengths can start at the same address, so the address alone does not pick
  // the record: physical address and length must match too. One call removes one record, and a
  // range without a match is an invalid parameter.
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
  // Groups 0 to 3 are accepted, and all ones as well; 4 is refused.
  if (r.dg_id != 0xFFFFFFFFu && r.dg_id > 3) return IoResult::failure(plat::kErrorInvalidParameter);
  const Json& world = c.world();
  StateLock g(c.d);
  c.d.reconcile_locked(world);
  // Both commands share this handler, and the code decides which kind the instance must have. A
  // block reset sent to an NVMe instance finds nothing and answers kErrorDeviceNotConnected.
  const Kind want = c.code == mp::kPciNvmeReset ? Kind::nvme : Kind::block;
  Instance* i = c.d.instance_locked(r.instance, want);
  if (!i) return IoResult::failure(plat::kErrorDeviceNotConnected);
  if (want == Kind::nvme) {
    const Json* ctrl = c.d.controller_locked(world, i->ctrl_id).ctrl;
    // A controller the world marks as failed refuses the reset and keeps its disabled flag. One
    // that is not found in the world passes this test.
    if (ctrl && ctrl->value("failed", false)) return IoResult::failure(plat::kErrorIoDevice);
    // Undoes PCI_NVME_CTRLER_DISABLE; for a block device the reset changes nothing here.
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
  // Clearing or setting a flag that already has that value still succeeds, so both commands can be
  // repeated.
  if (c.code == mp::kPciNvmeCtrlerDisable) {
    i->disabled = true;
  } else {
    i->dblfwd = false;
  }
  return IoResult::success();
}

IoResult dblfw_setup(Call& c) {
  const mp::DblfwSetup r = load<mp::DblfwSetup>(c.in);
  // Accepts groups 0 to 3 and 1 to 65 for nrq, both ends included. The two values are checked but
  // not stored; the command leaves only the dblfwd flag, which DBLFW_CLEAR takes back.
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
  // Starts from a default record so that nothing of an earlier user of the number remains. The
  // kind set next is the one free_instance requires for FREE_ID.
  c.d.state.inst[*i] = Instance{};
  c.d.state.inst[*i].kind = Kind::allocated;
  store(c.out, *i);
  return IoResult::success(4);
}

// FREE_ID gives a number from ALLOC_ID back; BLK_DESTROY detaches a block device.
IoResult free_instance(Call& c) {
  const bool block = c.code == mp::kBlkDestroy;
  StateLock g(c.d);
  // The kind must fit the command: FREE_ID cannot release a number held by an NVMe controller or a
  // block device, and BLK_DESTROY cannot release one that is merely allocated. The two commands
  // also report a mismatch with different errors.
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
      // The upper 16 bits of a virtual-drive key are its group: key 0x00020005 belongs to group 2.
      // A group is busy while one of its virtual drives exists, so those have to be destroyed
      // first.
      if ((key >> 16) == id) return IoResult::failure(plat::kErrorBusy);
    }
    c.d.state.dgs.erase(id);
    // The life record goes with the group, so a group created again under this ID does not inherit
    // old counts.
    c.d.state.dg_life.erase(id);
  } else {
    Miniport::SetLife& life = c.d.state.dg_life[id];
    life.phase = Miniport::SetLife::Phase::reset;
    ++life.resets;
  }
  return IoResult::success();
}

IoResult vd_create(Call& c) { return c.d.vd_create(c.in, c.out); }

// Works in two steps: the records are removed under the state lock, then the disk is withdrawn and
// the timers are ended with the lock released. Since the record goes first, a second destroy of
// the same key answers kErrorNotFound.
IoResult vd_destroy(Call& c) {
  const std::uint32_t key = c.u32();
  std::uint64_t generation = 0;
  {
    StateLock g(c.d);
    if (!c.d.state.vds.erase(key)) return IoResult::failure(plat::kErrorNotFound);
    c.d.state.vd_life.erase(key);
    if (auto it = c.d.state.vd_generation.find(key); it != c.d.state.vd_generation.end()) {
      // Saved before the entry is erased, because end_vd_disk_timers needs it afterwards; it stays
      // 0 when the key has no entry.
      generation = it->second;
      c.d.state.vd_generation.erase(it);
    }
  }
  c.d.withdraw_vd_disk(key);
  c.d.end_vd_disk_timers(key, generation);
  return IoResult::success();
}

IoResult vd_resume(Call& c) {
  const mp::VdResume r = load<mp::VdResume>(c.in);
  // Only 0 and 1 are valid; the value replaces the one in the stored record, so vd_record shows it
  // afterwards.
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
  // Needs a terminated, non-empty guid and a group from -1 to 3. A value of -1 is stored like the
  // others and does not remove the entry; a later call for the same guid overwrites it.
  if (!n || *n == 0 || r.dg_id < -1 || r.dg_id > 3) return IoResult::failure(plat::kErrorInvalidParameter);
  StateLock g(c.d);
  c.d.state.pd_dg_ids[std::string(r.guid, *n)] = r.dg_id;
  return IoResult::success();
}

IoResult forcekmem_set(Call& c) {
  const char* p = reinterpret_cast<const char*>(c.in.data());
  // The payload is always 223 bytes: the name, then zeros to the end. A 10-character name needs
  // 213 zero bytes after it, and stray bytes behind the terminator are refused. strnlen keeps a
  // name without a terminator from being read past the payload.
  const std::size_t n = strnlen(p, 223);
  if (n == 0 || !all_zero(c.in.data() + n, 223 - n)) return IoResult::failure(plat::kErrorInvalidParameter);
  StateLock g(c.d);
  c.d.state.forcekmem.insert(std::string(p, n));
  return IoResult::success();
}

IoResult pci_internal_io(Call& c) { return c.d.internal_io(c.in, c.out); }
// The table sets neither a payload size nor a least output for this command, so the function
// called has to check both itself. The same holds for pci_internal_io and pci_config.
IoResult opal(Call& c) { return c.d.opal(c.code == mp::kOpalSend, c.in, c.out); }
IoResult pci_config(Call& c) { return c.d.pci_config(c.code == mp::kPciConfigWrite, c.in, c.out); }

IoResult get_cpu_nr(Call& c) {
  // hardware_concurrency may return 0 when the count is unknown, so the default is at least 1.
  const std::uint32_t hw = std::max(1u, std::thread::hardware_concurrency());
  store(c.out, jnum(c.config(), "cpu_count", hw));
  return IoResult::success(4);
}

IoResult get_version(Call& c) {
  const Json& cfg = c.config();
  auto it = cfg.find("version");
  std::string v = it != cfg.end() && it->is_string() ? it->get<std::string>() : std::string("1.0.0.0");
  // Cut to 63 characters so that the 64-byte answer ends in a zero byte; clearing the whole field
  // first also pads a shorter version. A version that is missing or not a string becomes 1.0.0.0.
  v.resize(std::min<std::size_t>(v.size(), 63));
  std::memset(c.out.data(), 0, 64);
  std::memcpy(c.out.data(), v.data(), v.size());
  return IoResult::success(64);
}

IoResult get_test_info(Call& c) {
  // The counters are taken from the world as they stand, with 0 for a missing one; running
  // commands does not move them.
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
// execute enforces both sizes before the call, so a handler with an exact size may load its
// record, and one with a least output may store its answer, without checking again.
struct CommandInfo {
  std::uint32_t code;
  const char* name;
  std::int64_t in_size;
  std::size_t min_out;
  IoResult (*handler)(Call&);
};
// Codes must be unique, since the lookup stops at the first match. Where two rows share a handler,
// it tells them apart by c.code and often treats anything but one code as the other, so another
// row for such a handler needs a branch of its own.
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

// Checks the code, then the payload size, then the output size, and runs the handler only when all
// three fit. A refused command therefore changes no state: ALLOC_ID with a 3-byte output buffer
// answers kErrorInsufficientBuffer and takes no number.
IoResult Miniport::Impl::execute(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  const CommandInfo* info = command_info(code);
  if (!info) return IoResult::failure(plat::kErrorInvalidFunction);
  // The exact payload length and an output buffer large enough for the answer.
  if (info->in_size != kAnySize && in.size() != static_cast<std::size_t>(info->in_size)) {
    return IoResult::failure(plat::kErrorInvalidParameter);
  }
  if (out.size() < info->min_out) return IoResult::failure(plat::kErrorInsufficientBuffer);
  // The world pointer starts out null, so commands that do not need the world do not read it.
  Call call{*this, code, in, out, nullptr};
  return info->handler(call);
}

}  // namespace sim
