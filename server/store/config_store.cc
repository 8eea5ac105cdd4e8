/*
 * Keeps the configuration as one protobuf message in memory and writes it to the configuration
 * file and to the metadata regions of the drives. Functions that add, update or delete entries
 * change the message alone; the change reaches storage with the next save or save_to_drives. Both
 * take their bytes from serialise, which raises the epoch, and end in write_file. SED keys exist
 * twice: sealed in the key store, and in clear text in the drive entries, from which serialise
 * removes them while it makes the bytes. Nothing is locked here.
 */
#include "store/config_store.h"

#include <algorithm>
#include <atomic>
#include <string_view>

#include "common/enum_names.h"
#include "common/errors.h"
#include "common/logger.h"
#include "common/raid_level.h"
#include "common/strings.h"
#include "common/task_group.h"
#include "common/vd_key.h"
#include "plat/platform.h"
#include "plat/text.h"
#include "store/config_file.h"
#include "store/object_id.h"
#include "store/program_version.h"
#include "tarvoapi_private.pb.h"
#include "tvshared/metadata_header.h"
#include "tvshared/model_limits.h"

#include <fmt/format.h>
#include <openssl/evp.h>

namespace {

// Serves as the rebuild position of a newly added drive and as the start value when the smallest
// member is searched for.
constexpr uint64_t kAllOnes = ~0ull;

// Prefix of every virtual drive's qualified name (26 characters); model and serial follow it.
constexpr std::string_view kVdNqnPrefix = "nqn.2022-01.com.tarvoraid:";
static_assert(kVdNqnPrefix.size() == 26);
constexpr std::string_view kVdModel = "QVR0001";
constexpr std::string_view kVdFwRev = "0.01";

}  // namespace

namespace {

// The form earlier programs stored: XOR with the GUID's bytes from its last one backwards.
std::string legacy_unscramble(const std::string& stored, const std::string& guid) {
  std::string out(stored);
  const std::size_t n = guid.size();
  // An empty GUID would make the modulo below divide by zero; the stored bytes are returned
  // unchanged instead.
  if (n == 0) return out;
  // With the three-byte GUID "ABC" the stored bytes 0, 1, 2, 3 are combined with C, B, A and C
  // again. XOR undoes itself, so the same step that scrambled the key restores it.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ guid[n - 1 - i % n]);
  return out;
}

std::string base64_encode(const std::string& bytes) {
  // Four characters for each started group of three bytes: 5 bytes give 4 * ((5 + 2) / 3) = 8. The
  // NUL that EVP_EncodeBlock puts behind the text falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  return out;
}

// On false `bytes` is untouched: the result is built in a local string and moved out at the end.
bool base64_decode(std::string_view text, std::string& bytes) {
  if (text.size() % 4 != 0) return false;
  std::string out(3 * (text.size() / 4), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return false;
  // Eight characters ending in one '=' come back as 6 bytes, of which the loop below keeps 5.
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding's bytes as zeros.
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '=' && len > 0; --i) --len;
  out.resize(len);
  bytes = std::move(out);
  return true;
}

}  // namespace

// `stored` is set only on success. The prefix in front of the base64 text is what sed_key_unseal
// and fill_sed_keys_from_store tell a sealed key by.
bool sed_key_seal(const std::string& key, std::string& stored) {
  std::string sealed;
  if (const plat::WinError e = plat::system().protect_data(key, sealed); e != plat::kErrorSuccess) {
    service_logger()->error("Failed to seal a SED key with the machine's data protection ({})", e);
    return false;
  }
  stored = std::string(kSedKeySealedPrefix) + base64_encode(sealed);
  return true;
}

// A value without the prefix counts as the earlier form and gives true whatever it holds, since
// XOR cannot detect a wrong GUID. The GUID plays no part in unsealing a prefixed value.
bool sed_key_unseal(const std::string& stored, const std::string& guid, std::string& key) {
  if (stored.rfind(kSedKeySealedPrefix, 0) != 0) {
    key = legacy_unscramble(stored, guid);
    return true;
  }
  std::string sealed;
  if (!base64_decode(std::string_view(stored).substr(kSedKeySealedPrefix.size()), sealed)) return false;
  return plat::system().unprotect_data(sealed, key) == plat::kErrorSuccess;
}

