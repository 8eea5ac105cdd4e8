/*
 * Turns a JSON description of event types into two lookup maps, one by code and one by name, and
 * fills in the message templates found there. The constant table below is first written out as
 * JSON text, so that the built-in copy and the localisation file go through the same parser and
 * the same checks. load_event_catalogue picks the text, parse_event_catalogue walks its members,
 * and parse_event_type checks and stores one member at a time. TarvoEventDB loads a catalogue
 * before it creates its shared instance, looks an event up by code when recording it, and passes
 * the template found to expand_event_message. Nothing here changes between calls: results go into
 * the caller's objects.
 */
#include "store/event_catalogue.h"

#include <charconv>
#include <exception>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/enum_names.h"
#include "common/errors.h"
#include "common/event_codes.h"
#include "common/logger.h"
#include "os/paths.h"
#include "plat/platform.h"

namespace {

// Code order; every event has one message, version 0. Rows without a stated text follow the style
// of their neighbours and name exactly the placeholders their callers pass. The codes this service
// records are named in common/event_codes.h and their rows use those names; the rows with a bare
// number are catalogued for the log's readers and recorded by no code of this service.
const BuiltinEventType kBuiltinEvents[] = {
    {0, "cs.raid.legacy", "info",
     ""},
    {kEventPdStateUnconfiguredBad, "cs.raid.pd.state_unconfigured_bad", "warning",
     "Physical Drive ${pd_id} state has transitioned from ${st_old} to unconfigure bad."},
    {kEventPdStateFailed, "cs.raid.pd.state_failed", "critical",
     "Physical Drive ${pd_id} state has transitioned from ${st_old} to failed."},
    {kEventPdStateOffline, "cs.raid.pd.state_offline", "warning",
     "Physical Drive ${pd_id} state has transitioned from ${st_old} to offline."},
    {kEventPdStateMissing, "cs.raid.pd.state_missing", "critical",
     "Physical Drive ${pd_id} state has transitioned from ${st_old} to missing."},
    {kEventPdStateOnline, "cs.raid.pd.state_online", "info",
     "Physical Drive ${pd_id} state has transitioned from ${st_old} to online."},
    {kEventPdStateRebuild, "cs.raid.pd.state_rebuild", "info",
     "Physical Drive ${pd_id} state has transitioned from ${st_old} to rebuild."},
    {kEventPdStateUnconfiguredGood, "cs.raid.pd.state_unconfigured_good", "info",
     "Physical Drive ${pd_id} state has transitioned from ${st_old} to unconfigured good."},
    {kEventPdCreated, "cs.raid.pd.created", "info",
     "Physical Drive ${pd_id} has been successfully created."},
    {kEventPdDeleted, "cs.raid.pd.deleted", "info",
     "Physical Drive ${pd_id} has been deleted."},
    {kEventPdHotPlugged, "cs.raid.pd.hot_plugged", "info",
     "Physical Drive ${pd_id} has been hot-plugged."},
    {kEventPdHotRemoved, "cs.raid.pd.hot_removed", "warning",
     "Physical Drive ${pd_id} has been hot-removed."},
    {10011, "cs.raid.pd.smart_temperature_warning", "warning",
     "The temperature of Physical Drive ${pd_id} is currently ${curr_temp} degrees, which exceeds the warning threshold of ${threshold_temp} degrees. Critical Warning error code: ${error_code}."},
    {10012, "cs.raid.pd.smart_temperature_critical", "critical",
     "The temperature of Physical Drive ${pd_id} is currently ${curr_temp} degrees, which exceeds the critical threshold of ${threshold_temp} degrees. Critical Warning error code: ${error_code}."},
    {10013, "cs.raid.pd.smart_falls_below_spare_threshold", "critical",
     "The available spare capacity ${avail_spare}% of Physical Drive ${pd_id} has fallen below the threshold ${spare_thresh}%. Critical Warning error code: ${error_code}."},
    {10014, "cs.raid.pd.smart_degraded", "critical",
     "The reliability of Physical Drive ${pd_id} has degraded due to excessive media or internal errors. Critical Warning error code: ${error_code}."},
    {10015, "cs.raid.pd.smart_read_only", "critical",
     "The media of Physical Drive ${pd_id} has been placed in read-only mode. Critical Warning error code: ${error_code}."},
    {10016, "cs.raid.pd.smart_backup_device_failed", "critical",
     "The volatile memory backup device of Physical Drive ${pd_id} has failed. Critical Warning error code: ${error_code}."},
    {10017, "cs.raid.pd.smart_persistent_memory_region_read_only", "critical",
     "The persistent memory region of Physical Drive ${pd_id} has become read-only or unreliable. Critical Warning error code: ${error_code}."},
    {10018, "cs.raid.pd.smart_wearout_warning", "warning",
     "Physical Drive ${pd_id} is currently experiencing a wearout level of ${wearout}, surpassing the warning threshold of ${threshold_wearout}."},
    {10019, "cs.raid.pd.smart_wearout_critical", "critical",
     "Physical Drive ${pd_id} is currently experiencing a wearout level of ${wearout}, surpassing the critical threshold of ${threshold_wearout}."},
    {kEventDgStateFailed, "cs.raid.dg.state_failed", "fatal",
     "Drive Group ${dg_id} state has transitioned from ${st_old} to failed."},
    {kEventDgStateOffline, "cs.raid.dg.state_offline", "critical",
     "Drive Group ${dg_id} state has transitioned from ${st_old} to offline."},
    {kEventDgStateDegraded, "cs.raid.dg.state_degraded", "critical",
     "Drive Group ${dg_id} state has transitioned from ${st_old} to degraded."},
    {kEventDgStateRescue, "cs.raid.dg.state_rescue", "warning",
     "Drive Group ${dg_id} state has transitioned from ${st_old} to rescue."},
    {kEventDgStatePartiallyDegraded, "cs.raid.dg.state_partially_degraded", "warning",
     "Drive Group ${dg_id} state has transitioned from ${st_old} to partially degraded."},
    {kEventDgStateOptimal, "cs.raid.dg.state_optimal", "info",
     "Drive Group ${dg_id} state has transitioned from ${st_old} to optimal."},
    {kEventDgStateRecovery, "cs.raid.dg.state_recovery", "info",
     "Drive Group ${dg_id} state has transitioned from ${st_old} to recovery."},
    {kEventDgStateInit, "cs.raid.dg.state_init", "info",
     "Drive Group ${dg_id} state has transitioned from ${st_old} to init."},
    {kEventDgStateResync, "cs.raid.dg.state_resync", "info",
     "Drive Group ${dg_id} state has transitioned from ${st_old} to resync."},
    {kEventDgCreated, "cs.raid.dg.created", "info",
     "Drive Group ${dg_id} has been successfully created."},
    {kEventDgDeleted, "cs.raid.dg.deleted", "info",
     "Drive Group ${dg_id} has been deleted."},
    {kEventCcAbortedManually, "cs.raid.dg.cc_aborted_manually", "info",
     "Consistency Check for Drive Group ${dg_id} has been aborted manually."},
    {kEventCcAbortedDgDeletion, "cs.raid.dg.cc_aborted_dg_deletion", "info",
     "Consistency Check for Drive Group ${dg_id} has been aborted due to the deletion of the Drive Group."},
    {20013, "cs.raid.dg.cc_aborted_cx_migration", "info",
     "Consistency Check for Drive Group ${dg_id} was aborted due to the Drive Group migrating from Controller ${cx_old} to ${cx_new}."},
    {kEventCcAbortedDgInactive, "cs.raid.dg.cc_aborted_dg_inactive", "info",
     "Consistency Check for Drive Group ${dg_id} has been aborted due to the Drive Group's state transitioning to ${dg_st}."},
    {20015, "cs.raid.dg.cc_completed_manual", "info",
     "Manual Consistency Check for Drive Group ${dg_id} has been completed."},
    {20016, "cs.raid.dg.cc_completed_scheduled", "info",
     "Scheduled Consistency Check for Drive Group ${dg_id} has been completed."},
    {20017, "cs.raid.dg.cc_started_manual", "info",
     "Manual Consistency Check for Drive Group ${dg_id} has been started."},
    {20018, "cs.raid.dg.cc_started_scheduled", "info",
     "Scheduled Consistency Check for Drive Group ${dg_id} has been started."},
    {20019, "cs.raid.dg.cc_inconsist_fixed", "info",
     "Inconsistency in Drive Group ${dg_id} has been fixed at: Drive Group block range: ${dg_inters}."},
    {20020, "cs.raid.dg.cc_inconsist_found", "critical",
     "Inconsistency detected in Drive Group ${dg_id} at: Drive Group block range: ${dg_inters}."},
    {kEventCcAbortedStopOnError, "cs.raid.dg.cc_aborted_stop_on_error", "critical",
     "Consistency Check for Drive Group ${dg_id} has been aborted due to the 'stop_on_error' policy."},
    {kEventCcAbortedInconsist, "cs.raid.dg.cc_aborted_inconsist", "critical",
     "Consistency Check for Drive Group ${dg_id} has been aborted due to inconsistencies that could not be fixed."},
    {20023, "cs.raid.dg.jr_started", "info",
     "Journal Replay for Drive Group ${dg_id} has been started."},
    {20024, "cs.raid.dg.jr_done", "info",
     "Journal Replay for Drive Group ${dg_id} has been completed. Entry replayed ${replaynr}."},
    {20025, "cs.raid.dg.jr_waited", "critical",
     "Journal Replay for Drive Group ${dg_id} has been waiting Physical Drive ${pd_ids} to be active."},
    {20026, "cs.raid.dg.jr_corrupted", "critical",
     "Journal for Drive Group ${dg_id} has been found corrupted."},
    {kEventCcStarted, "cs.raid.dg.1_2_x_cc_start", "info",
     "DG${dg_id} CC has started."},
    {kEventCcInconsistFixed, "cs.raid.dg.1_2_x_inconsist_fixed", "info",
     "DG${dg_id} inconsistency fixed at block ${dg_offset}"},
    {kEventCcInconsistFound, "cs.raid.dg.1_2_x_inconsist_found", "critical",
     "DG${dg_id} inconsistency found at: DG block range: ${dg_offset}"},
    {kEventCcCompleted, "cs.raid.dg.1_2_x_cc_completed", "info",
     "DG${dg_id} CC has completed."},
    {20035, "cs.raid.dg.set_readonly", "info",
     "Drive Group ${dg_id} has been set to read-only."},
    {20036, "cs.raid.dg.unset_readonly", "info",
     "Drive Group ${dg_id} is no longer read-only."},
    {30000, "cs.raid.vd.inconsist_fixed", "info",
     "Inconsistency for Virtual Drive ${vd_id} within Drive Group ${dg_id} has been fixed at: Virtual Drive block range: ${vd_offsets}."},
    {30001, "cs.raid.vd.inconsist_found", "critical",
     "Inconsistency detected for Virtual Drive ${vd_id} within Drive Group ${dg_id} at: Virtual Drive block range: ${vd_offsets}."},
    {kEventVdCreated, "cs.raid.vd.created", "info",
     "Virtual Drive ${vd_id} for Drive Group ${dg_id} has been created successfully."},
    {kEventVdDeleted, "cs.raid.vd.deleted", "info",
     "Virtual Drive ${vd_id} for Drive Group ${dg_id} has been deleted."},
    {30004, "cs.raid.vd.stripe_cache_deleted", "info",
     "Stripe cache of Virtual Drive ${vd_id} for Drive Group ${dg_id} has been deleted."},
    {30005, "cs.raid.vd.stripe_cache_created", "info",
     "Stripe cache of Virtual Drive ${vd_id} for Drive Group ${dg_id} has been created successfully."},
    {kEventVdInconsistFixed, "cs.raid.vd.1_2_x_inconsist_fixed", "info",
     "DG${dg_id} inconsistency fixed at block ${dg_offset}: VD${vd_id} block ${vd_offset}"},
    {kEventVdInconsistFound, "cs.raid.vd.1_2_x_inconsist_found", "critical",
     "DG${dg_id} inconsistency found at block ${dg_offset}: VD${vd_id} block ${vd_offset}"},
    {40001, "cs.raid.ctlr.temperature_over_gpu_max", "warning",
     "The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, which exceeds the GPU threshold of ${threshold_temp} degrees."},
    {40002, "cs.raid.ctlr.temperature_over_mem_max", "warning",
     "The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, which exceeds the memory threshold of ${threshold_temp} degrees."},
    {40003, "cs.raid.ctlr.temperature_over_slowdown", "warning",
     "The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, which exceeds the slowdown threshold."},
    {40004, "cs.raid.ctlr.temperature_over_shutdown", "critical",
     "The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, which exceeds the shutdown threshold."},
    {40005, "cs.raid.ctlr.throttle_application_clock_setting", "warning",
     "Controller ${ctlr_id} clocks are limited by current setting of applications clocks. Throttle error code: ${error_code}."},
    {40006, "cs.raid.ctlr.throttle_display_clock_setting", "warning",
     "Controller ${ctlr_id} clocks are limited by current setting of display clocks. Throttle error code: ${error_code}."},
    {40007, "cs.raid.ctlr.throttle_hw_power_brake_slowdown", "warning",
     "Controller ${ctlr_id} clocks are slowed down by the hardware power brake. Throttle error code: ${error_code}."},
    {40008, "cs.raid.ctlr.throttle_hw_slowdown", "warning",
     "Controller ${ctlr_id} clocks are slowed down by the hardware slowdown. Throttle error code: ${error_code}."},
    {40009, "cs.raid.ctlr.throttle_hw_thermal_slowdown", "warning",
     "Controller ${ctlr_id} clocks are slowed down by the hardware thermal slowdown at ${curr_temp} degrees. Throttle error code: ${error_code}."},
    {40010, "cs.raid.ctlr.throttle_sw_power_brake_slowdown", "warning",
     "Controller ${ctlr_id} clocks are slowed down by the software power cap. Throttle error code: ${error_code}."},
    {40011, "cs.raid.ctlr.throttle_sw_thermal_slowdown", "warning",
     "Controller ${ctlr_id} clocks are slowed down by the software thermal slowdown at ${curr_temp} degrees. Throttle error code: ${error_code}."},
    {40012, "cs.raid.ctlr.throttle_sync_boost", "warning",
     "Controller ${ctlr_id} clocks are limited by sync boost. Throttle error code: ${error_code}."},
};

// A logical path, not one to open directly: l10n_file_path() passes it through the platform's
// mapping first.
constexpr const char* kL10nFixedPath = "C:/Program Files/Corvalspire/l10n/en-us.json";

// The decimal number at the start of a message version name ("02" and "2x" give 2).
bool parse_version(const std::string& name, uint64_t& version) {
  // std::from_chars takes no leading space and no sign for an unsigned type, so " 2", "+2" and
  // "-2" fail, as do "x2" and an empty name. It stops at the first character that is no digit,
  // which is why a suffix is tolerated.
  const char* first = name.data();
  const char* last = name.data() + name.size();
  auto [ptr, ec] = std::from_chars(first, last, version, 10);
  // A number too large for 64 bits sets ec to result_out_of_range and fails here too, rather than
  // wrapping to a small version.
  return ec == std::errc() && ptr != first;
}

// Reads one event type into `catalogue`; throws a JSON exception or sets `error` on a fault.
bool parse_event_type(const std::string& name, const nlohmann::json& ev, EventCatalogue& catalogue,
                      std::string& error) {
  // Both maps are written only at the end, after every check, so an event that fails leaves no
  // half-filled entry behind. Each return of false sets `error` first, because the caller
  // recognises a failure by that text and not by the return value alone.
  if (!ev.is_object()) {
    error = "event \"" + name + "\" is not an object";
    return false;
  }
  // at() throws when the member is absent, and the exception ends the whole parse in the catch of
  // parse_event_catalogue. A missing "code", "severity" or "messages" is therefore reported in the
  // JSON library's words, without the event's name.
  const nlohmann::json& code_value = ev.at("code");
  // The type is tested before the conversion because get<uint64_t>() would accept other numbers
  // silently: -1 would wrap to a huge code and 20001.7 would be cut to 20001. The parser stores a
  // non-negative integer as unsigned, so an ordinary code passes.
  if (!code_value.is_number_unsigned()) {
    error = "event \"" + name + "\": \"code\" is not an unsigned integer";
    return false;
  }
  const uint64_t code = code_value.get<uint64_t>();
  // get<std::string>() throws a type error when the severity is not a string, for example when the
  // file gives the number 10 instead of "info".
  const std::string severity = ev.at("severity").get<std::string>();

  tvapi::EventJsonEntity entity;
  entity.set_code(code);
  entity.set_severity(severity);
  // Starting at 0 is enough: a document with version "0" alone never raises it, and the lookup
  // after the loop still finds that text.
  uint64_t highest = 0;
  const nlohmann::json& messages = ev.at("messages");
  // Without this check items() would also walk an array, using the indexes "0", "1" and so on as
  // names, and a list of texts would pass for a set of versions.
  if (!messages.is_object()) {
    error = "event \"" + name + "\": \"messages\" is not an object";
    return false;
  }
  // Names are stored under their plain decimal form, so two spellings of one number share a slot
  // and the later one wins. Members come in byte order: with "02" and "2" both present, "02" is
  // stored first and then overwritten by the text of "2".
  for (const auto& [version_name, text] : messages.items()) {
    uint64_t version = 0;
    // One bad version name rejects the event, and with it the whole document, even if the other
    // versions are sound.
    if (!parse_version(version_name, version)) {
      error = "event \"" + name + "\": message version \"" + version_name + "\" is not a number";
      return false;
    }
    (*entity.mutable_messages())[std::to_string(version)] = text.get<std::string>();
    // Compared as numbers, since byte order would mislead: "10" comes before "9", yet version 10
    // must win.
    if (version > highest) highest = version;
  }
  // The template of the highest version, looked up under its normalised name, so that a version
  // written with leading zeros still finds its text.
  auto it = entity.messages().find(std::to_string(highest));
  // Reached when "messages" is empty: `highest` is still 0 and there is no text "0" to find. Any
  // message stored by the loop guarantees a hit.
  if (it == entity.messages().end()) {
    error = "event \"" + name + "\": no message of version " + std::to_string(highest);
    return false;
  }
  EventCatalogueEntry entry;
  entry.severity = static_cast<int32_t>(event_severity_from_name(severity));
  entry.message_version = highest;
  // The text must be copied before the entity is moved into by_name below, because `it` points
  // into that entity.
  entry.message = it->second;
  // Codes are not checked for duplicates. If two names carry the same code, the name later in byte
  // order takes the by_code slot, while by_name keeps both.
  catalogue.by_code[code] = std::move(entry);
  catalogue.by_name[name] = std::move(entity);
  return true;
}

}  // namespace

