// Drive instances: NVMe controllers bound to the product's driver and attached block devices,
// their media, internal I/O, deallocation and security send/receive.

#include "sim/miniport_impl.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

namespace sim {

using namespace miniport_detail;

namespace {

// The field gets no terminating zero: a shorter text is followed by spaces, and a longer one is
// cut at the field's size.
void pad_copy(char* field, std::size_t size, const std::string& text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

// A key that is missing or holds anything but a boolean gives `def`.
bool jflag(const Json& j, const char* key, bool def) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : def;
}

// Only the first entry counts; a missing, empty or non-array list gives null. The result points
// into `ctrl`, so the caller must keep the world snapshot alive while using it.
const Json* first_namespace(const Json& ctrl) {
  auto it = ctrl.find("namespaces");
  if (it == ctrl.end() || !it->is_array() || it->empty()) return nullptr;
  return &(*it)[0];
}

}  // namespace

// Answers from `facts` when `world` is the machine's current snapshot, and by a direct search
// otherwise. The caller holds `mu`, and must hold `world` too, because the returned `ctrl` points
// into it.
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
  // Worlds are compared by address, so a repeated question about the same snapshot costs one
  // comparison and one lookup.
  if (facts_world.get() != &world) {
    auto current = machine.world().snapshot();
    if (current.get() != &world) return of();  // an older world: asked directly
    facts_world = std::move(current);
    // The kept answers point into the snapshot just let go, so they must go with it.
    facts.clear();
  }
  // An id that is not in the world is kept as well, with a null `ctrl`, so it is searched for once
  // per world.
  auto it = facts.find(id);
  if (it == facts.end()) it = facts.emplace(id, of()).first;
  return it->second;
}

// Frees each NVMe instance whose controller is gone from `world` or bound to another driver; block
// instances stay. Commands run this before they look at an instance, so that a stale one is not
// served.
void Miniport::Impl::reconcile_locked(const Json& world) {
  const std::uint64_t revision = world.value("revision", std::uint64_t{0});
  for (auto& i : state.inst) {
    // With an instance last seen bound at revision 7, a command still holding revision 5 leaves it
    // alone. A world without a revision counts as 0.
    if (i.kind != InstanceKind::nvme) continue;
    // A command holding a world read before the instance was found bound knows nothing newer.
    if (revision < i.revision) continue;
    if (!controller_locked(world, i.ctrl_id).tarvo) i = Instance{};
  }
}

// Gives the lowest free index without reserving it: the caller must set the instance's kind under
// the same lock, or the next call returns the same index.
std::optional<std::uint32_t> Miniport::Impl::free_instance_locked() const {
  for (std::uint32_t i = 0; i < kMaxInstances; ++i) {
    if (state.inst[i].kind == InstanceKind::free) return i;
  }
  return std::nullopt;
}
// An empty result means success, and only then are `media` and `size` set. The driver binding is
// not checked here, so callers run reconcile_locked first. The media name may come back empty,
// which callers test themselves.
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

