#include <gtest/gtest.h>

#include <string>

#include "plat/text.h"

namespace {

// One row per input: what the decoder gives, and so what the length count and the check must say.
TEST(Text, DecoderLengthAndValidityAgree) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
    bool valid;
  };
  const Case cases[] = {
      {"", u"", true},
      {std::string("a\0\x7F", 3), std::u16string(u"a\0\x7F", 3), true},  // NUL and controls are text too
      {"\xC2\x80\xDF\xBF", u"\u0080\u07FF", true},
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", u"\uFFFF\U0010FFFF", true},  // U+FFFF, U+10FFFF
      {"\xF0\x9F\x98\x80", u"\U0001F600", true},                    // two code units
      {"\xC0\xAF", u"\uFFFD\uFFFD", false},                         // overlong '/'
      {"\xC1\xBF", u"\uFFFD\uFFFD", false},                         // overlong
      {"\xE0\x9F\xBF", u"\uFFFD\uFFFD\uFFFD", false},               // overlong
      {"\xF0\x8F\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},     // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", false},               // encoded high surrogate
      {"\xED\xBF\xBF", u"\uFFFD\uFFFD\uFFFD", false},               // encoded low surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},     // beyond U+10FFFF
      {"\xF8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD", false},  // no such lead byte
      {"a\x80z", u"a\uFFFDz", false},                               // stray continuation
      {"a\xE2\x82z", u"a\uFFFDz", false},                           // cut sequence: one replacement
      {"\xE2\x82", u"\uFFFD", false},                               // cut at the end
      {"\xE2\x28\xA1", u"\uFFFD(\uFFFD", false},                    // broken: goes on at the '('
      {"\xF0\x9F\x98", u"\uFFFD", false},                           // cut before a pair's second unit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.utf8));
    EXPECT_EQ(plat::utf8_to_utf16(c.utf8), c.utf16);
    EXPECT_EQ(plat::utf16_length(c.utf8), c.utf16.size());
    EXPECT_EQ(plat::is_valid_utf8(c.utf8), c.valid);
    if (c.valid) {
      EXPECT_EQ(plat::utf16_to_utf8(c.utf16), c.utf8);  // and back
    }
  }
}

TEST(Text, UnpairedSurrogatesBecomeReplacements) {
  const std::pair<std::u16string, std::string> cases[] = {
      {u"", ""},
      {std::u16string(1, char16_t(0xD800)), "\xEF\xBF\xBD"},                     // high alone
      {std::u16string(1, char16_t(0xDC00)) + u"x", "\xEF\xBF\xBDx"},             // low alone
      {std::u16string{char16_t(0xD83D), u'x'}, "\xEF\xBF\xBDx"},                 // high, then no low
      {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // low before high
      {u"\u00E4\U0001F600", "\xC3\xA4\xF0\x9F\x98\x80"},
  };
  for (const auto& [utf16, utf8] : cases) EXPECT_EQ(plat::utf16_to_utf8(utf16), utf8) << utf8;
}

TEST(Text, CaseIgnoredForAsciiLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool equal, prefix, contains;  // a == b, a starts with b, a contains b
  };
  const Case cases[] = {
      {"", "", true, true, true},
      {"abc", "", false, true, true},
      {"", "a", false, false, false},
      {"\\\\?\\SCSI#Disk&Ven_TARVO", "\\\\?\\scsi#disk&ven_tarvo", true, true, true},
      {"Tarvo NVMe", "TARVO", false, true, true},
      {"my tarvo disk", "TARVO", false, false, true},
      {"abc", "abd", false, false, false},
      {"\xC3\x84", "\xC3\xA4", false, false, false},  // A and a with diaeresis: not ASCII, not folded
      {"[", "{", false, false, false},               // 0x5B and 0x7B differ by the case bit but are no letters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + std::string(c.b));
    EXPECT_EQ(plat::equals_nocase(c.a, c.b), c.equal);
    EXPECT_EQ(plat::equals_nocase(c.b, c.a), c.equal);
    EXPECT_EQ(plat::starts_with_nocase(c.a, c.b), c.prefix);
    EXPECT_EQ(plat::contains_nocase(c.a, c.b), c.contains);
  }
}

}  // namespace
