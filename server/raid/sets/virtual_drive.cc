/*
 * Turns a virtual drive's stored configuration into a running drive in the kernel driver and,
 * where a cache drive is linked, a device-mapper stripe cache on top of it. The serial text is
 * parsed to a number from which the drive's identifiers are built, and these go with the transfer
 * limits into the create record that start() sends. started_ follows the driver object and
 * cache_ready_ the mapping; nearly every operation checks one of them first and does nothing when
 * there is no work. A stripe cache needs both drives started and linked before setup, and a
 * checked removal succeeds only once the flush has finished.
 */
#include "raid/sets/virtual_drive.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "common/enum_names.h"
#include "common/errors.h"
#include "common/logger.h"
#include "common/raid_level.h"
#include "common/strings.h"
#include "hw/driver/channel.h"
#include "hw/drives/physical_drive.h"
#include "os/discovery.h"
#include "os/paths.h"
#include "raid/sets/drive_group.h"
#include "tarvoapi_private.pb.h"

namespace {

// How long a stripe-cache command may run before it is ended and counts as failed.
constexpr std::chrono::milliseconds kDmCommandLimit{30'000};

// Names the mapping after the drive that is being cached, never after its cache drive, for example
// dg0vd1. Setup, busy check, flush and removal all build the name here, so they reach the same
// mapping.
std::string mapper_name(int32_t dg_id, int32_t vd_id) {
  return "dg" + std::to_string(dg_id) + "vd" + std::to_string(vd_id);
}

// Fixed-width text field: short text is filled up with spaces, long text is cut at the width, and
// no terminating zero is written.
void copy_padded(char* dst, size_t width, const std::string& s) {
  std::memset(dst, ' ', width);
  std::memcpy(dst, s.data(), std::min(width, s.size()));
}

}  // namespace

// ---- identity and transfer rules ---------------------------------------------------------------

std::optional<uint64_t> vd_serial_number(std::string_view s) {
  // Parsing skips leading blanks and stops at the first character that is not a hexadecimal digit,
  // so "12 xyz" gives 0x12. Text without a leading digit, the empty text included, gives no value.
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    // "0x" counts as a prefix only when a digit follows; else the 0 is the number.
    if (i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 2]))) i += 2;
  }
  uint64_t v = 0;
  size_t digits = 0;
  for (; i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i])); ++i, ++digits) {
    // Tested before the shift: a value with any of its top four bits set would lose them. Leading
    // zeros leave v at 0, so they may exceed 16 digits without being refused.
    if (v >> 60) return std::nullopt;  // a further digit would not fit
    const char c = s[i];
    // Setting bit 0x20 turns an upper-case letter into lower case, so 'B' and 'b' both give 11.
    const uint64_t d = c <= '9' ? uint64_t(c - '0') : uint64_t((c | 0x20) - 'a' + 10);
    v = (v << 4) | d;
  }
  if (digits == 0) return std::nullopt;
  return v;
}

// Only the low 40 bits of the serial fit behind the three organisation bytes: 0x0123456789ABCDEF
// ends in 67 89 AB CD EF. The upper 24 bits appear only in the NGUID.
std::array<uint8_t, 8> vd_eui64(uint64_t s) {
  return {kVdOrganisationId[0], kVdOrganisationId[1], kVdOrganisationId[2], uint8_t(s >> 32),
          uint8_t(s >> 24),     uint8_t(s >> 16),     uint8_t(s >> 8),      uint8_t(s)};
}

// Carries the whole serial in two pieces around the organisation bytes: for 0x0123456789ABCDEF,
// bytes 5 to 7 hold 01 23 45 and the last five hold 67 89 AB CD EF.
std::array<uint8_t, 16> vd_nguid(uint64_t s) {
  return {0x00,
          0xAB,
          0xCD,
          0xEF,
          0x00,
          uint8_t(s >> 56),
          uint8_t(s >> 48),
          uint8_t(s >> 40),
          kVdOrganisationId[0],
          kVdOrganisationId[1],
          kVdOrganisationId[2],
          uint8_t(s >> 32),
          uint8_t(s >> 24),
          uint8_t(s >> 16),
          uint8_t(s >> 8),
          uint8_t(s)};
}

