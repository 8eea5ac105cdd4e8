// update mount_dependency on a fake root tree (fstab, /dev links, /sys/dev/block, systemd drop-ins)
// with dmsetup and systemctl faked behind the platform's process runner; the hidden test command.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "internal/mdutil/mdutil.h"
#include "internal/subcmd/update/mount_dependency.h"
#include "plat/platform.h"
#include "tvtest/client_run.h"
#include "tvtest/fake_service.h"

namespace {

namespace fs = std::filesystem;
using tvtest::RunTarvoctl;

// dmsetup answers from a table of device tables; systemctl with a set exit status. Every run is
// recorded; nothing is started for real.
class FakeProcess : public plat::Process {
 public:
  int run_command_line(std::string_view) override { return 0; }
  // Compares the whole argument vector: a table query succeeds only for a device present in
  // tables, and a command not matched here fails to launch with "file not found", as if the
  // program were not installed.
  plat::CapturedRun run_captured(const std::vector<std::string>& argv) override {
    std::lock_guard<std::mutex> lock(mu);
    runs.push_back(argv);
    plat::CapturedRun r;
    if (argv.size() == 3 && argv[0] == "dmsetup" && argv[1] == "table" && tables.count(argv[2])) {
      r.exit_status = 0;
      r.output = tables[argv[2]];
    } else if (argv.size() == 2 && argv[0] == "systemctl" && argv[1] == "daemon-reload") {
      r.exit_status = systemctl_status;
    } else {
      r.failure = plat::RunFailure::launch;
      r.error = plat::kErrorFileNotFound;
    }
    return r;
  }
  // The time limit is ignored because the answer is ready at once.
  plat::CapturedRun run_captured_for(const std::vector<std::string>& argv, std::chrono::milliseconds) override {
    return run_captured(argv);
  }

