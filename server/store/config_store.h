#pragma once

// The configuration store: the persisted configuration (one tvapi::TarvoConfig) with the
// operations that record every change, its loading and upgrade, and its saving to the
// configuration file and to the metadata area of every member drive.
//
// One process-wide instance (TarvoConfig::instance). The store has no lock of its own: callers
// serialise every operation (the service core holds its service lock; per-drive tasks of one call
// share a lock of that call), and nothing may change the message while a save runs.
//
// Functions returning int give 0 or a negated service error (common/errors.h) unless their
// comment names another number space.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/repeat_log.h"
#include "store/config_file.h"
#include "store/config_views.h"
#include "tarvoapi_private.enums.h"

class TarvoConfig {
 public:
  // The current layout version of the message.
  static constexpr uint32_t kConfigVersion = 4;
  // The service core's time-out for a device that reports none.
  static constexpr uint32_t kDefaultTimeoutMs = 20000;

  // The process-wide store; loads it on the first call (under the start-up lock). Empty when
  // loading failed; a later call tries again.
  static std::shared_ptr<TarvoConfig> instance();
  // Empties the process-wide holder (registered in the shutdown cleaner when the store is made).
  static void reset_instance();

  // ---- seams -------------------------------------------------------------------------------

  // Tells whether an NVMe controller with this NQN is present on either driver.
  using ControllerLookup = std::function<bool(const std::string& nqn)>;
  // What the store asks outside itself, for a test to replace on the store it makes; a null member
  // gives the real behaviour. Each store has its own: there is no process-wide hook.
  struct Seams {
    // Asked by the running-version upgrade of a load. Null: the device discovery (the product's
    // driver first, then the operating system's).
    ControllerLookup controller_lookup;
    // Called in every write of the file, right before the rename (write_config_file_atomic).
    ConfigWriteHook write_hook;
  };

  // Loads (and upgrades) the configuration file at `path` into a new store that is not the
  // process-wide one, with `seams` for the load's own upgrade and saves and for the store's life.
  // Empty on failure (logged); the file is then left untouched.
  [[nodiscard]] static std::shared_ptr<TarvoConfig> load(const std::string& path, Seams seams = {});

  // Replaces the write hook of the saves to come. It is read by each save, so it follows the
  // store's rule: the caller serialises it with the saves (for the service core's store: under the
  // service lock), and never sets it while a save runs.
  void set_write_hook(ConfigWriteHook hook) { seams_.write_hook = std::move(hook); }

  // The message, for reading. The service changes it only through the operations below.
  const tvapi::TarvoConfig& message() const { return conf_; }
  // For tests that lay out a stored state directly.
  tvapi::TarvoConfig& mutable_message() { return conf_; }
  // The consistency-check settings and task, which the consistency-check manager keeps.
  tvapi::CCConfig& cc_config();

  const std::string& path() const { return path_; }

  // ---- saving ------------------------------------------------------------------------------

  // Adds 1 to config_epoch and writes the file (replaced atomically, owner-only). With drives,
  // first writes header and copy into the metadata area of every eligible drive (not fake, usable
  // state, no PDF_NO_METADATA), one task per drive, in GUID order, and the file after them: a drive
  // the change adds has its header before the file names it, so a crash between the two leaves a
  // drive the file does not know rather than a configured drive without a header.
  // 0, -5 when the message does not serialise, the file write's code, -132 when a drive would take
  // a copy but the copy does not fit the metadata area (the file is written, no drive is), or the
  // last non-zero drive result; a failed file write comes before the drives' results. `file_rc`,
  // when given, receives the file's own result (0 when the file was written); `failed_copies`, when
  // given, the IDs of the drives that should have taken a copy and did not.
  // A failure that repeats save after save (a full disk, a drive that refuses its copy) is logged
  // when it starts and then once a minute with the count of the saves in between.
  [[nodiscard]] int save();
  [[nodiscard]] int save_to_drives(const std::vector<std::shared_ptr<ConfigDrive>>& drives, int* file_rc = nullptr,
                                   std::vector<int>* failed_copies = nullptr);
  // The service core's map from GUID to drive object (values convertible to
  // shared_ptr<ConfigDrive>); a null map writes the file only.
  template <class DriveMap>
  [[nodiscard]] int save(const DriveMap* drives, int* file_rc = nullptr, std::vector<int>* failed_copies = nullptr) {
    if (drives == nullptr) {
      const int rc = save();
      if (file_rc != nullptr) *file_rc = rc;
      return rc;
    }
    std::vector<std::shared_ptr<ConfigDrive>> list;
    list.reserve(drives->size());
    for (const auto& [guid, drive] : *drives) list.push_back(drive);
    return save_to_drives(list, file_rc, failed_copies);
  }