// ---- saving ------------------------------------------------------------------------------

int TarvoConfig::serialise(std::string* bytes) {
  // The increment stays whatever happens next.
  conf_.set_config_epoch(conf_.config_epoch() + 1);

  // Records held back (drives still being created) are not written yet.
  std::vector<std::pair<int, tvapi::PhysicalDriveConfig>> held_pds;
  // The whole message is serialised at once, so entries to be left out have to leave the map
  // first. They are moved, not copied, and return below whether or not serialising worked.
  auto* pd_map = conf_.mutable_pd_map_v3();
  for (int id : held_back_pds_) {
    auto it = pd_map->find(id);
    if (it == pd_map->end()) continue;
    held_pds.emplace_back(id, std::move(it->second));
    pd_map->erase(it);
  }
  // The drives' clear-text keys stay in memory only: leave them out of the bytes.
  std::vector<std::pair<tvapi::PhysicalDriveConfig*, std::string>> held;
  // Held-back entries are already out of the map and keep their keys with them.
  for (auto& [id, pd] : *conf_.mutable_pd_map_v3()) {
    if (pd.sed_key().empty()) continue;
    held.emplace_back(&pd, std::move(*pd.mutable_sed_key()));
    pd.clear_sed_key();
  }
  // The result is only noted here and acted on after everything is back in place, so a failure
  // leaves the configuration in memory complete.
  const bool serialised = conf_.SerializeToString(bytes);
  // The keys go back before the held-back entries are inserted, while the map still has the
  // entries that the pointers were taken from.
  for (auto& [pd, key] : held) pd->set_sed_key(std::move(key));
  for (auto& [id, entry] : held_pds) (*pd_map)[id] = std::move(entry);
  if (!serialised) {
    service_logger()->error("Failed to serialize config");
    return kErrIo;
  }
  return 0;
}

// Failed saves may repeat, so file_log_ decides which of them is reported and counts those passed
// over in between. A run of one failure ends without a message; a longer run is closed with its
// length.
int TarvoConfig::write_file(const std::string& bytes) {
  const int rc = write_config_file_atomic(path_, bytes, seams_.write_hook);
  if (rc == 0) {
    if (const uint64_t run = file_log_.succeeded(); run > 1)
      service_logger()->info("Config written to file {} again after {} failed saves", path_, run);
    return 0;
  }
  uint64_t held_back = 0;
  if (file_log_.failed(plat::system().steady_now(), held_back)) {
    if (held_back == 0)
      service_logger()->error("Failed to write config to file {} ({})", path_, rc);
    else
      service_logger()->error("Failed to write config to file {} ({}), still; {} more failed saves since the last report",
                              path_, rc, held_back);
  }
  return rc;
}

// True tells the caller that this failure was reported, so that it can add its own detail line at
// the same rate. A success ends the run and gives false.
bool TarvoConfig::note_copies(bool written) {
  if (written) {
    (void)copies_log_.succeeded();
    return false;
  }
  uint64_t held_back = 0;
  if (!copies_log_.failed(plat::system().steady_now(), held_back)) return false;
  if (held_back == 0)
    service_logger()->error("Failed to write config to metadata");
  else
    service_logger()->error("Failed to write config to metadata, still; {} more failed saves since the last report",
                            held_back);
  return true;
}

void TarvoConfig::note_copy(int pd_id, bool written, const char* what) {
  // A drive's log is made at its first use, so failures are counted per drive and one bad drive
  // does not hide the first failure of another.
  RepeatLog& log = copy_logs_[pd_id];
  if (written) {
    if (const uint64_t run = log.succeeded(); run > 1)
      service_logger()->info("PD{}: metadata written again after {} failed saves", pd_id, run);
    return;
  }
  uint64_t held_back = 0;
  if (!log.failed(plat::system().steady_now(), held_back)) return;
  if (held_back == 0)
    service_logger()->error("Failed to write {} to PD{} ", what, pd_id);
  else
    service_logger()->error("Failed to write {} to PD{}, still; {} more failed saves since the last report", what,
                            pd_id, held_back);
}

