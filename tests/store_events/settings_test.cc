/*
 * Checks how the text of the settings file turns into boolean answers, with built-in defaults for
 * whatever the [global] section does not set. The fixture writes tarvoserver.conf into the test's
 * configuration folder, and a TarvoServerConfig made after that is asked for single keys. The last
 * test works one level lower, on the parser's flattened map and on a reader whose file is missing.
 */
#include "store/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "fake_system.h"

namespace {

using namespace std::string_literals;

class SettingsTest : public ::testing::Test {
 protected:
  void write_settings(const std::string& text) {
    // Binary mode keeps line ends and NUL bytes exactly as a case gives them. Opening truncates
    // the previous case's file, and the stream closes on return, so the text is complete before a
    // config is built.
    std::ofstream f(fx.conf_dir() / "tarvoserver.conf", std::ios::binary);
    f << text;
  }
  StoreFixture fx;
};

TEST_F(SettingsTest, NoFileGivesTheDefaults) {
  TarvoServerConfig config;
  for (const char* key : {"hags", "adaptive_gpu_kernel", "tcc", "hold_pd_handle"}) EXPECT_TRUE(config.get(key)) << key;
  // A key without a default, such as no_such_key, reads as false, not as an error.
  for (const char* key : {"intel_auto_dblfwd", "all_auto_dblfwd", "enable_ssl", "enable_ctlr_breaker", "no_such_key"}) {
    EXPECT_FALSE(config.get(key)) << key;
  }
  EXPECT_NE(fx.log_text().find("debug [TarvoServerConfig] fail to load config"), std::string::npos);
  // Pins the number of global defaults, so adding or removing one means changing this count too.
  EXPECT_EQ(default_settings_sections().at("global").size(), 12u);
}

TEST_F(SettingsTest, Rules) {
  struct Case {
    const char* name;
    // A std::string, not a char pointer, so that cases written with the s suffix can hold NUL
    // bytes without being cut short.
    std::string text;
    const char* key;
    bool expected;
  };
  // Keys are chosen so that the default differs from what an accepted line gives. hags and
  // hold_pd_handle default to true, so false shows that the line was read and true that it was
  // ignored; all_auto_dblfwd defaults to false, so true shows that it was read. In "hags=0=1" the
  // value is "0=1", which is not a true word and so gives false.
  const Case cases[] = {
      {"blanks anywhere in the line", "[global]\n  hags = FALSE \n", "hags", false},
      {"keys are case-sensitive", "[global]\nHaGs=false\n", "hags", true},
      {"blanks inside the section header", "[ global ]\nhags=false\n", "hags", false},
      {"section names are case-sensitive", "[Global]\nhags=false\n", "hags", true},
      {"before any section", "hags=false\n[global]\n", "hags", true},
      {"unknown section", "[other]\nhags=false\n", "hags", true},
      {"first of a repeated key wins", "[global]\nhags=false\nhags=true\n", "hags", false},
      {"1 is true", "[global]\nall_auto_dblfwd=1\n", "all_auto_dblfwd", true},
      {"TRUE is true", "[global]\nall_auto_dblfwd=TRUE\n", "all_auto_dblfwd", true},
      {"yes is false", "[global]\nhags=yes\n", "hags", false},
      {"empty value is false", "[global]\nhags=\n", "hags", false},
      {"no trailing comments", "[global]\nall_auto_dblfwd=true # enable\n", "all_auto_dblfwd", false},
      {"comment line", "[global]\n#hags=false\n", "hags", true},
      {"indented comment line", "[global]\n   # hags=false\n", "hags", true},
      {"blank lines and no final line end", "\n   \n[global]\n\t\n\nhags=false", "hags", false},
      {"Windows line ends", "[global]\r\nhold_pd_handle=false\r\n", "hold_pd_handle", false},
      {"old Mac line ends", "[global]\rhold_pd_handle=false\r", "hold_pd_handle", false},
      {"value holding '='", "[global]\nx=a=b\nhags=0=1\n", "hags", false},
      {"key missing before '='", "[global]\n=false\n", "hags", true},
      {"line without '='", "[global]\nhags\n", "hags", true},
      {"vertical tab and form feed are blanks", "[global]\n\vhags\f=\vfalse\n", "hags", false},
      {"NUL and high bytes are junk, the rest still parses",
       "\x01\xff\xfe[gl\x00obal]\n\x80\x90=\xff\n[global]\n\xc3\xa4=1\nhags=false\n"s, "hags", false},
      {"a header with junk after it names no section", "[global]\x01\nhags=false\n"s, "hags", true},
      {"binary junk only", "\x7f\x45\x4c\x46\x02\x01\x01\x00\x00\x00\xff\xff\r\r\n\x00"s, "hags", true},
  };
  for (const Case& c : cases) {
    write_settings(c.text);
    // A new object for each case, so no value carries over from the file before.
    TarvoServerConfig config;
    EXPECT_EQ(config.get(c.key), c.expected) << c.name;
  }
}

TEST(SettingsReaderTest, ParsedPairsAndFlattenedKeys) {
  std::map<std::string, std::string> out;
  // Map keys are section, '-', key. Lines before any header and lines under "[]" both have an
  // empty section, hence "-a" and "-y". The value starts after the first '=', so x is "a=b", and
  // the reopened [global] cannot replace it with 3.
  SettingsReader::parse_text("a=1\n[global]\nx=a=b\n[]\ny=2\n[global]\nx=3\n", out);
  const std::map<std::string, std::string> expected = {
      {"-a", "1"}, {"global-x", "a=b"}, {"-y", "2"}};
  EXPECT_EQ(out, expected);

  auto reader = make_settings_reader(default_settings_sections());
  EXPECT_FALSE(reader->load("/nonexistent/tarvoserver.conf"));
  // The failed load leaves the defaults given at construction in force.
  EXPECT_TRUE(reader->get_bool("global", "hags"));
}

}  // namespace