// An unknown mode is treated as plain striping. data_members_m1 is set for parity levels only and
// otherwise keeps its default.
VdTransferLimits vd_transfer_limits(int32_t mode, int n, int parity) {
  VdTransferLimits t;
  const RaidLevel* level = raid_level(mode);
  const RaidStripe stripe = level != nullptr ? level->stripe : RaidStripe::striped;
  if (stripe == RaidStripe::striped_parity) {
    const uint32_t m = uint32_t(std::max(1, n - parity));
    // Rounds down to a whole multiple of 4 * m after capping at 2048. Five members with one parity
    // give m = 4, min(496, 2048) = 496 and a limit of 496; m = 17 is capped at 2048 and rounds
    // down to 2040.
    t.limit = 4 * m * (std::min<uint32_t>(124 * m, 2048) / (4 * m));
    // The shift follows the rounded limit, so 496 gives 6 and 2040 gives 8; 9 is reached only when
    // the limit is exactly 2048.
    t.shift = t.limit < 256 ? 5 : t.limit < 512 ? 6 : t.limit < 1024 ? 7 : t.limit < 2048 ? 8 : 9;
    t.data_members_m1 = m - 1;
  } else if (stripe == RaidStripe::mirrored) {
    t.limit = 128;
    t.shift = 5;
  } else {
    // At least one member is assumed, which keeps the limit above zero for an empty group. Three
    // members give 384 with shift 6, sixteen or more give 2048 with shift 9.
    const uint32_t members = uint32_t(std::max(1, n));
    t.limit = std::min<uint32_t>(128 * members, 2048);
    t.shift = members == 1 ? 5 : members <= 3 ? 6 : members <= 7 ? 7 : members <= 15 ? 8 : 9;
  }
  return t;
}

// ---- the object --------------------------------------------------------------------------------

TarvoVirtualDrive::TarvoVirtualDrive(TarvoDriveGroup* group, const tvapi::VirtualDriveConfig& config,
                                     std::shared_ptr<TarvoHandle> h)
    : dg_(group),
      dg_id_(group ? group->id() : config.dg_id()),
      vd_id_(config.vd_id()),
      vd_key_(tarvo_vd_key(dg_id_, config.vd_id())),
      block_offset_(config.block_offset()),
      block_num_(config.block_num()),
      nqn_(config.nqn()),
      model_(config.model()),
      serial_(config.serial()),
      fw_rev_(config.fw_rev()),
      handle_(std::move(h)),
      uuid_(config.uuid()) {}

TarvoVirtualDrive::~TarvoVirtualDrive() = default;

// Reads mode, members, state and flags from the group at the moment of the call, so dg_ must be
// set even though the constructor accepts null. A serial that does not parse is refused before rec
// is touched.
int TarvoVirtualDrive::fill_create_record(VdCreateRecord& rec) const {
  const auto s = vd_serial_number(serial_);
  if (!s) return kErrInvalid;
  rec = VdCreateRecord{};
  const int32_t st = dg_->state();
  rec.block_offset = block_offset_;
  rec.block_num = block_num_;
  rec.dg_id = uint32_t(dg_id_);
  rec.vd_id = uint32_t(vd_id_);
  rec.optimal = (st == tvapi::DGS_OPTIMAL || st == tvapi::DGS_INIT || st == tvapi::DGS_RESYNC) ? 1 : 0;
  const VdTransferLimits t = vd_transfer_limits(dg_->mode(), int(dg_->members().size()), dg_->parity_count());
  rec.xfer_limit = t.limit;
  rec.xfer_shift = t.shift;
  rec.data_members_m1 = t.data_members_m1;
  // One byte is held back so that an over-long NQN is cut and still ends in a zero.
  const size_t nqn_len = std::min(nqn_.size(), sizeof(rec.nqn) - 1);
  std::memcpy(rec.nqn, nqn_.data(), nqn_len);  // the rest stays zero: the terminator
  copy_padded(rec.model, sizeof(rec.model), model_);
  copy_padded(rec.serial, sizeof(rec.serial), serial_);
  copy_padded(rec.fw_rev, sizeof(rec.fw_rev), fw_rev_);
  const auto nguid = vd_nguid(*s);
  const auto eui = vd_eui64(*s);
  std::memcpy(rec.nguid, nguid.data(), nguid.size());
  std::memcpy(rec.eui64, eui.data(), eui.size());
  rec.redundant = raid_nonredundant(dg_->mode()) ? 0 : 1;
  rec.zero385 = 0;
  // Inverted sense: a single member that needs kernel-memory transfers clears this for every
  // virtual drive of the group.
  rec.no_force_kmem = dg_->force_kmem_member() ? 0 : 1;
  return 0;
}

