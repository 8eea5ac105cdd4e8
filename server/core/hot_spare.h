#pragma once

// HotspareManager: which physical drives stand ready to take the place of a failed member, for any
// drive group (global spares, filed under -1) or for named groups only (dedicated spares).
//
// Held by value in TarvoService and used only under the service lock; it has no lock of its own.
// Its lists are persisted in the configuration's `hotspares` map (save); nothing here writes the
// configuration file.
//
// Invariants: a GUID is a key of pd_by_guid exactly when it is a key of dgs_by_guid; d is in
// dgs_by_guid[g] exactly when g is in guids_by_dg[d]; every drive in pd_by_guid carries
// PDF_HOTSPARE. guids_by_dg may keep a key with an empty set, which counts as no list.
// Every entry of pd_by_guid holds a drive object: a GUID without one is never registered.
//
// Functions returning int give 0 or a negated service error (common/errors.h) unless their
// comment names another number space.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class TarvoConfig;
class TarvoPhysicalDrive;

class HotspareManager {
 public:
  using PdRef = std::shared_ptr<TarvoPhysicalDrive>;
  using PdMap = std::map<std::string, PdRef>;

  // Fills the lists from the configuration's `hotspares` and marks every spare. A GUID that has no
  // drive object in `pds` is left out (logged) and dropped from the configuration at the next save.
  void load(const TarvoConfig& config, const PdMap& pds);
  // Registers the drive as a spare for the IDs ({-1}: global; empty: a spare serving no group).
  void add_spare(const PdRef& pd, const std::set<int32_t>& dg_ids);
  // The drive leaves every list and loses PDF_HOTSPARE; nothing for a GUID that is no spare.
  void remove_spare(const std::string& guid);
  // The group leaves every list; spares left serving no group stop being spares. The drives that
  // stopped, so that their records can lose the flag too.
  std::vector<PdRef> remove_dg(int32_t dg_id);
  // 0 with the spare's group IDs, or -2 (out untouched) when the GUID is no spare.
  [[nodiscard]] int spare_dgs(const std::string& guid, std::set<int32_t>& out) const;
  // 0 with the candidate GUIDs for the group (its own list when non-empty, else the global one):
  // spares with PDF_HOTSPARE of at least `required_sectors`; -2 when there is none.
  [[nodiscard]] int pick(int32_t dg_id, uint64_t required_sectors, std::set<std::string>& out) const;
  // Rewrites the configuration's `hotspares` from guids_by_dg (in memory).
  void save(TarvoConfig& config) const;

  // The drive object of a spare, or null.
  PdRef find(const std::string& guid) const;

  // Views for tests.
  const std::map<std::string, PdRef>& pd_by_guid() const { return pd_by_guid_; }
  const std::map<std::string, std::set<int32_t>>& dgs_by_guid() const { return dgs_by_guid_; }
  const std::map<int32_t, std::set<std::string>>& guids_by_dg() const { return guids_by_dg_; }

 private:
  static void set_flag(const PdRef& pd, bool on);

  std::map<std::string, PdRef> pd_by_guid_;
  std::map<std::string, std::set<int32_t>> dgs_by_guid_;
  std::map<int32_t, std::set<std::string>> guids_by_dg_;
};
