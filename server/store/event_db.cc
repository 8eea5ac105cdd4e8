#include "store/event_db.h"

#include <sqlite3.h>

#include <cstdio>
#include <limits>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/logger.h"
#include "common/startup.h"
#include "os/paths.h"
#include "plat/platform.h"
#include "store/event_catalogue.h"

const char* const kEventTableName = "events_v2";

namespace {

// Never destroyed (see startup.h).
std::mutex& g_holder_mutex = *new std::mutex;  // guards g_holder against reset_instance on another thread
std::shared_ptr<TarvoEventDB>& g_holder = *new std::shared_ptr<TarvoEventDB>;

// Holds SQLite's own connection mutex (recursive in serialised mode) over one statement's steps and
// the reading of its error text, so that the text is this statement's and not another thread's.
class ConnectionLock {
 public:
  explicit ConnectionLock(sqlite3* db) : mutex_(sqlite3_db_mutex(db)) { sqlite3_mutex_enter(mutex_); }
  ~ConnectionLock() { sqlite3_mutex_leave(mutex_); }
  ConnectionLock(const ConnectionLock&) = delete;
  ConnectionLock& operator=(const ConnectionLock&) = delete;

 private:
  sqlite3_mutex* mutex_;
};

// A prepared statement, finalised on scope exit.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    rc_ = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return rc_ == SQLITE_OK && stmt_ != nullptr; }
  int rc() const { return rc_; }
  sqlite3_stmt* get() { return stmt_; }

