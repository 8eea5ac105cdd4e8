// edit: attributes and values with their messages, the per-drive call loop, SED keys from a key file
// and from the prompt (answered through a pipe, or read from a replaced stream while the process's
// standard input is a terminal).

#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "fixture.h"
#include "tarvoapi_public.pb.h"

namespace {

namespace fs = std::filesystem;
using cqe::ClientTest;

// SetUp registers a success reply for each RPC these tests reach, so a test states only what
// differs: it replaces one reply with fake.on or fake.fail after SetUp has run.
class Edit : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    tvapi::DriveGroupListIDReply ids;
    // The gap at 2 is deliberate test data: a hotspare value of 3 is accepted while 2 is refused,
    // so membership in this list decides, not the range from lowest to highest.
    for (uint32_t id : {0u, 1u, 3u}) ids.add_dg_ids(id);
    fake.reply<tvapi::DriveGroupListIDRequest, tvapi::DriveGroupListIDReply>("DriveGroupListID", ids);
    fake.reply<tvapi::PhysicalDriveEditRequest, tvapi::PhysicalDriveEditReply>("PhysicalDriveEdit", {});
    fake.reply<tvapi::DriveGroupEditRequest, tvapi::DriveGroupEditReply>("DriveGroupEdit", {});
    fake.reply<tvapi::ConfigEditRequest, tvapi::ConfigEditReply>("ConfigEdit", {});
  }
  // Decodes the recorded requests in the order fake.calls() holds them and skips other methods, so
  // element i is the i-th PhysicalDriveEdit of the test, counted over all runs so far.
  std::vector<tvapi::PhysicalDriveEditRequest> pd_edits() const {
    std::vector<tvapi::PhysicalDriveEditRequest> out;
    for (const auto& c : fake.calls()) {
      if (c.method != "PhysicalDriveEdit") continue;
      out.emplace_back().ParseFromString(c.request);
    }
    return out;
  }
  // Runs with std::cin reading `input`; the prompt reads that stream, whatever descriptor 0 is (a
  // terminal when the suite runs from one: SedKeys.PromptReadsOneLineAndNeverShowsIt puts one
  // there on purpose).
  tvtest::RunResult run_with_input(const std::string& input, std::vector<std::string> args) {
    std::istringstream in(input);
    auto* old = std::cin.rdbuf(in.rdbuf());
    auto r = run(std::move(args));
    // The old buffer goes back before `in` is destroyed, or std::cin would point at a dead buffer.
    // Setting a buffer also resets the stream state, so an end of input met in this run does not
    // carry over to the next one.
    std::cin.rdbuf(old);
    std::cin.clear();
    return r;
  }
};

TEST_F(Edit, PhysicalDrivesOneCallEachInOrderAndPartialFailure) {
  // Only the middle drive is refused, so the later call for PD2 proves that the loop goes on after
  // a failure.
  fake.on<tvapi::PhysicalDriveEditRequest, tvapi::PhysicalDriveEditReply>(
      "PhysicalDriveEdit", [](const tvapi::PhysicalDriveEditRequest& req, tvapi::PhysicalDriveEditReply*) {
        if (req.pd_id() == 1) return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "PD1 is not ready");
        return grpc::Status::OK;
      });
  auto r = run({"edit", "pd", "0-2", "locating", "start"});
  // An exit status keeps eight bits, and 1001 - 3 * 256 = 233; the value compared here is the full
  // one, before that cut.
  EXPECT_EQ(r.status, 1001);  // the process keeps 233 of it
  // The lines are grouped by outcome, not by call order: PD2 is reported before PD1 although it
  // was edited after it.
  EXPECT_EQ(r.err,
            "Edit physical drive failed: Failed to edit some PDs.\n"
            "Edit physical drive PD0 successfully.\n"
            "Edit physical drive PD2 successfully.\n"
            "Edit physical drive PD1 failed: PD1 is not ready\n");
  const auto edits = pd_edits();
  // This has to be an ASSERT, since the loop below indexes three elements.
  ASSERT_EQ(edits.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(edits[i].pd_id(), i);
    EXPECT_EQ(edits[i].attr(), "locating");
    EXPECT_EQ(edits[i].val(), "start");
    EXPECT_FALSE(edits[i].assume_clean());
    EXPECT_FALSE(edits[i].has_sed_key());
  }
  // The two codes differ in level: 1001 stands for the partial failure of the whole command, while
  // 9 is the number of the gRPC status FAILED_PRECONDITION that the handler gave for PD1.
  r = run_json({"edit", "pd", "0-2", "locating", "start"});
  EXPECT_EQ(r.out,
            "{\n    \"ErrorCode\": 1001,\n    \"ErrorMessage\": \"Failed to edit some PDs.\",\n    \"Result\": {\n"
            "        \"SuccessfulPdIds\": [\n            0,\n            2\n        ],\n"
            "        \"FailedPdIds\": [\n            {\n                \"Id\": 1,\n                \"ErrorCode\": 9,\n"
            "                \"ErrorMessage\": \"PD1 is not ready\"\n            }\n        ]\n    }\n}\n");
  // PD3 takes the OK branch of the handler. With no failure the list of failed drives is null, not
  // an empty array, which matters to whoever parses the output.
  r = run_json({"edit", "pd", "3", "locating", "stop"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\"SuccessfulPdIds\": [\n            3\n        ],\n        \"FailedPdIds\": null\n"),
            std::string::npos)
      << r.out;
}

