/*
 * Serves opens, reads, writes and control codes for the simulated NVMe controllers, their
 * namespaces and the other disks. StorageComponent turns a path into a StorageTarget through
 * StoragePaths, and open_storage_device makes a StorageDevice of it, with a media file if the
 * entry names one. The target holds keys, not pointers: each operation takes a fresh snapshot and
 * finds its objects again with storage_objects, so open handles notice a failed, removed or
 * reconfigured device. Changes go back through update_object. A provider adds disk nodes for the
 * namespaces after the first to the device tree.
 */
#include "sim/disk_devices.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "plat/storage.h"
#include "sim/device_tree_sim.h"
#include "sim/machine.h"
#include "sim/media_file.h"
#include "sim/names.h"
#include "sim/nvme_answers.h"
#include "sim/world_edit.h"

namespace sim {
namespace {

using plat::WinError;

constexpr std::uint32_t kBusTypeScsi = 1, kBusTypeSas = 10, kBusTypeSata = 11, kBusTypeNvme = 17;
constexpr std::uint32_t kFileDeviceDiskType = 7;

// A value that is not an integer, such as the text "3", gives the default just as a missing key
// does.
std::int64_t i64(const Json& j, const char* key, std::int64_t dflt) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : dflt;
}

std::string text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Namespaces are reachable as disks just while this holds; the path table, storage_objects and the
// tree provider all ask it, so they agree on which disks exist.
bool on_os_driver(const Json& c) { return c.value("driver", std::string(kDriverStornvme)) == kDriverStornvme; }

const Json& array_of(const Json& world, const char* key) {
  static const Json kEmpty = Json::array();
  auto it = world.find(key);
  return it != world.end() && it->is_array() ? *it : kEmpty;
}

// A disk's "id", or "#<disk number>" for a disk without one.
std::string disk_key(const Json& d) {
  std::string key = text(d, "id");
  // Without an id, disk number 5 gives "#5". Such a key follows the number, so a handle loses its
  // disk when the number is edited.
  if (key.empty()) key.append(1, '#').append(std::to_string(i64(d, "disk_number", -1)));
  return key;
}

std::optional<std::int64_t> physical_drive_number(std::string_view path) {
  constexpr std::string_view pd = "\\\\.\\PhysicalDrive";
  // At least one and at most nine digits may follow the prefix, which matches in either case. Nine
  // digits stay below 10^9, so the sum below cannot overflow.
  if (!starts_with_nocase(path, pd) || path.size() == pd.size() || path.size() > pd.size() + 9) return std::nullopt;
  std::int64_t n = 0;
  for (char c : path.substr(pd.size())) {
    // One non-digit rejects the whole path, so a name such as PhysicalDrive1x is not taken for
    // drive 1.
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Instance id of the disk of namespace number `index` (> 0): the first one's with its unit number.
std::string ns_disk_instance_id(const Json& c, std::size_t index) {
  std::string id = nvme_disk_instance_id(c);
  char lun[24];
  // Index 10 gives "00000A", which replaces the last six characters of the first disk's id. That
  // id must be at least six characters long, or the position wraps and replace throws.
  std::snprintf(lun, sizeof lun, "%06zX", index);
  id.replace(id.size() - 6, 6, lun);
  return id;
}

// One open of a controller, namespace or disk.
class StorageDevice : public DeviceFile {
 public:
  // `media` is null for a controller and for a disk or namespace whose entry names no media file.
  StorageDevice(Machine& m, StorageTarget t, std::unique_ptr<MediaFile> media)
      : m_(m), t_(std::move(t)), media_(std::move(media)) {}

  // Completes the request before returning; nothing is left pending.
  void ioctl(std::shared_ptr<IoctlRequest> r) override { r->complete(control(*r)); }

  IoResult read(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    auto world = m_.world().snapshot();
    // io_check also establishes that media_ is not null, so it has to come before the read. The
    // snapshot is taken per call, so setting a disk offline stops handles that are already open.
    if (auto e = io_check(*world, false)) return IoResult::failure(*e);
    return media_->read(offset, buffer);
  }

  IoResult write(std::uint64_t offset, std::span<const std::uint8_t> buffer) override {
    auto world = m_.world().snapshot();
    if (auto e = io_check(*world, true)) return IoResult::failure(*e);
    return media_->write(offset, buffer);
  }

  IoResult flush() override {
    // Without a media file there is nothing to write out, so this succeeds whatever the state of
    // the device.
    if (!media_) return IoResult::success();
    auto world = m_.world().snapshot();
    if (auto e = io_check(*world, false)) return IoResult::failure(*e);
    return media_->flush();
  }

  std::optional<std::uint64_t> length() override {
    auto world = m_.world().snapshot();
    const StorageObjects o = storage_objects(*world, t_);
    // A controller handle has neither object and so has no length.
    const Json* obj = o.ns ? o.ns : o.disk;
    if (!obj) return std::nullopt;
    return obj->value("size_bytes", std::uint64_t{0});
  }

  bool numa_node(std::uint16_t& node, WinError& error) override {
    auto world = m_.world().snapshot();
    const StorageObjects o = storage_objects(*world, t_);
    // The controller comes first, so a namespace reports the node of its controller and not a
    // value of its own.
    const Json* obj = o.ctrl ? o.ctrl : o.disk;
    if (!obj) {
      error = plat::kErrorDeviceNotConnected;
      return false;
    }
    node = static_cast<std::uint16_t>(i64(*obj, "numa_node", 0));
    error = 0;
    return true;
  }

 private:
  // Why I/O cannot go on now, if it cannot.
  std::optional<WinError> io_check(const Json& world, bool writing) {
    const StorageObjects o = storage_objects(world, t_);
    const Json* obj = o.ns ? o.ns : o.disk;
    // A controller handle does not support reads and writes at all, hence the different error. For
    // the others this means the object has gone or has no media file.
    if (!obj || !media_) return t_.kind == StorageTarget::Kind::nvme_ctrl ? plat::kErrorInvalidFunction
                                                                        : plat::kErrorDeviceNotConnected;
    // The order decides which error wins: a failed controller hides an offline disk, and offline
    // hides read-only. Flush passes `writing` as false, so it still works on a read-only disk.
    if (o.ctrl && o.ctrl->value("failed", false)) return plat::kErrorIoDevice;
    const std::int64_t attrs = i64(*obj, "disk_attributes", 0);
    if (attrs & std::int64_t(plat::kDiskAttributeOffline)) return plat::kErrorNotReady;
    if (writing && (attrs & std::int64_t(plat::kDiskAttributeReadOnly))) return plat::kErrorWriteProtect;
    return std::nullopt;
  }

  // Changes the world object of this target (controller when `ctrl_level`).
  void update_object(bool ctrl_level, const std::function<void(Json&)>& change) {
    // The object is looked up again in the world being changed, because pointers from
    // storage_objects belong to a read-only snapshot.
    m_.world().update([&](Json& w) {
      Json* obj = nullptr;
      if (t_.kind == StorageTarget::Kind::disk) {
        for (auto& d : w["disks"]) {
          // No break here or in the namespace loop: the last match counts, as in storage_objects,
          // so reads and changes concern the same entry.
          if (disk_key(d) == t_.disk_key) obj = &d;
        }
      } else if (Json* c = find_nvme_controller(w, t_.ctrl_id)) {
        obj = c;
        // With `ctrl_level` false the namespace is searched by nsid. Callers pass false after they
        // have checked for a namespace or disk, since a controller target has no nsid to match.
        // For a plain disk the flag has no effect.
        if (!ctrl_level) {
          obj = nullptr;
          for (auto& ns : (*c)["namespaces"]) {
            if (i64(ns, "nsid", 0) == t_.nsid) obj = &ns;
          }
        }
      }
      // False with `change` not run when the object has gone since the caller's snapshot.
      if (!obj) return false;
      change(*obj);
      return true;
    });
  }

  IoResult control(IoctlRequest& r) {
    // `world` must stay in scope to the end: the pointers in `o` and disk_obj point into this
    // snapshot. They also keep showing the old values after update_object.
    auto world = m_.world().snapshot();
    const StorageObjects o = storage_objects(*world, t_);
    if (!o.ctrl && !o.disk) return IoResult::failure(plat::kErrorDeviceNotConnected);
    if (o.ctrl && o.ctrl->value("failed", false)) return IoResult::failure(plat::kErrorIoDevice);
    const bool nvme = o.ctrl != nullptr;
    const Json* disk_obj = o.ns ? o.ns : o.disk;  // null for a controller

    switch (r.code) {
      case plat::kIoctlStorageQueryProperty: {
        if (r.input.size() < sizeof(plat::StoragePropertyQueryHead)) return IoResult::failure(plat::kErrorInvalidParameter);
        plat::StoragePropertyQueryHead head;
        // Copied out because the request buffer is plain bytes with no promise of alignment; the
        // other control codes do the same.
        std::memcpy(&head, r.input.data(), sizeof(head));
        if (head.query_type != plat::kPropertyStandardQuery) return IoResult::failure(plat::kErrorNotSupported);
        QueryAnswer a;
        // Works on a namespace handle as well, because storage_objects fills in the controller for
        // both kinds. The device properties below need a namespace or disk, so a controller handle
        // ends in kErrorNotSupported.
        if (head.property_id == plat::kStorageAdapterProtocolSpecificProperty && nvme) {
          a = answer_nvme_query(*o.ctrl, r.input, r.output);
        } else if (head.property_id == plat::kStorageDeviceProperty && o.ns) {
          a = answer_device_descriptor("NVMe", text(*o.ctrl, "model"), text(*o.ctrl, "firmware"), text(*o.ctrl, "serial"),
                                       kBusTypeNvme, r.output);
        } else if (head.property_id == plat::kStorageDeviceProperty && o.disk) {
          const std::string bus = text(*o.disk, "bus");
          a = answer_device_descriptor(text(*o.disk, "vendor"), text(*o.disk, "product"), text(*o.disk, "firmware"),
                                       text(*o.disk, "serial"),
                                       bus == "sas" ? kBusTypeSas : bus == "sata" ? kBusTypeSata : kBusTypeScsi, r.output);
        } else if (head.property_id == plat::kStorageDeviceIdProperty && o.ns) {
          a = answer_device_id(nvme_ns_identifiers(*o.ctrl, *o.ns), r.output);
        } else if (head.property_id == plat::kStorageDeviceIdProperty && o.disk) {
          a = answer_device_id(disk_identifiers(*o.disk), r.output);
        } else {
          return IoResult::failure(plat::kErrorNotSupported);
        }
        // Both outcomes come from the answer: the number of bytes written to the output, or the
        // error chosen by the helper.
        return a.ok ? IoResult::success(a.bytes) : IoResult::failure(a.error);
      }
      case plat::kIoctlStorageSetProperty: {
        if (!nvme) return IoResult::failure(plat::kErrorNotSupported);
        std::uint32_t fid = 0, value = 0;
        // Checks the request and hands back the feature id and value; nothing is stored before it
        // accepts.
        const QueryAnswer a = check_nvme_set_feature(r.input, r.output, fid, value);
        if (!a.ok) return IoResult::failure(a.error);
        // Features belong to the controller, so setting one through a namespace handle changes it
        // for the whole controller.
        update_object(true, [&](Json& c) {
          // Bit 0 alone is kept for the write cache, so a value of 3 is stored as 1. Other
          // features are stored as they came, under the decimal text of their id.
          if (fid == plat::kNvmeFeatureVolatileWriteCache) value &= 1;
          c["features"][std::to_string(fid)] = value;
        });
        return IoResult::success(a.bytes);
      }
      case plat::kIoctlStorageManageDataSetAttributes: {
        // Two errors on purpose: a plain disk does not support the request, while a controller has
        // no data set to manage.
        if (!o.ns) return IoResult::failure(o.disk ? plat::kErrorNotSupported : plat::kErrorInvalidFunction);
        plat::DeviceDsmAttributes dsm{};
        if (r.input.size() < sizeof(dsm)) return IoResult::failure(plat::kErrorInvalidParameter);
        std::memcpy(&dsm, r.input.data(), sizeof(dsm));
        // Just a trim of the entire namespace is accepted; a request that lists separate ranges
        // fails as an invalid parameter.
        if (dsm.size != sizeof(dsm) || dsm.action != plat::kDeviceDsmActionTrim ||
            !(dsm.flags & plat::kDeviceDsmFlagEntireDataSetRange)) {
          return IoResult::failure(plat::kErrorInvalidParameter);
        }
        // Checked before the file is touched, since a trim destroys data as a write does.
        if (i64(*o.ns, "disk_attributes", 0) & std::int64_t(plat::kDiskAttributeReadOnly)) {
          return IoResult::failure(plat::kErrorWriteProtect);
        }
        const std::string media = text(*o.ns, "media");
        if (!media.empty()) {
          // Deallocated blocks read as zeros: drop the whole file's data and keep its size.
          const auto path = m_.world().media_path(media);
          std::error_code ec;
          // Cutting to zero discards the old contents, and growing the file again fills it with
          // zeros; a single resize to the same size would change nothing.
          std::filesystem::resize_file(path, 0, ec);
          if (!ec) std::filesystem::resize_file(path, o.ns->value("size_bytes", std::uint64_t{0}), ec);
          if (ec) return IoResult::failure(plat::win_error_from_errno(ec.value()));
        }
        // Reached without a media file too, so the trim is counted even when there is no data to
        // drop.
        update_object(false, [](Json& ns) { ns["trim_count"] = ns.value("trim_count", 0) + 1; });
        return IoResult::success(0);
      }
      case plat::kIoctlDiskGetLengthInfo: {
        if (!disk_obj) return IoResult::failure(plat::kErrorInvalidFunction);
        if (r.output.size() < sizeof(plat::DiskLengthInfo)) return IoResult::failure(plat::kErrorInsufficientBuffer);
        const plat::DiskLengthInfo len{static_cast<std::int64_t>(disk_obj->value("size_bytes", std::uint64_t{0}))};
        std::memcpy(r.output.data(), &len, sizeof(len));
        return IoResult::success(sizeof(len));
      }
      case plat::kIoctlStorageReadCapacity: {
        // Block length: the namespace's LBA size, or "block_length" of a disk (512 by default).
        if (!disk_obj) return IoResult::failure(plat::kErrorInvalidFunction);
        plat::StorageReadCapacity cap{};
        // The input has to hold no more than the version field, which is all that is read from it;
        // the output needs room for the whole structure.
        if (r.input.size() < sizeof(cap.version) || r.output.size() < sizeof(cap)) {
          return IoResult::failure(plat::kErrorInsufficientBuffer);
        }
        std::memcpy(&cap.version, r.input.data(), sizeof(cap.version));
        if (cap.version != plat::kStorageReadCapacityVersion) return IoResult::failure(plat::kErrorInvalidParameter);
        const std::uint64_t bytes = disk_obj->value("size_bytes", std::uint64_t{0});
        cap.size = sizeof(cap);
        cap.block_length = static_cast<std::uint32_t>(i64(*disk_obj, o.ns ? "lba_size" : "block_length", 512));
        // Rounds down to whole blocks: 1000 bytes at 512 give 1 block, while disk_length still
        // says 1000. A block length of 0 in the world gives 0 blocks instead of a division by
        // zero.
        cap.number_of_blocks = cap.block_length ? bytes / cap.block_length : 0;
        cap.disk_length = bytes;
        std::memcpy(r.output.data(), &cap, sizeof(cap));
        return IoResult::success(sizeof(cap));
      }
      case plat::kIoctlStorageGetDeviceNumber: {
        if (!disk_obj) return IoResult::failure(plat::kErrorInvalidFunction);
        // Uses the same numbering as the PhysicalDrive paths, so the number returned leads back to
        // this disk.
        const std::optional<std::int64_t> n =
            o.ns ? nvme_ns_disk_number(*o.ctrl, o.ns_index) : std::optional<std::int64_t>(i64(*o.disk, "disk_number", -1));
        // A disk without a number is refused before the buffer size is looked at.
        if (!n || *n < 0) return IoResult::failure(plat::kErrorInvalidFunction);
        if (r.output.size() < sizeof(plat::StorageDeviceNumber)) return IoResult::failure(plat::kErrorInsufficientBuffer);
        const plat::StorageDeviceNumber dn{kFileDeviceDiskType, static_cast<std::uint32_t>(*n), 0};
        std::memcpy(r.output.data(), &dn, sizeof(dn));
        return IoResult::success(sizeof(dn));
      }
      case plat::kIoctlScsiGetAddress: {
        if (!disk_obj) return IoResult::failure(plat::kErrorInvalidFunction);
        if (r.output.size() < sizeof(plat::ScsiAddress)) return IoResult::failure(plat::kErrorInsufficientBuffer);
        plat::ScsiAddress a{};
        a.length = sizeof(a);
        if (o.ns) {
          // The address is made up from the ids: controller 3 with nsid 2 gives port 5 and LUN 1.
          // Plain disks stay on port 0 and differ by target id. The fields are one byte wide, so
          // higher bits are cut off.
          a.port_number = static_cast<std::uint8_t>(2 + i64(*o.ctrl, "id", 0));
          a.lun = static_cast<std::uint8_t>(t_.nsid - 1);
        } else {
          a.target_id = static_cast<std::uint8_t>(i64(*o.disk, "disk_number", 0));
        }
        std::memcpy(r.output.data(), &a, sizeof(a));
        return IoResult::success(sizeof(a));
      }
      case plat::kIoctlDiskDeleteDriveLayout: {
        // The partition layout goes; "layout_deletes" counts how often that happened.
        if (!disk_obj) return IoResult::failure(plat::kErrorInvalidFunction);
        update_object(false, [&](Json& obj) {
          // Erasing a key that is absent does nothing, so deleting the layout twice succeeds and
          // counts twice.
          obj.erase("partitions");
          obj["layout_deletes"] = i64(obj, "layout_deletes", 0) + 1;
        });
        return IoResult::success(0);
      }
      case plat::kIoctlDiskSetCacheInformation: {
        if (!disk_obj) return IoResult::failure(plat::kErrorInvalidFunction);
        plat::DiskCacheInformation info{};
        if (r.input.size() < sizeof(info)) return IoResult::failure(plat::kErrorInvalidParameter);
        std::memcpy(&info, r.input.data(), sizeof(info));
        update_object(false, [&](Json& obj) {
          // Stored as booleans, so any non-zero byte means enabled.
          obj["read_cache"] = info.read_cache_enabled != 0;
          obj["write_cache"] = info.write_cache_enabled != 0;
        });
        return IoResult::success(0);
      }
      case plat::kIoctlDiskSetDiskAttributes: {
        if (!disk_obj) return IoResult::failure(plat::kErrorInvalidFunction);
        plat::SetDiskAttributes rec{};
        if (r.input.size() < sizeof(rec)) return IoResult::failure(plat::kErrorInvalidParameter);
        std::memcpy(&rec, r.input.data(), sizeof(rec));
        if (rec.version != plat::kSetDiskAttributesVersion) return IoResult::failure(plat::kErrorInvalidParameter);
        update_object(false, [&](Json& obj) {
          const std::uint64_t cur = static_cast<std::uint64_t>(i64(obj, "disk_attributes", 0));
          // Bits in the mask take the new value and the rest stay. With 1 stored, mask 2 and
          // attributes 2 give 3; then mask 1 and attributes 0 give 2. io_check reads the result on
          // the next transfer, also for handles opened before.
          obj["disk_attributes"] = (cur & ~rec.attributes_mask) | (rec.attributes & rec.attributes_mask);
        });
        return IoResult::success(0);
      }
      default:
        return IoResult::failure(plat::kErrorInvalidFunction);
    }
  }

  Machine& m_;
  StorageTarget t_;
  std::unique_ptr<MediaFile> media_;
};

class StorageComponent : public DeviceComponent {
 public:
  explicit StorageComponent(Machine& m) : m_(m) {}
  std::shared_ptr<DeviceFile> open(std::string_view path, const plat::OpenArgs& args, WinError& error) override {
    auto world = m_.world().snapshot();
    // Resolving yields keys by value, so the target stays usable when another thread replaces the
    // path table.
    const StorageTarget t = resolve(world, path);
    if (t.kind == StorageTarget::Kind::none) {
      error = plat::kErrorFileNotFound;
      return nullptr;
    }
    // Takes a snapshot of its own, so a device that went away since the look-up still ends in
    // kErrorFileNotFound.
    return open_storage_device(m_, t, args, error);
  }

 private:
  // The paths of one world snapshot, made once for it.
  StorageTarget resolve(const std::shared_ptr<const Json>& world, std::string_view path) {
    std::lock_guard g(mu_);
    // Snapshots are compared by pointer; holding world_ keeps the address from being reused. The
    // table is built before world_ is set, so if building throws, the old pair stays together and
    // the next call tries again.
    if (world_ != world) {
      paths_ = std::make_unique<StoragePaths>(*world);
      world_ = world;
    }
    return paths_->resolve(path);
  }

  Machine& m_;
  std::mutex mu_;
  std::shared_ptr<const Json> world_;
  std::unique_ptr<StoragePaths> paths_;
};

// Disk nodes of the namespaces after the first (the built-in tree shows namespace 1).
void namespace_tree_nodes(const Json& world, std::vector<DeviceNode>& nodes) {
  for (const auto& c : array_of(world, "nvme_controllers")) {
    if (!on_os_driver(c)) continue;
    const Json& nss = array_of(c, "namespaces");
    // Starts at 1 because controller_nodes already makes the disk of index 0; starting at 0 would
    // show it twice.
    for (std::size_t i = 1; i < nss.size(); ++i) {
      DeviceNode disk;
      disk.instance_id = ns_disk_instance_id(c, i);
      disk.properties[plat::DevProp::device_desc] = prop_text("Disk drive");
      disk.properties[plat::DevProp::driver_desc] = prop_text("Disk drive");
      disk.properties[plat::DevProp::driver_inf_path] = prop_text("disk.inf");
      std::string model = text(c, "model");
      while (!model.empty() && model.back() == ' ') model.pop_back();
      disk.properties[plat::DevProp::friendly_name] = prop_text("NVMe " + model);
      disk.properties[plat::DevProp::location_info] = prop_text("Bus Number 0, Target Id 0, LUN " + std::to_string(i));
      // The parent is the controller node of the built-in tree, so these disks hang beside the
      // first one.
      disk.properties[plat::DevProp::parent] = prop_text(nvme_ctrl_instance_id(c));
      // The path comes from the same function StoragePaths uses, so what the tree lists can be
      // opened.
      disk.interfaces.push_back({plat::kGuidDevinterfaceDisk, nvme_ns_disk_interface_path(c, i), true});
      nodes.push_back(std::move(disk));
    }
  }
}

const ComponentRegistration kStorageRegistration("storage-devices", [](Machine& m) {
  // One component serves all three prefixes, so they share one path table and its cached snapshot.
  auto c = std::make_shared<StorageComponent>(m);
  m.device_io().add_component("\\\\?\\pci#", c);
  m.device_io().add_component("\\\\?\\scsi#disk&", c);
  m.device_io().add_component("\\\\.\\PhysicalDrive", c);
  m.device_tree().add_provider("nvme-namespaces", namespace_tree_nodes);
});

}  // namespace

std::string nvme_ns_disk_interface_path(const Json& ctrl, std::size_t index) {
  // The first namespace keeps the controller's own disk path; later ones get theirs from the id
  // with the changed unit number.
  if (index == 0) return nvme_disk_interface_path(ctrl);
  return interface_path(ns_disk_instance_id(ctrl, index), plat::kGuidDevinterfaceDisk.to_string());
}

std::optional<std::int64_t> nvme_ns_disk_number(const Json& ctrl, std::size_t index) {
  const Json& nss = array_of(ctrl, "namespaces");
  if (index >= nss.size()) return std::nullopt;
  std::int64_t n = i64(nss[index], "disk_number", -1);
  // Just the first namespace may inherit the controller's number, or several would claim the same
  // one. With 3 on the controller and none on two namespaces, index 0 gives 3 and index 1 gives
  // nothing.
  if (n < 0 && index == 0) n = i64(ctrl, "disk_number", -1);
  if (n < 0) return std::nullopt;
  return n;
}

StoragePaths::StoragePaths(const Json& world) {
  // The first of two entries with one name is the one a look-up finds.
  for (const auto& c : array_of(world, "nvme_controllers")) {
    const std::int64_t id = i64(c, "id", -1);
    // Entered whichever driver the controller is on: the controller can be opened even when its
    // namespaces are not shown as disks.
    by_path_.emplace(plat::ascii_lower(nvme_ctrl_interface_path(c)), StorageTarget{StorageTarget::Kind::nvme_ctrl, id, 0, {}});
    if (!on_os_driver(c)) continue;
    const Json& nss = array_of(c, "namespaces");
    for (std::size_t i = 0; i < nss.size(); ++i) {
      const StorageTarget ns{StorageTarget::Kind::nvme_ns, id, static_cast<std::uint32_t>(i64(nss[i], "nsid", 0)), {}};
      by_path_.emplace(plat::ascii_lower(nvme_ns_disk_interface_path(c, i)), ns);
      // A namespace without a number can still be opened by its interface path.
      if (const auto n = nvme_ns_disk_number(c, i)) by_number_.emplace(*n, ns);
    }
  }
  for (const auto& d : array_of(world, "disks")) {
    const StorageTarget disk{StorageTarget::Kind::disk, -1, 0, disk_key(d)};
    by_path_.emplace(plat::ascii_lower(disk_interface_path(d)), disk);
    // Disks come after the namespaces and emplace keeps the first entry, so a number claimed by
    // both leads to the namespace.
    if (const std::int64_t n = i64(d, "disk_number", -1); n >= 0) by_number_.emplace(n, disk);
  }
}

StorageTarget StoragePaths::resolve(std::string_view path) const {
  // A drive path is looked up by number, so leading zeros do not matter: PhysicalDrive01 finds
  // drive 1.
  if (const auto drive = physical_drive_number(path)) {
    auto it = by_number_.find(*drive);
    return it == by_number_.end() ? StorageTarget{} : it->second;
  }
  auto it = by_path_.find(plat::ascii_lower(path));
  return it == by_path_.end() ? StorageTarget{} : it->second;
}

// The pointers returned point into `world` and last as long as it does. For a namespace, ctrl and
// ns are set together or not at all; a controller target sets ctrl alone and a disk target sets
// disk alone.
StorageObjects storage_objects(const Json& world, const StorageTarget& t) {
  StorageObjects o;
  if (t.kind == StorageTarget::Kind::disk) {
    for (const auto& d : array_of(world, "disks")) {
      if (disk_key(d) == t.disk_key) o.disk = &d;
    }
    return o;
  }
  if (t.kind == StorageTarget::Kind::none) return o;
  const Json* c = find_nvme_controller(world, t.ctrl_id);
  if (!c) return o;
  if (t.kind == StorageTarget::Kind::nvme_ctrl) {
    o.ctrl = c;
    return o;
  }
  if (!on_os_driver(*c)) return o;  // the disk went with the controller
  const Json& nss = array_of(*c, "namespaces");
  for (std::size_t i = 0; i < nss.size(); ++i) {
    // Matched by nsid, while ns_index is the place in the list. The two differ, with nsid 1 at
    // index 0 for example, and nvme_ns_disk_number expects the index.
    if (i64(nss[i], "nsid", 0) == t.nsid) {
      o.ctrl = c;
      o.ns = &nss[i];
      o.ns_index = i;
    }
  }
  return o;
}

std::shared_ptr<DeviceFile> open_storage_device(Machine& m, const StorageTarget& t, const plat::OpenArgs& args,
                                                WinError& error) {
  auto world = m.world().snapshot();
  const StorageObjects o = storage_objects(*world, t);
  const Json* obj = o.ns ? o.ns : o.disk;
  // Covers both an object that has gone and a namespace whose controller has moved to the other
  // driver.
  if (!o.ctrl && !obj) {
    error = plat::kErrorFileNotFound;
    return nullptr;
  }
  std::unique_ptr<MediaFile> media;
  // An entry without "media" still opens and answers control codes such as length and capacity;
  // its reads and writes fail in io_check.
  if (obj && !text(*obj, "media").empty()) {
    // The file is opened for writing just when the caller asked for generic write access.
    media = std::make_unique<MediaFile>(m.world().media_path(text(*obj, "media")), obj->value("size_bytes", std::uint64_t{0}),
                                        (args.access & plat::kGenericWrite) != 0);
    if (!media->is_open()) {
      error = plat::win_error_from_errno(media->open_error());
      return nullptr;
    }
  }
  error = 0;
  // The device keeps the target and not the objects found here, because those belong to this
  // call's snapshot.
  return std::make_shared<StorageDevice>(m, t, std::move(media));
}

std::optional<std::int64_t> extent_disk_number(const Json& world, const std::string& ref, StorageTarget* target) {
  for (const auto& d : array_of(world, "disks")) {
    // Disk ids are tried first, so a disk whose id looks like "nvme0" wins over the controller of
    // that name.
    if (text(d, "id") == ref) {
      // Set before the number is known: a disk without a number returns nothing but still fills in
      // `target`.
      if (target) *target = {StorageTarget::Kind::disk, -1, 0, disk_key(d)};
      const std::int64_t n = i64(d, "disk_number", -1);
      return n < 0 ? std::nullopt : std::optional<std::int64_t>(n);
    }
  }
  long long ctrl = -1;
  unsigned nsid = 1;
  char tail = 0;
  // "nvme1n2" converts two values, controller 1 and nsid 2. "nvme1" converts one and leaves nsid
  // at its preset 1. The extra %c catches trailing text: "nvme1n2x" converts three and is refused.
  const int got = std::sscanf(ref.c_str(), "nvme%lldn%u%c", &ctrl, &nsid, &tail);
  if (got < 1 || got > 2) {
    if (std::sscanf(ref.c_str(), "nvme%lld%c", &ctrl, &tail) != 1) return std::nullopt;
    nsid = 1;
  }
  const Json* c = find_nvme_controller(world, ctrl);
  // On the other driver a namespace is no disk of the system, so it has no disk number either.
  if (!c || !on_os_driver(*c)) return std::nullopt;
  const Json& nss = array_of(*c, "namespaces");
  for (std::size_t i = 0; i < nss.size(); ++i) {
    if (i64(nss[i], "nsid", 0) == nsid) {
      if (target) *target = {StorageTarget::Kind::nvme_ns, ctrl, nsid, {}};
      // Takes the list index and not the nsid, so that the first namespace can fall back to the
      // controller's number.
      return nvme_ns_disk_number(*c, i);
    }
  }
  return std::nullopt;
}

}  // namespace sim