// Writes the file alone; the drives keep whatever copy they hold. The epoch has gone up even when
// the write fails.
int TarvoConfig::save() {
  std::string bytes;
  const int rc = serialise(&bytes);
  return rc != 0 ? rc : write_file(bytes);
}

// Copies one set of bytes to the drives and then to the file, so they all carry the same epoch.
// `failed_copies` is appended to, not cleared, and names the drives that did not take this
// configuration; `file_rc` tells the file's result apart from theirs.
int TarvoConfig::save_to_drives(const std::vector<std::shared_ptr<ConfigDrive>>& drives, int* file_rc,
                                std::vector<int>* failed_copies) {
  auto log = service_logger();
  std::string bytes;
  int rc = serialise(&bytes);
  if (file_rc != nullptr) *file_rc = rc;
  if (rc != 0) return rc;
  // The file goes last, whatever the drives gave.
  auto finish = [&](int drives_rc) {
    const int written = write_file(bytes);
    if (file_rc != nullptr) *file_rc = written;
    // A file error takes precedence; the drives' failure then reaches the caller only through
    // `failed_copies`.
    return written != 0 ? written : drives_rc;
  };

  // The drives that take a copy, with their IDs, in the order given.
  std::vector<std::pair<std::shared_ptr<ConfigDrive>, int>> targets;
  for (const auto& drive : drives) {
    if (!drive) continue;
    const ConfigDriveInfo info = drive->config_info();
    // A drive skipped here is not a failure: it appears neither in `failed_copies` nor in the
    // logs.
    if (info.pd_type == tvapi::PDT_FAKE || !pd_state_is_usable(info.state) ||
        (info.flags & tvapi::PDF_NO_METADATA) != 0)
      continue;
    targets.emplace_back(drive, info.pd_id);
  }
  // Without targets this is a plain file save, and the state of copies_log_ stays as it was.
  if (targets.empty()) return finish(0);

  const tvshared::MetadataRegion& region = tvshared::kMetadataRegions[tvshared::kMetadataRegionConfig];
  if (bytes.size() > region.length) {
    // Writing the header alone would spoil each drive's old copy; leave the drives as they are.
    if (note_copies(false))
      log->error("Config of {} bytes exceeds the metadata region {} of {} bytes; not copied to drives", bytes.size(),
                 region.name, region.length);
    // The drives are listed although nothing was written to them, because they do not hold this
    // configuration.
    if (failed_copies != nullptr)
      for (const auto& [drive, id] : targets) failed_copies->push_back(id);
    // The size limit belongs to the metadata region only, so the file is still written; the error
    // is returned if that succeeds.
    return finish(kErrTooLarge);
  }

  // Made once from the very bytes that follow it, so the drives of both waves get an identical
  // header and configuration.
  const tvshared::MetadataHeader header = tvshared::make_metadata_header(
      static_cast<uint64_t>(plat::system().unix_seconds()), conf_.uuid_low(), conf_.uuid_high(), bytes);

  // Two waves, the second begun only after the first has been written: a save torn half-way
  // (power loss, crash) leaves at least one wave holding a whole copy, old or new, for the
  // restore to find. When every drive of the first wave failed, the second keeps its old copy.
  // Each task writes only its own result; the failures are logged here, after the wave.
  enum Outcome { kWritten, kHeaderFailed, kConfigFailed, kNotRun };
  std::vector<std::shared_ptr<ConfigDrive>> waves[2];
  std::vector<int> ids[2];
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // Targets alternate: of five, numbers 0, 2 and 4 form the first wave and 1 and 3 the second. A
    // single target leaves the second wave empty.
    waves[i % 2].push_back(targets[i].first);
    ids[i % 2].push_back(targets[i].second);
  }
  rc = 0;
  for (int w = 0; w < 2; ++w) {
    if (waves[w].empty()) continue;
    // A copy counts as failed until its task says otherwise, which covers a task that could not be
    // started.
    std::vector<Outcome> outcome(waves[w].size(), kNotRun);
    int wave_rc = 0;
    {
      // Declared after the bytes, the header and the outcomes, so that no task outlives them.
      TaskGroup tasks;
      for (std::size_t i = 0; i < waves[w].size(); ++i) {
        try {
          // The task shares ownership of the drive but only refers to the bytes, the header and
          // its outcome. The outcome vector must therefore keep its size until wait_all has
          // returned.
          tasks.add([drive = waves[w][i], id = ids[w][i], &bytes, &header, &out = outcome[i]]() -> int {
            // When the header fails, the config region is not touched. When the config fails after
            // it, the new header stands before content it does not match, which is the loss the
            // two waves confine to one half of the drives.
            int r = drive->write_metadata(tvshared::kMetadataRegionHeader, &header, sizeof(header));
            if (r != 0) {
              out = kHeaderFailed;
              return r;
            }
            r = drive->write_metadata(tvshared::kMetadataRegionConfig, bytes.data(), bytes.size());
            out = r == 0 ? kWritten : kConfigFailed;
            if (r == 0) service_logger()->debug("PD{}: metadata updated successfully", id);
            return r;
          });
        } catch (const std::exception& e) {
          // The failure of one start does not end the loop: the remaining drives of the wave still
          // get their copy.
          log->error("Failed to start the metadata task of PD{}: {}", ids[w][i], e.what());
          wave_rc = -12;
        }
      }
      const int waited = tasks.wait_all();
      // An error from the tasks that ran replaces the code of a task that could not be started.
      if (waited != 0) wave_rc = waited;
    }
    // A good second wave does not clear the error of the first, while a failing one replaces it.
    if (wave_rc != 0) rc = wave_rc;
    int failures = 0;
    for (std::size_t i = 0; i < outcome.size(); ++i) {
      note_copy(ids[w][i], outcome[i] == kWritten, outcome[i] == kHeaderFailed ? "meta header" : "config");
      if (outcome[i] == kWritten) continue;
      ++failures;
      if (failed_copies != nullptr) failed_copies->push_back(ids[w][i]);
    }
    // One whole copy in the first wave is enough to go on. With targets PD4, PD7 and PD9 the first
    // wave is PD4 and PD9; if both fail, PD7 is not written but still joins `failed_copies`.
    if (failures == static_cast<int>(waves[w].size()) && w == 0 && !waves[1].empty()) {
      log->error("Failed to write config to every drive of the first wave; the others keep their copy");
      if (failed_copies != nullptr) failed_copies->insert(failed_copies->end(), ids[1].begin(), ids[1].end());
      break;
    }
  }
  (void)note_copies(rc == 0);
  return finish(rc);
}

