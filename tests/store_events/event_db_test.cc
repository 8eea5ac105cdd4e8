/*
 * Checks the event store from logging through listing, purging, migration and restart, on a real
 * SQLite file in a temporary folder. The service side is opened with a catalogue, which supplies
 * the template, level and version for a code; a logged event goes to the captured log and to a row
 * of events_v2. A second, raw connection plants rows or damage and reads back what was stored.
 * Many expectations name row ids, which rely on a new file numbering its rows from 1 in insertion
 * order. Opening the same path again stands for a service restart.
 */
#include "store/event_db.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <spdlog/sinks/null_sink.h>

#include "fake_system.h"
#include "store/event_catalogue.h"

namespace {

using std::chrono::seconds;

// A second connection of the test's own, for rows the service would not write and for checks.
class RawDb {
 public:
  // sqlite3_open creates the database if there is none, which lets a test build a legacy table
  // before the service first opens the path.
  explicit RawDb(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK); }
  // sqlite3_close refuses while a statement is still open, so the helpers below finalize theirs
  // before they return.
  ~RawDb() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << " in " << sql;
    // SQLite allocates the error text, so it has to be released with sqlite3_free, which accepts
    // null when there was no error.
    sqlite3_free(err);
  }
  int64_t scalar(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    // Stays -1 when the query yields no row, which a count can never be; a NULL column reads as 0.
    int64_t v = -1;
    if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
  }
  std::string text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    std::string v;
    // Building a std::string from a null pointer is undefined, so a NULL column is caught here. It
    // gives the same empty result as a query without rows.
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)) {
      v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return v;
  }
  // Stored rows of events_v2 in one transaction: (epoch, severity, keys JSON).
  void insert_rows(const std::vector<std::tuple<int64_t, int, std::string>>& rows) {
    // Without the surrounding transaction each insert would be a commit of its own, which is slow
    // for the test that plants 1500 rows.
    exec("BEGIN;");
    for (const auto& [epoch, severity, keys] : rows) {
      sqlite3_stmt* st = nullptr;
      // The id is left out so that SQLite assigns it; on a fresh file the first tuple becomes id
      // 1, the second id 2. Version 0 and type 10007 are the same for all planted rows.
      sqlite3_prepare_v2(db_, "INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
                              "VALUES (?, ?, 0, 10007, ?);", -1, &st, nullptr);
      sqlite3_bind_int64(st, 1, epoch);
      sqlite3_bind_int(st, 2, severity);
      sqlite3_bind_text(st, 3, keys.c_str(), -1, SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
      sqlite3_finalize(st);
    }
    exec("COMMIT;");
  }

 private:
  sqlite3* db_ = nullptr;
};

EventCatalogue builtin_catalogue() {
  EventCatalogue cat;
  std::string error;
  // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns one.
  EXPECT_EQ(parse_event_catalogue(builtin_event_catalogue_json(), cat, error), 0) << error;
  return cat;
}

class EventDbTest : public ::testing::Test {
 protected:
  EventDbTest() : path((fx.conf_dir() / "event.db").string()) {}
  // Makes a new service-side connection on each call and may return null, so callers check the
  // result before use.
  std::shared_ptr<TarvoEventDB> open_db(EventCatalogue cat = builtin_catalogue()) {
    return TarvoEventDB::open(path, std::move(cat));
  }
  std::vector<uint64_t> ids(TarvoEventDB& db) {
    std::vector<EventRecord> out;
    // The bounds 0 and UINT64_MAX with severity 0 let every planted or logged row through. The
    // listing is in id order, not in time order.
    EXPECT_EQ(db.list_events(0, UINT64_MAX, 0, out), 0);
    std::vector<uint64_t> v;
    for (const auto& r : out) v.push_back(r.id);
    return v;
  }
  // Must stay declared before path: members are built in declaration order, and the constructor
  // asks fx for the folder to form path.
  StoreFixture fx;
  const std::string path;
};