TEST_F(Edit, AttributesAndValues) {
  // Hotspare values are expanded and joined: "0-1" and "3" become "0,1,3", while "3,1" and "1"
  // become "3,1", so the order of first mention is kept and a duplicate is dropped. A surplus
  // argument is ignored for pd ("good", "extra" sends "good") but refused for dg, which wants
  // exactly three.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;  // the value sent, or the start of the refusal line
  } cases[] = {
      {{"pd", "0", "marker", "offline"}, 0, "offline"},
      {{"pd", "0", "marker", "good", "extra"}, 0, "good"},
      {{"pd", "0", "hotspare", "0-1", "3"}, 0, "0,1,3"},
      {{"pd", "0", "hotspare", "3,1", "1"}, 0, "3,1"},
      {{"pd", "0", "hotspare", "global"}, 0, "global"},
      {{"pd", "0", "hotspare", "none"}, 0, "none"},
      {{"pd", "0", "hotspare", "2"}, 3,
       "Edit physical drive failed: Invalid hotspare value: 2 (Expects: [none global 0 1 3])\n"},
      {{"pd", "0", "hotspare", "7"}, 3,
       "Edit physical drive failed: Invalid hotspare value: 7 (Expects: [none global 0 1 3])\n"},
      {{"pd", "0", "marker", "bogus"}, 3,
       "Edit physical drive failed: Invalid marker value: bogus (Expects: [offline online bad good])\n"},
      {{"pd", "0", "colour", "red"}, 3, "Edit physical drive failed: Unknown attribute: colour (Expects: ["},
      {{"pd", "32", "locating", "start"}, 3, "Edit physical drive failed: Specified PD ID incorrect format: "},
      {{"pd", "0", "locating"}, 3, "Edit physical drive failed: Requires at least 3 argument(s)\n"},
      {{"dg", "0", "rescue_mode", "off"}, 3, "Edit drive group failed: Invalid rescue_mode value: off (Expects: [on])\n"},
      {{"dg", "x", "rebuild_speed", "high"}, 3,
       "Edit drive group failed: Specified DG ID incorrect format: parsing \"x\": invalid syntax\n"},
      {{"dg", "0", "rebuild_speed"}, 3, "Edit drive group failed: Requires exactly 3 argument(s)\n"},
      {{"dg", "0", "marker", "forced_online", "x"}, 3, "Edit drive group failed: Requires exactly 3 argument(s)\n"},
  };
  for (const auto& c : cases) {
    // Earlier accepted rows have already raised the count, so it is taken afresh for each row; a
    // refused row must leave it unchanged, which shows that the check comes before any call.
    const int pd_calls = fake.call_count("PhysicalDriveEdit");
    std::vector<std::string> args = {"edit"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run(args);
    // The row without a value has only three arguments, so args[3] is read only when it exists.
    const std::string what = c.args[2] + " " + (c.args.size() > 3 ? c.args[3] : "");
    EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
    if (c.status != 0) {
      // rfind with position 0 can match only at the start, so this is a prefix test; whatever
      // follows the refusal line is not compared.
      EXPECT_EQ(r.err.rfind(c.text, 0), 0u) << r.err;
      EXPECT_EQ(fake.call_count("PhysicalDriveEdit"), pd_calls);
    } else {
      EXPECT_EQ(r.err, "Edit physical drive successfully.\nEdit physical drive PD0 successfully.\n") << what;
      const auto req = fake.last_request<tvapi::PhysicalDriveEditRequest>("PhysicalDriveEdit");
      EXPECT_EQ(req.attr(), c.args[2]);
      EXPECT_EQ(req.val(), c.text) << what;
    }
  }
  // Every dg row in the table is a refusal, so none of them may have reached the service.
  EXPECT_EQ(fake.call_count("DriveGroupEdit"), 0);

  auto r = run({"edit", "dg", "1", "rebuild_speed", "high"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Edit drive group successfully.\n");
  const auto req = fake.last_request<tvapi::DriveGroupEditRequest>("DriveGroupEdit");
  EXPECT_EQ(req.dg_id(), 1);
  EXPECT_EQ(req.attr(), "rebuild_speed");
  EXPECT_EQ(req.val(), "high");
  // For a drive group the gRPC code itself becomes the status: NOT_FOUND is 5, and 5 is expected
  // below, unlike the 1001 of a partly failed drive edit.
  fake.fail("DriveGroupEdit", grpc::StatusCode::NOT_FOUND, "DG 2 does not exist");
  r = run({"edit", "dg", "2", "locating", "start"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "Edit drive group failed: DG 2 does not exist\n");

  // The help lists the table, with the placeholder of existing drive groups.
  r = run({"edit", "pd", "--help"});
  EXPECT_NE(r.out.find("<Attribute> <Value>:\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  hotspare: none\n            global\n            <DG_ID>\n"), std::string::npos) << r.out;
}

// Adds a temporary directory for key files and a way to read back the keys sent, on top of the
// replies set up by Edit.
class SedKeys : public Edit {
 protected:
  void SetUp() override {
    Edit::SetUp();
    std::string tmpl = (fs::temp_directory_path() / "tarvoctl-sed-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, so it needs the string's own
    // buffer, and `dir` can be set only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // With an error_code a failed cleanup is ignored instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir, ec);
    Edit::TearDown();
  }
  std::string key_file(const std::string& content) {
    // The counter gives each call a new file, keys1.txt first, so a test can hold several at once.
    const fs::path p = dir / ("keys" + std::to_string(++files) + ".txt");
    // Binary mode keeps "\r\n" and a missing last line end as given. The temporary stream is
    // closed at the end of the statement, so the content is on file before the command opens it.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  // Looks at the latest ConfigEdit only, and at the first range key of each drive. Copying into a
  // std::map gives a plain value to compare, whatever order the protobuf map iterates in.
  std::map<std::string, std::string> sent_keys() const {
    const auto req = fake.last_request<tvapi::ConfigEditRequest>("ConfigEdit");
    EXPECT_EQ(req.type(), tvapi::CT_SED);
    std::map<std::string, std::string> out;
    for (const auto& [guid, key] : req.sed_conf().key_map()) out[guid] = key.range_key().at(0);
    return out;
  }
  fs::path dir;
  int files = 0;
};

TEST_F(SedKeys, KeyFile) {
  // Five lines give two entries: the empty line and the line of blanks are skipped, blanks around
  // the identifier and before the key are dropped, and the last line counts although it has no
  // line end.
  const std::string good = key_file(
      "nqn.2014-08.org.nvmexpress:uuid:0001 ,  my secret key \r\n"
      "\n"
      "   \r\n"
      "  naa.5000c500a1b2c3d4,k2\n"
      "nqn.2014-08.org.nvmexpress:uuid:0001, replaced key");
  auto r = run({"edit", "config", "sed", "file", good});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Edit config successfully.\n");
  // Blanks inside a key are part of it; a later line for the same drive replaces an earlier one.
  EXPECT_EQ(sent_keys(), (std::map<std::string, std::string>{{"nqn.2014-08.org.nvmexpress:uuid:0001", "replaced key"},
                                                             {"naa.5000c500a1b2c3d4", "k2"}}));

  struct Case {
    std::string content;
    std::string message;  // before ": <file>"
  } cases[] = {
      {"naa.1,k1\nnqn.2,secret,more\n", "Invalid format in file {f}, line 2"},
      {"naa.1 secret\n", "Invalid format in file {f}, line 1"},
      {"t10.ok,k\nnaa.1 , \n", "Empty key in file {f}, line 2"},
      {"abc,secret\n", "Invalid GUID: abc"},
  };
  // The accepted file above has already made a call, so the refusals are measured against this
  // count and not against zero.
  const int calls = fake.call_count("ConfigEdit");
  for (const auto& c : cases) {
    const std::string f = key_file(c.content);
    std::string message = c.message;
    // The GUID message has no placeholder, hence the check for npos before replacing.
    if (auto at = message.find("{f}"); at != std::string::npos) message.replace(at, 3, f);
    r = run({"edit", "config", "sed", "file", f});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err.rfind("Edit config failed: " + message + ": " + f + "\nUsage:", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("secret"), std::string::npos);  // no key is ever shown
  }
  r = run({"edit", "config", "sed", "file", (dir / "missing.txt").string()});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(fake.call_count("ConfigEdit"), calls);
}

// A key file that cannot be read is an error; what is no regular file, or more than the service
// could take, is refused before it is read (a FIFO or /dev/zero would never end).
TEST_F(SedKeys, KeyFilesThatAreNotReadAreErrors) {
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path big = dir / "big.txt";
  std::ofstream(big, std::ios::binary) << "naa.1,k\n";
  fs::resize_file(big, 1u << 20);  // sparse: 1 MiB of which the first line is written
  const fs::path at_limit = dir / "at_limit.txt";
  // "naa.1,k" is 7 bytes and 65529 line ends follow, 65536 in all. The padding is only empty
  // lines, which are skipped, so the file still yields a single key.
  std::ofstream(at_limit, std::ios::binary) << "naa.1,k" << std::string(65536 - 7, '\n');
  // /proc/self/mem passes as a regular file of size 0 and fails only when read, since nothing is
  // mapped at address 0; it therefore reaches the read error that the other rows never get to.
  struct Case {
    std::string file;
    std::string message;  // before ": <file>"
  } cases[] = {
      {dir.string(), "{f} is not a regular file"},
      {fifo.string(), "{f} is not a regular file"},
      {"/dev/zero", "{f} is not a regular file"},
      {"/proc/self/mem", "read {f}: Input/output error"},
      {big.string(), "{f} is larger than 65536 bytes"},
  };
  const int calls = fake.call_count("ConfigEdit");
  for (const auto& c : cases) {
    std::string message = c.message;
    message.replace(message.find("{f}"), 3, c.file);
    const auto r = run({"edit", "config", "sed", "file", c.file});
    EXPECT_EQ(r.status, 3) << c.file;
    EXPECT_EQ(r.err.rfind("Edit config failed: " + message + ": " + c.file + "\nUsage:", 0), 0u) << r.err;
  }
  EXPECT_EQ(fake.call_count("ConfigEdit"), calls);
  // A file of exactly the limit is read.
  const auto r = run({"edit", "config", "sed", "file", at_limit.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sent_keys(), (std::map<std::string, std::string>{{"naa.1", "k"}}));
}

// The status depends on the kind of refusal: 3 for a wrong number of arguments, 5 for an unknown
// config and 9 for a bad GUID on the command line, whereas the same GUID error from a key file
// gives 3. The last row holds a sequence that would set a terminal's title if it were printed raw.
TEST_F(SedKeys, ArgumentChecks) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"config"}, 3, "Edit config failed: Requires at least 1 argument(s)\n"},
      {{"config", "led", "x"}, 5, "Edit config failed: Unknown config:  led\n"},
      {{"config", "sed"}, 3, "Edit config failed: Requires at least 2 argument(s)\n"},
      {{"config", "sed", "file"}, 3, "Edit config failed: Requires exactly 3 argument(s)\n"},
      {{"config", "sed", "nqn.1", "key"}, 3, "Edit config failed: Requires exactly 2 argument(s)\n"},
      {{"config", "sed", "bogus"}, 9, "Edit config failed: Invalid GUID: bogus\n"},
      // A drive identifier holds no control characters; the refused text is shown escaped.
      {{"config", "sed", "nqn.x\x1b]0;owned\x07"}, 9, "Edit config failed: Invalid GUID: nqn.x\\x1b]0;owned\\x07\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"edit"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run(args);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
  EXPECT_EQ(fake.call_count("ConfigEdit"), 0);
}

// The process's standard input on a pseudo-terminal of its own for the life of the object, as when
// the suite runs from a terminal.
class StdinOnTerminal {
 public:
  StdinOnTerminal() {
    // If this fails, the descriptors stay at -1 and the destructor has nothing to undo; ok() then
    // reports false.
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    // The original must be duplicated first, because dup2 closes whatever descriptor 0 referred
    // to.
    saved_ = dup(STDIN_FILENO);
    ok_ = saved_ >= 0 && dup2(slave_, STDIN_FILENO) == STDIN_FILENO;
  }
  ~StdinOnTerminal() {
    if (saved_ >= 0) {
      // Once descriptor 0 refers to the original input again, the spare copy can be closed; the
      // terminal's two ends go last.
      dup2(saved_, STDIN_FILENO);
      close(saved_);
    }
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  // A copy would restore and close the same descriptors a second time.
  StdinOnTerminal(const StdinOnTerminal&) = delete;
  StdinOnTerminal& operator=(const StdinOnTerminal&) = delete;
  bool ok() const { return ok_; }
  // Descriptor 0 is a duplicate of slave_, so a change of terminal modes made through it is
  // visible here. A failed query counts as echo off, which makes the test fail rather than pass by
  // accident.
  bool echo() const {
    termios t{};
    return tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }

 private:
  int master_ = -1, slave_ = -1, saved_ = -1;
  bool ok_ = false;
};

TEST_F(SedKeys, PromptReadsOneLineAndNeverShowsIt) {
  // The key ends at the first line end and loses the "\r" before it; "next line" must not become
  // part of it.
  auto r = run_with_input("my s3cret key\r\nnext line\n", {"edit", "config", "sed", "t10.ATA SIM 0001"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Enter Key: ");
  EXPECT_EQ(r.err, "Edit config successfully.\n");
  EXPECT_EQ(sent_keys(), (std::map<std::string, std::string>{{"t10.ATA SIM 0001", "my s3cret key"}}));

  // The prompt acts on the stream it reads: a terminal on the process's standard input is left
  // alone (its echo stays on, no line end is printed for it).
  {
    // The block limits the terminal's life, so the process's own standard input is back before the
    // next runs.
    StdinOnTerminal terminal;
    ASSERT_TRUE(terminal.ok());
    r = run_with_input("other key\n", {"edit", "config", "sed", "t10.ATA SIM 0002"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Enter Key: ");
    EXPECT_TRUE(terminal.echo());
    EXPECT_EQ(sent_keys(), (std::map<std::string, std::string>{{"t10.ATA SIM 0002", "other key"}}));
  }

  // An empty key would leave a drive that cannot be unlocked; no line at all is a read failure.
  r = run_with_input("\n", {"edit", "config", "sed", "t10.ATA SIM 0001"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err.rfind("Edit config failed: Empty key\n", 0), 0u) << r.err;
  r = run_with_input("", {"edit", "config", "sed", "t10.ATA SIM 0001"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err.rfind("Edit config failed: Failed to read key\n", 0), 0u) << r.err;
  // Only the two accepted keys made a call; the empty key and the missing line were refused before
  // one.
  EXPECT_EQ(fake.call_count("ConfigEdit"), 2);
}

// Runs the real binary in a child process, so descriptors 0 to 2 are real pipes rather than a
// replaced stream, and the port that run() would append is passed by hand.
TEST_F(SedKeys, PromptAnsweredThroughAPipe) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  // Built before the fork, which leaves the child nothing to do but rearrange descriptors and
  // exec.
  const std::string port = fake.port_text();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // Output and errors share one pipe, so the text read back also shows that the prompt comes out
    // before the result message.
    dup2(out[1], 2);
    // If the child kept this write end, its own standard input would never reach end of file.
    close(in[1]);
    close(out[0]);
    execl(TARVOCTL_BIN, TARVOCTL_BIN, "edit", "config", "sed", "naa.5000c500a1b2c3d4", "--daemon-port", port.c_str(),
          static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers and buffered output inherited
    // from the test process, and the parent sees 127 as the status.
    _exit(127);
  }
  close(in[0]);
  // While the parent holds a write end of this pipe, the read loop below cannot see end of file.
  close(out[1]);
  const std::string key = "piped key\n";
  // Ten bytes fit in the pipe's buffer, so the write does not wait for the child to start reading.
  ASSERT_EQ(write(in[1], key.data(), key.size()), static_cast<ssize_t>(key.size()));
  close(in[1]);
  std::string shown;
  char buf[256];
  // Drains the pipe until the child's end closes, and only then waits for it; waiting first could
  // hang if the child blocked on a full pipe.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) shown.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << shown;
  EXPECT_EQ(shown, "Enter Key: Edit config successfully.\n");
  EXPECT_EQ(sent_keys(), (std::map<std::string, std::string>{{"naa.5000c500a1b2c3d4", "piped key"}}));
}

}  // namespace
