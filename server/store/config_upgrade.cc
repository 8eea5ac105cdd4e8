/*
 * Upgrades a loaded configuration message in place, first its layout and then the group state left
 * by older programs. The layout steps are cumulative: each is guarded by the stored version, so a
 * layout 0 message passes through all of them in order, while a layout 3 message takes only the
 * last. The precondition check has to come before them, because the steps silently pass over
 * entries they cannot handle. The group correction has to come after them, because it looks
 * members up in the drive map that the layout upgrade fills.
 */
#include <algorithm>
#include <vector>

#include "common/logger.h"
#include "common/raid_level.h"
#include "os/discovery.h"
#include "store/config_store.h"
#include "store/object_id.h"
#include "store/program_version.h"
#include "tarvoapi_private.pb.h"

namespace {

// Protobuf maps iterate in no defined order, so callers that depend on order or position go
// through this sorted copy.
template <class Map>
std::vector<int32_t> sorted_keys(const Map& map) {
  std::vector<int32_t> keys;
  keys.reserve(map.size());
  for (const auto& [k, v] : map) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

// Any non-zero discovery result counts as absent, so a failed lookup and a missing controller look
// the same to the caller.
bool TarvoConfig::controller_present(const std::string& nqn) const {
  if (seams_.controller_lookup) return seams_.controller_lookup(nqn);
  // On the product's own driver first, then on the operating system's.
  std::string path;
  return get_devpath_by_nqn(nqn, path, true) == 0 || get_devpath_by_nqn(nqn, path, false) == 0;
}

bool TarvoConfig::upgrade_preconditions_met() const {
  auto log = service_logger();
  const uint32_t ver = conf_.config_ver();
  bool ok = true;
  if (ver < 2) {
    // Offsets are laid out, and stripe-cache links cleared, by virtual-drive ID 0..n-1.
    for (const auto& [dg_id, dg] : conf_.dg_map()) {
      const std::vector<int32_t> ids = sorted_keys(dg.virtual_drives_map());
      for (std::size_t i = 0; i < ids.size(); ++i) {
        // Sorted unique IDs without a gap equal their positions: 0, 1, 3 fails at position 2, and
        // a negative ID fails at position 0.
        if (ids[i] != static_cast<int32_t>(i)) {
          log->error("DG{}: virtual-drive IDs of layout {} are not 0 to {}; cannot upgrade", dg_id, ver,
                     ids.size() - 1);
          ok = false;
          // Leaves only the ID loop, so each bad group is logged once and the remaining groups are
          // still checked.
          break;
        }
      }
    }
  }
  if (ver < 3) {
    for (const auto& [pd_id, guid] : conf_.pd_id_map()) {
      if (!conf_.pd_map().contains(guid)) {
        log->error("PD{}: drive {} of layout {} has no drive record; cannot upgrade", pd_id, guid, ver);
        ok = false;
      }
    }
  }
  return ok;
}

bool TarvoConfig::upgrade() {
  const uint32_t ver = conf_.config_ver();

  if (ver == 0) {
    // Virtual drives lie back to back in ID order from block 0.
    for (auto& [dg_id, dg] : *conf_.mutable_dg_map()) {
      auto* vds = dg.mutable_virtual_drives_map();
      uint64_t offset = 0;
      const int32_t n = static_cast<int32_t>(vds->size());
      // Blocks of 100, 50 and 200 get offsets 0, 100 and 150. The bound is the entry count, so
      // with a gap the highest ID would never be reached.
      for (int32_t id = 0; id < n; ++id) {
        auto it = vds->find(id);
        if (it == vds->end()) continue;  // refused beforehand by upgrade_preconditions_met
        it->second.set_block_offset(offset);
        offset += it->second.block_num();
      }
    }
  }

  if (ver < 2) {
    for (auto& [dg_id, dg] : *conf_.mutable_dg_map())
      for (auto& [vd_id, vd] : *dg.mutable_virtual_drives_map()) vd.set_cache_dg_vd_id(-1);
    conf_.set_uuid_low(random_uuid_word());
    conf_.set_uuid_high(random_uuid_word());
  }

  if (ver < 3) {
    auto* v3 = conf_.mutable_pd_map_v3();
    for (const auto& [pd_id, guid] : conf_.pd_id_map()) {
      auto it = conf_.pd_map().find(guid);
      if (it == conf_.pd_map().end()) continue;  // refused beforehand by upgrade_preconditions_met
      tvapi::PhysicalDriveConfig copy = it->second;
      // The flag keeps these drives out of the configuration copies that a save writes to member
      // drives.
      copy.set_flags(copy.flags() | tvapi::PDF_NO_METADATA);
      copy.set_pd_type(tvapi::PDT_NVME_PCI);
      copy.set_timeout_ms(120000);
      // The old map held the GUID as its key; the new one is keyed by drive ID, so the entry must
      // carry it.
      copy.set_guid(guid);
      (*v3)[pd_id] = std::move(copy);
    }
    for (auto& [dg_id, dg] : *conf_.mutable_dg_map()) {
      // An initialisation still at position 0 counts as default, not background.
      const bool background = (dg.flags() & tvapi::DGF_INIT) != 0 && dg.sync_pos() != 0;
      dg.set_init_type(background ? tvapi::DGIT_BACKGROUND : tvapi::DGIT_DEFAULT);
    }
  }

  if (ver < 4) {
    for (auto& [pd_id, pd] : *conf_.mutable_pd_map_v3()) pd.set_uuid(generate_object_id(kObjectPhysicalDrive));
    for (auto& [dg_id, dg] : *conf_.mutable_dg_map()) {
      dg.set_uuid(generate_object_id(kObjectDriveGroup));
      for (auto& [vd_id, vd] : *dg.mutable_virtual_drives_map())
        vd.set_uuid(generate_object_id(kObjectVirtualDrive));
    }
  }
  return true;
}

bool TarvoConfig::upgrade_running_version() {
  if (conf_.tarvo_ver() > kLastUncorrectedVersion) return true;
  auto log = service_logger();
  constexpr uint32_t kSkip = tvapi::DGF_INCONSISTENT | tvapi::DGF_RESCUE | tvapi::DGF_ZERO_INIT;
  constexpr uint32_t kJob = tvapi::DGF_INIT | tvapi::DGF_RESYNC;
  constexpr uint32_t kUnhealthy = tvapi::PDF_ERROR | tvapi::PDF_DISABLED | tvapi::PDF_DEGRADED;

  for (auto& [dg_id, dg] : *conf_.mutable_dg_map()) {
    if (raid_nonredundant(dg.mode()) || (dg.flags() & kSkip) != 0) continue;
    if ((dg.flags() & kJob) != 0) {
      dg.set_sync_pos(0);  // the job starts again from the beginning
      continue;
    }
    // The members' live records are those of pd_map_v3 (the layout upgrade has filled it from
    // the legacy map where needed).
    bool all_healthy = true;
    for (int32_t idx : sorted_keys(dg.physical_drives_map())) {
      const std::string& guid = dg.physical_drives_map().at(idx);
      const tvapi::PhysicalDriveConfig* pd = find_pd_by_guid(guid);
      if (pd == nullptr) {
        log->warn("DG{}: member {} has no drive record; not resynchronised", dg_id, guid);
        all_healthy = false;
        break;
      }
      if ((pd->flags() & kUnhealthy) != 0) {
        all_healthy = false;
        break;
      }
      // The member's GUID serves as the NQN to look for.
      if (!controller_present(guid)) {
        log->warn("Not found guid: {}", guid);
        all_healthy = false;
        break;
      }
    }
    if (all_healthy) dg.set_flags(dg.flags() | tvapi::DGF_DIRTY);
  }
  return true;
}
