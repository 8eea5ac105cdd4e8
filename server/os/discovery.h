#pragma once

// Functions returning int give 0 or a negated service error (common/errors.h) unless their
// comment names another number space.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

// Disk and device discovery: the disks and NVMe controllers Windows knows, what each one is, and
// its identity (the NQN of an NVMe controller, the WWID of any other disk); device paths by
// identity; the identities of the disk that holds Windows; the Windows disk of a virtual drive.
// Device paths are device-interface paths as UTF-8 text. Results are 0 or a negative error number.

// Limits of an NVMe controller as the service core checks them. Not read on this platform: a
// query sets every field to 0 and max_queue_entries to kNvmeLimitsUnknown.
struct NVMeLimits {
  std::uint32_t mdts = 0;               // maximum data-transfer-size exponent
  std::uint32_t lba_shift = 0;          // LBA data-size exponent
  std::uint32_t mpsmin = 0;             // minimum memory page size
  std::uint32_t max_queue_entries = 0;  // maximum queue length
  std::uint32_t timeout_ms = 0;
  std::uint32_t reserved = 0;
};
inline constexpr std::uint32_t kNvmeLimitsUnknown = 0xDEADBEEF;

// Description of an NVMe controller on the product's own driver, and the INF of the operating
// system's NVMe driver as the controller's driver path names it.
inline constexpr const char* kTarvoNvmeDriverDesc = "Tarvo NVMe Controller";
inline constexpr const char* kOsNvmeDriverInf = "stornvme.inf";

// Adds the path of every present disk whose own-ness (friendly name beginning "tarvo", case ignored)
// equals `own` and whose NVMe-ness (path containing "ven_nvme" or "VEN_NVME") equals `nvme`. 0.
[[nodiscard]] int list_disk_devpaths(std::set<std::string>& out, bool own, bool nvme);
// The other disks (neither own nor NVMe).
[[nodiscard]] int list_scsi_devpaths(std::set<std::string>& out);
// A device path ("\\?\..."), not an NQN or WWID.
bool is_win32_devpath(std::string_view text);

// Identity and drive type (tvapi::PDT_NVME_PCI or PDT_SCSI) of a disk by its path. -22 for a disk
// of the product's own miniport.
[[nodiscard]] int get_devid_by_devpath(const std::string& path, std::string& id, std::uint32_t& type);

// Identifies the controller behind a disk or controller path: NQN, model, serial, firmware revision,
// the size of its namespace 1 in bytes and the transport ("pcie"); fills `limits` when given.
[[nodiscard]] int tarvo_os_nvme_get_info(const std::string& path, std::string& nqn, std::string& model, std::string& serial,
                           std::string& fw_rev, std::uint64_t& size, std::string& transport,
                           NVMeLimits* limits = nullptr);

// Adds the path of every active storage-port interface of an NVMe controller on the own driver
// (`own`) or the operating system's. 0.
[[nodiscard]] int tarvo_os_nvme_list(std::set<std::string>& out, bool own);

// The NVMe controllers of both drivers, each driver's listed and identified once, when first asked:
// one snapshot for the many look-ups of one inventory, start-up or drive creation, in place of a
// listing and an identify of every controller per look-up. Safe to share between threads.
class NvmeControllerIndex {
 public:
  // As get_devpath_by_nqn, from the snapshot.
  [[nodiscard]] int find(const std::string& nqn, std::string& path, bool own) const;
  // As tarvo_os_nvme_list, from the snapshot.
  [[nodiscard]] int paths(std::set<std::string>& out, bool own) const;

 private:
  struct Listing {
    int rc = 0;
    std::set<std::string> paths;
    std::map<std::string, std::string> by_nqn;  // the first path in order per NQN
  };
  const Listing& listing(bool own) const;

  mutable std::mutex mu_;
  mutable std::optional<Listing> listings_[2];
};

// Path of the controller on the selected driver whose NQN equals `nqn` (trailing spaces of `nqn`
// ignored); -2 when none. With `index`, the controllers are those of its snapshot.
[[nodiscard]] int get_devpath_by_nqn(std::string nqn, std::string& path, bool own, const NvmeControllerIndex* index = nullptr);

// Path on the own driver of the controller that was at `os_path` on the operating system's driver
// (the same device), confirmed by its NQN; -2 when it is not there. Identifies that one controller.
[[nodiscard]] int find_own_path_of(const std::string& os_path, const std::string& nqn, std::string& own_path);

// Identities (NQN and/or WWID) of the disk that holds the Windows directory, found on first use and
// kept for the life of the process. Returns 0 when it is known; -19 when it could not be identified,
// with `out` empty: callers must then treat every disk as possibly the system disk.
[[nodiscard]] int get_system_disk_ids(std::set<std::string>& out);

// True when `id` may name the system disk: it is one of its identities, or the system disk could
// not be identified (fail closed).
bool is_system_disk_id(std::string_view id);

// Forgets the identities found so far (the next query looks again). For tests that change machines.
void reset_system_disk_ids();

// "\\.\PHYSICALDRIVE<n>" of the disk behind an interface path; empty when it cannot be had
// (logged at debug level).
std::string disk_path_of(const std::string& path);

// "\\.\PHYSICALDRIVE<n>" of the own virtual disk whose WWID matches `wanted` (a virtual drive's
// identifier), or its interface path when its number cannot be read; "N/A" and -2 when none matches.
[[nodiscard]] int get_physical_drive_path(const std::string& wanted, std::string& out);

// Path of the other disk (neither own nor NVMe) whose WWID equals `wwid`; -2 when none.
[[nodiscard]] int get_devpath_by_wwid(const std::string& wwid, std::string& path);