// A result of 0 does not prove that the drive runs: an inactive group or one still zeroing its
// members is skipped with 0 and started_ stays false, so a later call can start it.
int TarvoVirtualDrive::start() {
  auto log = service_logger();
  log->info("DG{}: Start VD{} start", dg_id_, vd_id_);
  if (started_) {
    log->warn("DG{}: VD{} already started", dg_id_, vd_id_);
    return 0;
  }
  const auto st = static_cast<tvapi::DriveGroupState>(dg_->state());
  if (!dg_state_is_active(st)) {
    log->warn("DG{}: Cannot start VD{} in state {}", dg_id_, vd_id_, dg_state_name(st));
    return 0;
  }
  if (dg_->has(tvapi::DGF_ZERO_INIT)) {
    log->info("DG{}: Skip start VD{} in state {}(ZERO)", dg_id_, vd_id_, dg_state_name(st));
    return 0;
  }
  VdCreateRecord rec{};
  if (fill_create_record(rec) != 0) {
    log->error("DG{}: Can not start VD{}: serial {} is not a hexadecimal number", dg_id_, vd_id_, serial_);
    return kErrInvalid;
  }
  const int rc = ioctl_vd_create(handle_, &rec);
  if (rc != 0) {
    log->error("DG{}: Can not start VD{}: {}", dg_id_, vd_id_, rc);
    return rc;
  }
  // A path remembered from before this start must not be reused; the next lookup goes by NQN
  // again.
  dev_path_.clear();
  started_ = true;
  log->info("DG{}: Start VD{} end, NQN {}", dg_id_, vd_id_, nqn_);
  return 0;
}

// Tells the driver that a running drive may go on after its group changed state. It skips the same
// group states as start(), again with 0.
int TarvoVirtualDrive::resume() {
  auto log = service_logger();
  log->debug("DG{}: Resume VD{} start", dg_id_, vd_id_);
  if (!started_) {
    log->debug("DG{}: VD{} has not started yet", dg_id_, vd_id_);
    return 0;
  }
  const auto st = static_cast<tvapi::DriveGroupState>(dg_->state());
  if (!dg_state_is_active(st)) {
    log->warn("DG{}: Cannot resume VD{} in state {}", dg_id_, vd_id_, dg_state_name(st));
    return 0;
  }
  if (dg_->has(tvapi::DGF_ZERO_INIT)) {
    log->info("DG{}: Skip resume VD{} in state {}(ZERO)", dg_id_, vd_id_, dg_state_name(st));
    return 0;
  }
  VdResumeRecord rec{};
  rec.vd_key = vd_key_;
  rec.optimal = (st == tvapi::DGS_OPTIMAL || st == tvapi::DGS_INIT) ? 1 : 0;
  const int rc = ioctl_vd_resume(handle_, rec);
  if (rc != 0) {
    log->error("DG{}: Failed to resume VD{}: {}", dg_id_, vd_id_, rc);
    return rc;
  }
  log->debug("DG{}: Resume VD{} end", dg_id_, vd_id_);
  return 0;
}

// On failure started_ and the stored path are kept, so the drive still counts as running and the
// call can be repeated.
int TarvoVirtualDrive::stop() {
  auto log = service_logger();
  log->info("DG{}: Stop VD{} start", dg_id_, vd_id_);
  if (!started_) {
    log->warn("DG{}: VD{} has not started yet", dg_id_, vd_id_);
    return 0;
  }
  const int rc = ioctl_vd_destroy(handle_, vd_key_);
  if (rc != 0) {
    log->error("DG{}: Can not stop VD{}: {}", dg_id_, vd_id_, rc);
    return rc;
  }
  dev_path_.clear();
  started_ = false;
  log->info("DG{}: Stop VD{} end", dg_id_, vd_id_);
  return 0;
}

// Only reports the situation; the driver object is left as it is.
void TarvoVirtualDrive::destroy_running() {
  if (started_) service_logger()->error("DG{}: Destroying running VD{}!!!!!!!!!!!!!!!!", dg_id_, vd_id_);
}

// ---- the Windows disk --------------------------------------------------------------------------

std::string TarvoVirtualDrive::devpath() const {
  if (path_known()) return dev_path_;
  std::string out;
  (void)get_physical_drive_path(nqn_, out);  // not found: empty
  return out;
}

// Stores what devpath() merely looks up. When nothing is found the stored path becomes empty.
void TarvoVirtualDrive::refresh_devpath() {
  if (path_known()) return;
  std::string out;
  (void)get_physical_drive_path(nqn_, out);  // not found: empty
  dev_path_ = out;
}