// ---- physical drives ---------------------------------------------------------------------

tvapi::PhysicalDriveConfig* TarvoConfig::find_pd(int pd_id) {
  // The pointer leads into the message's map and ends with the entry. For a held-back drive a save
  // ends it too, because serialise takes the entry out and inserts it anew.
  auto* map = conf_.mutable_pd_map_v3();
  auto it = map->find(pd_id);
  return it == map->end() ? nullptr : &it->second;
}

// Searches the entries one by one, as the map is keyed by drive ID. The map has no fixed order, so
// should two entries share a GUID, either may be returned.
const tvapi::PhysicalDriveConfig* TarvoConfig::find_pd_by_guid(const std::string& guid) const {
  for (const auto& [id, pd] : conf_.pd_map_v3())
    if (pd.guid() == guid) return &pd;
  return nullptr;
}

// The part of an entry that follows the running drive, shared by update_pd, add_dg and update_dg
// so that they all store the same fields. GUID, type, slot and key are left alone.
void TarvoConfig::copy_drive_state(const ConfigDriveInfo& info, tvapi::PhysicalDriveConfig& entry) {
  entry.set_dg_id(info.dg_id);
  entry.set_flags(info.flags);
  entry.set_rebuild_pos(info.rebuild_pos);
  entry.set_timeout_ms(info.timeout_ms);
}

