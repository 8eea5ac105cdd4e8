// Shell completion: the candidate helpers, the walk of a line through the tree, the candidates of
// the commands against a fake service, and the scripts of the three shells completing through the
// program's hidden completion command.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/tarvoctl/root.h"
#include "internal/tvcmd/command.h"
#include "pkg/common/parse.h"
#include "pkg/common/run.h"
#include "tvtest/client_run.h"
#include "tvtest/fake_service.h"

namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

std::string joined(const Words& words) {
  std::string s;
  for (const auto& w : words) s += w + "\n";
  return s;
}

// ---- the helpers behind the commands' candidates ----------------------------------------------

TEST(CompletionHelpers, RemainingAndFromTables) {
  using common::CompDirective;
  struct Case {
    Words candidates, on_line;
    std::string typed;
    Words want;
    CompDirective directive;
  } cases[] = {
      {{"0", "1", "2"}, {}, "", {"0", "1", "2"}, CompDirective::no_file_comp},
      // A removed candidate's place is taken by the last one.
      {{"0", "1", "2", "3"}, {"1"}, "", {"0", "3", "2"}, CompDirective::no_file_comp},
      {{"0", "1", "2"}, {"0", "1"}, "", {"2"}, CompDirective::no_space},
      {{"0", "1", "10", "2"}, {}, "1", {"1", "10"}, CompDirective::no_file_comp},
      // The count that decides the directive is taken before the typed text is applied.
      {{"1", "10", "2"}, {"2"}, "10", {"10"}, CompDirective::no_file_comp},
      {{"0", "10"}, {"0"}, "1", {"10"}, CompDirective::no_space},
      {{"0", "1"}, {"0", "0", "7"}, "", {"1"}, CompDirective::no_space},
      {{"0", "1"}, {"0-1"}, "", {"0", "1"}, CompDirective::no_file_comp},  // a range is no ID on the line
      {{}, {}, "", {}, CompDirective::no_space},
  };
  for (const auto& c : cases) {
    const auto got = common::CompleteRemaining(c.candidates, c.on_line, c.typed);
    EXPECT_EQ(got.candidates, c.want) << joined(c.candidates) << "typed " << c.typed;
    EXPECT_EQ(got.directive, c.directive) << joined(c.candidates) << "typed " << c.typed;
  }
  auto from = common::CompleteFrom({"RAID0", "RAID1", "RAID10"}, "RAID1");
  EXPECT_EQ(from.candidates, (Words{"RAID1", "RAID10"}));
  EXPECT_EQ(from.directive, CompDirective::no_file_comp);
  from = common::CompleteFrom({"RAID0"}, "raid");
  EXPECT_TRUE(from.candidates.empty());
  EXPECT_EQ(from.directive, CompDirective::no_file_comp);
}

// ---- the walk of a line through a tree ----------------------------------------------------------

// A small tree of its own, so that the walk does not depend on which commands exist. The noun's
// hook answers with the positional arguments it was given.
std::unique_ptr<tvcmd::Command> small_tree() {
  auto root = std::make_unique<tvcmd::Command>();
  root->use = "tarvoctl";
  root->persistent_flags.add_text("format", 0, "default", "output format <default|json>");
  auto grp = std::make_unique<tvcmd::Command>();
  grp->use = "grp";
  grp->aliases = {"g", "gr"};
  grp->short_help = "A group: with a colon's and a quote's \"text\"";
  auto noun = std::make_unique<tvcmd::Command>();
  noun->use = "noun <ID>";
  noun->aliases = {"n"};
  noun->short_help = "A noun";
  noun->run = [](tvcmd::Command&, const tvcmd::Args&) { return common::Error(); };
  noun->flags.add_int32("count", 'c', 0, "how many");
  noun->flags.add_bool("all", 'a', false, "all of them");
  noun->flags.add_text("secret-flag", 0, "", "not shown").hidden = true;
  noun->complete = [](tvcmd::Command&, const tvcmd::Args& args, const std::string& typed) {
    std::string seen = "seen:";
    for (const auto& a : args) seen += (seen.size() > 5 ? "," : "") + a;
    return common::Completion{{seen + "|" + typed}, common::CompDirective::no_space};
  };
  auto secret = std::make_unique<tvcmd::Command>();
  secret->use = "secret";
  secret->hidden = true;
  grp->add(std::move(noun));
  root->add(std::move(grp));
  root->add(std::move(secret));
  return root;
}

