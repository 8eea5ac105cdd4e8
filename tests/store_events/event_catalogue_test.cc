/*
 * Checks how catalogue text becomes two maps, one by numeric code and one by name, and how message
 * templates are filled from key values. The first tests hand the built-in text straight to the
 * parser; the fixture-based ones go through the loader, most after writing a file into a temporary
 * folder, and then look at the maps and the captured log. Three outcomes are told apart: a missing
 * file falls back to the built-in copy, a readable file replaces it whole, and a broken file fails
 * the load. Log searches see everything since the last clear, so repeated loads clear it in
 * between.
 */
#include "store/event_catalogue.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fake_system.h"

namespace {

// Binary mode keeps line endings as they are, since the result is compared byte for byte. A file
// that cannot be opened gives an empty string, which then shows up as a difference and not as a
// crash.
std::string read_whole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The shipped file and the built-in copy are one catalogue. When this fails after a change of the
// built-in table, the file to ship is written next to the test binary.
TEST(EventCatalogueTest, ShippedFileEqualsBuiltInCopy) {
  const std::string shipped = read_whole(TARVO_L10N_FILE);
  // The closing newline is part of the shipped file, so an editor that strips it or adds a second
  // one makes the comparison fail.
  const std::string expected = builtin_event_catalogue_json(2) + "\n";
  if (shipped != expected) {
    std::ofstream("en-us.json.expected", std::ios::binary) << expected;
    FAIL() << TARVO_L10N_FILE << " differs from the built-in catalogue; the expected file was written to "
           << "en-us.json.expected in the test's working folder";
  }
  // The built-in copy is one compact JSON text.
  const std::string compact = builtin_event_catalogue_json();
  // nlohmann::json keeps object members sorted by key and dump() without arguments adds no spaces,
  // so this equality also demands that the built-in text has its keys in sorted order.
  EXPECT_EQ(nlohmann::json::parse(compact).dump(), compact);
  EXPECT_EQ(nlohmann::json::parse(compact), nlohmann::json::parse(shipped));
}

TEST(EventCatalogueTest, BuiltInCatalogue) {
  EventCatalogue cat;
  std::string error;
  ASSERT_EQ(parse_event_catalogue(builtin_event_catalogue_json(), cat, error), 0) << error;
  // Both maps must have the same size: two names sharing one code would leave the map by code
  // smaller. A change in the number of built-in events also touches the other 74s in these tests
  // and the 73 in the warning about an older file.
  EXPECT_EQ(cat.by_code.size(), 74u);
  EXPECT_EQ(cat.by_name.size(), 74u);
  struct Row {
    uint64_t code;
    const char* name;
    int32_t severity;
    const char* message;
  };
  // A null message means the text is not compared for that row, while "" demands an empty
  // template, as for code 0.
  const Row rows[] = {
      {0, "cs.raid.legacy", 10, ""},
      {10000, "cs.raid.pd.state_unconfigured_bad", 20,
       "Physical Drive ${pd_id} state has transitioned from ${st_old} to unconfigure bad."},
      {10001, "cs.raid.pd.state_failed", 40, "Physical Drive ${pd_id} state has transitioned from ${st_old} to failed."},
      {10010, "cs.raid.pd.hot_removed", 20, "Physical Drive ${pd_id} has been hot-removed."},
      {20000, "cs.raid.dg.state_failed", 50, "Drive Group ${dg_id} state has transitioned from ${st_old} to failed."},
      {20029, "cs.raid.dg.1_2_x_inconsist_found", 40, "DG${dg_id} inconsistency found at: DG block range: ${dg_offset}"},
      {20036, "cs.raid.dg.unset_readonly", 10, nullptr},
      {30007, "cs.raid.vd.1_2_x_inconsist_found", 40,
       "DG${dg_id} inconsistency found at block ${dg_offset}: VD${vd_id} block ${vd_offset}"},
      {40012, "cs.raid.ctlr.throttle_sync_boost", 20, nullptr},
  };
  for (const Row& r : rows) {
    ASSERT_EQ(cat.by_code.count(r.code), 1u) << r.code;
    const EventCatalogueEntry& e = cat.by_code.at(r.code);
    EXPECT_EQ(e.severity, r.severity) << r.code;
    EXPECT_EQ(e.message_version, 0u);
    if (r.message) {
      EXPECT_EQ(e.message, r.message) << r.code;
    }
    const tvapi::EventJsonEntity& entity = cat.by_name.at(r.name);
    EXPECT_EQ(entity.code(), r.code);
    // Templates in the entity are keyed by the version written as decimal text, so version 0 is
    // found under "0". This ties the map by name to the map by code for the same event.
    EXPECT_EQ(entity.messages().at("0"), e.message);
  }
  // Every code range the catalogue promises.
  for (const auto& [code, entry] : cat.by_code) {
    // Both ends of a range are included. The ranges hold 1 + 20 + 37 + 8 + 12 = 78 codes for 74
    // entries, so four codes are unused and the check does not demand full ranges. A new event
    // outside them, such as 10020 or 40000, needs a wider range here.
    const bool in_range = code == 0 || (code >= 10000 && code <= 10019) || (code >= 20000 && code <= 20036) ||
                          (code >= 30000 && code <= 30007) || (code >= 40001 && code <= 40012);
    EXPECT_TRUE(in_range) << code;
  }
}

TEST(EventCatalogueTest, Expansion) {
  // Several keys are traps. "a" has the value "${b}" and "b" exists too, so a second pass over the
  // output would turn "${a}" into "B". The key "${x" exists so that "${${x}" has something to
  // find.
  const EventKeys keys = {{"pd_id", "3"},       {"st_old", "online"}, {"loop", "${loop}"},
                          {"a", "${b}"},         {"b", "B"},           {"${x", "odd"},
                          {"empty", ""}};
  struct Case {
    const char* tmpl;
    const char* expected;
  };
  const Case cases[] = {
      {"Physical Drive ${pd_id} state has transitioned from ${st_old} to failed.",
       "Physical Drive 3 state has transitioned from online to failed."},
      {"from ${st_old} to ${st_new}.", "from online to ???."},
      {"${loop}${loop}", "${loop}${loop}"},  // a value holding its own placeholder is copied, not expanded
      {"${a}", "${b}"},                      // nor is any other placeholder inside a value
      {"${}", "${}"},
      {"x ${} ${pd_id}", "x ${} 3"},
      {"no close ${pd_id", "no close ${pd_id"},
      {"${pd_id}}", "3}"},
      {"$${pd_id}", "$3"},
      {"${${x}", "odd"},  // the name runs to the first closing brace
      {"[${empty}]", "[]"},
      {"", ""},
      {"${pd_id}${st_old}", "3online"},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_event_message(c.tmpl, keys), c.expected) << c.tmpl;
}

class CatalogueLoadTest : public ::testing::Test {
 protected:
  // The temporary stream is closed at the end of the statement, so the text is on disk before a
  // load reads it. Opening truncates, so a second call replaces the whole file.
  void write_l10n(const std::string& text) { std::ofstream(fx.l10n_file(), std::ios::binary) << text; }
  StoreFixture fx;
};

TEST_F(CatalogueLoadTest, MissingFileUsesTheBuiltInCopy) {
  EventCatalogue cat;
  ASSERT_EQ(load_event_catalogue(fx.l10n_file().string(), cat), 0);
  EXPECT_EQ(cat.by_code.size(), 74u);
  EXPECT_NE(fx.log_text().find("info No L10N file found, using built-in EN-US"), std::string::npos);
  // The path the product works out for itself must be the fixture's file; otherwise the loads here
  // would exercise a path the service does not use.
  EXPECT_EQ(l10n_file_path(), fx.l10n_file().string());
}

TEST_F(CatalogueLoadTest, FileWinsWithHighestVersionAndItsSeverityName) {
  // Versions must be compared as numbers: 10 beats 2 and 0, whereas compared as text "2" would
  // beat "010" and the wrong template would win.
  write_l10n(R"({"cs.raid.pd.state_failed":{"code":10001,"severity":"warn",
                  "messages":{"0":"old ${pd_id}","2":"new ${pd_id}","010":"ten"}},
                 "cs.raid.pd.created":{"code":10007,"severity":"error","messages":{"0":"made ${pd_id}"}}})");
  EventCatalogue cat;
  ASSERT_EQ(load_event_catalogue(fx.l10n_file().string(), cat), 0);
  const EventCatalogueEntry& failed = cat.by_code.at(10001);
  EXPECT_EQ(failed.message_version, 10u);  // "010" is version 10, stored as "10"
  EXPECT_EQ(failed.message, "ten");
  EXPECT_EQ(failed.severity, 10);  // "warn" is no severity name
  const tvapi::EventJsonEntity& entity = cat.by_name.at("cs.raid.pd.state_failed");
  // The entity keeps the severity text as it was read; the fallback to 10 shows up in the entry by
  // code alone.
  EXPECT_EQ(entity.severity(), "warn");
  EXPECT_EQ(entity.messages().size(), 3u);
  EXPECT_EQ(entity.messages().at("2"), "new ${pd_id}");
  EXPECT_EQ(entity.messages().at("10"), "ten");
  EXPECT_EQ(cat.by_code.at(10007).severity, 30);
  EXPECT_EQ(cat.by_code.at(10007).message, "made ${pd_id}");
}

