#pragma once

// Functions returning int give 0 or a negated service error (common/errors.h) unless their
// comment names another number space.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/event_keys.h"

struct sqlite3;
struct EventCatalogue;
struct EventCatalogueEntry;
namespace tvapi {
class EventJsonEntity;
}  // namespace tvapi

// The event table's name, fixed for the life of the process.
extern const char* const kEventTableName;  // "events_v2"

// One stored event as list_events returns it.
struct EventRecord {
  uint64_t id = 0;
  uint64_t epoch = 0;
  uint32_t severity = 0;
  uint32_t message_version = 0;
  int32_t event_type = 0;
  EventKeys event_keys;
};

// The event log: one SQLite file "event.db" in the product's conf folder, table "events_v2", and
// the event catalogue loaded with it.
//
// One connection, opened in SQLite's serialised mode, is shared by every thread; the object holds
// no lock of its own and its catalogue never changes after construction. The file is kept in WAL
// journal mode with full synchronisation, so a recorded event survives a killed process.
class TarvoEventDB {
 public:
  // The process-wide database, created on first use under the start-up lock (file from the
  // program paths, catalogue from the localisation file or the built-in copy); null when it
  // cannot be opened, checked, migrated or its catalogue cannot be loaded.
  static std::shared_ptr<TarvoEventDB> instance();
  // Empties the process-wide holder (registered in the shutdown cleaner on creation).
  static void reset_instance();

  // Opens (creating when missing) the database file at `db_path` with the given catalogue: the
  // steps of instance() without the holder. Null on failure, which is logged.
  [[nodiscard]] static std::shared_ptr<TarvoEventDB> open(const std::string& db_path, EventCatalogue catalogue);

  ~TarvoEventDB();
  TarvoEventDB(const TarvoEventDB&) = delete;
  TarvoEventDB& operator=(const TarvoEventDB&) = delete;

  // Renders the event's message, logs it at the event's level and stores the event.
  // 0; -2 when the catalogue lacks the code (nothing stored); else the negated SQLite result code.
  // Every failure is logged here, and an event that could not be stored changes nothing else, so
  // callers may go on without looking at the result.
  int log_event(uint64_t code, const EventKeys& keys);

  // Every event with severity >= min_severity and start <= epoch <= end, in ascending id.
  // 0, or the negated SQLite result code (-4 when a row's keys could not be read; the rows before it
  // stay in `out`).
  [[nodiscard]] int list_events(uint64_t start, uint64_t end, int32_t min_severity, std::vector<EventRecord>& out);

  // The number of stored events, or the negated SQLite result code.
  [[nodiscard]] int count_events();

  // epoch > 0: deletes the events older than epoch first. Then entries == 0 deletes every event,
  // otherwise only the newest `entries` (1000 when negative) by (epoch, id) descending are kept.
  // 0, or the negated SQLite result code.
  [[nodiscard]] int purge_events(int64_t epoch, int32_t entries);

  // The catalogue, read-only (store/event_catalogue.h declares its types).
  const std::map<std::string, tvapi::EventJsonEntity>& entities() const;
  const std::map<uint64_t, EventCatalogueEntry>& entries() const;

 private:
  TarvoEventDB(sqlite3* db, EventCatalogue catalogue);

  sqlite3* db_;
  // Its own allocation, so that a unit recording events needs none of the catalogue's messages.
  const std::unique_ptr<const EventCatalogue> catalogue_;
};