TEST(CompletionWalk, WordsFlagsAndHookOfTheCommandOnTheLine) {
  const std::string grp = "grp\tA group: with a colon's and a quote's \"text\"\n";
  struct Case {
    Words words;
    std::string typed;
    std::string want;
  } cases[] = {
      {{}, "", grp + ":2\n"},  // the hidden command is not offered
      {{}, "g", grp + ":2\n"},  // a name that matches: its aliases are not listed besides it
      {{}, "s", ":2\n"},
      {{}, "-", ":2\n"},  // a line must begin with a command
      {{"grp"}, "", "noun\tA noun\n:2\n"},
      {{"gr"}, "n", "noun\tA noun\n:2\n"},
      {{"grp", "--format", "json"}, "", "noun\tA noun\n:2\n"},
      {{"g", "noun"}, "--c", "--count\thow many\n:2\n"},
      {{"g", "n"}, "-",
       "--help\thelp for noun\n-h\thelp for noun\n--count\thow many\n-c\thow many\n--all\tall of them\n"
       "-a\tall of them\n--format\toutput format <default|json>\n:2\n"},
      // The value of a flag is left to the shell.
      {{"g", "n", "--count"}, "", ":0\n"},
      {{"g", "n"}, "--count=", ":0\n"},
      // Flag values are no positional arguments; boolean flags take no value; all after "--" are.
      {{"g", "n", "--count", "3", "p1", "-a", "--format=json", "p2"}, "p", "seen:p1,p2|p\n:1\n"},
      {{"g", "n", "-c5", "--", "-x"}, "", "seen:-x|\n:1\n"},
      {{"g", "n", "--bogus", "p1"}, "", "seen:p1|\n:1\n"},
      // A value the run would refuse: the hook is not asked.
      {{"g", "n", "--count", "abc"}, "", ":2\n"},
      // A group with an argument and no hook: file names.
      {{"grp", "zzz"}, "", ":0\n"},
      {{"secret"}, "", ":0\n"},
  };
  for (const auto& c : cases) {
    auto tree = small_tree();
    EXPECT_EQ(tvcmd::FormatCompletionReply(tvcmd::Complete(*tree, c.words, c.typed)), c.want)
        << joined(c.words) << "typed '" << c.typed << "'";
  }

  // The gate sees the flags of the line; refused, the hook is not asked.
  auto tree = small_tree();
  std::string format_seen;
  const auto reply = tvcmd::Complete(*tree, {"g", "n", "--format", "json"}, "", [&](tvcmd::Command& cmd) {
    format_seen = cmd.get_text("format");
    return false;
  });
  EXPECT_EQ(format_seen, "json");
  EXPECT_EQ(tvcmd::FormatCompletionReply(reply), ":2\n");
}

TEST(CompletionWalk, ReplyLinesHoldNoControlCharacters) {
  tvcmd::CompletionReply reply;
  reply.directive = tvcmd::kCompNoSpace;
  reply.candidates = {{"ok", ""}, {"two\nlines", ""}, {"tab\there", ""}, {"", ""}, {"word", "bad\tdescription"}};
  EXPECT_EQ(tvcmd::FormatCompletionReply(reply), "ok\nword\n:1\n");
}

// ---- the commands' candidates, from a fake service ----------------------------------------------

const char* kScsiPath = "\\\\?\\scsi#disk&ven_nvme&prod_x#7&1&0&000000#{53f56307}";