// A cache drive shows a fixed label, and a cached drive shows its mapping or, until that is ready,
// nothing. With raw set, a plain drive shows the stored path without a lookup.
std::string TarvoVirtualDrive::display_path(bool raw) const {
  if (cached_vd_) return "= Stripe Cache =";
  if (cache_vd_) return started_ && cache_ready_ ? "/dev/mapper/" + mapper_name(dg_id_, vd_id_) : std::string();
  return raw ? dev_path_ : devpath();
}

// A linked cache drive that is not optimal decides the result before the own group is looked at,
// since the data depends on both. The comparison with this stops a drive linked to itself from
// recursing without end.
tvapi::DriveGroupState TarvoVirtualDrive::effective_state() const {
  if (cache_vd_ && cache_vd_ != this) {
    const tvapi::DriveGroupState s = cache_vd_->effective_state();
    if (s != tvapi::DGS_OPTIMAL) return s;
  }
  return static_cast<tvapi::DriveGroupState>(dg_->state());
}

// ---- stripe cache ------------------------------------------------------------------------------

int TarvoVirtualDrive::run_dm(const std::string& command_line, std::string& out) {
  // Separates two failures: a command that could not be run or was ended gives the error of
  // os_exec_limited, one that ran and exited non-zero gives -5.
  int exit_status = -1;
  const int rc = os_exec_limited(command_line, out, kDmCommandLimit, exit_status);
  if (rc != 0) return rc;
  return exit_status == 0 ? 0 : -5;
}

int TarvoVirtualDrive::check_busy() {
  auto log = service_logger();
  log->debug("DG{}: Checking VD{}", dg_id_, vd_id_);
  if (!started_) {
    log->debug("DG{}: VD{} has not started yet", dg_id_, vd_id_);
    return 0;
  }
  // The mapping belongs to the cached drive, so a cache drive has to look at its partner's
  // cache_ready_ and name. Without a ready mapping nothing can hold the drive through it.
  const TarvoVirtualDrive* mapped = cache_vd_ ? this : cached_vd_;
  if (!mapped || !mapped->cache_ready_) return 0;
  std::string out;
  if (run_dm("dmsetup info -c -o open --noheadings /dev/mapper/" + mapper_name(mapped->dg_id_, mapped->vd_id_), out) !=
      0) {
    return kErrBusy;
  }
  const size_t first = out.find_first_not_of(" \t\r\n");
  // Output that does not start with a number counts as busy, as does a failed command: the drive
  // is reported free only on a clear open count of 0.
  if (first == std::string::npos || !std::isdigit(static_cast<unsigned char>(out[first]))) return kErrBusy;
  return std::strtol(out.c_str() + first, nullptr, 10) == 0 ? 0 : -16;
}

// Both ends are plain pointers without ownership and are set together. Earlier partners are not
// cleared, so unlink first when changing a link.
void TarvoVirtualDrive::link_cache(TarvoVirtualDrive& cache) {
  cache_vd_ = &cache;
  cache.cached_vd_ = this;
}

// Called on the cached drive, not on the cache drive. Returns the former cache drive, or null when
// there was none.
TarvoVirtualDrive* TarvoVirtualDrive::unlink_cache() {
  TarvoVirtualDrive* cache = cache_vd_;
  cache_vd_ = nullptr;
  if (cache) cache->cached_vd_ = nullptr;
  return cache;
}

// Compares addresses only and never reads through gone. It clears this drive's side alone, so it
// has to be called on each drive that may point to the one going away.
void TarvoVirtualDrive::drop_links_to(const TarvoVirtualDrive& gone) {
  if (cache_vd_ == &gone) cache_vd_ = nullptr;
  if (cached_vd_ == &gone) cached_vd_ = nullptr;
}