// Gives the drive's ID or a negative error. With -1 a free ID is chosen; any other negative
// `pd_id` is handed back as the error before anything is stored.
int TarvoConfig::add_pd(const std::string& guid, tvapi::PhysicalDriveType pd_type, uint32_t flags,
                        int pd_id, uint32_t timeout_ms, uint64_t restricted_nr_sects, uint64_t uuid) {
  auto* map = conf_.mutable_pd_map_v3();
  if (pd_id == -1) {
    // Takes the lowest free ID: with 0, 1 and 3 in use the new drive becomes 2.
    for (int id = 0; id < tvshared::kMaxPds; ++id) {
      if (!map->contains(id)) {
        pd_id = id;
        break;
      }
    }
    if (pd_id == -1) return kErrNoFreeId;
  } else if (pd_id < 0) {
    return pd_id;
  }
  // An ID already in the map reuses its entry: the fields below are overwritten, and others, such
  // as the backup slot, keep their values.
  tvapi::PhysicalDriveConfig& e = (*map)[pd_id];
  e.set_uuid(uuid != 0 ? uuid : generate_object_id(kObjectPhysicalDrive));
  e.set_pd_id(pd_id);
  e.set_dg_id(-1);
  e.set_guid(guid);
  e.set_flags(flags);
  // Set to 0 only by set_pd_rebuild_member, when the drive becomes a rebuild target.
  e.set_rebuild_pos(kAllOnes);
  e.set_pd_type(pd_type);
  e.set_timeout_ms(timeout_ms);
  e.set_restricted_nr_sects(restricted_nr_sects);
  // The key store is searched by GUID, so a key stored before the drive was added is found here;
  // without one the field is empty.
  e.set_sed_key(get_sed_key(guid, 0));
  return pd_id;
}

// Takes over the drive's present state into an existing entry; a missing entry is an error and is
// not created.
int TarvoConfig::update_pd(const ConfigDrive& drive) {
  const ConfigDriveInfo info = drive.config_info();
  tvapi::PhysicalDriveConfig* e = find_pd(info.pd_id);
  if (e == nullptr) {
    service_logger()->error("PD{}: no configuration entry to update", info.pd_id);
    return kErrNotFound;
  }
  copy_drive_state(info, *e);
  return 0;
}

int TarvoConfig::set_pd_backup_slot(const ConfigDrive& drive) {
  const ConfigDriveInfo info = drive.config_info();
  tvapi::PhysicalDriveConfig* e = find_pd(info.pd_id);
  if (e == nullptr) {
    service_logger()->error("PD{}: no configuration entry for its slot", info.pd_id);
    return kErrNotFound;
  }
  // Unsigned, so that the shift brings in zeros. A location of 0x01020304 is stored as domain 0x01
  // and the lower 24 bits 0x020304.
  const auto word = static_cast<uint32_t>(info.slot_location);
  e->set_backup_slot_domain(word >> 24);
  e->set_backup_slot_bdf(word & 0xFFFFFF);
  return 0;
}

int TarvoConfig::delete_pd(int pd_id) {
  // Without this a later drive given the same ID would be left out of the saved bytes. The drive's
  // keys in the key store stay, and add_pd finds them when the drive returns.
  held_back_pds_.erase(pd_id);
  return conf_.mutable_pd_map_v3()->erase(pd_id) ? 0 : kErrNotFound;
}

int TarvoConfig::get_pd_guid(int pd_id, std::string& guid) const {
  auto it = conf_.pd_map_v3().find(pd_id);
  if (it == conf_.pd_map_v3().end()) return kErrNotFound;
  guid = it->second.guid();
  return 0;
}

// Works from plain values instead of a drive object. The timeout in the entry is not changed.
int TarvoConfig::set_pd_rebuild_member(int pd_id, int32_t dg_id, uint32_t flags) {
  auto it = conf_.mutable_pd_map_v3()->find(pd_id);
  if (it == conf_.mutable_pd_map_v3()->end()) {
    service_logger()->error("PD{}: no configuration entry to update", pd_id);
    return kErrNotFound;
  }
  it->second.set_dg_id(dg_id);
  it->second.set_flags(flags);
  it->second.set_rebuild_pos(0);
  return 0;
}

// ---- drive groups and virtual drives -----------------------------------------------------