TEST_F(EventDbTest, LogsTheRenderedMessageAtTheEventsLevelAndStoresTheRow) {
  auto db = open_db();
  ASSERT_TRUE(db);
  fx.sys().set_wall(std::chrono::system_clock::time_point(seconds(1750000000)));
  ASSERT_EQ(db->log_event(10001, {{"pd_id", "3"}, {"st_old", "online"}}), 0);
  EXPECT_NE(fx.log_text().find("error Physical Drive 3 state has transitioned from online to failed.\n"),
            std::string::npos);

  std::vector<EventRecord> out;
  ASSERT_EQ(db->list_events(0, UINT64_MAX, 0, out), 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, 1u);
  EXPECT_EQ(out[0].epoch, 1750000000u);
  EXPECT_EQ(out[0].severity, 40u);
  EXPECT_EQ(out[0].message_version, 0u);
  EXPECT_EQ(out[0].event_type, 10001);
  EXPECT_EQ(out[0].event_keys, (EventKeys{{"pd_id", "3"}, {"st_old", "online"}}));
  RawDb raw(path);
  EXPECT_EQ(raw.text("SELECT event_keys FROM events_v2 WHERE id=1;"), R"({"pd_id":"3","st_old":"online"})");
  // Write-ahead logging is a property stored in the database file, so this second connection can
  // see the mode the service chose.
  EXPECT_EQ(raw.text("PRAGMA journal_mode;"), "wal");
}

TEST_F(EventDbTest, LevelsMissingKeysAndUnknownCodes) {
  EventCatalogue cat = builtin_catalogue();
  // These two entries add severities to the test: 30 is logged as error, like 40 and 50, while 25
  // matches no level and falls to debug.
  cat.by_code[90001] = {30, 0, "error-level ${x}"};
  cat.by_code[90002] = {25, 0, "odd level"};
  auto db = open_db(cat);
  ASSERT_TRUE(db);
  struct Case {
    uint64_t code;
    EventKeys keys;
    const char* line;
  };
  const Case cases[] = {
      {10007, {{"pd_id", "1"}}, "info Physical Drive 1 has been successfully created.\n"},
      {10010, {{"pd_id", "2"}}, "warning Physical Drive 2 has been hot-removed.\n"},
      {90001, {{"x", "{}"}}, "error error-level {}\n"},  // braces in a value are no format
      {20000, {{"dg_id", "0"}, {"st_old", "degraded"}}, "error Drive Group 0 state has transitioned from degraded to failed.\n"},
      {90002, {}, "debug odd level\n"},
      {10001, {{"pd_id", "3"}}, "error Physical Drive 3 state has transitioned from ??? to failed.\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(db->log_event(c.code, c.keys), 0) << c.code;
    EXPECT_NE(fx.log_text().find(c.line), std::string::npos) << c.line;
  }
  EXPECT_EQ(db->log_event(12345, {{"pd_id", "1"}}), -2);
  EXPECT_NE(fx.log_text().find("error Event type 12345 not found. Event will NOT be logged."), std::string::npos);
  // Six cases were stored with return 0, one of them with a missing key; the seventh call returned
  // -2 before any row was written.
  EXPECT_EQ(db->count_events(), 6);  // the unknown code stored nothing

  std::vector<EventRecord> out;
  ASSERT_EQ(db->list_events(0, UINT64_MAX, 0, out), 0);
  EXPECT_EQ(out.back().event_keys, (EventKeys{{"pd_id", "3"}}));  // stored with the keys it had
}

TEST_F(EventDbTest, HighestMessageVersionIsRecorded) {
  EventCatalogue cat;
  std::string error;
  // The rendered text and the stored version must come from the same template. With versions 0 and
  // 2 on offer, the log shows the v2 text and the row says 2.
  ASSERT_EQ(parse_event_catalogue(R"({"cs.raid.pd.created":{"code":10007,"severity":"info",
      "messages":{"0":"v0 ${pd_id}","2":"v2 PD${pd_id} created"}}})", cat, error), 0) << error;
  auto db = open_db(cat);
  ASSERT_TRUE(db);
  ASSERT_EQ(db->log_event(10007, {{"pd_id", "5"}}), 0);
  EXPECT_NE(fx.log_text().find("info v2 PD5 created\n"), std::string::npos);
  std::vector<EventRecord> out;
  ASSERT_EQ(db->list_events(0, UINT64_MAX, 0, out), 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].message_version, 2u);
}