class CommandCompletion : public ::testing::Test {
 protected:
  CommandCompletion() {
    tvtest::EnsureClientTestMachine();
    tvapi::PhysicalDriveListIDReply pds;
    for (uint32_t id : {0, 1, 2}) pds.add_pd_ids(id);
    fake.reply<tvapi::PhysicalDriveListIDRequest, tvapi::PhysicalDriveListIDReply>("PhysicalDriveListID", pds);
    tvapi::DriveGroupListIDReply dgs;
    for (uint32_t id : {0, 1}) dgs.add_dg_ids(id);
    fake.reply<tvapi::DriveGroupListIDRequest, tvapi::DriveGroupListIDReply>("DriveGroupListID", dgs);
    fake.on<tvapi::VirtualDriveListIDRequest, tvapi::VirtualDriveListIDReply>(
        "VirtualDriveListID", [](const tvapi::VirtualDriveListIDRequest& req, tvapi::VirtualDriveListIDReply* rep) {
          if (req.dg_id() == 0) {
            rep->add_vd_ids(0);
            rep->add_vd_ids(1);
          } else if (req.dg_id() == 1) {
            rep->add_vd_ids(5);
          }
          return grpc::Status::OK;
        });
    tvapi::NVMeDriveListPathReply paths;
    for (const char* p : {"/dev/nvme0n1", "/dev/nvme1n1", kScsiPath, "nqn.test:disk:7"}) paths.add_nvme_paths(p);
    fake.reply<tvapi::NVMeDriveListPathRequest, tvapi::NVMeDriveListPathReply>("NVMeDriveListPath", paths);
  }

  // The hidden command as the scripts run it, the port flag after the words.
  tvtest::RunResult complete(Words words, const std::string& typed) {
    Words args = {tvcmd::kCompleteCommand};
    args.insert(args.end(), words.begin(), words.end());
    args.insert(args.end(), {"--daemon-port", fake.port_text(), typed});
    return tvtest::RunTarvoctl(args);
  }

  tvtest::FakeTarvoService fake;
};