// Hands out the static table itself, so the pointer stays valid for the life of the program and
// must not be freed. `count` may be null when the caller does not need the length.
const BuiltinEventType* builtin_event_types(std::size_t* count) {
  if (count) *count = sizeof(kBuiltinEvents) / sizeof(kBuiltinEvents[0]);
  return kBuiltinEvents;
}

// Builds the document row by row, keyed by event name; the member order of the output is therefore
// the byte order of the names, not the code order of the table. Names must be unique in the table,
// as a repeated one would overwrite the earlier row.
std::string builtin_event_catalogue_json(int indent) {
  nlohmann::json doc = nlohmann::json::object();
  for (const BuiltinEventType& ev : kBuiltinEvents) {
    // nlohmann reads a braced list of pairs that each start with a string as an object. The
    // doubled braces around the single message are what make it {"0": text} rather than the
    // two-element array ["0", text].
    doc[ev.name] = {{"code", ev.code}, {"severity", ev.severity}, {"messages", {{"0", ev.message}}}};
  }
  // A negative indent gives one line without extra spaces; 0 or more puts members on lines of
  // their own with that many spaces per level.
  return doc.dump(indent);
}

std::string l10n_file_path() { return plat::system().host_path(kL10nFixedPath); }

// All or nothing: either every member of the document is stored and 0 is returned, or `out` ends
// up empty. An empty object {} counts as valid and gives an empty catalogue with 0.
int parse_event_catalogue(std::string_view text, EventCatalogue& out, std::string& error) {
  out = EventCatalogue{};
  error.clear();
  try {
    // Comments are refused as syntax errors, so a file annotated with // lines fails to parse.
    // Empty text fails as well.
    const nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), nullptr,
                                                     /*allow_exceptions=*/true,
                                                     /*ignore_comments=*/false);
    if (!doc.is_object()) {
      error = "the document is not a JSON object";
    } else {
      // nlohmann's object keeps its members in ascending byte order of their names.
      for (const auto& [name, ev] : doc.items()) {
        // The first fault stops the walk; later members are not looked at, so `error` names one
        // problem at a time.
        if (!parse_event_type(name, ev, out, error)) break;
      }
    }
  } catch (const nlohmann::json::exception& e) {
    // Catches syntax errors from parse() as well as missing members and wrong types met inside
    // parse_event_type.
    error = e.what();
  }
  // Every failure path above leaves text in `error`, which makes it the one sign of failure.
  // Events stored before the fault are thrown away: if the second of three members is bad, the
  // first is already in `out` and must not survive.
  if (!error.empty()) {
    out = EventCatalogue{};
    return kErrInvalid;
  }
  return 0;
}