const tvapi::DriveGroupConfig* TarvoConfig::add_dg(tvapi::DriveGroupMode mode,
                                                   tvapi::DriveGroupInitType init_type, uint32_t flags,
                                                   uint64_t sync_pos,
                                                   const std::vector<const ConfigDrive*>& members) {
  auto log = service_logger();
  if (members.empty()) {
    log->error("Cannot add a drive group without members");
    return nullptr;
  }
  std::vector<ConfigDriveInfo> infos;
  infos.reserve(members.size());
  // Every member is checked before the map is touched, so a refused group leaves the configuration
  // as it was. The state is read once per member and used for all the steps below.
  for (const ConfigDrive* m : members) {
    if (m == nullptr) {
      log->error("Cannot add a drive group with an empty member");
      return nullptr;
    }
    infos.push_back(m->config_info());
    if (find_pd(infos.back().pd_id) == nullptr) {
      log->error("PD{}: no configuration entry; drive group not added", infos.back().pd_id);
      return nullptr;
    }
  }

  auto* groups = conf_.mutable_dg_map();
  // The lowest free ID is taken, so the ID of a deleted group is used again.
  int dg_id = 0;
  while (groups->contains(dg_id)) ++dg_id;

  uint64_t s = kAllOnes;
  bool media = false;
  for (const ConfigDriveInfo& i : infos) {
    // The smallest member sets the size used of all: 1000, 900 and 1200 sectors give 900.
    s = std::min(s, i.data_sectors);
    media = media || i.media_flag;
  }
  const uint64_t blocks = raid_capacity_blocks(mode, infos.size(), s);  // callers pass only the five RAID modes

  tvapi::DriveGroupConfig& g = (*groups)[dg_id];
  g.set_uuid(generate_object_id(kObjectDriveGroup));
  g.set_dg_id(dg_id);
  g.set_mode(mode);
  g.set_block_num(blocks);
  g.set_init_type(init_type);
  // One member with the media flag is enough to start the whole group at the low rebuild speed.
  g.set_rebuild_speed(media ? tvapi::RBS_LOW : tvapi::RBS_HIGH);
  g.set_flags(flags);
  g.set_sync_pos(sync_pos);
  auto* pds = g.mutable_physical_drives_map();
  // The position in the list becomes the member's key in the group, so the order of `members` is
  // stored with it.
  for (std::size_t i = 0; i < infos.size(); ++i) {
    (*pds)[static_cast<int32_t>(i)] = infos[i].guid;
    copy_drive_state(infos[i], *find_pd(infos[i].pd_id));
  }
  // Points into the map and must not be used after delete_dg for this group.
  return &g;
}

int TarvoConfig::update_dg(const ConfigDriveGroup& group) {
  const ConfigGroupInfo info = group.config_group_info();
  auto log = service_logger();
  auto* groups = conf_.mutable_dg_map();
  auto it = groups->find(info.dg_id);
  if (it == groups->end()) {
    log->error("DG{}: no configuration entry to update", info.dg_id);
    return kErrNotFound;
  }
  // All members are looked up first, so that an unknown one leaves the group and the other
  // members' entries unchanged.
  for (const ConfigDriveInfo& m : info.members) {
    if (find_pd(m.pd_id) == nullptr) {
      log->error("DG{}: member PD{} has no configuration entry", info.dg_id, m.pd_id);
      return kErrNotFound;
    }
  }
  tvapi::DriveGroupConfig& g = it->second;
  // Mode, size and initialisation type are fixed by add_dg and not taken over here.
  g.set_rebuild_speed(info.rebuild_speed);
  g.set_sync_pos(info.sync_pos);
  g.set_flags(info.flags);
  auto* pds = g.mutable_physical_drives_map();
  // A replaced member's GUID overwrites the former one at the same position.
  for (std::size_t i = 0; i < info.members.size(); ++i) {
    (*pds)[static_cast<int32_t>(i)] = info.members[i].guid;
    copy_drive_state(info.members[i], *find_pd(info.members[i].pd_id));
  }
  return 0;
}

// The group's virtual drives are stored inside its entry and go with it. The entries of its
// physical drives are not touched.
int TarvoConfig::delete_dg(int dg_id) {
  return conf_.mutable_dg_map()->erase(dg_id) ? 0 : kErrNotFound;
}

