// The entry of tarvoctl: the first-word check, the hook order and the exit statuses.

#include <gtest/gtest.h>

#include "tvtest/client_run.h"
#include "tvtest/fake_service.h"

namespace {

using tvtest::RunTarvoctl;

TEST(FirstWord, NamesAndAliasesPassOthersAreRefusedWithStatusZero) {
  struct Case {
    std::vector<std::string> args;
    bool refused;
  } cases[] = {
      {{"bogus"}, true},      {{"--format", "json", "list"}, true}, {{"help"}, true},
      {{"-h"}, true},         {{"List"}, true},                     {{"ls", "-h"}, false},
      {{"list", "-h"}, false}, {{"version", "--help"}, false},      {{"crt", "--help"}, false},
  };
  for (const auto& c : cases) {
    const auto r = RunTarvoctl(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0];
    const std::string refusal = "Unknown command " + c.args[0] + "\n";
    if (c.refused) {
      EXPECT_EQ(r.out, refusal);
      EXPECT_NE(r.err.find("Usage:\n  tarvoctl [flags]"), std::string::npos);
    } else {
      EXPECT_NE(r.out.find("Usage:"), std::string::npos) << c.args[0];
      EXPECT_EQ(r.out.find("Unknown command"), std::string::npos);
    }
  }
}

TEST(FirstWord, NoArgumentsPrintsTheRootHelp) {
  const auto r = RunTarvoctl({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Welcome to Corvalspire Management Tool\n", 0), 0u);
  EXPECT_NE(r.out.find("  version     Display the version information"), std::string::npos);
}

}  // namespace
