// The `version` command with the service up and down, and the argument rule of `completion` (the
// scripts it writes are tested with the rest of shell completion).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/tvapi/client.h"
#include "internal/tvcmd/command.h"
#include "pkg/common/parse.h"
#include "pkg/common/run.h"
#include "tvtest/client_run.h"
#include "tvtest/fake_service.h"

namespace {

namespace fs = std::filesystem;
using tvtest::RunTarvoctl;

// The fake service lives until the return and is destroyed after its port text has been copied
// out, so the caller gets a port that has just been given up.
std::string closed_port() {
  tvtest::FakeTarvoService gone;
  return gone.port_text();
}

// Writes an executable shell script, creating its directories first. The inner block closes the
// stream before the script can be run: the body has to be flushed by then, and Linux refuses to
// execute a file still open for writing.
void write_program(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream f(path);
    f << "#!/bin/sh\n" << body;
  }
  // Replaces the mode instead of adding to it: owner read, write and execute, nothing for others.
  fs::permissions(path, fs::perms::owner_all);
}

// Gives the path under the product root without creating the program; a test that needs one there
// calls write_program first.
fs::path installed_server() {
  return fs::path(tvtest::EnsureClientTestMachine()) / "Corvalspire" / "bin" / "tarvo_server";
}

// Each test gets a new fake that answers both version calls. The program under the product root is
// a file shared between tests, so it is removed after each one; otherwise a script written by one
// test could be found by the next.
class VersionTest : public ::testing::Test {
 protected:
  VersionTest() {
    tvapi::VersionReply v;
    v.set_product_line("Corvalspire QV");
    v.set_server_version("2.1.0-7");
    fake.reply<tvapi::VersionRequest, tvapi::VersionReply>("Version", v);
    tvapi::ExtendedVersionReply x;
    x.set_kmod_version("1.4.2");
    fake.reply<tvapi::ExtendedVersionRequest, tvapi::ExtendedVersionReply>("ExtendedVersion", x);
  }
  ~VersionTest() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor. A file
    // that was not there is no error.
    fs::remove(installed_server(), ec);
  }
  tvtest::FakeTarvoService fake;
};