  std::mutex mu;
  std::map<std::string, std::string> tables;
  int systemctl_status = 0;
  std::vector<std::vector<std::string>> runs;
};

// Used both to plant drop-ins and to recognise them by exact content, so even one extra newline
// makes a file count as foreign.
const std::string kDropIn = "[Unit]\nBindsTo=tarvo.service\nAfter=tarvo.service\n";

// Gives each test its own root directory, process fake and gRPC fake. The root prefix and the
// platform are global to the process, so TearDown has to put them back before the next test.
class UpdateMountDependencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tvtest::EnsureClientTestMachine();
    // mkdtemp() replaces the X's in place, so the template must be a writable string, and root_ is
    // taken from it only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "tarvo-fakeroot-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    root_ = tmpl;
    // A copy of the current platform in which only the process runner is replaced; its other parts
    // stay as they were.
    auto p = std::make_shared<plat::Platform>(plat::platform());
    p->process = proc_;
    scoped_ = std::make_unique<plat::ScopedPlatform>(p);
    mdutil::SetRootPrefix(root_.string());
  }
  void TearDown() override {
    mdutil::SetRootPrefix("");
    scoped_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void file(const std::string& path, const std::string& content = "") {
    // relative_path() drops the leading slash. Joining root_ with an absolute path would discard
    // root_, and "/etc/fstab" would then name the real file of the machine running the test.
    const fs::path p = root_ / fs::path(path).relative_path();
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  void link(const std::string& path, const std::string& target) {
    const fs::path p = root_ / fs::path(path).relative_path();
    fs::create_directories(p.parent_path());
    // The target is stored as given and need not exist yet. Relative targets keep the link inside
    // root_; an absolute one would lead out of it.
    fs::create_symlink(target, p);
  }
  // Every file below etc/systemd/system with its content, in path order.
  std::string systemd_tree() {
    std::vector<std::string> lines;
    const fs::path dir = root_ / "etc/systemd/system";
    // The folder must exist, or the iterator throws. Its order is unspecified, which is why the
    // lines are sorted before they are joined.
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      const std::string rel = fs::relative(e.path(), dir).string();
      if (e.is_directory()) {
        lines.push_back(rel + "/");
      } else {
        std::ifstream in(e.path(), std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        // An exact match is shortened to a marker; other content is quoted in full, so a changed
        // byte shows up in the comparison.
        lines.push_back(rel + " = " + (ss.str() == kDropIn ? std::string("<drop-in>") : "\"" + ss.str() + "\""));
      }
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  // The port of this fixture's fake is always passed, and the extra words follow it, so a test can
  // add options or a surplus argument.
  tvtest::RunResult run(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"update", "mount_dependency", "--daemon-port", fake_.port_text()};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunTarvoctl(args);
  }

  // A machine with product virtual drives directly, through a by-uuid link and under a stripe
  // cache; other disks; stale, current and foreign drop-ins.
  void typical_tree() {
    // \040 is fstab's octal escape for a space, so the second mount point is "/mnt/a b". The lines
    // from /dev/dm-1 on must not produce a drop-in: a plain mapping, a name that only resembles a
    // device-mapper one, another disk, a label with no link and a file system without a device.
    file("/etc/fstab",
         "# static file system information\n"
         "/dev/tvd0        /srv/data-1      xfs  defaults 0 0\n"
         "UUID=1111-2222   /mnt/a\\040b      ext4 defaults 0 2\n"
         "\n"
         "/dev/dm-0        /var/cache/sc    xfs  defaults 0 0   # stripe cache over tvd2\n"
         "/dev/dm-1        /var/plain       xfs  defaults 0 0\n"
         "/dev/dmx         /var/odd         xfs  defaults 0 0\n"
         "/dev/nvme0n1p1   /boot            ext4 defaults 0 1\n"
         "LABEL=none       /missing         ext4 defaults 0 0\n"
         "tmpfs            /tmp             tmpfs defaults 0 0\n");
    // Empty regular files stand in for the device nodes, so no root rights are needed.
    for (const char* d : {"/dev/tvd0", "/dev/tvd1", "/dev/tvd2", "/dev/dm-0", "/dev/dm-1", "/dev/dmx", "/dev/nvme0n1p1"})
      file(d);
    // From /dev/disk/by-uuid the target leads to /dev/tvd1, which makes the UUID line a virtual
    // drive.
    link("/dev/disk/by-uuid/1111-2222", "../../tvd1");
    fs::create_directories(root_ / "sys/devices/virtual/block/tvd2");
    // Maps a device number to a name: 251:2 leads to a directory called tvd2. The table of dm-0
    // holds only the number, so the drive below it is found through this link.
    link("/sys/dev/block/251:2", "../../devices/virtual/block/tvd2");
    proc_->tables["/dev/dm-0"] = "0 409600 stripecache 4096 251:2 259:1\n";
    // Lies on the same drive as dm-0 but with a linear target, and the expected result leaves it
    // out: the number 251:2 alone is not enough.
    proc_->tables["/dev/dm-1"] = "0 409600 linear 251:2 0\n";
    file("/etc/systemd/system/old.mount.d/override.conf", kDropIn);                  // stale: removed
    // The unit name of /srv/data-1: a plain dash stands for a slash, so the dash in the folder
    // name becomes \x2d.
    file("/etc/systemd/system/srv-data\\x2d1.mount.d/override.conf", kDropIn);       // current: rewritten
    file("/etc/systemd/system/keep.mount.d/override.conf", kDropIn + "\n");          // not ours: kept
    file("/etc/systemd/system/shared.mount.d/override.conf", kDropIn);               // stale, dir shared
    file("/etc/systemd/system/shared.mount.d/limits.conf", "[Mount]\nTimeoutSec=5\n");
    file("/etc/systemd/system/tarvo.service", "[Service]\n");
  }

  fs::path root_;
  std::shared_ptr<FakeProcess> proc_ = std::make_shared<FakeProcess>();
  std::unique_ptr<plat::ScopedPlatform> scoped_;
  tvtest::FakeTarvoService fake_;
};

TEST(MountUnitName, EscapesAsSystemdDoesAndMapsBack) {
  // Slashes between parts become dashes, and bytes outside the plain set become \x escapes one by
  // one, so the two UTF-8 bytes of the accented letter give \xc3\xa9. A dot is escaped only at the
  // very start: "/.hidden/x.y" keeps its second one. Relative paths and those with "." or ".."
  // parts are refused.
  struct Case {
    const char* mount_point;
    const char* unit;  // "" refused
  } cases[] = {
      {"/", "-"},
      {"/srv/data-1", "srv-data\\x2d1"},
      {"/mnt/a b", "mnt-a\\x20b"},
      {"//var//lib/", "var-lib"},
      {"/.hidden/x.y", "\\x2ehidden-x.y"},
      {"/mnt/caf\xc3\xa9", "mnt-caf\\xc3\\xa9"},
      {"/mnt/../etc", ""},
      {"/mnt/./x", ""},
      {"relative/path", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update::MountUnitName(c.mount_point), c.unit) << c.mount_point;
    // Doubled slashes are lost in the unit name: "//var//lib/" gives "var-lib", which can only map
    // back to "/var/lib". Such cases and the refused ones skip the way back.
    if (*c.unit && std::string(c.mount_point).find("//") == std::string::npos) {
      EXPECT_EQ(update::MountPointOfUnit(c.unit), std::optional<std::string>(c.mount_point)) << c.unit;
    }
  }
  // Empty parts, a cut-off escape, an unknown escape and a raw slash are names the escaping cannot
  // produce, so they have no mount point.
  for (const char* bad : {"a--b", "-a", "a-", "x\\x2", "x\\q41", "a/b"}) {
    EXPECT_EQ(update::MountPointOfUnit(bad), std::nullopt) << bad;
  }
}

TEST_F(UpdateMountDependencyTest, DropInsFollowTheVirtualDrivesInFstab) {
  typical_tree();
  const auto r = run();
  EXPECT_EQ(r.status, 0) << r.err;
  // Added mount points come in fstab order, then the removed ones. /srv/data-1 counts as added
  // although its drop-in was already there, since current drop-ins are written again.
  EXPECT_EQ(r.err,
            "Update mount dependency successfully.\n"
            "Update mount dependency Added mount point: /srv/data-1 successfully.\n"
            "Update mount dependency Added mount point: /mnt/a b successfully.\n"
            "Update mount dependency Added mount point: /var/cache/sc successfully.\n"
            "Update mount dependency Removed mount point: /old successfully.\n"
            "Update mount dependency Removed mount point: /shared successfully.\n");
  // old.mount.d is gone together with its file, while shared.mount.d stays because limits.conf is
  // still in it.
  EXPECT_EQ(systemd_tree(),
            "keep.mount.d/\n"
            "keep.mount.d/override.conf = \"" + kDropIn + "\n\"\n"
            "mnt-a\\x20b.mount.d/\n"
            "mnt-a\\x20b.mount.d/override.conf = <drop-in>\n"
            "shared.mount.d/\n"
            "shared.mount.d/limits.conf = \"[Mount]\nTimeoutSec=5\n\"\n"
            "srv-data\\x2d1.mount.d/\n"
            "srv-data\\x2d1.mount.d/override.conf = <drop-in>\n"
            "tarvo.service = \"[Service]\n\"\n"
            "var-cache-sc.mount.d/\n"
            "var-cache-sc.mount.d/override.conf = <drop-in>\n");
  const fs::path drop_in = root_ / "etc/systemd/system/var-cache-sc.mount.d/override.conf";
  // perms::all includes the set-id and sticky bits, so the mode has to match exactly.
  EXPECT_EQ(fs::status(drop_in).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(fs::status(drop_in.parent_path()).permissions() & fs::perms::all, fs::perms(0755));
  // dmsetup is asked about device-mapper devices only, then systemd reloads once.
  const std::vector<std::vector<std::string>> runs = {
      {"dmsetup", "table", "/dev/dm-0"}, {"dmsetup", "table", "/dev/dm-1"}, {"systemctl", "daemon-reload"}};
  EXPECT_EQ(proc_->runs, runs);

  // A second run finds everything in place: the same mount points added, nothing removed.
  const auto again = run({"--format", "json"});
  EXPECT_EQ(again.status, 0);
  // JSON goes to standard output, unlike the text messages above, and an empty list of removals is
  // written as null rather than [].
  EXPECT_EQ(again.out,
            "{\n"
            "    \"ErrorCode\": 0,\n"
            "    \"ErrorMessage\": \"\",\n"
            "    \"Result\": {\n"
            "        \"DependedMountPoints\": [\n"
            "            \"/srv/data-1\",\n"
            "            \"/mnt/a b\",\n"
            "            \"/var/cache/sc\"\n"
            "        ],\n"
            "        \"RemovedDependencies\": null\n"
            "    }\n"
            "}\n");
}

// Combines two independent failures, a refused mount point and a failing reload, with one good
// line, to show that /data still gets its drop-in and its success message.
TEST_F(UpdateMountDependencyTest, UnusableMountPointsAndFailuresAreReportedAsFailed) {
  file("/etc/fstab", "/dev/tvd0 /mnt/../etc xfs defaults 0 0\n/dev/tvd1 /data xfs defaults 0 0\n");
  file("/dev/tvd0");
  file("/dev/tvd1");
  fs::create_directories(root_ / "etc/systemd/system");
  // Has the faked daemon-reload exit with 1, the number quoted in the expected message.
  proc_->systemctl_status = 1;
  const auto r = run();
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Update mount dependency Add mount point: /mnt/../etc failed: not a mount point systemd can "
                       "name\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Update mount dependency failed: systemctl daemon-reload: exit status 1\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Added mount point: /data successfully."), std::string::npos);
  EXPECT_EQ(r.err.find("Added mount point: /mnt/../etc"), std::string::npos);
  EXPECT_EQ(systemd_tree(), "data.mount.d/\ndata.mount.d/override.conf = <drop-in>\n");
  EXPECT_FALSE(fs::exists(root_ / "etc/etc.mount.d"));

  // With the reload working, the refused mount point alone fails the command.
  proc_->systemctl_status = 0;
  const auto r2 = run();
  EXPECT_EQ(r2.status, 2);
  EXPECT_NE(r2.err.find("Update mount dependency failed: failed to add mount points: /mnt/../etc\n"),
            std::string::npos)
      << r2.err;
}

TEST_F(UpdateMountDependencyTest, PreRunRefusals) {
  struct Case {
    std::vector<std::string> extra;
    // An empty string differs from "-": it creates an fstab with no lines, so the surplus argument
    // is the only thing left to refuse.
    std::string fstab;  // "-": none
    int status;
    std::string message;
  } cases[] = {
      {{}, "-", 2, "Update mount dependency failed: open /etc/fstab: No such file or directory\n"},
      {{}, "/dev/tvd0\n", 2, "Update mount dependency failed: /etc/fstab: line 1: expected 2 to 6 fields, found 1\n"},
      {{"extra"}, "", 3, "Update mount dependency failed: Requires no argument\n"},
  };
  for (const auto& c : cases) {
    // The cases share one fixture, so each drops the fstab of the case before. A missing file is
    // no error here.
    std::error_code ec;
    fs::remove(root_ / "etc/fstab", ec);
    if (c.fstab != "-") file("/etc/fstab", c.fstab);
    const auto r = run(c.extra);
    EXPECT_EQ(r.status, c.status) << c.message;
    // Compares the beginning only, so further text may follow the message.
    EXPECT_EQ(r.err.substr(0, c.message.size()), c.message);
  }
  // Checked once after the loop: none of the refusals got as far as dmsetup or systemctl.
  EXPECT_TRUE(proc_->runs.empty());
}

TEST(TestCommand, HiddenButRunsAndPrintsTheCounters) {
  tvtest::FakeTarvoService fake;
  tvapi::TestReply reply;
  // Four different values, so that two swapped counters would show in the output.
  reply.set_total_gpu_request(10);
  reply.set_total_cpu_request(20);
  reply.set_inflight_gpu_request(3);
  reply.set_inflight_cpu_request(4);
  fake.reply<tvapi::TestRequest, tvapi::TestReply>("Test", reply);
  auto r = RunTarvoctl({"test", "--daemon-port", fake.port_text()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "total gpu request:            10\n"
            "total cpu request:            20\n"
            "inflight gpu request:         3\n"
            "inflight cpu request:         4\n");
  r = RunTarvoctl({"test", "--daemon-port", fake.port_text(), "--format", "json"});
  // Whitespace and order are part of the match: JSON groups the counters by gpu and cpu, while the
  // text form prints both totals first.
  EXPECT_NE(r.out.find("\"Result\": {\n        \"TotalGpuSubCnt\": 10,\n        \"InflightGpuSubCnt\": 3,\n"
                       "        \"TotalCpuSubCnt\": 20,\n        \"InflightCpuSubCnt\": 4\n    }"),
            std::string::npos)
      << r.out;
  // The newline and two spaces tie the match to the start of an indented list entry, so the word
  // elsewhere in the output does not count.
  EXPECT_EQ(RunTarvoctl({}).out.find("\n  test "), std::string::npos);

  // Replaces the reply set above, as there is one handler per method name. UNAVAILABLE is 14 in
  // gRPC, and the command returns that number as its status.
  fake.fail("Test", grpc::StatusCode::UNAVAILABLE, "server is closing");
  r = RunTarvoctl({"test", "--daemon-port", fake.port_text()});
  EXPECT_EQ(r.status, 14);
  EXPECT_NE(r.err.find("server is closing"), std::string::npos);
}

}  // namespace
