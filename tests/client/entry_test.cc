// The entry of tarvoctl: the first-word check, the hook order, the common pre-run and the exit
// statuses, against the fake service.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/tvapi/client.h"
#include "internal/tvlog/tvlog.h"
#include "internal/tvoutput/output.h"
#include "internal/tvutils/tvutils.h"
#include "probe_command.h"
#include "tvtest/client_run.h"
#include "tvtest/fake_service.h"

namespace {

using tvtest::RunTarvoctl;

// Runs tarvoctl inside the test process and checks its exit status, both output streams and the
// calls that reach a fake service. Tests built on EntryTest start from an emptied probe record and
// a fake that answers Version; they compare what the probe command recorded with what the fake
// logged. That record outlives a single run, so a test that reads it after several runs either
// clears it in between or expects it to stay empty. The Connection tests at the end skip the
// command line and call the client functions directly, with SetPort first where a service is to be
// reached.
tvapi::VersionReply version_reply() {
  tvapi::VersionReply r;
  r.set_product_line("Corvalspire QV");
  r.set_server_version("2.1.0-1");
  return r;
}

// Each test gets its own fake on its own port. Version needs an answer because the run step of the
// probe command calls it after the liveness ping.
class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    probe::record() = {};
    fake.reply<tvapi::VersionRequest, tvapi::VersionReply>("Version", version_reply());
  }
  // The port goes at the end, so args must not hold a bare "--": behind that, the two added words
  // would be taken as positionals.
  std::vector<std::string> with_port(std::vector<std::string> args) {
    args.push_back("--daemon-port");
    args.push_back(fake.port_text());
    return args;
  }
  tvtest::FakeTarvoService fake;
};

// A port on which nothing listens: the fake's own, after it has gone.
std::string closed_port() {
  tvtest::FakeTarvoService gone;
  // The returned string is built before gone is destroyed, so the port is read while the fake
  // still exists and is released by the time the caller uses it.
  return gone.port_text();
}

// The first argument alone decides: in "--format json list" the word list would pass, but --format
// stands first and is refused. Matching is by exact case, so List is refused too.
TEST(FirstWord, NamesAndAliasesPassOthersAreRefusedWithStatusZero) {
  struct Case {
    std::vector<std::string> args;
    bool refused;
  } cases[] = {
      {{"bogus"}, true},      {{"--format", "json", "list"}, true}, {{"help"}, true},
      {{"-h"}, true},         {{"List"}, true},                     {{"ls", "-h"}, false},
      {{"list", "-h"}, false}, {{"version", "--help"}, false},      {{"crt", "--help"}, false},
  };
  // Status is 0 on both paths, so the output has to tell them apart. The accepted words come with
  // a help flag, which ends the run before a service is needed.
  for (const auto& c : cases) {
    const auto r = RunTarvoctl(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0];
    const std::string refusal = "Unknown command " + c.args[0] + "\n";
    if (c.refused) {
      // A refusal splits its text: stdout holds the one line and nothing else, the usage goes to
      // stderr. Accepted help goes to stdout.
      EXPECT_EQ(r.out, refusal);
      EXPECT_NE(r.err.find("Usage:\n  tarvoctl [flags]"), std::string::npos);
    } else {
      EXPECT_NE(r.out.find("Usage:"), std::string::npos) << c.args[0];
      EXPECT_EQ(r.out.find("Unknown command"), std::string::npos);
    }
  }
}

TEST(FirstWord, NoArgumentsPrintsTheRootHelpAfterTheRootPreRun) {
  const auto r = RunTarvoctl({});
  EXPECT_EQ(r.status, 0);
  // rfind with position 0 can match only at the start, so this checks a prefix.
  EXPECT_EQ(r.out.rfind("Welcome to Corvalspire Management Tool\n", 0), 0u);
  EXPECT_NE(r.out.find("  version     Display the version information"), std::string::npos);
  // Hidden commands stay out of the listing.
  EXPECT_EQ(r.out.find("frame_probe"), std::string::npos);
  // The log may hold entries of other processes; the process id in the searched text ties the
  // entry to this run, and the newline after the name means that the logged command line has no
  // further words.
  std::ifstream log(tvlog::DefaultLogPath());
  std::stringstream ss;
  ss << log.rdbuf();
  EXPECT_NE(ss.str().find("] [INFO] tarvoctl[" + std::to_string(getpid()) + "] tarvoctl\n"), std::string::npos);
}