const tvapi::VirtualDriveConfig* TarvoConfig::add_vd(const ConfigDriveGroup& group,
                                                     uint64_t block_offset, uint64_t block_num) {
  const ConfigGroupInfo info = group.config_group_info();
  auto* groups = conf_.mutable_dg_map();
  auto it = groups->find(info.dg_id);
  if (it == groups->end()) {
    service_logger()->error("DG{}: no configuration entry; virtual drive not added", info.dg_id);
    return nullptr;
  }
  auto* vds = it->second.mutable_virtual_drives_map();
  // IDs count within one group: with drives 0 and 2 present the new one is 1, and another group
  // may have a drive 1 as well.
  int vd_id = 0;
  while (vds->contains(vd_id)) ++vd_id;

  // Made by the group from the drive's ID and size; it is stored both by itself and as the end of
  // the qualified name.
  const std::string serial = group.id_hash(vd_id, block_num);
  tvapi::VirtualDriveConfig& v = (*vds)[vd_id];
  v.set_uuid(generate_object_id(kObjectVirtualDrive));
  v.set_dg_id(info.dg_id);
  v.set_vd_id(vd_id);
  v.set_block_offset(block_offset);
  v.set_block_num(block_num);
  v.set_model(std::string(kVdModel));
  v.set_serial(serial);
  v.set_fw_rev(std::string(kVdFwRev));
  // No stripe cache yet; update_vd writes the same value when a drive has none.
  v.set_cache_dg_vd_id(-1);
  // The 26-character prefix and the 7-character model put the serial at offset 33.
  v.set_nqn(std::string(kVdNqnPrefix) + std::string(kVdModel) + serial);
  return &v;
}

// Takes over only the cache link and the exported mark; extent and identity stay as add_vd stored
// them.
int TarvoConfig::update_vd(const ConfigVirtualDrive& vd) {
  const ConfigVdInfo info = vd.config_vd_info();
  auto* groups = conf_.mutable_dg_map();
  auto git = groups->find(info.dg_id);
  if (git == groups->end()) {
    service_logger()->error("DG{}: no configuration entry for VD{}", info.dg_id, info.vd_id);
    return kErrNotFound;
  }
  auto* vds = git->second.mutable_virtual_drives_map();
  auto vit = vds->find(info.vd_id);
  if (vit == vds->end()) {
    service_logger()->error("DG{}: VD{} has no configuration entry", info.dg_id, info.vd_id);
    return kErrNotFound;
  }
  // Both IDs are needed for a link. They are packed into one key, kept in a signed field so that
  // -1 can stand for no cache drive.
  const bool cached = info.cache_dg_id >= 0 && info.cache_vd_id >= 0;
  vit->second.set_cache_dg_vd_id(cached ? int32_t(tarvo_vd_key(info.cache_dg_id, info.cache_vd_id)) : -1);
  vit->second.set_exported(info.exported);
  return 0;
}

// A missing group and a missing drive give the same error.
int TarvoConfig::delete_vd(int dg_id, int vd_id) {
  auto* groups = conf_.mutable_dg_map();
  auto it = groups->find(dg_id);
  if (it == groups->end()) return kErrNotFound;
  return it->second.mutable_virtual_drives_map()->erase(vd_id) ? 0 : kErrNotFound;
}

// ---- LED and self-encrypting-drive settings ----------------------------------------------

void TarvoConfig::set_led_config(const tvapi::LedConfig& led) { conf_.mutable_led_conf()->CopyFrom(led); }

void TarvoConfig::clear_led_config() { conf_.clear_led_conf(); }

// Empties the key store only; the clear-text copies in the drive entries are not changed here.
void TarvoConfig::clear_sed_keys() { conf_.mutable_sed_conf()->mutable_key_map()->clear(); }

// Replaces all stored keys at once. Any of them in the earlier form is sealed by the next
// fill_sed_keys_from_store.
void TarvoConfig::restore_sed_config(const tvapi::SedConfig& stored) { *conf_.mutable_sed_conf() = stored; }

void TarvoConfig::set_hotspares(const std::map<int32_t, std::set<std::string>>& guids_by_dg) {
  auto* spares = conf_.mutable_hotspares();
  // The list is replaced, not merged: a group absent from the argument loses its spares.
  spares->clear();
  for (const auto& [key, guids] : guids_by_dg) {
    auto& entry = (*spares)[key];
    for (const auto& g : guids) entry.add_pd_guids(g);
  }
}