  void bind(int index, int64_t value) {
    if (ok()) record(sqlite3_bind_int64(stmt_, index, value));
  }
  void bind(int index, const std::string& text) {
    if (ok()) record(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
  }
  // SQLITE_ROW or SQLITE_DONE on success; any other code is the failure (also of preparing or
  // binding).
  int step() {
    if (!ok()) return rc_ == SQLITE_OK ? SQLITE_MISUSE : rc_;
    return sqlite3_step(stmt_);
  }

 private:
  void record(int rc) {
    if (rc != SQLITE_OK) rc_ = rc;
  }

  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

// A failure code never reads as success.
int negated(int rc) { return rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE ? -SQLITE_ERROR : -rc; }

// Runs one statement that returns no rows. SQLITE_OK or the failure code.
int exec(sqlite3* db, const std::string& sql) {
  Statement stmt(db, sql);
  int rc;
  while ((rc = stmt.step()) == SQLITE_ROW) {
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Runs a statement whose first row's first column is a count; SQLITE_OK or the failure code.
int query_count(sqlite3* db, Statement& stmt, int64_t& count) {
  int rc = stmt.step();
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_OK : rc;
  count = sqlite3_column_int64(stmt.get(), 0);
  while ((rc = stmt.step()) == SQLITE_ROW) {
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

std::string column_text(sqlite3_stmt* stmt, int col) {
  const unsigned char* text = sqlite3_column_text(stmt, col);
  if (!text) return std::string();  // NULL
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
}

// JSON text that stays valid whatever bytes the values hold: invalid UTF-8 becomes U+FFFD.
template <class Json>
std::string dump_compact(const Json& doc) {
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Copies the rows of the legacy table "events" into the new table, inside the caller's transaction;
// the rows copied before a failure stay.
bool migrate_legacy_events(sqlite3* db) {
  auto log = service_logger();
  int64_t legacy = 0;
  {
    Statement check(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?;");
    check.bind(1, std::string("events"));
    const int rc = query_count(db, check, legacy);
    if (rc != SQLITE_OK) {
      log->error("Failed to check the existence of 'events' table: {}", sqlite3_errmsg(db));
      return false;
    }
  }
  if (legacy == 0) {
    log->debug("No legacy table 'events' found");
    return true;
  }
  log->info("Migrating data from table events ...");
  Statement select(db, "SELECT epoch, severity, component_type, component_id, detail FROM events;");
  const std::string insert_sql = std::string("INSERT INTO ") + kEventTableName +
                                 " (epoch, severity, message_version, event_type, event_keys) VALUES (?, ?, 0, 0, ?);";
  int rc;
  while ((rc = select.step()) == SQLITE_ROW) {
    sqlite3_stmt* row = select.get();
    // Empty (NULL) legacy columns migrate as 0 or as an empty text.
    nlohmann::ordered_json keys = nlohmann::ordered_json::object();
    keys["component_type"] = column_text(row, 2);
    keys["component_id"] = column_text(row, 3);
    keys["detail"] = column_text(row, 4);
    Statement insert(db, insert_sql);
    insert.bind(1, static_cast<int64_t>(sqlite3_column_int64(row, 0)));
    insert.bind(2, static_cast<int64_t>(sqlite3_column_int64(row, 1)));
    insert.bind(3, dump_compact(keys));
    if (insert.step() != SQLITE_DONE) {
      log->error("Failed to migrate event: {}", sqlite3_errmsg(db));
      rc = SQLITE_ABORT;
      break;
    }
  }
  if (rc != SQLITE_DONE) {
    log->error("Failed to migrate data: {}", rc == SQLITE_ABORT ? sqlite3_errstr(rc) : sqlite3_errmsg(db));
    return false;
  }
  log->info("Migration completed");
  return true;
}

// Creates the table and migrates the legacy rows, once: whatever the migration achieves is kept
// and the next start finds the table and does not migrate again. The work runs in one transaction,
// committed also after a failed migration (the table with the rows copied before the failure), so
// that a process killed half-way leaves the file as it was and the next start begins afresh.
bool create_table_and_migrate(sqlite3* db) {
  auto log = service_logger();
  log->info("Creating new {} table ...", kEventTableName);
  if (exec(db, "BEGIN IMMEDIATE;") != SQLITE_OK) {
    std::printf("Failed to create events_v2 table: %s\n", sqlite3_errmsg(db));
    std::fflush(stdout);
    return false;
  }
  const std::string create = std::string("CREATE TABLE IF NOT EXISTS ") + kEventTableName +
                             " (  id          INTEGER PRIMARY KEY AUTOINCREMENT,  epoch       INTEGER UNSIGNED NOT NULL,"
                             "  severity    INTEGER UNSIGNED NOT NULL,  message_version     INTEGER UNSIGNED NOT NULL,"
                             "  event_type  INTEGER UNSIGNED NOT NULL,  event_keys  TEXT);";
  if (exec(db, create) != SQLITE_OK) {
    std::printf("Failed to create events_v2 table: %s\n", sqlite3_errmsg(db));
    std::fflush(stdout);
    exec(db, "ROLLBACK;");
    return false;
  }
  log->info("Created new {} table", kEventTableName);
  const bool migrated = migrate_legacy_events(db);
  if (exec(db, "COMMIT;") != SQLITE_OK) {  // nothing of it is in the file
    std::printf("Failed to create events_v2 table: %s\n", sqlite3_errmsg(db));
    std::fflush(stdout);
    exec(db, "ROLLBACK;");
    return false;
  }
  return migrated;
}

// Opens the file, checks it and brings the table into being. Null on failure (logged; the
// connection closed; the file left as it is).
sqlite3* open_event_connection(const std::string& path) {
  auto log = service_logger();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    log->error("Failed to open event database: {}", rc);
    log->error("Event database {}: {}", path, sqlite3_errstr(rc));
    sqlite3_close(db);
    return nullptr;
  }
  int64_t tables = 0;
  {
    Statement check(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?;");
    check.bind(1, std::string(kEventTableName));
    if (query_count(db, check, tables) != SQLITE_OK) {
      // A damaged file is reported, never replaced: the events in it may still be recovered.
      log->error("Table check failed: {}", sqlite3_errmsg(db));
      log->error("Event database {} cannot be read; it is left untouched (move it aside to start a new one)", path);
      sqlite3_close(db);
      return nullptr;
    }
  }
  // Write-ahead journal with full synchronisation: a committed event survives a killed process and
  // a crash of the machine. The journal mode stays set in the file.
  {
    Statement wal(db, "PRAGMA journal_mode=WAL;");
    const int wal_rc = wal.step();
    if (wal_rc != SQLITE_ROW || column_text(wal.get(), 0) != "wal") {
      log->warn("Event database {}: write-ahead journal not available ({}), using the default journal", path,
                sqlite3_errmsg(db));
    }
  }
  if (exec(db, "PRAGMA synchronous=FULL;") != SQLITE_OK) {
    log->warn("Event database {}: cannot set full synchronisation: {}", path, sqlite3_errmsg(db));
  }
  if (tables == 0 && !create_table_and_migrate(db)) {
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

}  // namespace

TarvoEventDB::TarvoEventDB(sqlite3* db, EventCatalogue catalogue)
    : db_(db), catalogue_(std::make_unique<const EventCatalogue>(std::move(catalogue))) {}

const std::map<std::string, tvapi::EventJsonEntity>& TarvoEventDB::entities() const { return catalogue_->by_name; }
const std::map<uint64_t, EventCatalogueEntry>& TarvoEventDB::entries() const { return catalogue_->by_code; }

TarvoEventDB::~TarvoEventDB() { sqlite3_close(db_); }

std::shared_ptr<TarvoEventDB> TarvoEventDB::open(const std::string& db_path, EventCatalogue catalogue) {
  sqlite3* db = open_event_connection(db_path);
  if (!db) return nullptr;
  return std::shared_ptr<TarvoEventDB>(new TarvoEventDB(db, std::move(catalogue)));
}

std::shared_ptr<TarvoEventDB> TarvoEventDB::instance() {
  std::lock_guard<std::recursive_mutex> startup(startup_lock());
  {
    std::lock_guard<std::mutex> lock(g_holder_mutex);
    if (g_holder) return g_holder;
  }
  sqlite3* db = open_event_connection(get_event_db_path());
  if (!db) return nullptr;
  EventCatalogue catalogue;
  if (load_event_catalogue(l10n_file_path(), catalogue) != 0) {
    sqlite3_close(db);
    return nullptr;
  }
  std::shared_ptr<TarvoEventDB> created(new TarvoEventDB(db, std::move(catalogue)));
  {
    std::lock_guard<std::mutex> lock(g_holder_mutex);
    g_holder = created;
  }
  shutdown_cleaner().add([] { TarvoEventDB::reset_instance(); });
  return created;
}

void TarvoEventDB::reset_instance() {
  std::shared_ptr<TarvoEventDB> dropped;
  std::lock_guard<std::mutex> lock(g_holder_mutex);
  dropped.swap(g_holder);
}

int TarvoEventDB::log_event(uint64_t code, const EventKeys& keys) {
  auto log = service_logger();
  auto it = catalogue_->by_code.find(code);
  if (it == catalogue_->by_code.end()) {
    log->error("Event type {} not found. Event will NOT be logged.", code);
    return kErrNotFound;
  }
  const EventCatalogueEntry& entry = it->second;
  const std::string message = expand_event_message(entry.message, keys);
  switch (entry.severity) {
    case 10: log->info("{}", message); break;
    case 20: log->warn("{}", message); break;
    case 30:
    case 40:
    case 50: log->error("{}", message); break;
    default: log->debug("{}", message); break;
  }
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [key, value] : keys) doc[key] = value;
  const std::string keys_text = dump_compact(doc);
  const int64_t epoch = plat::system().unix_seconds();

  ConnectionLock lock(db_);
  Statement insert(db_, std::string("INSERT INTO ") + kEventTableName +
                            " (epoch, severity, message_version, event_type, event_keys) VALUES (?, ?, ?, ?, ?);");
  insert.bind(1, epoch);
  insert.bind(2, static_cast<int64_t>(entry.severity));
  insert.bind(3, static_cast<int64_t>(entry.message_version));
  insert.bind(4, static_cast<int64_t>(code));
  insert.bind(5, keys_text);
  const int rc = insert.step();
  if (rc != SQLITE_DONE) {
    log->error("Failed to insert event: {}", sqlite3_errmsg(db_));
    return negated(rc);
  }
  return 0;
}

int TarvoEventDB::list_events(uint64_t start, uint64_t end, int32_t min_severity, std::vector<EventRecord>& out) {
  out.clear();
  // Stored epochs are signed 64-bit numbers: bounds beyond that range are clamped to it.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (start > kMax) return 0;
  if (end > kMax) end = kMax;

  auto log = service_logger();
  ConnectionLock lock(db_);
  Statement select(db_, std::string("SELECT id, epoch, severity, message_version, event_type, event_keys FROM ") +
                            kEventTableName + " WHERE severity >= ? AND epoch >= ? AND epoch <= ? ORDER BY id;");
  select.bind(1, static_cast<int64_t>(min_severity));
  select.bind(2, static_cast<int64_t>(start));
  select.bind(3, static_cast<int64_t>(end));
  int rc;
  while ((rc = select.step()) == SQLITE_ROW) {
    sqlite3_stmt* row = select.get();
    EventRecord record;
    record.id = static_cast<uint64_t>(sqlite3_column_int64(row, 0));
    record.epoch = static_cast<uint64_t>(sqlite3_column_int64(row, 1));
    record.severity = static_cast<uint32_t>(sqlite3_column_int64(row, 2));
    record.message_version = static_cast<uint32_t>(sqlite3_column_int64(row, 3));
    record.event_type = static_cast<int32_t>(sqlite3_column_int64(row, 4));
    std::string parse_error;
    if (sqlite3_column_type(row, 5) != SQLITE_NULL) {
      try {
        const nlohmann::json keys = nlohmann::json::parse(column_text(row, 5));
        if (!keys.is_object()) {
          parse_error = "event keys are not a JSON object";
        } else {
          for (const auto& [name, value] : keys.items()) {
            record.event_keys[name] = value.is_string() ? value.get<std::string>() : dump_compact(value);
          }
        }
      } catch (const nlohmann::json::exception& e) {
        parse_error = e.what();
      }
    }
    if (!parse_error.empty()) {
      log->error("Parse event keys failed: {}", parse_error);
      rc = SQLITE_ABORT;
      break;
    }
    out.push_back(std::move(record));
  }
  if (rc != SQLITE_DONE) {
    log->error("Failed to list events: {}", rc == SQLITE_ABORT ? sqlite3_errstr(rc) : sqlite3_errmsg(db_));
    return negated(rc);
  }
  return 0;
}

int TarvoEventDB::count_events() {
  ConnectionLock lock(db_);
  Statement count(db_, std::string("SELECT COUNT(*) FROM ") + kEventTableName + ";");
  int64_t n = 0;
  const int rc = query_count(db_, count, n);
  if (rc != SQLITE_OK) {
    service_logger()->error("Failed to purge events: {}", sqlite3_errmsg(db_));
    return negated(rc);
  }
  return static_cast<int>(n);
}

int TarvoEventDB::purge_events(int64_t epoch, int32_t entries) {
  auto log = service_logger();
  ConnectionLock lock(db_);
  if (epoch > 0) {
    Statement older(db_, std::string("DELETE FROM ") + kEventTableName + " WHERE epoch < ?;");
    older.bind(1, epoch);
    const int rc = older.step();
    if (rc != SQLITE_DONE) {
      log->error("Failed to purge events: {}", sqlite3_errmsg(db_));
      return negated(rc);
    }
  }
  int rc;
  if (entries == 0) {
    Statement all(db_, std::string("DELETE FROM ") + kEventTableName + ";");
    rc = all.step();
  } else {
    const int64_t keep = entries < 0 ? 1000 : entries;
    Statement trim(db_, std::string("DELETE FROM ") + kEventTableName + " WHERE id NOT IN (SELECT id FROM " +
                            kEventTableName + " ORDER BY epoch DESC, id DESC LIMIT ?);");
    trim.bind(1, keep);
    rc = trim.step();
  }
  if (rc != SQLITE_DONE) {
    log->error("Failed to purge events: {}", sqlite3_errmsg(db_));
    return negated(rc);
  }
  return 0;
}
