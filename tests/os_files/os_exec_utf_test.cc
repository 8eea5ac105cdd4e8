/*
 * Runs real programs from a command line, with and without a time limit, and checks the splitting
 * of command lines and the conversion between UTF-8 and UTF-16. The tests that run programs need a
 * simulated machine installed first, which their fixture sets up; the splitting and conversion
 * tests are plain tables without one. The splitting rules also explain the run tests: a line is
 * cut into arguments by them and handed to the program without a shell.
 */
#include <gtest/gtest.h>

#include "os/paths.h"
#include "sim/machine.h"
#include "tarvo_test/temp_dir.h"

namespace {

using tarvo_test::TempDir;

struct Exec : ::testing::Test {
  // Declared before the machine so that the folder exists when the machine opens and is removed
  // after it is gone.
  TempDir dir;
  sim::ScopedMachine machine{dir.path()};
};

TEST_F(Exec, CapturesOutputAndPassesArgumentsUnchanged) {
  std::string out = "old";
  // No shell sees the line, so the substitutions and the redirection reach printf as text. Single
  // quotes do not group under the Windows rules and stay in the argument.
  ASSERT_EQ(os_exec(R"(printf "%s|%s" "a b; $(rm -rf x) `id` > *" 'single')", out), 0);
  EXPECT_EQ(out, "a b; $(rm -rf x) `id` > *|'single'");

  // The output has to be read while the program runs; waiting for its exit first would block both
  // sides once the pipe is full.
  ASSERT_EQ(os_exec("head -c 200000 /dev/zero", out), 0);  // more than a pipe holds
  EXPECT_EQ(out.size(), 200000u);
  ASSERT_EQ(os_exec("false", out), 0);  // it ran; its exit status is not looked at
  EXPECT_EQ(out, "");
}

TEST_F(Exec, ProgramsThatCannotStartGiveMinus40) {
  for (const char* line : {"no-such-program-anywhere --x", "dmsetup info -c -o open --noheadings /dev/mapper/dg0vd1", ""}) {
    // A program that did not start must leave the caller's string alone, whereas one that ran
    // without output empties it.
    std::string out = "kept";
    EXPECT_EQ(os_exec(line, out), -40) << line;
    EXPECT_EQ(out, "kept") << line;
  }
}

TEST_F(Exec, BoundedRunGivesExitStatusAndEndsARunawayCommand) {
  std::string out;
  int status = 99;
  ASSERT_EQ(os_exec_limited("sh -c \"printf x; exit 3\"", out, std::chrono::seconds(10), status), 0);
  EXPECT_EQ(status, 3);
  EXPECT_EQ(out, "x");
  ASSERT_EQ(os_exec_limited("true", out, std::chrono::seconds(10), status), 0);
  EXPECT_EQ(status, 0);

  // A command that outlives its limit is ended with what it started (here a child that keeps the
  // output open, and one that closed it and lingers).
  for (const char* line : {"sh -c \"printf partial; sleep 30\"", "sh -c \"exec >/dev/null; sleep 30\""}) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(os_exec_limited(line, out, std::chrono::milliseconds(200), status), -110) << line;
    // The bound lies far below the 30 seconds of the sleep, so a call that waited for the
    // lingering child would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << line;
    EXPECT_EQ(status, -1) << line;
  }
  EXPECT_EQ(os_exec_limited("dmsetup status /dev/mapper/dg0vd1", out, std::chrono::seconds(1), status), -40);
}

TEST(SplitCommandLine, WindowsRules) {
  using V = std::vector<std::string>;
  // Backslashes are special only before a double quote: a\\b keeps both, \" gives a literal quote,
  // and in "a\\" the pair becomes one backslash and the quote closes the argument. A doubled quote
  // inside quotes gives one quote. An empty line gives no arguments at all.
  const std::pair<const char*, V> cases[] = {
      {"prog a b", V{"prog", "a", "b"}},
      {"  prog   a\tb  ", V{"prog", "a", "b"}},
      {R"("C:\Program Files\x.exe" arg)", V{R"(C:\Program Files\x.exe)", "arg"}},
      {R"(p "a b" c)", V{"p", "a b", "c"}},
      {R"(p a\\b c\)", V{"p", R"(a\\b)", R"(c\)"}},
      {R"(p \"q\")", V{"p", R"("q")"}},
      {R"(p "a\\" b)", V{"p", R"(a\)", "b"}},
      {R"(p "x""y")", V{"p", R"(x"y)"}},
      {R"(dmsetup create dg0vd1 --table "0 8 stripecache 2 \\?\a \\?\b 0")",
       V{"dmsetup", "create", "dg0vd1", "--table", R"(0 8 stripecache 2 \\?\a \\?\b 0)"}},
      {"", V{}},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(split_command_line(line), want) << line;
}

TEST(Utf, ConversionsBothWays) {
  // Malformed input never fails but turns into U+FFFD. The cut sequence E2 82 gives one mark for
  // its two bytes, while the overlong form and the encoded surrogate give one for each byte.
  const std::pair<std::string, std::u16string> cases[] = {
      {"\xC3\xA4", u"\u00E4"},
      {std::string("ab\0cd", 5), u"ab"},                       // up to the first NUL
      {"", u""},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},                     // a surrogate pair
      {"a\xFFz", u"a\uFFFDz"},                                 // invalid byte
      {"a\xE2\x82z", u"a\uFFFDz"},                             // cut sequence
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                           // overlong form
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},                 // encoded surrogate
      {"\\\\?\\scsi#disk&ven_nvme", u"\\\\?\\scsi#disk&ven_nvme"},
  };
  for (const auto& [utf8, utf16] : cases) EXPECT_EQ(utf8_to_wstring(utf8, kCpUtf8), utf16) << utf8;

  EXPECT_EQ(wstring_to_utf8(u"\u00E4\U0001F600x"), "\xC3\xA4\xF0\x9F\x98\x80x");
  EXPECT_EQ(wstring_to_utf8(std::u16string(u"a\0b", 3)), "a");
  // A high surrogate without its partner becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(wstring_to_utf8(std::u16string(1, static_cast<char16_t>(0xD800))), "\xEF\xBF\xBD");
}

}  // namespace