int TarvoConfig::set_sed_key(const std::string& guid, uint32_t range, const std::string& key) {
  if (guid.empty()) {
    service_logger()->error("Cannot store a SED key without a drive GUID");
    return kErrInvalid;
  }
  // Sealed before the map is touched, so a failure keeps the key stored earlier for this range.
  std::string stored;
  if (!sed_key_seal(key, stored)) {
    // The key itself is never logged.
    service_logger()->error("SED key for {} range {} not stored", log_text(guid), range);
    return kErrIo;
  }
  auto& entry = (*conf_.mutable_sed_conf()->mutable_key_map())[guid];
  (*entry.mutable_range_key())[range] = std::move(stored);
  return 0;
}

// An empty result means either that no key is stored or that it could not be unsealed; has_sed_key
// tells the two apart.
std::string TarvoConfig::get_sed_key(const std::string& guid, uint32_t range) const {
  if (!conf_.has_sed_conf()) return {};
  const auto& keys = conf_.sed_conf().key_map();
  auto it = keys.find(guid);
  if (it == keys.end()) return {};
  auto rit = it->second.range_key().find(range);
  if (rit == it->second.range_key().end()) return {};
  std::string key;
  if (sed_key_unseal(rit->second, guid, key)) return key;
  // The set remembers the drive and range already reported, so that repeated look-ups log this
  // once.
  if (unsealable_reported_.insert(guid + "/" + std::to_string(range)).second)
    service_logger()->error(
        "The SED key of {} range {} was sealed on another machine and cannot be used here; the drive stays "
        "locked until its key is given again with `tarvoctl edit config sed`",
        log_text(guid), range);
  return {};
}

// Tells that a key is stored, not that it can be unsealed on this machine.
bool TarvoConfig::has_sed_key(const std::string& guid, uint32_t range) const {
  if (!conf_.has_sed_conf()) return false;
  const auto& keys = conf_.sed_conf().key_map();
  auto it = keys.find(guid);
  return it != keys.end() && it->second.range_key().contains(range);
}

int TarvoConfig::delete_sed_key(const std::string& guid, uint32_t range) {
  // Checked first because the look-ups below rely on both the drive and the range being there.
  if (!has_sed_key(guid, range)) return kErrNotFound;
  auto* keys = conf_.mutable_sed_conf()->mutable_key_map();
  auto it = keys->find(guid);
  it->second.mutable_range_key()->erase(range);
  // The drive's entry goes with its last range, so no empty entry is left behind.
  if (it->second.range_key().empty()) keys->erase(it);
  return 0;
}

void TarvoConfig::fill_sed_keys_from_store() {
  // Keys in the form of earlier programs are sealed now; the next save writes them so.
  if (conf_.has_sed_conf()) {
    for (auto& [guid, entry] : *conf_.mutable_sed_conf()->mutable_key_map()) {
      for (auto& [range, stored] : *entry.mutable_range_key()) {
        // A sealed key must not pass through the XOR step, which would garble it before it was
        // sealed again.
        if (stored.rfind(kSedKeySealedPrefix, 0) == 0) continue;
        std::string sealed;
        // If sealing fails the value keeps its earlier form, which get_sed_key can still read.
        if (sed_key_seal(legacy_unscramble(stored, guid), sealed)) stored = std::move(sealed);
      }
    }
  }
  // Overwrites the key of every entry, also with an empty one, so whatever the loaded bytes
  // carried there does not survive.
  for (auto& [id, pd] : *conf_.mutable_pd_map_v3()) pd.set_sed_key(get_sed_key(pd.guid(), 0));
}

std::string TarvoConfig::uuid_text() const {
  return tvshared::uuid_words_text(conf_.uuid_low(), conf_.uuid_high());
}

// conf_ refers to the message owned by conf_owner_, which therefore has to be declared before it
// in the class: members are initialised in declaration order, whatever order is written here.
TarvoConfig::TarvoConfig(Seams seams)
    : conf_owner_(std::make_unique<tvapi::TarvoConfig>()), conf_(*conf_owner_), seams_(std::move(seams)) {}

TarvoConfig::~TarvoConfig() = default;

// Asking for the settings creates them when absent, so they are part of the next save even if the
// caller changes nothing.
tvapi::CCConfig& TarvoConfig::cc_config() { return *conf_.mutable_cc_conf(); }
