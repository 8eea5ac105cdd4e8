/*
 * Checks parts of a request against fixed or passed limits and answers with text: empty when the
 * part fits, otherwise a refusal built from the first violation met, so the order of the checks
 * decides which one the caller hears about. The functions keep no state and change none of the
 * values they check; only batch_ids also hands back data, through its out parameter.
 */
#include "core/config_bounds.h"

#include <set>

#include <fmt/format.h>

#include "common/strings.h"
#include "tvshared/metadata_header.h"
#include "tvshared/sed_key.h"
#include "tarvoapi_public.pb.h"

namespace config_bounds {

std::string led_config_out_of_bounds(const tvapi::LedConfig& conf) {
  const struct {
    const char* name;
    // Refers to the text inside conf, so a long one is measured without being copied.
    const std::string& text;
  } texts[] = {{"vendor", conf.vendor()},
               {"product", conf.product()},
               {"enabled_cmd", conf.enabled_cmd()},
               {"reset_pattern_before_set", conf.reset_pattern_before_set()}};
  for (const auto& t : texts)
    if (t.text.size() > kMaxLedText)
      return fmt::format("{} has {} bytes; at most {} are allowed", t.name, t.text.size(), kMaxLedText);

  const struct {
    const char* name;
    int size;
    int limit;
  } counts[] = {{"led_bdf", conf.led_bdf_size(), kMaxLedSlots},
                {"led_domain", conf.led_domain_size(), kMaxLedSlots},
                {"pwr_state", int(conf.pwr_state_size()), kMaxLedMapEntries},
                {"attn_state", int(conf.attn_state_size()), kMaxLedMapEntries},
                {"pattern", int(conf.pattern_size()), kMaxLedMapEntries},
                {"special_pattern", int(conf.special_pattern_size()), kMaxLedMapEntries},
                {"amd_sgpio_blink_rate", int(conf.amd_sgpio_blink_rate_size()), kMaxLedMapEntries},
                {"amd_sgpio_blink_pattern", int(conf.amd_sgpio_blink_pattern_size()), kMaxLedMapEntries}};
  for (const auto& c : counts)
    if (c.size > c.limit) return fmt::format("{} has {} entries; at most {} are allowed", c.name, c.size, c.limit);

  // The table above bounds how many special patterns there are; this bounds the steps inside each.
  for (const auto& [key, steps] : conf.special_pattern())
    if (steps.pattern_steps_size() > kMaxLedPatternSteps)
      return fmt::format("special_pattern {} has {} steps; at most {} are allowed", key, steps.pattern_steps_size(),
                         kMaxLedPatternSteps);
  return {};
}

std::string sed_config_out_of_bounds(const tvapi::SedConfig& edit, const tvapi::SedConfig& stored) {
  // A GUID named by both maps counts once: with 63 stored, an edit naming one of them and one new
  // GUID gives 64, which still passes.
  std::set<std::string> guids;
  for (const auto& [guid, key] : stored.key_map()) guids.insert(guid);
  for (const auto& [guid, key] : edit.key_map()) {
    guids.insert(guid);
    // Starts from the ranges already stored for this GUID, so replacing a key adds nothing to the
    // count: 16 stored ranges and an edit of one of them stay at 16. GUIDs the edit does not name
    // are not counted by range.
    std::set<uint32_t> ranges;
    if (auto it = stored.key_map().find(guid); it != stored.key_map().end())
      for (const auto& [range, text] : it->second.range_key()) ranges.insert(range);
    for (const auto& [range, text] : key.range_key()) {
      if (!tvshared::sed_key_usable(text))
        return fmt::format("the SED key for {} range {} is empty", log_text(guid), range);
      if (text.size() > kMaxSedKeyLength)
        return fmt::format("the SED key for {} range {} has {} bytes; at most {} are allowed", log_text(guid), range,
                           text.size(), kMaxSedKeyLength);
      ranges.insert(range);
    }
    if (ranges.size() > std::size_t(kMaxSedRanges))
      return fmt::format("{} would have SED keys for {} ranges; at most {} are allowed", log_text(guid),
                         ranges.size(), kMaxSedRanges);
  }
  if (guids.size() > std::size_t(kMaxSedGuids))
    return fmt::format("the SED key map would hold {} GUIDs; at most {} are allowed", guids.size(), kMaxSedGuids);
  return {};
}

std::string restricted_size_out_of_bounds(uint64_t restricted_size) {
  if (restricted_size == 0 || restricted_size >= tvshared::kMinRestrictedSize) return {};
  return fmt::format("Size is not valid: restricted_size {} is below {} bytes", restricted_size, tvshared::kMinRestrictedSize);
}

std::string excluded_dgs_out_of_bounds(const google::protobuf::RepeatedField<uint32_t>& dg_ids, int max_dgs) {
  // The bound itself is excluded: with max_dgs 4, ID 3 passes and 4 is refused.
  for (uint32_t id : dg_ids)
    if (id >= uint32_t(max_dgs)) return fmt::format("Invalid DG ID {}: drive group IDs are 0 to {}", id, max_dgs - 1);
  return {};
}

std::string batch_size_out_of_bounds(int count, int limit, const char* what) {
  if (count <= limit) return {};
  return fmt::format("The request names {} {}s; at most {} are allowed", count, what, limit);
}

std::string batch_ids(const google::protobuf::RepeatedField<uint32_t>& ids, int limit, const char* what,
                      std::vector<uint32_t>& out) {
  out.clear();
  std::set<uint32_t> seen;
  for (uint32_t id : ids) {
    // Repeats are skipped before the limit is tested: with limit 2, the IDs 5, 5, 7 pass as 5, 7,
    // while 5, 7, 9 is refused at 9 with 5 and 7 left in out.
    if (!seen.insert(id).second) continue;
    if (int(out.size()) == limit)
      return fmt::format("The request names more than {} {}s; at most {} are allowed", limit, what, limit);
    out.push_back(id);
  }
  return {};
}

}  // namespace config_bounds