TEST_F(CatalogueLoadTest, OlderFileServesAsItIsWithAWarningNamingTheFile) {
  write_l10n(R"({"cs.raid.pd.created":{"code":10007,"severity":"info","messages":{"0":"PD ${pd_id} made."}}})");
  EventCatalogue cat;
  ASSERT_EQ(load_event_catalogue(fx.l10n_file().string(), cat), 0);
  EXPECT_EQ(cat.by_code.size(), 1u);  // the file wins: nothing is mixed in from the built-in copy
  EXPECT_EQ(cat.by_name.size(), 1u);
  EXPECT_EQ(cat.by_code.at(10007).message, "PD ${pd_id} made.");
  // The file defines one of the 74 built-in events, which leaves 73 lacking. The load still
  // returns 0, so the warning is the sign that those events have no entry.
  EXPECT_NE(fx.log_text().find("warning Event catalogue file " + fx.l10n_file().string() +
                               " lacks 73 event types of this version; their events will not be recorded"),
            std::string::npos);

  // Without this, the warning of the first load would still be in the captured text and the search
  // for "lacks" below would find it.
  fx.clear_log();
  write_l10n(builtin_event_catalogue_json(2));  // a complete file: no warning
  ASSERT_EQ(load_event_catalogue(fx.l10n_file().string(), cat), 0);
  EXPECT_EQ(cat.by_code.size(), 74u);
  EXPECT_EQ(fx.log_text().find("lacks"), std::string::npos);
  EXPECT_EQ(fx.log_text().find("No L10N file found"), std::string::npos);
}