int load_event_catalogue(const std::string& path, EventCatalogue& out) {
  auto log = service_logger();
  // The buffer starts with the built-in document, so when the file cannot be opened the parse
  // below runs on it without a separate branch.
  std::string text = builtin_event_catalogue_json();
  const bool from_file = read_file(path, text, false) == 0;
  if (!from_file) {
    // Not there (the built-in text stays) or a read error after opening (the text read so far).
    log->info("No L10N file found, using built-in EN-US");
  }
  std::string error;
  // Checked for either source of text. On failure `out` is already empty, and
  // TarvoEventDB::instance() then closes the database and returns null, so a bad file keeps the
  // event store from starting.
  if (parse_event_catalogue(text, out, error) != 0) {
    log->error("Parsing L10N json file failed: {}", error);
    log->error("Event catalogue file {} is unusable: fix or remove it (without it the built-in "
               "catalogue serves)", path);
    return kErrInvalid;
  }
  // The comparison below only makes sense for a file; the built-in text was generated from the
  // very table it would be compared with.
  if (!from_file) return 0;

  // The file serves as it is, also when it comes from an older version that lacks event types
  // this service records: say so, naming the file, since those events will be dropped.
  std::size_t count = 0;
  std::size_t missing = 0;
  // The declarators are evaluated from left to right: the call fills `count` before `end` is
  // computed from it. Swapping them would compute `end` from a count of 0.
  for (const BuiltinEventType* ev = builtin_event_types(&count), *end = ev + count; ev != end; ++ev) {
    // Matched by code alone, because log_event looks events up that way. A file that renames an
    // event but keeps its code is not counted, nor are additional codes that only the file has.
    if (!out.by_code.count(ev->code)) ++missing;
  }
  if (missing) {
    log->warn("Event catalogue file {} lacks {} event types of this version; their events will not be "
              "recorded", path, missing);
  }
  return 0;
}

