#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "store/event_keys.h"
#include "tarvoapi_public.pb.h"

// The event catalogue: every event type the service can record, with its code, dotted name,
// severity and message templates by version. A copy is built in; the localisation file, when it
// can be opened, takes its place whatever it holds.

// One event type by code, as the event database records it.
struct EventCatalogueEntry {
  int32_t severity = 10;         // severity number (10 info .. 50 fatal)
  uint64_t message_version = 0;  // the highest version among the event's messages
  std::string message;           // the template of that version
};

struct EventCatalogue {
  std::map<uint64_t, EventCatalogueEntry> by_code;         // event code -> entry
  std::map<std::string, tvapi::EventJsonEntity> by_name;   // event name -> entity (all versions)
};

// One row of the built-in table.
struct BuiltinEventType {
  uint64_t code;
  const char* name;
  const char* severity;
  const char* message;  // version 0
};

// The built-in table, in code order.
const BuiltinEventType* builtin_event_types(std::size_t* count);

// The built-in catalogue as one compact JSON document (every event with message version "0").
// With `indent` >= 0 the same document is pretty-printed, as the shipped "l10n/en-us.json" is.
std::string builtin_event_catalogue_json(int indent = -1);

// Where the service looks for the localisation file: the fixed path
// "C:/Program Files/Corvalspire/l10n/en-us.json", as the platform maps it.
std::string l10n_file_path();

// Parses a catalogue document into `out` (emptied first). Returns 0, or -22 with the reason in
// `error` (the JSON library's text where it found the fault).
int parse_event_catalogue(std::string_view text, EventCatalogue& out, std::string& error);

// Loads the catalogue: the localisation file at `path` when it can be opened, else the built-in
// copy. A file that opens but does not parse fails the load (-22) with an error line naming the
// file (it is never replaced by the built-in copy); a file that parses but lacks event codes of the
// built-in copy serves as it is, with a warning naming the file. Returns 0 or -22.
int load_event_catalogue(const std::string& path, EventCatalogue& out);

// Renders a template in one forward pass: each "${name}" (name: one or more characters other than
// "}") becomes the key's value, or "???" when the key map lacks it. Inserted values are not scanned
// again, so a value holding a placeholder is copied as it is.
std::string expand_event_message(std::string_view tmpl, const EventKeys& keys);