TEST_F(CatalogueLoadTest, BrokenFileFailsTheLoadNamingTheFile) {
  const char* broken[] = {
      "",                                                                    // empty
      "{\"cs.raid.pd.created\":{\"code\":10007,",                            // cut short
      "{/* comment */}",                                                     // no comments
      R"([1,2])",                                                            // not an object
      R"({"e":{"severity":"info","messages":{"0":"x"}}})",                   // no code
      R"({"e":{"code":1,"messages":{"0":"x"}}})",                            // no severity
      R"({"e":{"code":"1","severity":"info","messages":{"0":"x"}}})",        // code of the wrong type
      R"({"e":{"code":-1,"severity":"info","messages":{"0":"x"}}})",         // negative code
      R"({"e":{"code":1,"severity":10,"messages":{"0":"x"}}})",              // severity of the wrong type
      R"({"e":{"code":1,"severity":"info","messages":{"v1":"x"}}})",         // version without digits
      R"({"e":{"code":1,"severity":"info","messages":{"0":7}}})",            // template not a string
      R"({"e":{"code":1,"severity":"info","messages":{}}})",                 // no template at all
      R"({"e":{"code":1,"severity":"info"}})",                               // no messages
      "\xff\xfe{\x00}",                                                      // binary junk
  };
  for (const char* text : broken) {
    // Clearing per text keeps the errors of an earlier round from satisfying the searches of this
    // one.
    fx.clear_log();
    write_l10n(text);
    EventCatalogue cat;
    // A file that is present but unusable is not replaced by the built-in copy, unlike a missing
    // one. The catalogue must stay empty, so a caller cannot go on with half of the entries, and
    // the log gives both the reason and the file.
    EXPECT_EQ(load_event_catalogue(fx.l10n_file().string(), cat), -22) << text;
    EXPECT_TRUE(cat.by_code.empty());
    const std::string log = fx.log_text();
    EXPECT_NE(log.find("error Parsing L10N json file failed: "), std::string::npos) << text;
    EXPECT_NE(log.find("error Event catalogue file " + fx.l10n_file().string() + " is unusable"), std::string::npos)
        << text;
  }
}

}  // namespace