// Copies literal text and values alternately, with `pos` marking the first template character not
// yet copied. For "DG${dg_id} CC has started." and dg_id = "3": `open` is 2, `close` is 9, "DG"
// and "3" are appended, `pos` becomes 10 and the tail completes "DG3 CC has started."
std::string expand_event_message(std::string_view tmpl, const EventKeys& keys) {
  std::string out;
  // The extra 32 bytes are only a guess at how much the values add; the string still grows when
  // they are longer.
  out.reserve(tmpl.size() + 32);
  std::size_t pos = 0;
  while (pos < tmpl.size()) {
    const std::size_t open = tmpl.find("${", pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = tmpl.find('}', open + 2);
    if (close == std::string_view::npos) break;  // no closing brace: the rest stays as it is
    if (close == open + 2) {                      // "${}" is no placeholder
      // Copies up to but not including the brace, which goes out with the text that follows. For
      // "a${}b" this appends "a${", sets `pos` to 3, and the tail adds "}b". `close` is always
      // beyond `pos`, so the loop moves on.
      out.append(tmpl.substr(pos, close - pos));
      pos = close;
      continue;
    }
    out.append(tmpl.substr(pos, open - pos));
    const std::string name(tmpl.substr(open + 2, close - open - 2));
    auto it = keys.find(name);
    // A missing key does not fail the event: the gap stays visible in the rendered line, while the
    // database row stores the keys as they were passed.
    out.append(it != keys.end() ? it->second : std::string("???"));
    pos = close + 1;  // never scan the inserted value
  }
  // Serves each way out of the loop: no further "${", an unclosed one, or the end of the template.
  // `pos` is at most tmpl.size(), where substr() returns an empty view instead of throwing.
  out.append(tmpl.substr(pos));
  return out;
}