TEST_F(EntryTest, HookOrderAndRun) {
  const auto r = RunTarvoctl(with_port({"list", "fp", "-n", "7", "3", "-1", "--all"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(probe::record().hooks, (std::vector<std::string>{"pre_run", "run"}));
  EXPECT_EQ(probe::record().entries, 7);
  // -1 looks like a flag but stays a positional here, while --all behind it is still taken as a
  // flag and is missing from the list.
  EXPECT_EQ(probe::record().args, (std::vector<std::string>{"3", "-1"}));
  // The success line goes to stderr, which leaves stdout to the command's result.
  EXPECT_EQ(r.err, "List frame probe successfully.\n");
  // CommonCheck of the group made its liveness ping before the run step's calls.
  const auto calls = fake.calls();
  // ASSERT stops the test here on a wrong count, as the indexing below would run past the end.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "Ping");
  EXPECT_EQ(calls[1].method, "Version");
}

TEST_F(EntryTest, FlagForms) {
  // changed tells an --entries that was given from the default: the first case has 0 and false.
  // For ids, "1,2" is split at the comma, while "3-4" stays one text and is not expanded.
  struct Case {
    std::vector<std::string> args;
    int32_t entries;
    bool changed, all;
    std::vector<std::string> ids, positionals;
  } cases[] = {
      {{"list", "fp"}, 0, false, false, {}, {}},
      {{"list", "fp", "--entries=-3", "--all=false"}, -3, true, false, {}, {}},
      {{"list", "fp", "-n", "-3", "-a", "--", "-x", "--daemon-port", "1"}, -3, true, true, {}, {"-x", "--daemon-port", "1"}},
      {{"list", "--format", "default", "fp", "-n9", "-n", "4"}, 4, true, false, {}, {}},  // the last value holds
      {{"list", "fp", "--ids", "1,2", "x", "-i", "3-4"}, 0, false, false, {"1", "2", "3-4"}, {"x"}},
  };
  for (const auto& c : cases) {
    // Without this a case would see the ids and arguments recorded by the case before it.
    probe::record() = {};
    std::vector<std::string> args = c.args;
    // The port goes right behind fp instead of at the end, because the third case holds "--".
    // There the later "--daemon-port 1" must come out as positionals while the inserted one takes
    // effect. Every case must contain fp, since find would otherwise return end() and stepping
    // past it is undefined.
    args.insert(std::find(args.begin(), args.end(), "fp") + 1, {"--daemon-port", fake.port_text()});
    const auto r = RunTarvoctl(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(probe::record().entries, c.entries);
    EXPECT_EQ(probe::record().entries_changed, c.changed);
    EXPECT_EQ(probe::record().all, c.all);
    EXPECT_EQ(probe::record().ids, c.ids);
    EXPECT_EQ(probe::record().args, c.positionals);
  }
}

TEST_F(EntryTest, HelpAndGroupsPrintHelpWithoutHooks) {
  // Only the first element names its type; the other braced lists are converted to it. A help flag
  // wins over the stray word bogus, and a group with no noun or an unknown one falls back to help,
  // still with status 0.
  for (const auto& args : {std::vector<std::string>{"list", "fp", "--help"}, {"list", "fp", "-h", "bogus"},
                           {"list"}, {"list", "no_such_noun"}}) {
    const auto r = RunTarvoctl(with_port(args));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage:\n"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(probe::record().hooks.empty());
  // Help comes before the common check, so no ping is sent even though the port of a live fake was
  // given.
  EXPECT_EQ(fake.call_count("Ping"), 0);
  const auto r = RunTarvoctl({"list", "fp", "-h"});
  // The command was called by its alias fp, yet the usage line shows the full name.
  EXPECT_NE(r.out.find("Usage:\n  tarvoctl list frame_probe [IDs]... [flags]\n\nAliases:\n  frame_probe, fp\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("  -n, --entries int32   number of entries\n"), std::string::npos);
  EXPECT_NE(r.out.find("Global Flags:\n      --daemon-port int32   TARVO Daemon Port (default 50056)\n"), std::string::npos);
}

TEST_F(EntryTest, FlagErrorsGiveThreeWithShortenedMessageAndUsage) {
  // The message names the flag in both forms whichever one was typed. 99999999999 fails because it
  // does not fit an int32.
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"list", "fp", "--entries", "abc"}, "List frame probe failed: invalid argument \"abc\" for \"-n, --entries\" flag\n"},
      {{"list", "fp", "-n", "99999999999"}, "List frame probe failed: invalid argument \"99999999999\" for \"-n, --entries\" flag\n"},
      {{"list", "fp", "--bogus"}, "List frame probe failed: unknown flag: --bogus\n"},
      {{"list", "fp", "--entries"}, "List frame probe failed: flag needs an argument: --entries\n"},
      {{"list", "fp", "--all=maybe"}, "List frame probe failed: invalid argument \"maybe\" for \"--all\" flag: not a boolean\n"},
  };
  for (const auto& c : cases) {
    const auto r = RunTarvoctl(c.args);
    EXPECT_EQ(r.status, 3);
    // If stderr had no newline, npos + 1 would wrap to 0 and give an empty text, so the comparison
    // fails as it should.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.line);
    EXPECT_NE(r.err.find("Usage:\n  tarvoctl list frame_probe"), std::string::npos);
    EXPECT_EQ(r.out, "");
    // With --format json on the line the envelope is written as well, the error without status as
    // code 2.
    const std::string message = c.line.substr(c.line.find(": ") + 2, c.line.size() - c.line.find(": ") - 3);
    std::vector<std::string> args = c.args;
    // Position 2 is just behind fp. The faulty flag stays last, which the case of --entries
    // without a value depends on.
    args.insert(args.begin() + 2, {"--format", "json"});
    const auto j = RunTarvoctl(args);
    EXPECT_EQ(j.status, 3);
    EXPECT_EQ(j.err.substr(0, j.err.find('\n') + 1), c.line);
    EXPECT_EQ(j.out, tvoutput::FormatEnvelope({2, message}, nullptr));
  }
  // Here the format stands behind the faulty flag and must still be honoured.
  const auto eq = RunTarvoctl({"list", "fp", "--bogus", "--format=json"});
  EXPECT_EQ(eq.out, tvoutput::FormatEnvelope({2, "unknown flag: --bogus"}, nullptr));
  // An inherited flag keeps the parser's detail: only the command's own flags are looked for.
  const auto r = RunTarvoctl({"list", "fp", "--daemon-port", "x"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("invalid argument \"x\" for \"--daemon-port\" flag: integer parse failed"), std::string::npos);
  EXPECT_TRUE(probe::record().hooks.empty());
}

TEST_F(EntryTest, PortRefusalsGiveOneWithoutContactingTheService) {
  // The values lie on both sides of the valid range 1 to 65535. Status 1 sets a refused port apart
  // from 9, the status for a valid port where no service answers.
  for (const char* port : {"0", "-5", "65536"}) {
    const auto r = RunTarvoctl({"list", "fp", "--daemon-port", port});
    EXPECT_EQ(r.status, 1) << port;
    // The whole of stderr is compared, so no usage may follow, unlike after the flag errors with
    // status 3.
    EXPECT_EQ(r.err, "List frame probe failed: Invalid TARVO daemon port\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(fake.calls().size(), 0u);
  EXPECT_TRUE(probe::record().hooks.empty());
  EXPECT_EQ(RunTarvoctl({"version", "--daemon-port", "0"}).status, 1);
}

TEST_F(EntryTest, CommonCheckLivenessBeforeFormat) {
  // Service down: the format is not looked at.
  {
    // Shortens the wait for a connection until the end of this block; the runs against the live
    // fake below are outside it.
    tvtest::NothingListens down;
    // xml is no valid format either. Both faults give status 9, so the message shows which check
    // came first.
    auto r = RunTarvoctl({"list", "fp", "--format", "xml", "--daemon-port", closed_port()});
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.err, "List frame probe failed: TARVO service is not running\n");
    EXPECT_EQ(r.out, "");
    r = RunTarvoctl({"list", "fp", "--format", "json", "--daemon-port", closed_port()});
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.out, "{\n    \"ErrorCode\": 9,\n    \"ErrorMessage\": \"TARVO service is not running\",\n    \"Result\": null\n}\n");
    // 65535 is a valid port (nothing answers there in this test).
    r = RunTarvoctl({"list", "fp", "--daemon-port", "65535"});
    EXPECT_EQ(r.status, 9);
  }
  // Service up: the format is.
  auto r = RunTarvoctl(with_port({"list", "fp", "--format", "JSON"}));
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.err, "List frame probe failed: output format 'JSON' not supported\n");
  EXPECT_TRUE(probe::record().hooks.empty());
}

TEST_F(EntryTest, WrongHandshakeAnswerIsAServiceNotRunning) {
  // The reply arrives in time and depends on the seed, but with a constant that is off by one. A
  // answering port is therefore not enough; the value has to match.
  fake.set_ping_answer([](uint32_t seed) { return seed ^ (tvapi::kPingHandshake + 1); });
  auto r = RunTarvoctl(with_port({"list", "fp"}));
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.err, "List frame probe failed: TARVO service is not running\n");
  fake.fail("Ping", grpc::StatusCode::INTERNAL, "no");
  // The INTERNAL status of the ping is not passed on as 13; a failed liveness check gives 9.
  EXPECT_EQ(RunTarvoctl(with_port({"list", "fp"})).status, 9);
  EXPECT_TRUE(probe::record().hooks.empty());
}

TEST_F(EntryTest, PreRunRefusalAndServiceStatusesAreTheExitStatus) {
  auto r = RunTarvoctl(with_port({"list", "fp", "refuse"}));
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "List frame probe failed: Refused argument: refuse\n");
  EXPECT_NE(r.err.find("Usage:"), std::string::npos);
  // Checked before the next run, which adds its own hooks. A refusal in pre_run means that run is
  // not called.
  EXPECT_EQ(probe::record().hooks, (std::vector<std::string>{"pre_run"}));

  // A status the service answers goes through unchanged (the process keeps its low 8 bits).
  fake.fail("Version", grpc::StatusCode::NOT_FOUND, "DG 3 not found");
  r = RunTarvoctl(with_port({"list", "fp", "--format", "json"}));
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "List frame probe failed: DG 3 not found\n");
  EXPECT_EQ(r.out, "{\n    \"ErrorCode\": 5,\n    \"ErrorMessage\": \"DG 3 not found\",\n    \"Result\": null\n}\n");
}

TEST_F(EntryTest, DeadlinesOfPingAndRunStep) {
  ASSERT_EQ(RunTarvoctl(with_port({"list", "fp"})).status, 0);
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 3u);
  // The test programs keep the 1 s ping deadline and the 300 s run-step deadline (the service
  // sees them rounded up to the precision of the wire's time-out field).
  EXPECT_LE(calls[0].deadline_left.count(), 1100);
  // The lower bounds leave room for the time a call takes to arrive; the counts are in
  // milliseconds.
  EXPECT_GT(calls[0].deadline_left.count(), 500);
  for (int i : {1, 2}) {
    EXPECT_LE(calls[i].deadline_left.count(), 301'100);
    EXPECT_GT(calls[i].deadline_left.count(), 299'000);
  }
}

TEST(Connection, SetPortBounds) {
  // SetPort returns an error, so true means that the port was refused.
  EXPECT_TRUE(tvapi::SetPort(0));
  EXPECT_TRUE(tvapi::SetPort(-1));
  EXPECT_TRUE(tvapi::SetPort(65536));
  EXPECT_FALSE(tvapi::SetPort(65535));
  EXPECT_EQ(tvapi::Port(), 65535);
  EXPECT_TRUE(tvapi::SetPort(70000));
  EXPECT_EQ(tvapi::Port(), 65535);  // a refused port stores nothing
  // The port is kept for the whole process and stays at 1 after this test, so later tests that
  // need a service set their own.
  EXPECT_FALSE(tvapi::SetPort(1));
  EXPECT_EQ(tvapi::Port(), 1);
}

TEST(Connection, NothingListeningFailsAfterTheConnectDeadline) {
  tvtest::EnsureClientTestMachine();
  ASSERT_FALSE(tvapi::SetPort(std::stoi(closed_port())));
  tvtest::NothingListens down;  // 300 ms instead of the product's 3 s
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(tvutils::CheckTarvoServer());
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the check waits out its deadline instead of giving up at the first
  // refused connection; 50 ms are allowed for timer inaccuracy.
  EXPECT_GE(took, tvtest::NothingListens::kConnect - std::chrono::milliseconds(50));
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  // No client after the liveness check: the run step answers 14, it does not go on without one.
  tvapi::RunStep step;
  // The run step reports 14, the gRPC code UNAVAILABLE, although the command line gives 9 for the
  // same message when the common check fails.
  const common::Error e = tvapi::StartRunStep(step);
  EXPECT_EQ(e, common::Error::status(14, "TARVO service is not running"));
  EXPECT_EQ(step.client, nullptr);
}

TEST(Connection, AProxyInTheEnvironmentIsNotUsed) {
  tvtest::EnsureClientTestMachine();
  tvtest::FakeTarvoService fake;
  // A proxy that would swallow every connection.
  const std::string proxy = "http://127.0.0.1:" + closed_port();
  setenv("http_proxy", proxy.c_str(), 1);
  setenv("grpc_proxy", proxy.c_str(), 1);
  setenv("https_proxy", proxy.c_str(), 1);
  ASSERT_FALSE(tvapi::SetPort(fake.port()));
  // The result is stored so that the variables, which hold for the whole process, are removed
  // before it is judged. The proxy port is closed, so a connection made through it could not
  // succeed.
  const bool up = tvutils::CheckTarvoServer();
  unsetenv("http_proxy");
  unsetenv("grpc_proxy");
  unsetenv("https_proxy");
  EXPECT_TRUE(up);
  EXPECT_EQ(fake.call_count("Ping"), 1);
}

TEST(Connection, FilterFailedIds) {
  google::protobuf::RepeatedPtrField<tvapi::FailedIDStatus> failed;
  failed.Add()->set_id(1);
  // Every occurrence of a failed ID is dropped and the order of the rest is kept. The next line
  // shows that duplicates which did not fail are not merged.
  EXPECT_EQ(tvapi::FilterFailedIds({0, 1, 2, 1}, failed), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(tvapi::FilterFailedIds({3, 3}, {}), (std::vector<uint32_t>{3, 3}));
}

TEST(Connection, CompletionListings) {
  tvtest::EnsureClientTestMachine();
  tvtest::FakeTarvoService fake;
  tvapi::PhysicalDriveListIDReply pds;
  pds.add_pd_ids(0);
  pds.add_pd_ids(5);
  fake.reply<tvapi::PhysicalDriveListIDRequest, tvapi::PhysicalDriveListIDReply>("PhysicalDriveListID", pds);
  // The answer is computed from the request, so the 12 expected below shows that group 2 was
  // really asked for (2 + 10).
  fake.on<tvapi::VirtualDriveListIDRequest, tvapi::VirtualDriveListIDReply>(
      "VirtualDriveListID", [](const tvapi::VirtualDriveListIDRequest& req, tvapi::VirtualDriveListIDReply* rep) {
        rep->add_vd_ids(req.dg_id() + 10);
        return grpc::Status::OK;
      });
  tvapi::NVMeDriveListPathReply paths;
  paths.add_nvme_paths("\\\\?\\pci#nvme0");
  fake.reply<tvapi::NVMeDriveListPathRequest, tvapi::NVMeDriveListPathReply>("NVMeDriveListPath", paths);
  ASSERT_FALSE(tvapi::SetPort(fake.port()));
  EXPECT_EQ(tvapi::GetExistPDIDs(), (std::vector<std::string>{"0", "5"}));
  EXPECT_EQ(tvapi::GetExistVDIDs(2), (std::vector<std::string>{"12"}));
  EXPECT_EQ(tvapi::GetAvailableNVMes(), (std::vector<std::string>{"\\\\?\\pci#nvme0"}));
  EXPECT_TRUE(tvapi::GetExistDGIDs().empty());  // the call fails: no candidates
}

}  // namespace
