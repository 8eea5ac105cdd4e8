#pragma once

// A virtual drive: a contiguous range of a drive group's blocks that the kernel driver presents
// to Windows as a disk with an NVMe identity of its own (qualified name, model, serial, firmware
// revision, EUI-64, NGUID).
//
// The object lives by value in its group's `vds` map. It creates, resumes and destroys the drive
// in the kernel driver, finds the drive's Windows disk, and carries the stripe-cache relation
// between two virtual drives. The stripe-cache mapping is made by a device-mapper tool that this
// platform lacks: attaching one fails before anything is written, and removing one always fails.
//
// Called by the owning group and by the service core under the service lock; nothing is locked
// here.
//
// Functions returning int give 0 or a negated service error (common/errors.h) unless their
// comment names another number space.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hw/driver/records.h"
#include "hw/driver/tarvo_handle.h"
#include "store/config_views.h"
#include "tarvoapi_private.enums.h"
#include "tarvoapi_public.enums.h"

namespace tvapi {
class VirtualDriveConfig;
}  // namespace tvapi

class TarvoDriveGroup;

class TarvoVirtualDrive : public ConfigVirtualDrive {
 public:
  TarvoVirtualDrive(TarvoDriveGroup* group, const tvapi::VirtualDriveConfig& config,
                    std::shared_ptr<TarvoHandle> handle);
  ~TarvoVirtualDrive() override;
  TarvoVirtualDrive(const TarvoVirtualDrive&) = delete;
  TarvoVirtualDrive& operator=(const TarvoVirtualDrive&) = delete;

  // ---- the drive in the kernel driver (0 or the error) -----------------------------------------
  // VD_CREATE. 0 without a command when already started, when the group is not active or while
  // it zero-initialises; -22 for a serial that does not read as a 64-bit hexadecimal number.
  [[nodiscard]] int start();
  // VD_RESUME for a started drive of an active group that is not zero-initialising.
  [[nodiscard]] int resume();
  // IOCTL_VD_DESTROY for a started drive; a failure leaves it started.
  [[nodiscard]] int stop();
  // 0, or -16 when the drive is in use through its stripe-cache mapping.
  [[nodiscard]] int check_busy();
  // Logs that a started drive is being destroyed.
  void destroy_running();

  // ---- the Windows disk ----------------------------------------------------------------------
  // The stored path, or a fresh look-up ("N/A" when the disk is not there) that is not stored.
  std::string devpath() const;
  // Looks the path up and stores it when none is known yet.
  void refresh_devpath();
  std::string display_path(bool raw) const;
  // Deletes the partition layout of the drive's Windows disk; failures are logged only.
  void clean_disk_layout();
  // Switches the read and write cache of the drive's Windows disk on; failures are logged only.
  void enable_disk_write_cache();
  // The cache drive's state when that is not optimal, else the group's.
  tvapi::DriveGroupState effective_state() const;

  // ---- stripe cache ----------------------------------------------------------------------------
  // `cache` serves this drive as its stripe cache from now on: each drive names the other.
  void link_cache(TarvoVirtualDrive& cache);
  // The link to the cache drive goes on both sides; the former cache drive, null when there was none.
  TarvoVirtualDrive* unlink_cache();
  // Drops this drive's links to `gone`, a drive about to be deleted.
  void drop_links_to(const TarvoVirtualDrive& gone);
  [[nodiscard]] int setup_stripe_cache(bool wipe);
  [[nodiscard]] int start_cache_flush();
  // Fraction of the cache flushed, 0..1.
  [[nodiscard]] int cache_flush_progress(float& out);
  // With check, refuses (-11) while the cache holds dirty blocks.
  [[nodiscard]] int remove_stripe_cache(bool check, float* out = nullptr);

  // ConfigVirtualDrive
  ConfigVdInfo config_vd_info() const override;

  // The VD_CREATE record of the drive; -22 (nothing filled) for a serial that does not read as a
  // hexadecimal number.
  [[nodiscard]] int fill_create_record(VdCreateRecord& rec) const;

  // ---- what the drive is ----------------------------------------------------------------------
  // Identity and extent are fixed at construction; the rest changes only through the operations
  // above.
  int32_t dg_id() const { return dg_id_; }
  int32_t vd_id() const { return vd_id_; }
  // The kernel driver's key of the drive, made from the group and drive IDs.
  uint32_t vd_key() const { return vd_key_; }
  // First block and number of blocks in the group's space.
  uint64_t block_offset() const { return block_offset_; }
  uint64_t block_num() const { return block_num_; }
  const std::string& nqn() const { return nqn_; }
  const std::string& model() const { return model_; }
  const std::string& serial() const { return serial_; }
  const std::string& fw_rev() const { return fw_rev_; }
  uint64_t uuid() const { return uuid_; }
  // Created in the kernel driver.
  bool started() const { return started_; }
  // The drive serving this one as its stripe cache, and the drive this one serves; null when none.
  TarvoVirtualDrive* cache_vd() const { return cache_vd_; }
  TarvoVirtualDrive* cached_vd() const { return cached_vd_; }
  // The stripe-cache mapping of this drive is made.
  bool cache_ready() const { return cache_ready_; }

 private:
  friend struct VirtualDriveTestAccess;  // tests/support: states reached only through the driver
  TarvoDriveGroup* dg_ = nullptr;
  int32_t dg_id_ = -1;
  int32_t vd_id_ = -1;
  uint32_t vd_key_ = 0;
  uint64_t block_offset_ = 0;
  uint64_t block_num_ = 0;
  std::string nqn_;
  std::string model_;
  std::string serial_;
  std::string fw_rev_;
  std::shared_ptr<TarvoHandle> handle_;
  bool started_ = false;
  uint64_t uuid_ = 0;
  TarvoVirtualDrive* cache_vd_ = nullptr;
  TarvoVirtualDrive* cached_vd_ = nullptr;
  std::string dev_path_;  // the Windows disk's path as last looked up; empty or "N/A" when unknown
  bool cache_ready_ = false;

  bool path_known() const { return !dev_path_.empty() && dev_path_ != "N/A"; }
  // Runs a stripe-cache command line: 0 only when the tool ran, ended in time and exited 0.
  [[nodiscard]] static int run_dm(const std::string& command_line, std::string& out);
};

// ---- identity and transfer rules of the VD_CREATE record (also used by its tests) -------------

// The serial read as an unsigned 64-bit hexadecimal number: leading blanks and an optional 0x
// prefix allowed, reading stops at the first non-hexadecimal character. None when no digit
// starts it or the number does not fit in 64 bits.
std::optional<uint64_t> vd_serial_number(std::string_view serial);

// The organisation identifier in front of every EUI-64 and inside every NGUID of a virtual drive.
inline constexpr std::array<uint8_t, 3> kVdOrganisationId = {0x7A, 0x54, 0x56};
std::array<uint8_t, 8> vd_eui64(uint64_t s);
std::array<uint8_t, 16> vd_nguid(uint64_t s);

// Transfer limit and shift for a group of `members` members in `mode` with `parity` parity
// members, and the value of the record's data-members field.
struct VdTransferLimits {
  uint32_t limit = 0;
  uint8_t shift = 0;
  uint32_t data_members_m1 = 0;
};
VdTransferLimits vd_transfer_limits(int32_t mode, int members, int parity);