TEST_F(CommandCompletion, CandidatesOfEachCommand) {
  const std::string scsi = kScsiPath;
  struct Case {
    Words words;
    std::string typed;
    std::string want;
  } cases[] = {
      {{"create", "pd"}, "", "/dev/nvme0n1\n/dev/nvme1n1\n" + scsi + "\nnqn.test:disk:7\n:2\n"},
      {{"create", "pd", "/dev/nvme0n1"}, "", "nqn.test:disk:7\n/dev/nvme1n1\n" + scsi + "\n:2\n"},
      {{"create", "pd", "/dev/nvme0n1", "/dev/nvme1n1", "nqn.test:disk:7"}, "", scsi + "\n:1\n"},
      {{"create", "pd"}, "/dev/nvme1", "/dev/nvme1n1\n:2\n"},
      {{"create", "dg"}, "", "RAID0\nRAID1\nRAID10\nRAID5\nRAID6\n:2\n"},
      {{"create", "dg"}, "RAID1", "RAID1\nRAID10\n:2\n"},
      {{"create", "dg", "RAID5", "0"}, "", "2\n1\n:2\n"},
      {{"create", "dg", "RAID5", "0", "2"}, "", "1\n:1\n"},
      {{"create", "vd"}, "", "0\n1\n:2\n"},
      {{"create", "vd", "0"}, "", ":2\n"},
      {{"delete", "pd", "1"}, "", "0\n2\n:2\n"},
      {{"delete", "pd"}, "2", "2\n:2\n"},
      {{"delete", "dg", "0"}, "", "1\n:1\n"},
      {{"delete", "vd"}, "", "0\n1\n:2\n"},
      // The group's own ID is no VD ID on the line.
      {{"delete", "vd", "0"}, "", "0\n1\n:2\n"},
      {{"d", "vd", "0", "1"}, "", "0\n:1\n"},
      {{"delete", "vd", "1"}, "", "5\n:1\n"},
      {{"delete", "vd", "7"}, "", ":1\n"},  // no such group
      {{"edit", "pd"}, "", "0\n1\n2\n:2\n"},
      {{"edit", "pd", "0"}, "", "hotspare\nlocating\nmarker\n:2\n"},
      {{"edit", "pd", "0-2"}, "lo", "locating\n:2\n"},
      {{"edit", "pd", "0", "hotspare"}, "", "none\nglobal\n0\n1\n:2\n"},
      // No blank after a typed value, and never file names for edit.
      {{"edit", "pd", "0", "hotspare"}, "g", "global\n:3\n"},
      {{"edit", "dg", "1", "locating"}, "x", ":3\n"},
      {{"edit", "pd", "0", "marker", "bad"}, "", ":2\n"},
      {{"edit", "dg"}, "1", "1\n:2\n"},
      {{"edit", "dg", "1"}, "r", "rebuild_speed\nrescue_mode\n:2\n"},
      {{"edit", "dg", "1", "rebuild_speed"}, "", "low\nnormal\nhigh\n:2\n"},
      {{"set", "cc"}, "", "schedule_mode\npolicy\nexcluded_dgs\n:2\n"},
      {{"set", "cc", "policy"}, "", ":2\n"},
      {{"start", "cc"}, "", "manual_task\n:2\n"},
      // Commands without candidates of their own leave the word to the shell.
      {{"describe", "pd"}, "", ":0\n"},
  };
  for (const auto& c : cases) {
    const auto r = complete(c.words, c.typed);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.want) << joined(c.words) << "typed '" << c.typed << "'";
    EXPECT_EQ(r.err, "") << joined(c.words);
  }
  // No liveness check; each listing call has the run deadline of 300 s.
  EXPECT_EQ(fake.call_count("Ping"), 0);
  for (const auto& call : fake.calls()) {
    EXPECT_GT(call.deadline_left.count(), 299'000) << call.method;
    EXPECT_LE(call.deadline_left.count(), 301'000) << call.method;
  }
}

TEST_F(CommandCompletion, PortOfTheLineAndServiceDown) {
  // A port that the run would refuse: the service is not asked at all.
  auto r = tvtest::RunTarvoctl({tvcmd::kCompleteCommand, "delete", "pd", "--daemon-port", "0", ""});
  EXPECT_EQ(r.out, ":2\n");
  r = tvtest::RunTarvoctl({tvcmd::kCompleteCommand, "delete", "pd", "--daemon-port", "x", ""});
  EXPECT_EQ(r.out, ":2\n");
  // The port may also come before the command's arguments, in the "=" form.
  r = tvtest::RunTarvoctl({tvcmd::kCompleteCommand, "delete", "--daemon-port=" + fake.port_text(), "pd", ""});
  EXPECT_EQ(r.out, "0\n1\n2\n:2\n");
  EXPECT_EQ(fake.call_count("PhysicalDriveListID"), 1);
  // Nothing listens: no IDs, and nothing printed but the reply.
  std::string closed;
  {
    tvtest::FakeTarvoService gone;
    closed = gone.port_text();
  }
  {
    tvtest::NothingListens down;
    r = tvtest::RunTarvoctl({tvcmd::kCompleteCommand, "delete", "pd", "--daemon-port", closed, ""});
  }
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, ":1\n");
  EXPECT_EQ(r.err, "");
  // The first-word check lets the hidden command through; a real process ends with 0.
  const auto p = tvtest::RunTarvoctlProcess({tvcmd::kCompleteCommand, "set", "cc", "p"});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out, "policy\n:2\n");
  EXPECT_EQ(p.err, "");
}

// ---- the scripts ----------------------------------------------------------------------------------

std::string temp_script(const std::string& name, const std::string& text) {
  const fs::path p = fs::path(tvtest::EnsureClientTestMachine()).parent_path() / name;
  std::ofstream(p) << text;
  return p.string();
}