TEST_F(EventDbTest, KeyValuesComeBackUnchanged) {
  auto db = open_db();
  ASSERT_TRUE(db);
  // Backslashes, quotes, a newline and non-ASCII text would break a value that is pasted into SQL
  // or JSON without escaping.
  const EventKeys keys = {{"pd_id", R"(\\?\scsi#disk&ven_nvme#{53f56307-b6bf}")"},
                          {"st_old", "it's \"quoted\"\n\ttab"},
                          {"utf8", "\xc3\xa4"}};
  ASSERT_EQ(db->log_event(10001, keys), 0);
  ASSERT_EQ(db->log_event(10001, {{"pd_id", "bad \xff\xfe utf-8"}}), 0);  // stored as valid JSON
  ASSERT_EQ(db->log_event(10001, {}), 0);
  RawDb raw(path);
  EXPECT_EQ(raw.text("SELECT event_keys FROM events_v2 WHERE id=3;"), "{}");
  // Values that are not strings come back as their JSON text: the number 5 as "5" and the object
  // as compact JSON. This row has epoch 1, far older than the others, yet is listed last because
  // its id is 4.
  raw.insert_rows({{1, 10, R"({"n":5,"o":{"a":[1,"x"]},"s":"t"})"}});

  std::vector<EventRecord> out;
  ASSERT_EQ(db->list_events(0, UINT64_MAX, 0, out), 0);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].event_keys, keys);
  // Each of the two invalid bytes was replaced by U+FFFD, which is EF BF BD in UTF-8, so two such
  // sequences stand between the words.
  EXPECT_EQ(out[1].event_keys.at("pd_id"), "bad \xef\xbf\xbd\xef\xbf\xbd utf-8");
  EXPECT_TRUE(out[2].event_keys.empty());
  EXPECT_EQ(out[3].event_keys, (EventKeys{{"n", "5"}, {"o", R"({"a":[1,"x"]})"}, {"s", "t"}}));
}

TEST_F(EventDbTest, ListingBoundsAndSeverity) {
  auto db = open_db();
  ASSERT_TRUE(db);
  RawDb raw(path);
  raw.insert_rows({{0, 10, "{}"}, {100, 10, "{}"}, {100, 40, "{}"}, {200, 20, "{}"}, {300, 50, "{}"}, {300, 30, "{}"}});
  struct Case {
    uint64_t start, end;
    int32_t min_severity;
    std::vector<uint64_t> ids;
  };
  // The severity limit is inclusive: for 100..300 with 20, ids 2 to 6 fit the time, id 2 drops out
  // with severity 10 and id 4 with 20 stays. SQLite integers are signed 64-bit, so a plain cast
  // would turn a start of 2^63 negative and match all rows, and an end of UINT64_MAX into -1 and
  // match none.
  const Case cases[] = {
      {0, UINT64_MAX, 0, {1, 2, 3, 4, 5, 6}},
      {100, 300, 0, {2, 3, 4, 5, 6}},  // both bounds included
      {100, 300, 20, {3, 4, 5, 6}},
      {0, UINT64_MAX, 50, {5}},
      {0, 0, 0, {1}},  // an end of 0 lists the events of time 0
      {300, 100, 0, {}},
      {201, 299, 0, {}},
      {uint64_t{1} << 63, UINT64_MAX, 0, {}},
  };
  for (const Case& c : cases) {
    std::vector<EventRecord> out = {EventRecord{}};  // emptied first
    ASSERT_EQ(db->list_events(c.start, c.end, c.min_severity, out), 0);
    std::vector<uint64_t> got;
    for (const auto& r : out) got.push_back(r.id);
    EXPECT_EQ(got, c.ids) << c.start << ".." << c.end << " >= " << c.min_severity;
  }
  // A row whose keys cannot be read stops the listing; the rows before it stay.
  raw.exec("UPDATE events_v2 SET event_keys='not json' WHERE id=4;");
  std::vector<EventRecord> out;
  // Ids 1, 2 and 3 were read before the damaged row 4, so the output holds three records although
  // the call failed. A caller has to look at the return value and not at whether the list is
  // empty.
  EXPECT_EQ(db->list_events(0, UINT64_MAX, 0, out), -4);
  EXPECT_EQ(out.size(), 3u);
  EXPECT_NE(fx.log_text().find("error Parse event keys failed: "), std::string::npos);
  EXPECT_NE(fx.log_text().find("error Failed to list events: "), std::string::npos);
}

