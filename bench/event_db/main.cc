// Event database benchmark: prints how fast events are recorded, listed and purged on a real
// SQLite file. Recording is set beside its floor: SQLite's own insert of one committed row into a
// second file with the same table and indexes, WAL journal and synchronous=FULL, the two made in
// turn, event by event. Usage: bench_event_db [folder] [events to log]  (default: a new folder
// under the current one, 5000 events). Prints figures only; nothing is asserted.

#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "common/logger.h"
#include "plat/platform.h"
#include "store/event_catalogue.h"
#include "store/event_db.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Fills the table to `rows` rows in one transaction through a connection of its own.
bool fill_rows(const std::string& path, int rows, int64_t first_epoch) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  sqlite3_stmt* st = nullptr;
  bool ok = sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db, "INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
                                   "VALUES (?, 40, 0, 10001, '{\"pd_id\":\"3\",\"st_old\":\"online\"}');",
                               -1, &st, nullptr) == SQLITE_OK;
  for (int i = 0; ok && i < rows; ++i) {
    sqlite3_bind_int64(st, 1, first_epoch + i / 10);
    ok = sqlite3_step(st) == SQLITE_DONE && sqlite3_reset(st) == SQLITE_OK;
  }
  sqlite3_finalize(st);
  ok = ok && sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// The floor of recording: a connection of its own on `floor_path`, made with the statements that
// made the event table and its indexes in `path`, the same journal and synchronisation, and one
// prepared insert of a row like the service's.
class FloorInsert {
 public:
  FloorInsert(const std::string& path, const std::string& floor_path) {
    std::filesystem::remove(floor_path);
    sqlite3* src = nullptr;
    std::vector<std::string> schema;
    if (sqlite3_open(path.c_str(), &src) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(src, "SELECT sql FROM sqlite_master WHERE tbl_name = 'events_v2' AND sql IS NOT NULL "
                                  "ORDER BY type DESC;",
                             -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) schema.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(src);
    ok_ = !schema.empty() && sqlite3_open(floor_path.c_str(), &db_) == SQLITE_OK &&
          sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (const auto& sql : schema) ok_ = ok_ && sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    ok_ = ok_ && sqlite3_prepare_v2(db_, "INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
                                         "VALUES (?, 40, 0, 10001, ?);",
                                    -1, &insert_, nullptr) == SQLITE_OK;
  }
  ~FloorInsert() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  bool ok() const { return ok_; }
  bool insert(int64_t epoch, const std::string& keys) {
    sqlite3_bind_int64(insert_, 1, epoch);
    sqlite3_bind_text(insert_, 2, keys.c_str(), -1, SQLITE_TRANSIENT);
    const bool done = sqlite3_step(insert_) == SQLITE_DONE;
    return sqlite3_reset(insert_) == SQLITE_OK && done;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  bool ok_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir;
  if (argc > 1) {
    dir = argv[1];
    std::filesystem::create_directories(dir);
  } else {
    std::string pattern = (std::filesystem::current_path() / "bench_event_db_XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    dir = pattern;
  }
  const int to_log = argc > 2 ? std::atoi(argv[2]) : 5000;
  // The simulated machine of this build, with its state and the product's files in the folder.
  setenv("TARVO_SIM_DIR", (dir / "sim").c_str(), 0);
  setenv("TARVO_PROGRAM_FILES", (dir / "programfiles").c_str(), 0);
  std::filesystem::create_directories(dir / "sim");
  set_service_logger(std::make_shared<spdlog::logger>(kServiceLoggerName, std::make_shared<spdlog::sinks::null_sink_mt>()));

  const std::string path = (dir / "event.db").string();
  std::filesystem::remove(path);
  EventCatalogue catalogue;
  std::string error;
  if (parse_event_catalogue(builtin_event_catalogue_json(), catalogue, error) != 0) {
    std::fprintf(stderr, "catalogue: %s\n", error.c_str());
    return 1;
  }
  auto db = TarvoEventDB::open(path, catalogue);
  if (!db) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    return 1;
  }
  std::printf("event database: %s (WAL journal, full synchronisation)\n", path.c_str());

  // 1. Recording: one committed row per event, as the service records them, in turn with the floor.
  FloorInsert floor(path, (dir / "floor.db").string());
  if (!floor.ok()) {
    std::fprintf(stderr, "cannot make the floor's database\n");
    return 1;
  }
  double log_ms = 0, floor_ms = 0;
  for (int i = 0; i < to_log; ++i) {
    const std::string pd = std::to_string(i % 32);
    auto t0 = Clock::now();
    if (db->log_event(10001, {{"pd_id", pd}, {"st_old", "online"}}) != 0) {
      std::fprintf(stderr, "log_event failed at %d\n", i);
      return 1;
    }
    log_ms += ms_since(t0);
    t0 = Clock::now();
    if (!floor.insert(1700000000 + i, "{\"pd_id\":\"" + pd + "\",\"st_old\":\"online\"}")) {
      std::fprintf(stderr, "the floor's insert failed at %d\n", i);
      return 1;
    }
    floor_ms += ms_since(t0);
  }
  std::printf("log_event:            %d events in %.1f ms = %.0f events/s; floor (SQLite's own insert, same table, "
              "WAL, synchronous=FULL, in turn): %.1f ms = %.0f events/s; ratio %.2f\n",
              to_log, log_ms, to_log * 1000.0 / log_ms, floor_ms, to_log * 1000.0 / floor_ms, log_ms / floor_ms);

  // 2. Listing and purging on a table of 100,000 rows.
  const int total = 100000;
  if (db->purge_events(0, 0) != 0) std::fprintf(stderr, "purge failed\n");
  const int64_t first_epoch = 1700000000;
  if (!fill_rows(path, total, first_epoch)) {
    std::fprintf(stderr, "cannot fill the table\n");
    return 1;
  }
  std::printf("table filled:         %d rows\n", db->count_events());

  std::vector<EventRecord> out;
  const int64_t last_epoch = first_epoch + (total - 1) / 10;
  auto t0 = Clock::now();
  const int rc = db->list_events(last_epoch - 99, last_epoch, 0, out);  // the newest 1000 rows
  const double list_ms = ms_since(t0);
  std::printf("list_events:          %zu of %d rows in %.2f ms (rc %d)\n", out.size(), total, list_ms, rc);

  t0 = Clock::now();
  const int count = db->count_events();
  std::printf("count_events:         %d rows in %.2f ms\n", count, ms_since(t0));

  t0 = Clock::now();
  const int purge_rc = db->purge_events(0, -1);
  const double purge_ms = ms_since(t0);
  std::printf("purge_events(0, -1):  %d -> %d rows in %.1f ms (rc %d)\n", total, db->count_events(), purge_ms, purge_rc);

  t0 = Clock::now();
  if (db->list_events(0, UINT64_MAX, 0, out) != 0) std::fprintf(stderr, "list failed\n");
  std::printf("list_events:          %zu of %d rows in %.2f ms\n", out.size(), db->count_events(), ms_since(t0));

  db.reset();
  if (argc <= 1) std::filesystem::remove_all(dir);
  return 0;
}
