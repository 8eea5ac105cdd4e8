/*
 * Finds disks and NVMe controllers in the Windows device tree and translates between their paths
 * and their identities, an NQN for NVMe and a WWID for SCSI. Most lookups follow one pattern: list
 * candidate paths, open each, read its identity and compare. Two results are kept between calls,
 * each under its own mutex: the identities of the system disk, and the controller listings inside
 * NvmeControllerIndex. The listing functions add to the caller's set without clearing it.
 */
#include "os/discovery.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "common/errors.h"
#include "common/logger.h"
#include "common/strings.h"
#include "os/identity.h"
#include "os/passthrough.h"
#include "os/storage_util.h"
#include "plat/storage.h"
#include "tarvoapi_public.enums.h"

using winstor::OpenDevice;

namespace {

constexpr std::size_t kFriendlyNameBytes = 8192;
constexpr std::size_t kDriverPropBytes = 4096;

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

struct SystemDiskIds {
  std::mutex mu;
  std::set<std::string> ids;
};

// Initialisation of the local static is thread-safe. As the object is never destroyed, the mutex
// stays valid for threads still running during process exit.
SystemDiskIds& system_disk_state() {
  static SystemDiskIds* s = new SystemDiskIds;  // lives until the process exits
  return *s;
}

// Fills `ids` with the identities of the disk holding the Windows directory (lock held).
void fill_system_disk_ids(std::set<std::string>& ids) {
  auto log = service_logger();
  plat::System& sys = plat::system();

  std::string win_dir;
  if (sys.windows_dir(win_dir) != plat::kErrorSuccess || win_dir.empty() || !winstor::fits_utf16(win_dir, 520)) {
    log->error("Failed to get Windows directory");
    return;
  }
  log->debug("win path: {}\n", win_dir);

  std::string mount_point;
  plat::WinError err = sys.volume_path_name(win_dir, mount_point);
  if (err != plat::kErrorSuccess) {
    log->error("Failed to get windows volume path: {}", err);
    return;
  }
  log->debug("vol path: {}", mount_point);

  std::string volume;
  err = sys.volume_name_for_mount_point(mount_point, volume);
  if (err != plat::kErrorSuccess || volume.empty()) {
    log->error("Failed to get windows volume name: {}", err != plat::kErrorSuccess ? err : plat::kErrorInvalidName);
    return;
  }
  // With the backslash the name would mean the volume's root directory; without it, opening
  // reaches the volume device that the queries below need.
  volume.pop_back();  // the closing backslash
  log->debug("vol name: {}", volume);

  std::string nqn, model, serial, fw, transport;
  std::uint64_t size = 0;
  // Both the NVMe and the SCSI query are tried, and each success adds an identity. If neither
  // succeeds the set stays empty, which makes the next get_system_disk_ids try again.
  if (tarvo_os_nvme_get_info(volume, nqn, model, serial, fw, size, transport) == 0 && !nqn.empty()) {
    log->debug("got nqn {}", nqn);
    ids.insert(nqn);
  }
  std::string wwid;
  bool media = false;
  if (scsi_get_dev_info(volume, wwid, model, size, media) == 0 && !wwid.empty()) {
    log->debug("got wwid {}", wwid);
    ids.insert(wwid);
  }
}

}  // namespace

int list_disk_devpaths(std::set<std::string>& out, bool own, bool nvme) {
  auto log = service_logger();
  auto platform = plat::platform_ptr();
  plat::DeviceTree& tree = *platform->device_tree;

  std::vector<std::string> devices;
  // A failed enumeration is returned as success with nothing added, so callers cannot tell it from
  // a machine without matching disks.
  if (tree.present_devices(plat::kGuidDevinterfaceDisk, devices) != plat::kErrorSuccess) return 0;
  for (const std::string& dev : devices) {
    std::string name;
    plat::WinError err = 0;
    // A disk whose name cannot be read is left out for both values of `own`, since it cannot be
    // assigned to either side.
    if (!winstor::read_string_property(tree, dev, plat::DevProp::friendly_name, kFriendlyNameBytes, name, err)) {
      continue;
    }
    // Keeps names starting with "tarvo" when `own` is true and all other names when it is false.
    if (plat::starts_with_nocase(name, "tarvo") != own) continue;

    std::vector<plat::DeviceInterface> ifaces;
    if (tree.interfaces(dev, plat::kGuidDevinterfaceDisk, ifaces) != plat::kErrorSuccess || ifaces.empty()) {
      log->error("SetupDiEnumDeviceInterfaces failed");
      continue;
    }
    // Only the first interface represents the disk, so a device adds at most one path.
    const std::string& path = ifaces.front().path;
    if (path.empty()) {
      log->debug("SetupDiGetDeviceInterfaceDetail failed");
      continue;
    }
    // The search is case-sensitive, hence the two spellings.
    const bool is_nvme = path.size() >= 8 && (contains(path, "ven_nvme") || contains(path, "VEN_NVME"));
    if (is_nvme == nvme) out.insert(path);
  }
  return 0;
}