TEST_F(EventDbTest, PurgeByAgeAndByNewest) {
  // A row must pass both limits to stay. For 250 and 5, age removes ids 1 to 3 and the three left
  // are within five; for 300 and 1, the count then leaves id 6 alone. A negative number of entries
  // means no count limit, while 0 keeps nothing.
  struct Case {
    int64_t epoch;
    int32_t entries;
    std::vector<uint64_t> left;
  };
  // ids 1..6 with epochs 100, 100, 200, 300, 300, 400
  const Case cases[] = {
      {0, 0, {}},
      {0, -1, {1, 2, 3, 4, 5, 6}},
      {0, 2, {5, 6}},  // of the two rows of time 300 the higher id is newer
      {0, 3, {4, 5, 6}},
      {250, 5, {4, 5, 6}},
      {300, 1, {6}},
      {-5, 4, {3, 4, 5, 6}},  // no age limit
      {101, -1, {3, 4, 5, 6}},
      {1000, -1, {}},
  };
  for (const Case& c : cases) {
    // The side files go too, since a leftover write-ahead log must not meet a new database of the
    // same name. The connection of the previous round is already closed, and the new file starts
    // at id 1 again.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    auto db = open_db();
    ASSERT_TRUE(db);
    {
      // The inner scope closes this connection before the purge, so it cannot hold a lock on the
      // file.
      RawDb raw(path);
      raw.insert_rows({{100, 10, "{}"}, {100, 10, "{}"}, {200, 10, "{}"}, {300, 10, "{}"}, {300, 10, "{}"}, {400, 10, "{}"}});
    }
    ASSERT_EQ(db->purge_events(c.epoch, c.entries), 0);
    EXPECT_EQ(ids(*db), c.left) << c.epoch << "/" << c.entries;
    EXPECT_EQ(db->count_events(), static_cast<int>(c.left.size()));
  }
}

TEST_F(EventDbTest, TrimKeepsTheNewestThousandByEpochThenId) {
  auto db = open_db();
  ASSERT_TRUE(db);
  std::vector<std::tuple<int64_t, int, std::string>> rows;
  // 7919 and 500 share no factor, so each epoch from 0 to 499 occurs exactly three times in 1500
  // rows. The newest 1000 are then the 999 rows of epochs 499 down to 167 and one row of epoch
  // 166, so the cut falls inside a tie that the id has to decide.
  for (int i = 0; i < 1500; ++i) rows.emplace_back((i * 7919) % 500, 10, "{}");  // epochs repeat, out of order
  RawDb(path).insert_rows(rows);
  ASSERT_EQ(db->count_events(), 1500);
  // The arguments set neither an age nor a count limit, yet 500 rows must go: the cap of 1000
  // applies to this call as well.
  ASSERT_EQ(db->purge_events(0, -1), 0);

  std::vector<std::pair<int64_t, uint64_t>> order;  // (epoch, id) of every row inserted
  for (int i = 0; i < 1500; ++i) order.emplace_back(std::get<0>(rows[i]), i + 1);
  // Sorting through reverse iterators puts the largest (epoch, id) pair first, so the first 1000
  // are the newest.
  std::sort(order.rbegin(), order.rend());
  std::vector<uint64_t> expected;
  for (int i = 0; i < 1000; ++i) expected.push_back(order[i].second);
  // The listing comes back by id, so the expected ids need that order before the comparison.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids(*db), expected);
}

TEST_F(EventDbTest, IdsAreNeverReused) {
  {
    auto db = open_db();
    ASSERT_TRUE(db);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(db->log_event(10007, {{"pd_id", "1"}}), 0);
    // Emptying the table is the hard case: a plain SQLite integer key takes the highest present id
    // plus one and would start at 1 again. Here the next id must be 4.
    ASSERT_EQ(db->purge_events(0, 0), 0);
    EXPECT_EQ(db->count_events(), 0);
    ASSERT_EQ(db->log_event(10007, {{"pd_id", "1"}}), 0);
    EXPECT_EQ(ids(*db), (std::vector<uint64_t>{4}));
  }
  auto db = open_db();  // also across a restart
  // Removes id 4, the last row, after reopening. The next id can be 5 only if the highest id ever
  // given is kept in the file and not in memory.
  ASSERT_EQ(db->purge_events(0, 0), 0);
  ASSERT_EQ(db->log_event(10007, {{"pd_id", "1"}}), 0);
  EXPECT_EQ(ids(*db), (std::vector<uint64_t>{5}));
}

