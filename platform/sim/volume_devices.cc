// Volumes of the simulated machine, opened by their volume GUID path without the closing
// backslash ("\\?\Volume{...}"), from world "volumes":
//   { "name": "\\?\Volume{...}\", "mount_points": ["C:\"], "in_use": false,
//     "extents": [ { "disk": "sys0" | "nvme<controller id>n<nsid>", "offset": n, "length": n } ] }
// They answer their disk extents, the volume lock (refused while "in_use" or held by another
// handle), unlock and dismount (counted in the volume's "lock_attempts" and "dismount_count"),
// their length, and pass storage property queries on to their disk when they lie on one disk.
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "plat/storage.h"
#include "sim/disk_devices.h"
#include "sim/machine.h"

namespace sim {
namespace {

using plat::WinError;

// Turns each open of a volume path into a handle that keeps only the volume's name and looks the
// volume up again in a fresh world snapshot for every control code. Descriptions come from that
// snapshot, while counters go back through a world update. Lock ownership is kept apart from the
// world, in a table in memory that the component shares with the handles it opens. A handle is
// known there by its address, so closing it also gives up its lock.
constexpr WinError kErrorNotLocked = 158;

// The result points into `world`, so the caller must keep that snapshot alive while using it. One
// trailing backslash is dropped from the stored name before comparing; unnamed entries never
// match, and the first match wins.
const Json* find_volume(const Json& world, std::string_view name) {
  auto it = world.find("volumes");
  if (it == world.end() || !it->is_array()) return nullptr;
  for (const auto& v : *it) {
    std::string n = v.value("name", std::string());
    if (!n.empty() && n.back() == '\\') n.pop_back();
    if (!n.empty() && equals_nocase(n, name)) return &v;
  }
  return nullptr;
}

struct VolumeLocks {
  std::mutex mu;
  // The pointer is only compared with `this`, never followed.
  std::map<std::string, const void*> holder;  // volume name (lower case) -> the open holding its lock
};

class VolumeFile : public DeviceFile {
 public:
  VolumeFile(Machine& m, std::shared_ptr<VolumeLocks> locks, std::string name)
      : m_(m), locks_(std::move(locks)), name_(std::move(name)), key_(plat::ascii_lower(name_)) {}
  ~VolumeFile() override {
    std::lock_guard g(locks_->mu);
    auto it = locks_->holder.find(key_);
    // A handle that never got the lock must not release another's, hence the owner check.
    if (it != locks_->holder.end() && it->second == this) locks_->holder.erase(it);
  }