// Takes `mu` itself, so it must be called after the caller's StateLock has ended. A changed size
// opens the file anew; I/O still running on the old MediaFile keeps it alive through its own
// shared_ptr.
std::shared_ptr<MediaFile> Miniport::Impl::media_file(const std::string& name, std::uint64_t size) {
  std::lock_guard g(mu);
  auto& slot = media[name];
  if (!slot || slot->length() != size) {
    machine.world().ensure_media(name, size);
    slot = std::make_shared<MediaFile>(machine.world().media_path(name), size, true);
  }
  return slot;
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
      // Both the name and the driver must match. The loop runs on, so the last match wins.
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
  // Read once, so that a new instance with no delay has `ready_at` equal to `now` and is ready in
  // this same query.
  const auto now = machine.clock().steady_now();
  {
    StateLock g(*this);
    // Comes before the search so that slots of departed controllers are free for reuse below.
    reconcile_locked(world);
    std::optional<std::uint32_t> found;
    for (std::uint32_t i = 0; i < kMaxInstances; ++i) {
      if (state.inst[i].kind == InstanceKind::nvme && state.inst[i].ctrl_id == id) found = i;
    }
    // A repeated query finds its instance again and keeps both its number and its `ready_at`;
    // polling does not restart the delay.
    if (!found) {
      found = free_instance_locked();
      if (!found) return IoResult::failure(plat::kErrorNoSystemResources);
      state.inst[*found] = Instance{};
      state.inst[*found].kind = InstanceKind::nvme;
      state.inst[*found].ctrl_id = id;
      state.inst[*found].ready_at = now + std::chrono::milliseconds(ctrl->value("ready_delay_ms", std::uint64_t{0}));
    }
    instance = *found;
    // The maximum keeps a query with an older world from moving the revision back, which would let
    // reconcile_locked free the instance on outdated facts.
    state.inst[instance].revision = std::max(state.inst[instance].revision, world.value("revision", std::uint64_t{0}));
    ready = now >= state.inst[instance].ready_at;
  }

  const std::uint64_t size = ns->value("size_bytes", std::uint64_t{0});
  const std::uint32_t lba_size = ns->value("lba_size", std::uint32_t{512});
  const std::uint64_t rounded = size / kPage * kPage;
  // The size is rounded down to whole pages, 64 MiB are held back, and the rest is counted in
  // 512-byte sectors whatever the LBA size. 1 GiB gives (1073741824 - 67108864) / 512 = 1966080.
  // The comparison keeps small media from wrapping below zero; they give 0.
  const std::uint64_t usable = rounded > 64 * kMiB ? (rounded - 64 * kMiB) / 512 : 0;

  mp::NvmeQuery a{};
  std::memcpy(a.nqn, q.nqn, sizeof(a.nqn));
  // Each controller id has its own 16 KiB slot: id 3 lies at `bar_base` + 49152. Ids outside 0 to
  // 1023 get address 0.
  a.bar0 = id >= 0 && std::uint64_t(id) < kBarSlots ? bar_base + std::uint64_t(id) * kBarSize : 0;
  // A drive that is not ready is still a successful answer, told apart by its zero sectors.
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

// Resolves the device name to a device-tree node, the node to a disk of the world, and that to its
// media, then takes a free instance for it. The request is echoed back with the instance number
// filled in.
IoResult Miniport::Impl::blk_create(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  mp::BlkCreate b = load<mp::BlkCreate>(in);
  if (b.nr_queues == 0) return IoResult::failure(plat::kErrorInvalidParameter);
  char16_t name[256];
  std::memcpy(name, b.pdo_name, sizeof(name));
  const std::u16string_view wide(name, std::size(name));
  const std::size_t end = wide.find(u'\0');
  // The name must end within its 256 units and must not be empty.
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
        // The prefix keeps a disk and an NVMe controller with the same id apart in `device_key`.
        key = "disk:" + d.value("id", std::string());
        media = d.value("media", std::string());
        size = d.value("size_bytes", std::uint64_t{0});
      }
    }
  }
  // Controllers are searched only when no disk matched, and only those bound to the stock NVMe
  // driver have a disk to attach.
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
    // A device can be attached once at a time. The check and the claim below share one exclusive
    // lock, so two requests cannot both pass.
    if (i.kind == InstanceKind::block && i.device_key == key) return IoResult::failure(plat::kErrorAlreadyExists);
  }
  auto i = free_instance_locked();
  if (!i) return IoResult::failure(plat::kErrorNoSystemResources);
  state.inst[*i] = Instance{};
  state.inst[*i].kind = InstanceKind::block;
  state.inst[*i].device_key = key;
  // Media and size are copied here and used for later I/O as they stand, whereas NVMe instances
  // look theirs up in the world each time.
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
  // Type 0 reads into `out`, type 1 writes the data that follows the header, and type 2 flushes.
  switch (io.type) {
    case 0:
      if (in.size() != sizeof(io) || io.length > 0xFFFFFFFFull) return IoResult::failure(plat::kErrorInvalidParameter);
      if (out.size() < io.length) return IoResult::failure(plat::kErrorInsufficientBuffer);
      break;
    case 1:
      // A huge length that wraps the sum gives less than the header's size, which `in` is already
      // known to reach, so only the exact length passes.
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
    // The lock covers only finding the media; the file I/O runs after it, so a slow transfer does
    // not hold up other commands.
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
  // A flush ignores offset and length, so it leaves before the range check.
  if (io.type == 2) return file->flush();
  // Written as a subtraction so that offset plus length cannot overflow. With size 4096 and offset
  // 4000, a length of 100 exceeds the remaining 96 and is refused.
  if (io.offset > size || io.length > size - io.offset) return IoResult::failure(plat::kErrorSectorNotFound);
  if (io.type == 0) {
    IoResult r = file->read(io.offset, out.first(static_cast<std::size_t>(io.length)));
    // A short read counts as a fault, so success means the whole length was filled.
    if (r.ok && r.bytes != io.length) return IoResult::failure(plat::kErrorReadFault);
    return r;
  }
  IoResult r = file->write(io.offset, in.subspan(sizeof(io)));
  // Success reports no bytes, since a write returns no output.
  return r.ok ? IoResult::success() : r;
}

// Discards the whole media of an NVMe instance, which then reads as zeros at its old length. Block
// instances are answered as not connected.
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
  // The open below does not create the file, so it has to exist by then.
  machine.world().ensure_media(media, size);
  const auto path = machine.world().media_path(media);
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return IoResult::failure(plat::win_error_from_errno(errno));
  int rc = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
  // Where holes cannot be punched, or the size is 0, cutting the file to nothing and growing it
  // again has the same effect.
  if (rc != 0) rc = (::ftruncate(fd, 0) == 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0) ? 0 : -1;
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  return rc == 0 ? IoResult::success() : IoResult::failure(plat::win_error_from_errno(err));
}

IoResult Miniport::Impl::opal(bool send, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (in.size() < 16) return IoResult::failure(plat::kErrorInvalidParameter);
  const mp::OpalHeader h = load<mp::OpalHeader>(in);
  if (h.zero != 0 || !all_zero(in.data() + in.size() - 4, 4)) return IoResult::failure(plat::kErrorInvalidParameter);
  // A send carries 12 bytes in front, its data, and 4 zero bytes behind: 48 bytes of input need a
  // length of 32, with data in bytes 12 to 43. A receive is exactly 16 bytes with length 0 and
  // needs room for an answer.
  if (send ? (h.length != in.size() - 16) : (in.size() != 16 || h.length != 0 || out.empty())) {
    return IoResult::failure(plat::kErrorInvalidParameter);
  }
  OpalResponder responder;
  std::string device;
  {
    StateLock g(*this, Access::look);
    reconcile_locked(*machine.world().snapshot());
    if (!attached_locked(h.target)) return IoResult::failure(plat::kErrorDeviceNotConnected);
    // Copied so that it can be called after the lock ends; a responder that calls back into the
    // miniport then does not block on `mu`.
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
  // Cleared first, so whatever the responder leaves unfilled reads as zeros.
  if (!send) std::fill(out.begin(), out.end(), 0);
  // Without a responder the drive is not self-encrypting: sends are taken, receives read zeros.
  if (responder) {
    if (WinError e = responder(t, send ? std::span<std::uint8_t>() : out)) return IoResult::failure(e);
  }
  // A receive reports the full output size, however much the responder filled.
  return IoResult::success(send ? 0 : static_cast<std::uint32_t>(out.size()));
}

}  // namespace sim