std::string find_shell(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const fs::path p = fs::path(dir) / name;
    if (access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

// A text in single quotes for the shells' command lines below.
std::string sq(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST(CompletionScripts, PassTheShellsSyntaxChecks) {
  auto root = tarvoctl::BuildRootCommand();
  EXPECT_EQ(tvcmd::CompletionScript(*root, "powershell"), "");
  for (const char* shell_name : {"bash", "zsh", "fish"}) {
    const std::string script = tvcmd::CompletionScript(*root, shell_name);
    EXPECT_NE(script.find(std::string(" ") + tvcmd::kCompleteCommand + " "), std::string::npos) << shell_name;
    const auto r = tvtest::RunTarvoctl({"completion", shell_name});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, script) << shell_name;
    const std::string shell = find_shell(shell_name);
    if (shell.empty()) continue;  // not installed here
    const auto run = common::RunProgramCombined(shell, {"-n", temp_script(std::string("tarvoctl.") + shell_name, script)});
    EXPECT_TRUE(run.started) << shell_name;
    EXPECT_EQ(run.exit_status, 0) << shell_name << ": " << run.output;
  }
}

TEST_F(CommandCompletion, ShellsCompleteThroughTheScript) {
  const std::string prog = tvtest::TarvoctlProgram();
  const std::string port = fake.port_text();
  auto root = tarvoctl::BuildRootCommand();

  if (const std::string bash = find_shell("bash"); !bash.empty()) {
    const std::string script = temp_script("complete.bash", tvcmd::CompletionScript(*root, "bash"));
    struct Case {
      std::string words;  // COMP_WORDS after the program, in bash syntax; the last is being completed
      std::string want;   // COMPREPLY, one a line
    } cases[] = {
        {"de", "delete\ndescribe\n"},
        {"delete vd --daemon-port " + port + " 0 ''", "0\n1\n"},
        // Words as typed, quotes and all: the program gets them with the quoting taken off.
        {"\"'delete'\" '\"pd\"' --daemon-port " + port + " '2'", "2\n"},
        {"create pd --daemon-port " + port + " '\\\\\\\\\\?\\\\scsi'", std::string(kScsiPath) + "\n"},
        {"list --format ''", ""},
        // bash's own split of "a=b" and "a:b": the words are put together again, and the shell is
        // offered only what follows the last ":".
        {"delete pd --daemon-port = " + port + " ''", "0\n1\n2\n"},
        {"create pd --daemon-port " + port + " nqn.test : d", "disk:7\n"},
    };
    for (const auto& c : cases) {
      const std::string probe = "source " + sq(script) + "; COMP_WORDS=(" + sq(prog) + " " + c.words +
                                "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _tarvoctl; "
                                "((${#COMPREPLY[@]})) && printf '%s\\n' \"${COMPREPLY[@]}\"; true";
      const auto run = common::RunProgramCombined(bash, {"-c", probe});
      EXPECT_EQ(run.output, c.want) << c.words;
    }
  }

  if (const std::string zsh = find_shell("zsh"); !zsh.empty()) {
    // Outside an interactive shell the completion system is not there: its two calls are stood in
    // for by functions that print what they are given.
    const std::string script = temp_script("complete.zsh", tvcmd::CompletionScript(*root, "zsh"));
    const std::string probe = "compdef() { :; }; _files() { print files; }; "
                              "compadd() { print -r -- \"opts ${(j: :)@[1,-6]}\"; print -rl -- \"${(@P)@[-1]}\"; }; "
                              "source " + sq(script) + "; words=(" + sq(prog) + " delete vd --daemon-port " + port +
                              " 0 ''); CURRENT=${#words}; _tarvoctl; "
                              "words=(" + sq(prog) + " delete dg --daemon-port " + port + " 0 ''); CURRENT=${#words}; "
                              "_tarvoctl; words=(" + sq(prog) + " list --format ''); CURRENT=${#words}; _tarvoctl";
    const auto run = common::RunProgramCombined(zsh, {"-f", "-c", probe});
    EXPECT_EQ(run.output, "opts \n0\n1\nopts -S \n1\nfiles\n");
  }

  if (const std::string fish = find_shell("fish"); !fish.empty()) {
    const std::string script = temp_script("complete.fish", tvcmd::CompletionScript(*root, "fish"));
    const auto run = common::RunProgramCombined(
        fish, {"--no-config", "-c",
               "source " + sq(script) + "; complete -C" + sq(prog + " delete vd --daemon-port " + port + " 0 ") +
                   "; complete -C" + sq(prog + " de")});
    EXPECT_EQ(run.output, "0\n1\ndelete\tDelete TARVO component\ndescribe\tShow details of a RAID component\n");
  }
}

}  // namespace