TEST_F(EventDbTest, LegacyTableIsMigratedOnce) {
  {
    RawDb raw(path);
    raw.exec("CREATE TABLE events (epoch INTEGER, severity INTEGER, component_type TEXT, component_id INTEGER, detail TEXT);");
    // In SQL the doubled quote stands for one quote and a backslash is an ordinary character, so
    // the stored text is: Drive "3" it's \gone. The migration has to escape both the double quotes
    // and the backslash for JSON.
    raw.exec("INSERT INTO events VALUES (1600000000, 20, 'pd', 3, 'Drive \"3\" it''s \\gone');");
    raw.exec("INSERT INTO events VALUES (1600000001, 10, 'dg', 0, 'created');");
    raw.exec("INSERT INTO events VALUES (1600000002, 30, NULL, NULL, NULL);");
  }
  {
    auto db = open_db();
    ASSERT_TRUE(db);
    const std::string log = fx.log_text();
    EXPECT_NE(log.find("info Creating new events_v2 table ..."), std::string::npos);
    EXPECT_NE(log.find("info Migrating data from table events ..."), std::string::npos);
    EXPECT_NE(log.find("info Migration completed"), std::string::npos);
    std::vector<EventRecord> out;
    ASSERT_EQ(db->list_events(0, UINT64_MAX, 0, out), 0);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].epoch, 1600000000u);
    EXPECT_EQ(out[0].severity, 20u);
    // Legacy rows take type 0 and version 0; their old columns become keys, with the number 3
    // turned into the text "3" and NULL into an empty string.
    EXPECT_EQ(out[0].event_type, 0);
    EXPECT_EQ(out[0].message_version, 0u);
    EXPECT_EQ(out[0].event_keys,
              (EventKeys{{"component_type", "pd"}, {"component_id", "3"}, {"detail", "Drive \"3\" it's \\gone"}}));
    EXPECT_EQ(out[2].event_keys, (EventKeys{{"component_type", ""}, {"component_id", ""}, {"detail", ""}}));
    RawDb raw(path);
    // Comparing the raw text shows what a map comparison hides: migrated keys keep the column
    // order, and component_id is a JSON string.
    EXPECT_EQ(raw.text("SELECT event_keys FROM events_v2 WHERE id=2;"),
              R"({"component_type":"dg","component_id":"0","detail":"created"})");
    // Added after the migration as a probe: a second migration would raise the count of events_v2
    // above 3.
    raw.exec("INSERT INTO events VALUES (1600000003, 10, 'vd', 1, 'later');");
  }
  fx.clear_log();
  auto db = open_db();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->count_events(), 3);  // not migrated again
  EXPECT_EQ(fx.log_text().find("legacy"), std::string::npos);
  EXPECT_EQ(fx.log_text().find("Migrating"), std::string::npos);
  RawDb raw(path);
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM events;"), 4);  // the legacy table is left as it was
}

TEST_F(EventDbTest, NoLegacyTable) {
  ASSERT_TRUE(open_db());
  EXPECT_NE(fx.log_text().find("debug No legacy table 'events' found"), std::string::npos);
  EXPECT_NE(fx.log_text().find("info Created new events_v2 table"), std::string::npos);
}

TEST_F(EventDbTest, FailedMigrationFailsThisStartOnlyAndIsNotTriedAgain) {
  {
    RawDb raw(path);  // a legacy table without the columns the migration reads
    raw.exec("CREATE TABLE events (epoch INTEGER, note TEXT);");
    raw.exec("INSERT INTO events VALUES (1, 'x');");
  }
  // The new table is created before the rows are copied and survives the failure. Its presence is
  // what makes the next start skip the migration, so that start succeeds with no events while the
  // legacy rows stay in their own table.
  EXPECT_FALSE(open_db());
  EXPECT_NE(fx.log_text().find("error Failed to migrate data: "), std::string::npos);
  {
    RawDb raw(path);
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM sqlite_master WHERE name='events_v2';"), 1);  // kept as created
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM events;"), 1);                                // legacy rows untouched
  }
  fx.clear_log();
  auto db = open_db();  // the next start finds the table
  ASSERT_TRUE(db);
  EXPECT_EQ(db->count_events(), 0);
  EXPECT_EQ(fx.log_text().find("Migrating"), std::string::npos);
}

