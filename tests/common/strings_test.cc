#include "common/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(SplitString, Table) {
  struct Case {
    std::string text;
    std::string delimiters;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a,,b,", ",", {"a", "b"}},
      {",,", ",", {",,"}},
      {"", ",", {""}},
      {"abc", ",", {"abc"}},
      {" a\tb  c ", " \t", {"a", "b", "c"}},
      {"x;y,z", ",;", {"x", "y", "z"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> out{"kept"};
    split_string(c.text, c.delimiters, out);
    std::vector<std::string> expected{"kept"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(out, expected) << "text '" << c.text << "'";
  }
}

TEST(Rtrim, Table) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"word \r\n", "word"},
      {" \t", ""},
      {"", ""},
      {"  lead stays", "  lead stays"},
      {"in side\tkept\n", "in side\tkept"},
  };
  for (const Case& c : cases) EXPECT_EQ(rtrimmed(c.text), c.expected) << "text '" << c.text << "'";

  std::string s = "value--";
  rtrim(s, "-");
  EXPECT_EQ(s, "value");
  s = "xxx";
  rtrim(s, "x");
  EXPECT_EQ(s, "");
}

// Client text in a log line: no control character stays raw, and a long text is cut with its
// length noted.
TEST(LogText, Table) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {"plain \\\\?\\path", 256, "plain \\\\?\\path"},
      {"a\nINFO forged\r\tb", 256, "a\\nINFO forged\\r\\tb"},
      {std::string("nul\0esc\x1b del\x7f", 13), 256, "nul\\x00esc\\x1b del\\x7f"},
      // C1 controls: U+009B is a whole control sequence introducer on its own; U+00A0 is text.
      {"csi\xc2\x9b" "2J nel\xc2\x85 nbsp\xc2\xa0", 256, "csi\\u009b2J nel\\u0085 nbsp\xc2\xa0"},
      // Bytes of no valid UTF-8 character (a lone 0x9b, a cut sequence, an overlong NUL).
      {"raw\x9b[2J cut\xe2\x82 over\xc0\x80", 256, "raw\\x9b[2J cut\\xe2\\x82 over\\xc0\\x80"},
      {"\xe2\x82\xac \xf0\x9f\x92\xbe", 256, "\xe2\x82\xac \xf0\x9f\x92\xbe"},
      {"abcdef", 4, "abcd... (6 bytes)"},
      {"ab\xc3\xa9z", 3, "ab... (5 bytes)"},  // not inside the two-byte character
      {"abcd", 4, "abcd"},
  };
  for (const Case& c : cases) EXPECT_EQ(log_text(c.text, c.limit), c.expected) << "text '" << c.text << "'";
  EXPECT_EQ(log_text(std::string(100000, 'x')), std::string(kLogTextLimit, 'x') + "... (100000 bytes)");
}

}  // namespace