int list_scsi_devpaths(std::set<std::string>& out) { return list_disk_devpaths(out, false, false); }

bool is_win32_devpath(std::string_view text) { return text.size() >= 4 && text.substr(0, 4) == "\\\\?\\"; }

// Chooses the kind of query from the path's prefix alone. `type` is set before the device is
// asked, so it is filled even when the query fails; the kErrInvalid case leaves both outputs
// alone. Anything that matches neither prefix is treated as SCSI.
int get_devid_by_devpath(const std::string& path, std::string& id, std::uint32_t& type) {
  if (plat::starts_with_nocase(path, "\\\\?\\scsi#disk&ven_nvme")) {
    type = tvapi::PDT_NVME_PCI;
    std::string model, serial, fw, transport;
    std::uint64_t size = 0;
    const int rc = tarvo_os_nvme_get_info(path, id, model, serial, fw, size, transport);
    return rc < 0 ? rc : 0;
  }
  if (plat::starts_with_nocase(path, "\\\\?\\scsi#disk&ven_tarvo")) return kErrInvalid;
  type = tvapi::PDT_SCSI;
  std::string model;
  std::uint64_t size = 0;
  bool media = false;
  const int rc = scsi_get_dev_info(path, id, model, size, media);
  return rc < 0 ? rc : 0;
}

int tarvo_os_nvme_get_info(const std::string& path, std::string& nqn, std::string& model, std::string& serial,
                           std::string& fw_rev, std::uint64_t& size, std::string& transport, NVMeLimits* limits) {
  if (limits) {
    *limits = NVMeLimits{};
    // Set before the path is opened, so the limits hold defined values even when the open or a
    // query fails.
    limits->max_queue_entries = kNvmeLimitsUnknown;
  }
  return winstor::with_open_path(path, [&](plat::Handle h) {
    NvmeIdentifyData data{};
    int rc = nvme_identify_ctrl(h, data);
    if (rc < 0) return rc;
    plat::NvmeIdentifyController ctrl;
    // Copied out of the byte buffer rather than cast, which avoids alignment and aliasing trouble.
    std::memcpy(&ctrl, data.data(), sizeof(ctrl));
    nqn = nvme_ctrl_nqn(ctrl);
    model = nvme_field_text(ctrl.mn, sizeof(ctrl.mn));
    serial = nvme_field_text(ctrl.sn, sizeof(ctrl.sn));
    fw_rev = nvme_field_text(ctrl.fr, sizeof(ctrl.fr));
    transport = "pcie";

    plat::NvmeIdentifyNamespace ns;
    rc = winstor::identify_ns1(h, path, ns);
    // The text outputs are already written at this point while size is not, so callers must go by
    // the result, not by whether nqn is filled.
    if (rc < 0) return rc;
    size = nvme_ns_size_bytes(ns);
    return 0;
  });
}

// Walks storage ports rather than disks. The two values of `own` are not complements here: one
// matches the driver's description, the other its INF file, and a port matching neither appears in
// no listing.
int tarvo_os_nvme_list(std::set<std::string>& out, bool own) {
  auto log = service_logger();
  auto platform = plat::platform_ptr();
  plat::DeviceTree& tree = *platform->device_tree;

  std::vector<std::string> devices;
  if (tree.present_devices(plat::kGuidDevinterfaceStoragePort, devices) != plat::kErrorSuccess) return 0;
  for (const std::string& dev : devices) {
    std::string desc, inf;
    plat::WinError err = 0;
    if (!winstor::read_string_property(tree, dev, plat::DevProp::driver_desc, kDriverPropBytes, desc, err) ||
        !winstor::read_string_property(tree, dev, plat::DevProp::driver_inf_path, kDriverPropBytes, inf, err)) {
      continue;
    }
    const bool keep = own ? plat::equals_nocase(desc, kTarvoNvmeDriverDesc) : plat::equals_nocase(inf, kOsNvmeDriverInf);
    if (!keep) continue;

    std::vector<plat::DeviceInterface> ifaces;
    if (tree.interfaces(dev, plat::kGuidDevinterfaceStoragePort, ifaces) != plat::kErrorSuccess || ifaces.empty()) {
      log->error("SetupDiEnumDeviceInterfaces failed");
      continue;
    }
    const plat::DeviceInterface& iface = ifaces.front();
    // Only the first interface is looked at; when it is inactive or has no path, the port is
    // skipped.
    if (!iface.active) {
      log->debug("Skip inactive interface");
      continue;
    }
    if (iface.path.empty()) {
      log->debug("SetupDiGetDeviceInterfaceDetail failed");
      continue;
    }
    out.insert(iface.path);
  }
  return 0;
}