  // Record operations on an ID without an entry refuse it: they log, change nothing and return -2
  // (or null); only add_pd, add_dg and add_vd make entries.

  // ---- physical drives ---------------------------------------------------------------------

  // Adds (or, for an ID that exists, refreshes) a drive entry. ID -1 takes the lowest free ID
  // 0..31; any other negative ID is returned unchanged without a change. A uuid of 0 makes a new
  // object identifier. The ID used, or -28 when no ID is free.
  [[nodiscard]] int add_pd(const std::string& guid, tvapi::PhysicalDriveType pd_type, uint32_t flags, int pd_id,
             uint32_t timeout_ms, uint64_t restricted_nr_sects, uint64_t uuid);
  // Copies group ID, flags, rebuild position and time-out of the drive into its entry.
  // 0, or -2 when the drive's ID has no entry.
  [[nodiscard]] int update_pd(const ConfigDrive& drive);
  // Records the drive's slot location. 0, or -2 when the drive's ID has no entry.
  [[nodiscard]] int set_pd_backup_slot(const ConfigDrive& drive);
  // 0, or -2 when there is no such entry. The entry stops being held back.
  [[nodiscard]] int delete_pd(int pd_id);
  // Keeps the entry out of every save until it is given free again (or deleted): the record of a
  // drive whose creation is still running, which other drives' saves must not write yet.
  void hold_back_pd(int pd_id) { held_back_pds_.insert(pd_id); }
  void free_held_pd(int pd_id) { held_back_pds_.erase(pd_id); }
  // 0 with the entry's GUID, or -2.
  [[nodiscard]] int get_pd_guid(int pd_id, std::string& guid) const;
  // Records the drive as a member of group `dg_id` that waits for its rebuild (rebuild position 0)
  // with `flags`, for a drive that has no object to copy from. 0, or -2 when the ID has no entry.
  [[nodiscard]] int set_pd_rebuild_member(int pd_id, int32_t dg_id, uint32_t flags);

  // ---- drive groups and virtual drives -----------------------------------------------------

  // A new group entry over these members (in member order), whose drive entries must all exist,
  // with the flags and background-job position the group class chose for it. The new entry, or
  // null (nothing changed) when a member has no entry or there is no member.
  [[nodiscard]] const tvapi::DriveGroupConfig* add_dg(tvapi::DriveGroupMode mode, tvapi::DriveGroupInitType init_type,
                                                      uint32_t flags, uint64_t sync_pos,
                                                      const std::vector<const ConfigDrive*>& members);
  // Refreshes the group's entry and its members' drive entries from the running group. 0, or -2
  // (nothing changed) when the group has no entry or a member's drive entry does not exist.
  [[nodiscard]] int update_dg(const ConfigDriveGroup& group);
  // 0, or -2 when there is no such entry.
  [[nodiscard]] int delete_dg(int dg_id);

  // A new virtual-drive entry in the group under its lowest free VD ID; null (nothing changed) when
  // the group has no entry.
  [[nodiscard]] const tvapi::VirtualDriveConfig* add_vd(const ConfigDriveGroup& group, uint64_t block_offset,
                                          uint64_t block_num);
  // Refreshes the entry's stripe-cache link and exported flag. 0, or -2 (nothing changed) when the
  // group or the virtual drive has no entry.
  [[nodiscard]] int update_vd(const ConfigVirtualDrive& vd);
  // 0, or -2 when the group or the virtual drive has no entry.
  [[nodiscard]] int delete_vd(int dg_id, int vd_id);

  // ---- LED and self-encrypting-drive settings ----------------------------------------------

  void set_led_config(const tvapi::LedConfig& led);
  void clear_led_config();

