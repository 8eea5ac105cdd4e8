// The create commands against a fake service: arguments and flags, the request sent, result lines
// and exit statuses; the byte-size parser; the progress dots on the platform's clock.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <streambuf>
#include <thread>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/mdutil/mdutil.h"
#include "internal/subcmd/create/progress_dots.h"
#include "pkg/common/byte_size.h"
#include "sim/machine.h"
#include "tarvo_test/temp_dir.h"
#include "tvtest/client_run.h"
#include "tvtest/fake_service.h"

namespace {

namespace fs = std::filesystem;
using tvtest::RunTarvoctl;

// Accepted and refused texts share one table. Plain units count in thousands and the i forms in
// powers of 1024, in upper or lower case: 10G is 10'000'000'000, while 10GiB is 10 * 2^30 =
// 10'737'418'240.
TEST(ByteSize, Inputs) {
  struct Case {
    std::string text;
    // An empty optional marks a text that must be refused. It has to stay distinct from 0, which
    // is a valid result for "0" and "0.3333b".
    std::optional<uint64_t> bytes;
  };
  // The upper bound is 2^64 - 1. 15EiB is 15 * 2^60 and fits; 16EiB is exactly 2^64 and is
  // refused, as is 18.5EB, because 18.5 * 10^18 lies just above 2^64. Commas pass only in front of
  // full groups of three digits, so 1,500G is read and 15,00G is not.
  const Case cases[] = {
      {"0", 0},
      {"512", 512},
      {"512b", 512},
      {"1k", 1000},
      {"1KB", 1000},
      {"10G", 10'000'000'000},
      {"10 gb", 10'000'000'000},
      {"10GiB", 10'737'418'240},
      {"10gi", 10'737'418'240},
      {"100MiB", 104'857'600},
      {"1.5K", 1500},
      {"1.5KiB", 1536},
      {"0.3333b", 0},           // truncated to whole bytes
      {".5k", 500},
      {"1,500G", 1'500'000'000'000},  // thousands grouping
      {"12,345,678", 12'345'678},
      {"1EiB", 1ull << 60},
      {"15EiB", 15ull << 60},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},  // 2^64
      {"16EiB", std::nullopt},
      {"18.5EB", std::nullopt},
      {"1,5G", std::nullopt},   // a comma that is no thousands grouping
      {"15,00G", std::nullopt},
      {",500", std::nullopt},
      {"1.5,0G", std::nullopt},
      {"1.2.3", std::nullopt},
      {"", std::nullopt},
      {"G", std::nullopt},
      {".", std::nullopt},
      {"-1G", std::nullopt},
      {"10X", std::nullopt},
      {"10 G B", std::nullopt},
      {"10GiBs", std::nullopt},
  };
  for (const auto& c : cases) {
    const common::ByteSize r = common::ParseByteSize(c.text);
    EXPECT_EQ(r.bytes, c.bytes) << c.text;
    if (!c.bytes) {
      // A refusal has to quote the text exactly as given. For the empty text this means two
      // adjacent quotes in the error.
      EXPECT_NE(r.error.find("\"" + c.text + "\""), std::string::npos) << r.error;
    }
  }
}

// The common part of every test: a fake service the client finds on its port.
class CreateTest : public ::testing::Test {
 protected:
  // The arguments are taken by value because the port flag is appended to them. A test therefore
  // names only the command and its own flags, and the port flag ends the command line.
  tvtest::RunResult run(std::vector<std::string> args) {
    args.push_back("--daemon-port");
    args.push_back(fake_.port_text());
    return RunTarvoctl(args);
  }
  // GoogleTest builds a new fixture object for each test, so handlers and recorded calls do not
  // carry over from one test to the next.
  tvtest::FakeTarvoService fake_;
};

// Each case is checked on both sides: the lines the user sees and the request the fake service
// recorded. Modes pass in lower and in upper case here, while RefusalsBeforeAnyCall has the mixed
// form Raid5 refused.
TEST_F(CreateTest, DriveGroupModesFlagsAndIds) {
  fake_.on<tvapi::DriveGroupCreateRequest, tvapi::DriveGroupCreateReply>("DriveGroupCreate", [](const auto&, auto* rep) {
    // The fixed ID 2 lets the result line prove its source: DG2 must come from the reply, whatever
    // drives the case names.
    rep->set_dg_id(2);
    return grpc::Status::OK;
  });
  struct Case {
    std::vector<std::string> args;
    tvapi::DriveGroupMode mode;
    // These are the IDs in the order the request carries them. "3" "1" stays {3, 1}, so nothing is
    // sorted; "0-2" "5" "1" becomes {0, 1, 2, 5}, because 1 is already in the range and the repeat
    // is dropped.
    std::vector<uint32_t> pd_ids;
    tvapi::DriveGroupInitType init;
  };
  const Case cases[] = {
      {{"raid5", "0-2"}, tvapi::DGM_RAID5, {0, 1, 2}, tvapi::DGIT_DEFAULT},
      {{"RAID0", "3", "1"}, tvapi::DGM_RAID0, {3, 1}, tvapi::DGIT_DEFAULT},
      {{"raid1", "0", "1", "-b"}, tvapi::DGM_RAID1, {0, 1}, tvapi::DGIT_BACKGROUND},
      {{"RAID10", "0-3", "-z", "-q"}, tvapi::DGM_RAID10, {0, 1, 2, 3}, tvapi::DGIT_FOREGROUND},
      {{"raid6", "0-2", "5", "1", "--force-clean"}, tvapi::DGM_RAID6, {0, 1, 2, 5}, tvapi::DGIT_FORCE_CLEAN},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"create", "dg"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // One case has -q already, so this also shows that a repeated flag is accepted.
    args.push_back("-q");
    const auto r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // Text mode writes its result lines to standard error even on success: first one for the
    // command, then one for the created group.
    EXPECT_EQ(r.err, "Create drive group successfully.\nCreate drive group DG2 successfully.\n");
    const auto req = fake_.last_request<tvapi::DriveGroupCreateRequest>("DriveGroupCreate");
    EXPECT_EQ(req.mode(), c.mode) << c.args[0];
    EXPECT_EQ(std::vector<uint32_t>(req.pd_ids().begin(), req.pd_ids().end()), c.pd_ids) << c.args[0];
    EXPECT_EQ(req.init_type(), c.init) << c.args[0];
    EXPECT_EQ(req.description(), "");
  }
  // The output is compared as a whole, which needs -q: progress dots would otherwise stand before
  // the opening brace.
  const auto json = run({"create", "dg", "raid1", "0", "1", "-q", "--format", "json"});
  EXPECT_EQ(json.out, "{\n    \"ErrorCode\": 0,\n    \"ErrorMessage\": \"\",\n    \"Result\": {\n        \"DgId\": 2\n    }\n}\n");
}

TEST_F(CreateTest, RefusalsBeforeAnyCall) {
  struct Case {
    std::vector<std::string> args;
    // The status depends on the kind of refusal: malformed or out-of-range arguments give 3, a
    // well-formed size of zero gives 14.
    int status;
    std::string message;
  };
  // In the pd cases a valid nqn.a comes with a bad device or a bad size, and one bad part refuses
  // the whole command. 99MiB is refused, whereas DevicesFlagsAndResults passes 100MiB; a size that
  // cannot be parsed gets the same message as one that is too small. Any two of -b, -z and -f
  // already clash, and the message names all three whichever were given.
  const Case cases[] = {
      {{"dg", "raid5"}, 3, "Requires at least 2 argument(s)"},
      {{"dg", "Raid5", "0-2"}, 3, "Unsupported DG mode Raid5"},
      {{"dg", "RAID1", "0", "32"}, 3, "Specified PD ID incorrect: Out of range: Min=0, Max=31, Input=32"},
      {{"dg", "RAID1", "0", "1", "-b", "-f"}, 3, "Invalid init flag: -b -z -f are mutually exclusive"},
      {{"dg", "RAID1", "0", "1", "-z", "-f", "-b"}, 3, "Invalid init flag: -b -z -f are mutually exclusive"},
      {{"vd"}, 3, "Requires at least 1 argument(s)"},
      {{"vd", "x"}, 3, "Specified DG ID incorrect format: parsing \"x\": invalid syntax"},
      {{"vd", "0", "1,5G"}, 3, "Specified VD size in incorrect format: invalid size \"1,5G\""},
      {{"vd", "0", "10Q"}, 3, "Specified VD size in incorrect format: unknown size unit in \"10Q\""},
      {{"vd", "0", "0"}, 14, "Can not create zero size VD"},
      {{"pd"}, 3, "Requires at least 1 argument(s)"},
      {{"pd", "nqn.a", "/dev/hda"}, 3, "Invalid prefix: /dev/hda (Expects: [/dev/nvme /dev/sd nqn. uuid. \\\\?\\scsi#disk&ven_nvme])"},
      {{"pd", "nqn.a", "--size", "99MiB"}, 3, "Size is not valid"},
      {{"pd", "nqn.a", "--size", "lots"}, 3, "Size is not valid"},
      {{"pd", "/dev/nvme0-200"}, 3, "Invalid ID range: Min=0, Max=127, Input=0-200"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run(args);
    EXPECT_EQ(r.status, c.status) << c.message;
    const std::string noun = c.args[0] == "dg" ? "drive group" : c.args[0] == "vd" ? "virtual drive" : "physical drive";
    // Only the first line is compared, as more text may follow the message. Adding 1 keeps the
    // line break in the comparison. Without a line break, npos + 1 wraps to 0, the substring is
    // empty and the check fails.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "Create " + noun + " failed: " + c.message + "\n");
  }
  // The client may ping the service before it refuses, so the log need not be empty. One pass at
  // the end covers the calls of all cases.
  for (const auto& c : fake_.calls()) EXPECT_EQ(c.method, "Ping");
}

TEST_F(CreateTest, VirtualDriveSizes) {
  fake_.on<tvapi::ExtendedVirtualDriveCreateRequest, tvapi::ExtendedVirtualDriveCreateReply>(
      "ExtendedVirtualDriveCreate", [](const auto&, auto* rep) {
        // The cases name no drive number, so the VD1 in the result line shows that the ID is read
        // from the reply.
        rep->set_vd_id(1);
        return grpc::Status::OK;
      });
  struct Case {
    std::vector<std::string> args;
    uint64_t size;
    // This is true when no size is given, and the request then carries size 0. An explicit 0 never
    // gets that far, since the client refuses it, so the two cannot be confused.
    bool all;
  };
  // The case with a third argument expects the same request as 500G alone: the extra text is
  // neither refused nor sent.
  const Case cases[] = {
      {{"0", "10G"}, 10'000'000'000, false},
      {{"0", "10GiB"}, 10'737'418'240, false},
      {{"0"}, 0, true},
      {{"0", "500G", "ignored"}, 500'000'000'000, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"create", "vd"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Create virtual drive successfully.\nCreate virtual drive DG0/VD1 successfully.\n");
    const auto req = fake_.last_request<tvapi::ExtendedVirtualDriveCreateRequest>("ExtendedVirtualDriveCreate");
    EXPECT_EQ(req.dg_id(), 0);
    EXPECT_EQ(req.size(), c.size);
    EXPECT_EQ(req.all_size(), c.all);
    EXPECT_FALSE(req.force_clean());
  }
  // The cases above all use group 0, which is also the protobuf default for a number. Group 3
  // shows that the ID really reaches the request.
  run({"create", "vd", "3", "-f"});
  const auto req = fake_.last_request<tvapi::ExtendedVirtualDriveCreateRequest>("ExtendedVirtualDriveCreate");
  EXPECT_EQ(req.dg_id(), 3);
  EXPECT_TRUE(req.force_clean());
}

// The gRPC status code becomes the exit status, and its message is shown unchanged: NOT_FOUND
// gives 5, FAILED_PRECONDITION 9 and UNAVAILABLE 14.
TEST_F(CreateTest, ServiceErrorIsPassedThrough) {
  fake_.fail("ExtendedVirtualDriveCreate", grpc::StatusCode::NOT_FOUND, "DG 7 not found");
  auto r = run({"create", "vd", "7", "1G"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "Create virtual drive failed: DG 7 not found\n");
  EXPECT_EQ(r.out, "");
  r = run({"create", "vd", "7", "1G", "--format", "json"});
  // JSON mode puts the same code and message into the envelope, with a null Result since nothing
  // was created.
  EXPECT_EQ(r.out, "{\n    \"ErrorCode\": 5,\n    \"ErrorMessage\": \"DG 7 not found\",\n    \"Result\": null\n}\n");

  fake_.fail("DriveGroupCreate", grpc::StatusCode::FAILED_PRECONDITION, "PD 1 is in use");
  r = run({"create", "dg", "raid1", "0", "1", "-q"});
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.err, "Create drive group failed: PD 1 is in use\n");

  fake_.fail("PhysicalDriveCreate", grpc::StatusCode::UNAVAILABLE, "service not ready");
  // A name with the nqn. prefix needs no device file, so this call goes out without the fake /dev
  // that CreatePhysicalDriveTest sets up.
  r = run({"create", "pd", "nqn.a", "-q"});
  EXPECT_EQ(r.status, 14);
  EXPECT_EQ(r.err, "Create physical drive failed: service not ready\n");
}

// A fake Linux /dev under the client's root prefix.
class CreatePhysicalDriveTest : public CreateTest {
 protected:
  void SetUp() override {
    // The client looks for /dev paths below this prefix, so empty files can stand for drives and
    // the real hardware of the machine plays no part.
    mdutil::SetRootPrefix(root_.path().string());
    fs::create_directories(root_ / "dev");
    // Constructing the temporary stream creates the file and its destruction closes it.
    // MissingDevicesAreRefusedByName relies on nvme3 and nvme5 not being in this list.
    for (const std::string name : {"nvme0", "nvme1", "nvme2", "sdb"}) std::ofstream(root_ / ("dev/" + name));
    // The fake answers per device, in request order. Good devices get IDs counted from 0 within
    // each call, and a busy one uses up no ID. The call itself returns OK even if a device failed,
    // so the client has to find failures in the entries.
    fake_.on<tvapi::PhysicalDriveCreateRequest, tvapi::PhysicalDriveCreateReply>(
        "PhysicalDriveCreate", [](const auto& req, auto* rep) {
          int id = 0;
          for (const auto& dev : req.nvme_devs()) {
            auto* pd = rep->add_pds();
            pd->set_reqname(dev);
            // The path must match in full, but any name that starts with nqn.busy is busy. That
            // lets the escaping test append its raw text to the name and still get the failure.
            if (dev == "/dev/nvme1" || dev.rfind("nqn.busy", 0) == 0) {
              pd->set_code(-16);
              pd->set_error_message("Device is busy");
              pd->set_pd_id(-1);
              continue;
            }
            pd->set_pd_id(id++);
            // An nqn. name serves as its own GUID and a path gets a different one. This yields
            // both forms of the result line: "PD1 (nqn.x)" and "PD0 (/dev/nvme0:
            // nqn.of:/dev/nvme0)".
            pd->set_guid(dev.rfind("nqn.", 0) == 0 ? dev : "nqn.of:" + dev);
          }
          return grpc::Status::OK;
        });
  }
  // The prefix lives outside the fixture object, so it has to be set back here, or later tests in
  // the same program would still look below this test's directory.
  void TearDown() override { mdutil::SetRootPrefix(""); }
  tarvo_test::TempDir root_{"tarvo-dev"};
};

// The client's own refusals that echo an argument show it escaped, as the rest of the text output
// shows texts: no escape sequence or line break of an argument reaches the terminal raw.
TEST_F(CreatePhysicalDriveTest, RefusalsShowTheArgumentEscaped) {
  // The text holds a terminal sequence that clears the screen, and a line break. The hex escape
  // ends at the bracket, which is no hex digit.
  const std::string raw = "a\x1b[2J\n";
  const std::string shown = "a\\x1b[2J\\n";
  // The table reaches beyond create to edit, list and describe, since the escaping is a rule of
  // the whole client. In its last case the name is shown in a per-device failure after a service
  // call.
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"create", "dg", "RAID" + raw, "0"}, "Unsupported DG mode RAID" + shown},
      {{"edit", "pd", "0", raw, "x"}, "Unknown attribute: " + shown + " (Expects:"},
      {{"edit", "pd", "0", "locating", raw}, "Invalid locating value: " + shown + " (Expects:"},
      {{"list", "event", "--severity", raw}, "Unknown severity: " + shown},
      {{"describe", "config", raw}, "Unknown config: " + shown},
      {{"edit", "config", raw}, "Unknown config:  " + shown},
      {{"create", "pd", "nqn.busy" + raw, "-q"}, "Create physical drive nqn.busy" + shown + " failed: Device is busy"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    const std::string both = r.out + r.err;
    EXPECT_NE(both.find(c.text), std::string::npos) << c.text << "\n" << both;
    // Neither stream may hold a raw escape character. A raw line break cannot be searched for this
    // way, as the output has line breaks of its own; the comparison with the escaped text covers
    // it.
    EXPECT_EQ(both.find('\x1b'), std::string::npos) << both;
  }
  // Here the raw text is the whole command line, without a port flag. An unknown command is
  // reported on standard output and ends with status 0.
  const auto r = RunTarvoctl({raw});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Unknown command " + shown + "\n");
}

TEST_F(CreatePhysicalDriveTest, DevicesFlagsAndResults) {
  auto r = run({"create", "pd", "/dev/nvme0", "nqn.x", "--size", "100MiB", "-f", "-q"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "Create physical drive successfully.\n"
            "Create physical drive PD0 (/dev/nvme0: nqn.of:/dev/nvme0) successfully.\n"
            "Create physical drive PD1 (nqn.x) successfully.\n");
  auto req = fake_.last_request<tvapi::PhysicalDriveCreateRequest>("PhysicalDriveCreate");
  // The request carries the names as typed, without the root prefix under which the client found
  // the file.
  EXPECT_EQ(std::vector<std::string>(req.nvme_devs().begin(), req.nvme_devs().end()),
            (std::vector<std::string>{"/dev/nvme0", "nqn.x"}));
  // 100MiB is 100 * 1'048'576 = 104'857'600 bytes.
  EXPECT_EQ(req.restricted_size(), 104'857'600u);
  // The short flag -f depends on the command: here it sets door_bell_forward, in create vd it sets
  // force_clean, and in create dg it is one of the init flags.
  EXPECT_TRUE(req.door_bell_forward());

  // An index list names several devices; without --size there is no restriction.
  r = run({"create", "pd", "/dev/nvme0,2", "/dev/sdb", "-q"});
  EXPECT_EQ(r.status, 0) << r.err;
  req = fake_.last_request<tvapi::PhysicalDriveCreateRequest>("PhysicalDriveCreate");
  // The comma makes a list, not a range, so nvme1 is left out. With it the command would end with
  // 1001, since the fake reports that device busy.
  EXPECT_EQ(std::vector<std::string>(req.nvme_devs().begin(), req.nvme_devs().end()),
            (std::vector<std::string>{"/dev/nvme0", "/dev/nvme2", "/dev/sdb"}));
  EXPECT_EQ(req.restricted_size(), 0u);
  EXPECT_FALSE(req.door_bell_forward());
}

TEST_F(CreatePhysicalDriveTest, PartialFailureEndsWith1001) {
  const auto r = run({"create", "pd", "/dev/nvme0-1", "-q", "--format", "json"});
  // The client's full status is visible in this run. As the exit status of a process it would be
  // 1001 - 3 * 256 = 233.
  EXPECT_EQ(r.status, 1001);
  EXPECT_EQ(r.err, "Create physical drive failed: Failed to create some PD(s)\n");
  EXPECT_EQ(r.out,
            "{\n    \"ErrorCode\": 1001,\n    \"ErrorMessage\": \"Failed to create some PD(s)\",\n    \"Result\": [\n"
            "        {\n            \"RequestedDevice\": \"/dev/nvme0\",\n            \"ErrorCode\": 0,\n"
            "            \"ErrorMessage\": \"\",\n            \"PdId\": 0\n        },\n"
            "        {\n            \"RequestedDevice\": \"/dev/nvme1\",\n            \"ErrorCode\": -16,\n"
            "            \"ErrorMessage\": \"Device is busy\",\n            \"PdId\": -1\n        }\n    ]\n}\n");
  // The good drive is PD0 again, because the fake counts its IDs anew in each call.
  const auto text = run({"create", "pd", "/dev/nvme0-1", "-q"});
  EXPECT_EQ(text.status, 1001);
  EXPECT_EQ(text.err,
            "Create physical drive failed: Failed to create some PD(s)\n"
            "Create physical drive PD0 (/dev/nvme0: nqn.of:/dev/nvme0) successfully.\n"
            "Create physical drive /dev/nvme1 failed: Device is busy\n");
  // The process keeps the low 8 bits of 1001.
  EXPECT_EQ(tvtest::RunTarvoctlProcess({"create", "pd", "nqn.x", "nqn.busy", "-q", "--daemon-port", fake_.port_text()}).status,
            1001 & 0xff);
}

TEST_F(CreatePhysicalDriveTest, MissingDevicesAreRefusedByName) {
  // "/dev/nvme*" is no pattern: it names no file.
  for (const std::string dev : {"/dev/nvme5", "/dev/nvme*", "/dev/sd?", "/dev/nvme0-3"}) {
    const auto r = run({"create", "pd", dev});
    EXPECT_EQ(r.status, 9) << dev;
    // For a range the message names the missing device, not the argument: nvme0 to nvme2 exist, so
    // 0-3 fails on /dev/nvme3.
    const std::string missing = dev == "/dev/nvme0-3" ? "/dev/nvme3" : dev;
    EXPECT_EQ(r.err, "Create physical drive failed: Device does not exist: " + missing + "\n");
  }
  // One missing device stops the whole command: even the range with three existing devices sends
  // nothing.
  EXPECT_EQ(fake_.call_count("PhysicalDriveCreate"), 0);
}

// A stream that tells when something was written to it.
class WatchedStream : public std::streambuf {
 public:
  std::string text() {
    // The dots are written while the test thread goes on, so the text is copied out under the
    // lock.
    std::lock_guard lock(mu_);
    return text_;
  }
  bool wait_for_size(std::size_t n) {
    std::unique_lock lock(mu_);
    // The predicate covers text written before the call as well as spurious wake-ups. The limit is
    // five seconds of real time, not of the virtual clock, so a missing dot fails the test instead
    // of hanging it.
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return text_.size() >= n; });
  }

 protected:
  // The buffer has no put area, so every character written to the stream arrives here singly and
  // can wake a waiting test.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      std::lock_guard lock(mu_);
      text_ += traits_type::to_char_type(c);
      cv_.notify_all();
    }
    return c;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// One dot per second of the platform's clock, the first a second after the start; none after stop.
TEST(ProgressDots, OnePerSecondOfThePlatformClock) {
  tarvo_test::TempDir world("tarvo-dots");
  // In manual mode time moves only when the test advances it, so the number of dots does not
  // depend on the speed of the machine.
  auto clock = std::make_shared<sim::VirtualClock>(sim::VirtualClock::Mode::manual);
  sim::ScopedMachine machine{world.path(), sim::MachineOptions{clock}};
  WatchedStream buf;
  std::ostream out(&buf);
  {
    create::ProgressDots dots(false, out);
    for (std::size_t n = 1; n <= 3; ++n) {
      // The clock may move only once the dots are waiting on it. A second that passed before the
      // wait began would not count towards it, and the expected dot would not come.
      ASSERT_TRUE(clock->wait_for_sleepers(1));
      clock->advance(std::chrono::seconds(1));
      ASSERT_TRUE(buf.wait_for_size(n));
    }
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    // This brings the time to 3.9 seconds, just short of the fourth dot. Since nothing moves the
    // clock on, stop has to end the pending wait instead of sitting it out.
    clock->advance(std::chrono::milliseconds(900));
    dots.stop();
    EXPECT_EQ(buf.text(), "...");
    clock->advance(std::chrono::seconds(5));
  }
  EXPECT_EQ(buf.text(), "...");
  {
    create::ProgressDots quiet(true, out);
    clock->advance(std::chrono::seconds(5));
    // Quiet dots must not wait on the clock at all; it is not enough that they print nothing.
    EXPECT_EQ(clock->sleepers(), 0);
  }
  EXPECT_EQ(buf.text(), "...");
}

// With dots, they stand before the JSON envelope on standard output; --quiet prints none.
TEST_F(CreateTest, ProgressDotsBeforeTheEnvelope) {
  tarvo_test::TempDir world("tarvo-dots");
  auto clock = std::make_shared<sim::VirtualClock>(sim::VirtualClock::Mode::manual);
  sim::ScopedMachine machine{world.path(), sim::MachineOptions{clock}};
  // The handler runs while the client waits for the reply, so it can drive the clock itself and
  // hold the reply back until two dots are out.
  fake_.on<tvapi::DriveGroupCreateRequest, tvapi::DriveGroupCreateReply>("DriveGroupCreate", [&](const auto&, auto* rep) {
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(clock->wait_for_sleepers(1));
      // The count is taken before the clock moves. Afterwards the next wait might already be
      // included, and the check below would then ask for one wait too many.
      const auto waits = clock->waits();
      clock->advance(std::chrono::seconds(1));
      EXPECT_TRUE(clock->wait_for_waits(waits + 1));  // the dot is out once it waits for the next
    }
    rep->set_dg_id(0);
    return grpc::Status::OK;
  });
  auto r = run({"create", "dg", "raid1", "0", "1", "--format", "json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, 4), "..{\n") << r.out;
  // The handler that drives the clock has to go: with --quiet nothing sleeps on the clock, so it
  // would wait for a sleeper in vain.
  fake_.reply<tvapi::DriveGroupCreateRequest, tvapi::DriveGroupCreateReply>("DriveGroupCreate", {});
  r = run({"create", "dg", "raid1", "0", "1", "--quiet", "--format", "json"});
  EXPECT_EQ(r.out.substr(0, 2), "{\n");
}

}  // namespace