namespace {

// The subsystem NQN controller `ctrl` reports; nothing, logged at debug level, when it cannot be asked.
std::optional<std::string> reported_nqn(const std::string& ctrl, spdlog::logger& log) {
  std::string id, model, serial, fw, transport;
  std::uint64_t size = 0;
  const int r = tarvo_os_nvme_get_info(ctrl, id, model, serial, fw, size, transport);
  if (r < 0) {
    log.debug("tarvo_os_nvme_get_info failed: {}", r);
    return std::nullopt;
  }
  return id;
}

}  // namespace

// Builds the listing for each value of `own` on first use and returns the stored one afterwards.
// The lock is held during the build, so concurrent callers wait for it instead of probing the
// controllers twice. A failed listing is stored as well, and its negative rc is what later calls
// get.
const NvmeControllerIndex::Listing& NvmeControllerIndex::listing(bool own) const {
  std::lock_guard lock(mu_);
  std::optional<Listing>& l = listings_[own ? 1 : 0];
  if (l) return *l;
  auto log = service_logger();
  // Assigned rather than emplaced: clang decides whether the nested Listing is default-constructible
  // while the class is still incomplete, and then refuses emplace().
  l = Listing{};
  l->rc = tarvo_os_nvme_list(l->paths, own);
  if (l->rc < 0) {
    log->error("tarvo_os_nvme_list failed: {}", l->rc);
    return *l;
  }
  for (const std::string& ctrl : l->paths) {
    // A controller that cannot be identified remains in paths but gets no NQN entry, so paths()
    // reports it and find() does not.
    if (std::optional<std::string> id = reported_nqn(ctrl, *log)) l->by_nqn.emplace(std::move(*id), ctrl);
  }
  return *l;
}

int NvmeControllerIndex::find(const std::string& nqn, std::string& path, bool own) const {
  const Listing& l = listing(own);
  if (l.rc < 0) return l.rc;
  std::string key = nqn;
  // Trailing spaces are dropped so that a space-padded NQN still matches.
  rtrim(key, " ");
  auto it = l.by_nqn.find(key);
  if (it == l.by_nqn.end()) return kErrNotFound;
  path = it->second;
  return 0;
}

int NvmeControllerIndex::paths(std::set<std::string>& out, bool own) const {
  const Listing& l = listing(own);
  if (l.rc < 0) return l.rc;
  out.insert(l.paths.begin(), l.paths.end());
  return 0;
}

// Goes from the interface path to its device, then looks for an interface of the own driver on
// that same device. Every failure, whatever its cause, comes back as kErrNotFound, and own_path is
// written only on success.
int find_own_path_of(const std::string& os_path, const std::string& nqn, std::string& own_path) {
  plat::DeviceTree& tree = plat::device_tree();
  std::string device;
  if (tree.device_of_interface(os_path, device) != plat::kErrorSuccess) return kErrNotFound;
  std::set<std::string> own;
  if (tarvo_os_nvme_list(own, true) < 0) return kErrNotFound;
  std::string wanted = nqn;
  rtrim(wanted, " ");
  for (const std::string& path : own) {
    std::string other;
    if (tree.device_of_interface(path, other) != plat::kErrorSuccess || !plat::equals_nocase(other, device)) continue;
    std::string id, model, serial, fw, transport;
    std::uint64_t size = 0;
    // Once the device matches, the NQN has to confirm it; a mismatch ends the search, because the
    // other paths belong to other devices.
    if (tarvo_os_nvme_get_info(path, id, model, serial, fw, size, transport) < 0 || id != wanted) return kErrNotFound;
    own_path = path;
    return 0;
  }
  return kErrNotFound;
}