TEST_F(VersionTest, ServiceUp) {
  // The two versions differ in their last figure, -1 for the client and -7 for the service, so
  // swapped lines would fail the comparison. The success message goes to stderr, which leaves
  // stdout to the version lines.
  auto r = RunTarvoctl({"version", "--daemon-port", fake.port_text()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Tarvoctl version successfully.\n");
  EXPECT_EQ(r.out,
            "tarvoctl version:             Corvalspire QV 2.1.0-1\n"
            "tarvo_server version:         Corvalspire QV 2.1.0-7\n"
            "tarvo kernel driver version:  1.4.2\n");
  r = RunTarvoctl({"version", "--format", "json", "--daemon-port", fake.port_text()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "{\n"
            "    \"ErrorCode\": 0,\n"
            "    \"ErrorMessage\": \"\",\n"
            "    \"Result\": {\n"
            "        \"TarvoCtlVersion\": \"Corvalspire QV 2.1.0-1\",\n"
            "        \"TarvoServerVersion\": \"Corvalspire QV 2.1.0-7\",\n"
            "        \"TarvoKernelDriverVersion\": \"1.4.2\"\n"
            "    }\n"
            "}\n");
  // Only the verb groups test the format: version prints its lines for any other value.
  r = RunTarvoctl({"version", "--format", "xml", "--daemon-port", fake.port_text()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("tarvoctl version:", 0), 0u);
}

TEST_F(VersionTest, ServiceUpButACallFails) {
  // The Version call keeps its good reply from the fixture. One failed call of the two is enough:
  // status 8 is the number of RESOURCE_EXHAUSTED, and the version already obtained is not printed.
  fake.fail("ExtendedVersion", grpc::StatusCode::RESOURCE_EXHAUSTED, "driver busy");
  auto r = RunTarvoctl({"version", "--daemon-port", fake.port_text()});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, "Tarvoctl version failed: driver busy\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(VersionTest, ServiceDownRunsTheInstalledServerProgram) {
  tvtest::NothingListens down;
  // The script echoes its first argument, so the "(-v)" expected below proves how it was called.
  // Its second line goes to stderr to show that both streams end up in the reported text.
  write_program(installed_server(), "echo \"tarvo_server 2.1.0-7 ($1)\"\necho 'built today' >&2\n");
  // A program of the same name found first on the search path is never the one run.
  const fs::path decoy = fs::path(tvtest::EnsureClientTestMachine()).parent_path() / "decoy";
  write_program(decoy / "tarvo_server", "echo decoy\n");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (decoy.string() + ":" + old_path).c_str(), 1);
  auto r = RunTarvoctl({"version", "--daemon-port", closed_port()});
  // Restored right after the run, as the environment belongs to the whole test process and later
  // tests would find the decoy.
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Tarvoctl version successfully.\n");
  // The program's text keeps its own final newline and the version line adds another, hence the
  // blank line. The driver version stays empty with no service to ask.
  EXPECT_EQ(r.out,
            "tarvoctl version:             Corvalspire QV 2.1.0-1\n"
            "tarvo_server version:         tarvo_server 2.1.0-7 (-v)\nbuilt today\n\n"
            "tarvo kernel driver version:  \n");
}

TEST_F(VersionTest, ServiceDownAndTheProgramFailsOrIsMissing) {
  tvtest::NothingListens down;
  // The script's own status 4 appears in the message, while the command itself ends with 2.
  write_program(installed_server(), "echo broken\nexit 4\n");
  auto r = RunTarvoctl({"version", "--daemon-port", closed_port()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Tarvoctl version failed: " + installed_server().string() + ": exit status 4\n");
  fs::remove(installed_server());
  r = RunTarvoctl({"version", "--format", "json", "--daemon-port", closed_port()});
  EXPECT_EQ(r.status, 2);
  // Just the start is compared, because the reason for the failed start follows the path.
  EXPECT_NE(r.err.find("Tarvoctl version failed: fork/exec " + installed_server().string()), std::string::npos);
  EXPECT_NE(r.out.find("\"ErrorCode\": 2,"), std::string::npos);
}

TEST(ProcessExit, StatusesAsTheSystemKeepsThem) {
  tvtest::FakeTarvoService fake;
  // The service's code goes through unchanged; the system keeps its low 8 bits (1001 -> 233).
  fake.fail("Version", 1001, "partly failed");
  auto r = tvtest::RunTarvoctlProcess({"version", "--daemon-port", fake.port_text()});
  // 1001 is 3 * 256 + 233, so masking with 0xFF leaves 233. The cut happens when a real process
  // ends, hence the process runner here.
  EXPECT_EQ(r.status, 1001 & 0xFF);
  EXPECT_EQ(r.status, 233);
  EXPECT_EQ(r.err, "Tarvoctl version failed: partly failed\n");
  // An unknown command is reported on stdout and still ends with status 0.
  r = tvtest::RunTarvoctlProcess({"bogus"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Unknown command bogus\n");
  // 65536 is one more than the highest TCP port.
  r = tvtest::RunTarvoctlProcess({"version", "--daemon-port", "65536"});
  EXPECT_EQ(r.status, 1);
}

TEST(Completion, ArgumentRule) {
  // A wrong shell name, no name and two names. The first element spells out its type so that the
  // bare braces after it become vectors too.
  for (const auto& args : {std::vector<std::string>{"completion", "powershell"}, {"completion"}, {"completion", "bash", "zsh"}}) {
    const auto r = RunTarvoctl(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  const auto r = RunTarvoctl({"completion", "-h"});
  EXPECT_NE(r.out.find("Usage:\n  tarvoctl completion [bash|zsh|fish]\n"), std::string::npos);
}

}  // namespace

namespace {

// The service program beside the client is preferred to the one under the product root.
TEST(VersionProgram, BesideTheClientFirstThenTheProductRoot) {
  // Emptied first: a program left from an earlier run would make the first expectation fail.
  const fs::path dir = fs::path(tvtest::EnsureClientTestMachine()).parent_path() / "bin-beside";
  fs::remove_all(dir);
  fs::create_directories(dir);
  // With nothing beside the client the answer is the path under the product root, although this
  // test writes no program there.
  EXPECT_EQ(common::TarvoServerBinFor(dir.string()), installed_server().string());
  write_program(dir / "tarvo_server", "echo beside\n");
  EXPECT_EQ(common::TarvoServerBinFor(dir.string()), (dir / "tarvo_server").string());
  // Not executable: not taken.
  fs::permissions(dir / "tarvo_server", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(common::TarvoServerBinFor(dir.string()), installed_server().string());
}

}  // namespace