  void ioctl(std::shared_ptr<IoctlRequest> r) override {
    auto world = m_.world().snapshot();
    const Json* v = find_volume(*world, name_);
    // The volume was there at open, but the world may have changed since.
    if (!v) return r->complete(IoResult::failure(plat::kErrorDeviceNotConnected));
    const Json extents = v->value("extents", Json::array());

    switch (r->code) {
      case plat::kIoctlVolumeGetVolumeDiskExtents: {
        std::vector<plat::DiskExtent> list;
        for (const auto& e : extents) {
          const auto n = extent_disk_number(*world, e.value("disk", std::string()));
          // An extent whose disk cannot be resolved is left out, so the count in the head covers
          // only the entries returned.
          if (!n) continue;
          plat::DiskExtent x{};
          x.disk_number = static_cast<std::uint32_t>(*n);
          x.starting_offset = e.value("offset", std::int64_t{0});
          x.extent_length = e.value("length", std::int64_t{0});
          list.push_back(x);
        }
        plat::VolumeDiskExtentsHead head{static_cast<std::uint32_t>(list.size()), 0};
        const std::size_t need = sizeof(head) + list.size() * sizeof(plat::DiskExtent);
        if (r->output.size() < sizeof(head)) return r->complete(IoResult::failure(plat::kErrorInsufficientBuffer));
        // The head goes out before the full size is checked: with room for one extent of three,
        // the caller gets "more data" and can read the count 3 to size its next buffer.
        std::memcpy(r->output.data(), &head, sizeof(head));
        if (r->output.size() < need) return r->complete(IoResult::failure(plat::kErrorMoreData));
        if (!list.empty()) std::memcpy(r->output.data() + sizeof(head), list.data(), list.size() * sizeof(plat::DiskExtent));
        return r->complete(IoResult::success(static_cast<std::uint32_t>(need)));
      }
      case plat::kFsctlLockVolume: {
        // Counted before the outcome is known, so refused attempts count too, and before taking
        // the mutex, so it is not held during the world update.
        count("lock_attempts");
        std::lock_guard g(locks_->mu);
        auto it = locks_->holder.find(key_);
        // The handle that already holds the lock may ask again and succeeds.
        if (v->value("in_use", false) || (it != locks_->holder.end() && it->second != this)) {
          return r->complete(IoResult::failure(plat::kErrorAccessDenied));
        }
        locks_->holder[key_] = this;
        return r->complete(IoResult::success());
      }
      case plat::kFsctlUnlockVolume: {
        std::lock_guard g(locks_->mu);
        auto it = locks_->holder.find(key_);
        if (it == locks_->holder.end() || it->second != this) return r->complete(IoResult::failure(kErrorNotLocked));
        locks_->holder.erase(it);
        return r->complete(IoResult::success());
      }
      case plat::kFsctlDismountVolume:
        count("dismount_count");
        return r->complete(IoResult::success());
      case plat::kIoctlDiskGetLengthInfo: {
        if (r->output.size() < sizeof(plat::DiskLengthInfo)) return r->complete(IoResult::failure(plat::kErrorInsufficientBuffer));
        plat::DiskLengthInfo len{0};
        // Sums every extent, even one whose disk is not found: lengths 100 and 50 give 150.
        for (const auto& e : extents) len.length += e.value("length", std::int64_t{0});
        std::memcpy(r->output.data(), &len, sizeof(len));
        return r->complete(IoResult::success(sizeof(len)));
      }
      case plat::kIoctlStorageQueryProperty: {
        // A volume on one disk passes the query on to that disk.
        std::set<std::int64_t> disks;
        StorageTarget target;
        for (const auto& e : extents) {
          if (auto n = extent_disk_number(*world, e.value("disk", std::string()), &target)) disks.insert(*n);
        }
        if (disks.size() != 1) return r->complete(IoResult::failure(plat::kErrorInvalidFunction));
        plat::OpenArgs args;
        args.access = 0;
        WinError err = 0;
        auto disk = open_storage_device(m_, target, args, err);
        if (!disk) return r->complete(IoResult::failure(err));
        // The disk completes this same request, so it must not be completed here as well.
        return disk->ioctl(r);
      }
      default:
        return r->complete(IoResult::failure(plat::kErrorInvalidFunction));
    }
  }

 private:
  void count(const char* key) {
    m_.world().update([&](Json& w) {
      for (auto& v : w["volumes"]) {
        std::string n = v.value("name", std::string());
        if (!n.empty() && n.back() == '\\') n.pop_back();
        if (equals_nocase(n, name_)) {
          // A missing counter starts at 0, so the first call stores 1.
          v[key] = v.value(key, 0) + 1;
          return true;
        }
      }
      return false;
    });
  }

  Machine& m_;
  std::shared_ptr<VolumeLocks> locks_;
  std::string name_;
  // Built from `name_`, so it must stay declared after it.
  std::string key_;
};

class VolumeComponent : public DeviceComponent {
 public:
  explicit VolumeComponent(Machine& m) : m_(m), locks_(std::make_shared<VolumeLocks>()) {}
  std::shared_ptr<DeviceFile> open(std::string_view path, const plat::OpenArgs&, WinError& error) override {
    auto world = m_.world().snapshot();
    if (!find_volume(*world, path)) {
      error = plat::kErrorFileNotFound;
      return nullptr;
    }
    error = 0;
    return std::make_shared<VolumeFile>(m_, locks_, std::string(path));
  }

 private:
  Machine& m_;
  // Created once and handed to each handle, which lets separate opens of one volume exclude each
  // other.
  std::shared_ptr<VolumeLocks> locks_;
};

const ComponentRegistration kVolumeRegistration("storage-volumes", [](Machine& m) {
  m.device_io().add_component("\\\\?\\Volume{", std::make_shared<VolumeComponent>(m));
});

}  // namespace
}  // namespace sim