int get_devpath_by_nqn(std::string nqn, std::string& path, bool own, const NvmeControllerIndex* index) {
  // With an index the answer comes from its stored listing. Without one, the code below lists
  // afresh and opens controllers until one matches.
  if (index) return index->find(nqn, path, own);
  auto log = service_logger();
  rtrim(nqn, " ");
  std::set<std::string> ctrls;
  const int rc = tarvo_os_nvme_list(ctrls, own);
  if (rc < 0) {
    log->error("tarvo_os_nvme_list failed: {}", rc);
    return rc;
  }
  for (const std::string& ctrl : ctrls) {
    // An empty optional never equals a string, so a controller that could not be read is passed
    // over, even if nqn is empty.
    if (reported_nqn(ctrl, *log) == nqn) {
      path = ctrl;
      return 0;
    }
  }
  return kErrNotFound;
}

int get_system_disk_ids(std::set<std::string>& out) {
  SystemDiskIds& s = system_disk_state();
  std::lock_guard lock(s.mu);
  // Only a non-empty set counts as cached, so a failed attempt is repeated on the next call. The
  // caller gets a copy and needs no lock afterwards.
  if (s.ids.empty()) fill_system_disk_ids(s.ids);
  out = s.ids;
  return s.ids.empty() ? -19 : 0;
}

bool is_system_disk_id(std::string_view id) {
  std::set<std::string> ids;
  // When the system disk cannot be determined, every identity is reported as the system disk, so
  // callers err on the side of leaving a disk alone.
  if (get_system_disk_ids(ids) < 0) return true;
  return ids.count(std::string(id)) > 0;
}

void reset_system_disk_ids() {
  SystemDiskIds& s = system_disk_state();
  std::lock_guard lock(s.mu);
  // Emptying the set is enough to make the next query read the identities again.
  s.ids.clear();
}

// Opens the device to ask for its disk number and builds the numbered disk path from it. An empty
// string means that either step failed.
std::string disk_path_of(const std::string& path) {
  auto log = service_logger();
  plat::OpenArgs args;
  args.access = plat::kGenericRead;
  OpenDevice dev(path, args);
  if (!dev) {
    log->debug("Failed to open devpath[{}] LastError={}", path, dev.error());
    return {};
  }
  std::uint32_t number = 0;
  plat::WinError err = 0;
  if (!winstor::disk_number(dev.get(), number, err)) {
    log->debug("Failed to get drive number. LastError={}", err);
    return {};
  }
  return winstor::disk_number_path(number);
}

int get_physical_drive_path(const std::string& wanted, std::string& out) {
  auto log = service_logger();
  std::set<std::string> disks;
  (void)list_disk_devpaths(disks, true, false);  // a failed listing leaves the set short
  for (const std::string& path : disks) {
    OpenDevice dev(path);
    if (!dev) continue;
    std::string wwid;
    // Candidates are compared through wwid_matches here, whereas get_devpath_by_wwid demands
    // identical strings.
    if (scsi_get_dev_wwid(dev.get(), wwid) != 0 || !wwid_matches(wwid, wanted)) continue;

    std::uint32_t number = 0;
    plat::WinError err = 0;
    if (winstor::disk_number(dev.get(), number, err)) {
      out = winstor::disk_number_path(number);
    } else {
      log->error("error: {}", err);
      // The disk has been found even though its number is unknown, so the interface path stands in
      // and the result is still 0.
      out = path;
    }
    return 0;
  }
  out = "N/A";
  return kErrNotFound;
}

int get_devpath_by_wwid(const std::string& wwid, std::string& path) {
  auto log = service_logger();
  std::set<std::string> disks;
  (void)list_disk_devpaths(disks, false, false);  // a failed listing leaves the set short
  for (const std::string& disk : disks) {
    std::string id;
    int rc;
    {
      // The inner block ends the device's lifetime once its WWID is read; the continue still
      // applies to the loop over disks.
      OpenDevice dev(disk);
      if (!dev) continue;
      rc = scsi_get_dev_wwid(dev.get(), id);
      log->info("scsi_get_dev_wwid: {}: {}", disk, id);
    }
    if (rc == 0 && id == wwid) {
      path = disk;
      return 0;
    }
  }
  return kErrNotFound;
}
