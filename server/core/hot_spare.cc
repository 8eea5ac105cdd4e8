// The hot-spare lists: load, add, remove, pick and save.

#include "core/hot_spare.h"

#include "common/enum_names.h"
#include "common/errors.h"
#include "common/logger.h"
#include "hw/drives/physical_drive.h"
#include "store/config_store.h"
#include "tarvoapi_private.pb.h"

// Marks or unmarks a drive for the other methods. The flag is set first so that update_state runs
// with the new value in place; a null drive is ignored.
void HotspareManager::set_flag(const PdRef& pd, bool on) {
  if (!pd) return;
  pd->set_hotspare(on);
  pd->update_state(PdMissing::keep);
}

void HotspareManager::load(const TarvoConfig& config, const PdMap& pds) {
  auto log = service_logger();
  for (const auto& [key, list] : config.message().hotspares()) {
    // Creates the group's key even if all its GUIDs are dropped below; pick treats such an empty
    // set as no list.
    auto& guids = guids_by_dg_[key];
    for (const auto& g : list.pd_guids()) {
      log->debug("hotpare for dg {}: {}", key, g);
      auto it = pds.find(g);
      if (it == pds.end() || !it->second) {
        // A spare whose drive has no object never becomes an empty entry.
        log->warn("hotspare {} for dg {} has no physical drive; dropped", g, key);
        continue;
      }
      guids.insert(g);
      dgs_by_guid_[g].insert(key);
      pd_by_guid_[g] = it->second;
    }
  }
  // Done after the lists are filled, so a drive that is a spare for several groups is marked once.
  for (const auto& [g, pd] : pd_by_guid_) set_flag(pd, true);
}

void HotspareManager::add_spare(const PdRef& pd, const std::set<int32_t>& dg_ids) {
  if (!pd) return;
  const std::string g = pd->guid();
  auto& dgs = dgs_by_guid_[g];
  // Merges with what is there: a spare for {1} added again for {2} serves {1, 2}.
  dgs.insert(dg_ids.begin(), dg_ids.end());
  for (int32_t d : dg_ids) guids_by_dg_[d].insert(g);
  pd_by_guid_.emplace(g, pd);
  set_flag(pd, true);
}

void HotspareManager::remove_spare(const std::string& guid) {
  auto it = pd_by_guid_.find(guid);
  if (it == pd_by_guid_.end()) return;
  auto dit = dgs_by_guid_.find(guid);
  if (dit != dgs_by_guid_.end()) {
    for (int32_t d : dit->second) {
      auto git = guids_by_dg_.find(d);
      if (git != guids_by_dg_.end()) git->second.erase(guid);
    }
    dgs_by_guid_.erase(dit);
  }
  // Takes its own reference before the erase, which invalidates the iterator, because set_flag
  // still needs the drive.
  PdRef pd = it->second;
  pd_by_guid_.erase(it);
  set_flag(pd, false);
}

std::vector<HotspareManager::PdRef> HotspareManager::remove_dg(int32_t dg_id) {
  std::vector<PdRef> stopped;
  auto git = guids_by_dg_.find(dg_id);
  if (git == guids_by_dg_.end()) return stopped;
  for (const auto& g : git->second) {
    auto dit = dgs_by_guid_.find(g);
    if (dit == dgs_by_guid_.end()) continue;
    dit->second.erase(dg_id);
    // A spare serving {1, 2} stays a spare for 2 when group 1 goes; one serving only {1} falls
    // through and is retired. The group's own set is not changed during this walk and is erased
    // after it.
    if (!dit->second.empty()) continue;
    dgs_by_guid_.erase(dit);
    auto pit = pd_by_guid_.find(g);
    if (pit != pd_by_guid_.end()) {
      PdRef pd = pit->second;
      pd_by_guid_.erase(pit);
      set_flag(pd, false);
      stopped.push_back(pd);
    }
  }
  guids_by_dg_.erase(git);
  return stopped;
}

int HotspareManager::spare_dgs(const std::string& guid, std::set<int32_t>& out) const {
  auto it = dgs_by_guid_.find(guid);
  if (it == dgs_by_guid_.end()) return kErrNotFound;
  out = it->second;
  return 0;
}

int HotspareManager::pick(int32_t dg_id, uint64_t required_sectors, std::set<std::string>& out) const {
  auto own = guids_by_dg_.find(dg_id);
  // Chosen once, before sizes are looked at: a group whose own spares are all too small gets -2
  // and not a global spare.
  const int32_t key = (own != guids_by_dg_.end() && !own->second.empty()) ? dg_id : -1;
  auto it = guids_by_dg_.find(key);
  if (it == guids_by_dg_.end()) return kErrNotFound;
  // With no list found above, out keeps its old contents; from here on it is replaced, even when
  // the answer is -2.
  out.clear();
  auto log = service_logger();
  for (const auto& g : it->second) {
    auto pit = pd_by_guid_.find(g);
    if (pit == pd_by_guid_.end() || !pit->second) continue;  // no drive object: never a candidate
    const auto& pd = pit->second;
    log->debug("hotspare {}: state {} sects {} required {}", g,
               pd_state_name(pd->state()), pd->data_sectors(), required_sectors);
    if ((pd->flags() & tvapi::PDF_HOTSPARE) != 0 && pd->data_sectors() >= required_sectors) out.insert(g);
  }
  return out.empty() ? -2 : 0;
}

void HotspareManager::save(TarvoConfig& config) const { config.set_hotspares(guids_by_dg_); }

HotspareManager::PdRef HotspareManager::find(const std::string& guid) const {
  auto it = pd_by_guid_.find(guid);
  return it == pd_by_guid_.end() ? nullptr : it->second;
}
