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

}  // namespace