TEST_F(EventDbTest, CorruptFileIsReportedAndLeftAlone) {
  std::string junk(8192, '\0');
  // A fixed formula gives the same bytes on each run. They begin with 7 and 138, which is not the
  // header of an SQLite file, so opening must fail.
  for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  std::ofstream(path, std::ios::binary) << junk;
  EXPECT_FALSE(open_db());
  const std::string log = fx.log_text();
  EXPECT_NE(log.find("error Table check failed: file is not a database"), std::string::npos) << log;
  EXPECT_NE(log.find("error Event database " + path + " cannot be read"), std::string::npos) << log;
  std::ifstream in(path, std::ios::binary);
  std::stringstream now;
  now << in.rdbuf();
  // The file must be byte for byte the same: a failed open neither repairs it nor replaces it with
  // an empty database.
  EXPECT_EQ(now.str(), junk);
}

TEST_F(EventDbTest, EventsSurviveAKilledProcess) {
  // The returned pointer is dropped at once, which closes the connection before the fork; SQLite
  // connections must not be carried into a child process.
  ASSERT_TRUE(open_db());  // the table exists before the child writes
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child gets a logger that discards its output, so it does not write through the capture
    // inherited from the parent.
    set_service_logger(std::make_shared<spdlog::logger>("child", std::make_shared<spdlog::sinks::null_sink_mt>()));
    auto db = TarvoEventDB::open(path, builtin_catalogue());
    for (int i = 0; i < 50; ++i) {
      // _exit ends the child without running the test framework's or the fixture's cleanup, which
      // belongs to the parent. A failed write is reported through exit status 1.
      if (!db || db->log_event(10007, {{"pd_id", std::to_string(i)}}) != 0) _exit(1);
    }
    raise(SIGKILL);  // no close, no checkpoint
    _exit(2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // An ordinary exit with 1 or 2 is rejected here, so the count below is trusted only after a real
  // kill that followed all 50 writes.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  auto db = open_db();
  ASSERT_TRUE(db);
  // Nothing was closed in the child, so the 50 rows have to be recovered from what was committed
  // to disk by the time each log_event returned.
  EXPECT_EQ(db->count_events(), 50);
  RawDb raw(path);
  EXPECT_EQ(raw.text("PRAGMA integrity_check;"), "ok");
}

TEST_F(EventDbTest, OneConnectionServesManyThreads) {
  auto db = open_db();
  ASSERT_TRUE(db);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while threads run; the rest is captured
    // by reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (db->log_event(10007, {{"pd_id", std::to_string(t)}}) != 0) ++failures;
        if (i % 10 == 0) {
          std::vector<EventRecord> out;
          if (db->list_events(0, UINT64_MAX, 0, out) != 0 || db->count_events() < 0) ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const std::vector<uint64_t> got = ids(*db);
  // Four threads with 50 events each give 200 rows. Listed by id, with 1 first and 200 last, they
  // leave no room for a gap or a lost write.
  ASSERT_EQ(got.size(), 200u);
  EXPECT_EQ(got.front(), 1u);
  EXPECT_EQ(got.back(), 200u);
}

TEST_F(EventDbTest, ProcessWideInstance) {
  auto db = TarvoEventDB::instance();
  ASSERT_TRUE(db);
  EXPECT_EQ(TarvoEventDB::instance(), db);
  EXPECT_TRUE(std::filesystem::exists(fx.conf_dir() / "event.db"));
  EXPECT_EQ(db->entities().size(), 74u);
  EXPECT_EQ(db->entities().at("cs.raid.pd.created").code(), 10007u);
  // Drops the process-wide reference; the test's own pointer has to go as well before the
  // connection can close. The next instance() call then builds a new object and reads the
  // catalogue file again, which is how the broken file comes into play.
  TarvoEventDB::reset_instance();
  db.reset();

  std::ofstream(fx.l10n_file()) << "{broken";  // a broken localisation file stops the database
  EXPECT_FALSE(TarvoEventDB::instance());
  EXPECT_NE(fx.log_text().find("Event catalogue file " + fx.l10n_file().string() + " is unusable"), std::string::npos);
}

}  // namespace