// Calling it again on a ready mapping returns 0 and wipes nothing. If creating the mapping fails,
// cache_ready_ stays false, but a wipe already done is not undone.
int TarvoVirtualDrive::setup_stripe_cache(bool wipe) {
  auto log = service_logger();
  if (!cache_vd_) {
    log->error("BUG: cache_vd not set while setting up stripe-cache");
    return kErrInvalid;
  }
  if (!started_) {
    log->error("BUG: VD not started while setting up stripe-cache");
    return kErrInvalid;
  }
  if (!cache_vd_->started_) {
    log->error("BUG: Cache VD not started while setting up stripe-cache");
    return kErrInvalid;
  }
  if (cache_ready_) return 0;
  // A mapping this platform could not remove again is never made, and the cache drive's first
  // block is not wiped for a mapping that cannot be made.
  if (!stripe_cache_supported()) {
    log->error("Failed to add stripe cache: {}", -130);
    return kErrNotAvailable;
  }
  std::string cache_path, own_path;
  // The disks may appear some time after the drives start, so both paths are looked up to six
  // times with a second between, about five seconds in all.
  for (int attempt = 1;; ++attempt) {
    cache_path = cache_vd_->devpath();
    own_path = devpath();
    const bool ok = !cache_path.empty() && cache_path != "N/A" && !own_path.empty() && own_path != "N/A";
    if (ok) break;
    if (attempt >= 6) return kErrNoDevice;
    sleep_seconds(1);
  }
  // Must come before the mapping is created, so that the target does not find an earlier cache's
  // first block. Leave wipe off to keep what the cache drive holds.
  if (wipe) {
    const int rc = write_zeros_at(cache_path, 0, 4096);
    if (rc < 0) return rc;
  }
  char table[1024];
  // The table counts 512-byte sectors while block_num_ counts 4096-byte blocks, hence the 8: 1000
  // blocks give a length of 8000.
  std::snprintf(table, sizeof table, "0 %llu stripecache %d %s %s 0", static_cast<unsigned long long>(block_num_ * 8),
                dg_->data_members(), own_path.c_str(), cache_path.c_str());
  std::string out;
  const int rc = run_dm("dmsetup create " + mapper_name(dg_id_, vd_id_) + " --table \"" + table + "\"", out);
  if (rc != 0) {
    log->error("Failed to add stripe cache: {}", rc);
    return rc;
  }
  cache_ready_ = true;
  return 0;
}

// Only asks the mapping to begin cleaning and returns; completion is seen through
// cache_flush_progress().
int TarvoVirtualDrive::start_cache_flush() {
  std::string out;
  const int rc = run_dm("dmsetup message /dev/mapper/" + mapper_name(dg_id_, vd_id_) + " 0 cleaner", out);
  if (rc != 0) {
    service_logger()->error("Failed to start flushing stripe cache: {}", rc);
    return rc;
  }
  return 0;
}

// Gives a fraction from 0 to 1, and 1 when no cache drive is linked. On an error progress is left
// as the caller set it.
int TarvoVirtualDrive::cache_flush_progress(float& progress) {
  auto log = service_logger();
  if (!cache_vd_) {
    progress = 1;
    return 0;
  }
  std::string out;
  const int rc = run_dm("dmsetup status /dev/mapper/" + mapper_name(dg_id_, vd_id_), out);
  if (rc != 0) {
    log->debug("Failed to check flush progress: {}", rc);
    return rc;
  }
  std::vector<std::string> tokens;
  split_string(out, " ", tokens);
  if (tokens.size() < 6) {
    log->debug("Failed to parse progress string");
    return kErrInvalid;
  }
  // The fifth and sixth words of the status line are total and done: 200 and 50 give 0.25. A total
  // of 0 is refused before the division.
  const float total = std::strtof(tokens[4].c_str(), nullptr);
  const float done = std::strtof(tokens[5].c_str(), nullptr);
  if (total == 0) {
    log->debug("Failed to parse total dirty blocks");
    return kErrInvalid;
  }
  progress = done / total;
  return 0;
}

// With check set this is one polling step: it returns kErrTryAgain until the flush is complete and
// passes the fraction out, 0 if it could not be read. Without check the mapping is removed at
// once, whatever is still unflushed.
int TarvoVirtualDrive::remove_stripe_cache(bool check, float* out) {
  if (!cache_ready_) return 0;
  if (check) {
    float progress = 0;
    const int rc = cache_flush_progress(progress);
    if (out) *out = progress;
    if (rc != 0) return rc;
    // The exact comparison works because equal counts divide to exactly 1.
    if (progress != 1.0f) return kErrTryAgain;
  }
  const int rc = remove_stripe_cache_dev(mapper_name(dg_id_, vd_id_));
  if (rc != 0) {
    service_logger()->error("Failed to remove stripe cache: {}", rc);
    return rc;
  }
  // Cleared only after the removal succeeded, so a failed one can be tried again.
  cache_ready_ = false;
  return 0;
}

ConfigVdInfo TarvoVirtualDrive::config_vd_info() const {
  ConfigVdInfo info;
  info.dg_id = dg_id_;
  info.vd_id = vd_id_;
  // Without a cache drive the two cache IDs keep the defaults of ConfigVdInfo.
  if (cache_vd_) {
    info.cache_dg_id = cache_vd_->dg_id_;
    info.cache_vd_id = cache_vd_->vd_id_;
  }
  info.exported = false;
  return info;
}