  // Stores the key sealed by the machine (sed_key_seal) under the GUID and range, replacing an
  // earlier one. 0, -22 (nothing stored) for an empty GUID, or -5 when the machine could not seal.
  [[nodiscard]] int set_sed_key(const std::string& guid, uint32_t range, const std::string& key);
  // The key, or an empty text when none is stored or the stored key cannot be unsealed here (a
  // configuration restored on another machine: logged once per key, naming how to give it again).
  std::string get_sed_key(const std::string& guid, uint32_t range) const;
  bool has_sed_key(const std::string& guid, uint32_t range) const;
  // Erases the range's key and, with its last key, the GUID. 0, or -2 when there is no such key.
  [[nodiscard]] int delete_sed_key(const std::string& guid, uint32_t range);
  // Erases every key.
  void clear_sed_keys();
  // Puts back the keys of an earlier copy of the message's sed_conf (keys in their stored form).
  void restore_sed_config(const tvapi::SedConfig& stored);

  // ---- hot spares --------------------------------------------------------------------------

  // Replaces the hot-spare lists: drive GUIDs by group ID (-1: the global list).
  void set_hotspares(const std::map<int32_t, std::set<std::string>>& guids_by_dg);

  // The configuration identity as text (8-4-4-4-12 hex digits, uuid_low's bytes first).
  std::string uuid_text() const;

  // ---- upgrade -----------------------------------------------------------------------------

  // Brings a layout below 4 up to layout 4 in place (the caller sets config_ver and saves).
  bool upgrade();
  // Corrects group state left by programs up to 1.2.2 (the caller sets tarvo_ver and saves).
  bool upgrade_running_version();
  // Whether an old layout meets what the layout upgrade relies on (virtual-drive IDs without a gap
  // below layout 2; every drive of pd_id_map in pd_map below layout 3). Logs what it finds.
  bool upgrade_preconditions_met() const;

  explicit TarvoConfig(Seams seams = {});
  ~TarvoConfig();
  TarvoConfig(const TarvoConfig&) = delete;
  TarvoConfig& operator=(const TarvoConfig&) = delete;

 private:
  int write_file(const std::string& bytes);
  // Whether the controller is present: the seam's lookup, or the device discovery.
  bool controller_present(const std::string& nqn) const;
  // Logs a drive's failed copy (thinned out while it repeats), or the end of its failures.
  void note_copy(int pd_id, bool written, const char* what);
  // The same for the save's drive copies as a whole: true when the failure is logged now.
  bool note_copies(bool written);
  // Adds 1 to config_epoch and serialises the message without the clear-text keys.
  int serialise(std::string* bytes);
  // Saves during a load: false (logged) when the save failed.
  static bool saved(TarvoConfig& store, const char* what);
  void fill_sed_keys_from_store();
  tvapi::PhysicalDriveConfig* find_pd(int pd_id);
  const tvapi::PhysicalDriveConfig* find_pd_by_guid(const std::string& guid) const;
  static void copy_drive_state(const ConfigDriveInfo& info, tvapi::PhysicalDriveConfig& entry);

  // Keys already reported as not unsealable ("<guid>/<range>").
  mutable std::set<std::string> unsealable_reported_;
  // Failures of the file write and of each drive's copy (by PD ID), thinned out while they repeat.
  RepeatLog file_log_;
  RepeatLog copies_log_;
  std::set<int> held_back_pds_;
  std::map<int, RepeatLog> copy_logs_;
  // The message lives in its own allocation so that users of the store need not parse its
  // definition; conf_ names it for the whole life of the store.
  std::unique_ptr<tvapi::TarvoConfig> conf_owner_;
  tvapi::TarvoConfig& conf_;
  std::string path_;
  Seams seams_;
};

// The stored form of a self-encrypting-drive key: kSedKeySealedPrefix and the base64 text of the
// key sealed with the machine's data protection (plat::System::protect_data), so that neither the
// file nor a drive's copy of it gives the key away. False (logged) when the machine cannot seal.
inline constexpr std::string_view kSedKeySealedPrefix = "sealed:1:";
bool sed_key_seal(const std::string& key, std::string& stored);
// The key back from its stored form; false when it cannot be unsealed on this machine. Keys
// written by earlier programs (every byte XORed with a byte of the GUID, from its last byte
// backwards) are read as they are.
bool sed_key_unseal(const std::string& stored, const std::string& guid, std::string& key);
