/*
 * Checks how the MD configuration is stored and edited, and how array, drive and group states are
 * worked out from sysfs and mdadm output. The fixture points mdutil at a temporary root and
 * installs a fake mdadm before a test body runs, then undoes both afterwards. Helpers write the
 * sysfs files, links and the matching mdadm answer together, so that the two sources agree unless
 * a test breaks one on purpose. The tests then call mdutil and compare its values, its errors and
 * what it left on disk. One test forks two real processes and uses pipes to hold the first inside
 * its lock.
 */
#include "internal/mdutil/mdutil.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "plat/platform.h"
#include "tarvo_test/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// mdadm as the tests want it: a canned output per device path, and every argument vector asked.
class FakeMdadm : public plat::Process {
 public:
  // Commands given as one string get a failure, so the tests depend on programs being run by
  // argument vector.
  int run_command_line(std::string_view) override { return -1; }
  plat::CapturedRun run_captured(const std::vector<std::string>& argv) override {
    std::lock_guard lock(mu_);
    // The request is recorded before the answer is looked up, so runs() also counts requests that
    // fail.
    runs_.push_back(argv);
    plat::CapturedRun run;
    // The answer is chosen by the last argument, which is where the device path stands.
    const auto it = outputs_.find(argv.back());
    if (argv.empty() || argv[0] != "mdadm" || it == outputs_.end()) {
      // A device without an answer, or a program other than mdadm, ends like a failed run: status
      // 1 and no output set.
      run.exit_status = 1;
      return run;
    }
    run.exit_status = 0;
    run.output = it->second;
    return run;
  }
  // The time limit is ignored because the fake answers at once; the request is recorded like the
  // others.
  plat::CapturedRun run_captured_for(const std::vector<std::string>& argv, std::chrono::milliseconds) override {
    return run_captured(argv);
  }
  void answer(const std::string& device, std::string output) { outputs_[device] = std::move(output); }
  // Returns a copy made under the lock, so the caller can compare it while further runs are
  // recorded.
  std::vector<std::vector<std::string>> runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> outputs_;
  std::vector<std::vector<std::string>> runs_;
};

// One member of an array as sysfs shows it. Slot numbers may leave gaps. A recovery_start of
// "none" is a finished member, while a number such as 1024 marks one that is still being rebuilt
// even if its state says in_sync.
struct Member {
  int slot;
  std::string device;  // kernel name, as nvme0n1p1
  std::string state;   // content of rd<slot>/state
  std::string recovery_start = "none";
};

// A fake Linux tree (sysfs, /dev links, /etc, /var/lock) under a temporary root, with mdadm faked.
class MdTreeTest : public ::testing::Test {
 protected:
  // The root prefix and the fake must both be in place before mdutil is called, otherwise it would
  // read the real system's files or run the real mdadm.
  void SetUp() override {
    mdutil::SetRootPrefix(root_.path().string());
    auto p = std::make_shared<plat::Platform>();
    p->process = mdadm_;
    scoped_ = std::make_unique<plat::ScopedPlatform>(p);
    fs::create_directories(root_ / "sys/block");
    fs::create_directories(root_ / "var/lock");
  }
  void TearDown() override {
    scoped_.reset();
    mdutil::SetRootPrefix("");
  }

  // The leading slash is cut off because joining an absolute path to root_ would replace the root.
  // The path must therefore begin with a slash.
  fs::path at(const std::string& path) const { return root_.path() / path.substr(1); }
  void write(const std::string& path, const std::string& content) {
    fs::create_directories(at(path).parent_path());
    // The temporary stream is closed at the end of the statement, so the content can be read by
    // the very next call. An existing file is overwritten.
    std::ofstream(at(path)) << content;
  }
  void link(const std::string& path, const std::string& target) {
    fs::create_directories(at(path).parent_path());
    // The target is stored as given and need not exist. Creating a link over an existing name
    // throws, so a test that changes a link removes the old one first.
    fs::create_symlink(target, at(path));
  }

  // The NQN ends with a newline, so a lookup has to trim it before comparing.
  void add_nvme(const std::string& name, const std::string& nqn) { write("/sys/block/" + name + "/device/subsysnqn", nqn + "\n"); }

  // An md array `name` with UUID `uuid`, its members and array files.
  void add_md(const std::string& name, const std::string& uuid, const std::vector<Member>& members,
              const std::string& array_state = "clean", const std::string& degraded = "0",
              const std::string& sync_completed = "none", const std::string& sectors = "2048") {
    // From /dev/disk/by-id the target "../../md127" leads to /dev/md127. No such device file is
    // made here, so the name has to come from the text of the link.
    link("/dev/disk/by-id/md-uuid-" + uuid, "../../" + name);
    const std::string sys = "/sys/devices/virtual/block/" + name;
    int nr = 0;
    for (const auto& m : members) {
      // The device count is the highest slot plus one, not the number of members: slots 0 and 2
      // give MD_DEVICES=3, with slot 1 empty.
      nr = std::max(nr, m.slot + 1);
      write(sys + "/md/dev-" + m.device + "/state", m.state + "\n");
      write(sys + "/md/dev-" + m.device + "/recovery_start", m.recovery_start + "\n");
      link(sys + "/md/rd" + std::to_string(m.slot), "dev-" + m.device);
    }
    write(sys + "/md/array_state", array_state + "\n");
    write(sys + "/md/degraded", degraded + "\n");
    write(sys + "/md/sync_completed", sync_completed + "\n");
    // An empty sectors text leaves the size file out, which is how the missing size failure is set
    // up.
    if (!sectors.empty()) write(sys + "/size", sectors + "\n");
    // The last line has no equals sign and must be skipped by whoever parses the output.
    mdadm_->answer("/dev/" + name, "MD_LEVEL=raid1\nMD_DEVICES=" + std::to_string(nr) + "\nMD_METADATA=1.2\nMD_UUID=" + uuid +
                                       "\nMD_NAME=host:" + name + "\nnot a pair\n");
  }

  // The group always has id 4 and mode raid1. Drives map an id to an NQN, and virtual drives map
  // an id to the UUID that leads to their array.
  tvapi::MDDriveGroup group(const std::map<int, std::string>& pds, const std::map<int, std::string>& vd_uuids) {
    tvapi::MDDriveGroup dg;
    dg.set_id(4);
    dg.set_mode("raid1");
    for (const auto& [id, nqn] : pds) (*dg.mutable_pds())[id] = nqn;
    for (const auto& [id, uuid] : vd_uuids) {
      tvapi::MDVirtualDrive vd;
      vd.set_id(id);
      vd.set_md_uuid(uuid);
      vd.set_dg_id(4);
      (*dg.mutable_vds())[id] = vd;
    }
    return dg;
  }

  // Two MD groups (4 with PDs 32, 33; 5 with PD 34) saved as the MD configuration.
  tvapi::MDConfig two_groups() {
    tvapi::MDConfig config;
    for (const auto& [pd, dg] : std::vector<std::pair<int, int>>{{32, 4}, {33, 4}, {34, 5}}) {
      tvapi::MDPhysicalDrive d;
      d.set_id(pd);
      d.set_dg_id(dg);
      d.set_guid("nqn.test:" + std::to_string(pd));
      (*config.mutable_pd_map())[pd] = d;
      // The group is created by its first drive and found again by the next, so 32 and 33 end up
      // in the same group 4.
      auto& g = (*config.mutable_dg_map())[dg];
      g.set_id(dg);
      (*g.mutable_pds())[pd] = d.guid();
    }
    // An Error is true when something went wrong, so false means saved.
    EXPECT_FALSE(mdutil::SaveMDConfig(config));
    return config;
  }

  // The raw bytes show whether a refused call rewrote the file, even where the parsed content
  // would be equal.
  std::string config_bytes() {
    std::ifstream in(at(std::string(mdutil::kMDConfigPath)), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  tarvo_test::TempDir root_{"tarvo-md"};
  std::shared_ptr<FakeMdadm> mdadm_ = std::make_shared<FakeMdadm>();
  std::unique_ptr<plat::ScopedPlatform> scoped_;
};

TEST_F(MdTreeTest, ConfigLoadsEmptyWhenMissingAndRoundTripsAtomically) {
  // A missing file is a valid empty configuration, and loading it must not create the folder.
  auto empty = mdutil::LoadMDConfig();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value->dg_map_size(), 0);
  EXPECT_FALSE(fs::exists(at("/etc/tarvo")));

  const auto saved = two_groups();
  auto loaded = mdutil::LoadMDConfig();
  ASSERT_TRUE(loaded.ok());
  // The messages are compared by field because the serialised order of map entries is not fixed.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*loaded.value, saved));
  EXPECT_EQ(fs::status(at("/etc/tarvo")).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(at(std::string(mdutil::kMDConfigPath))).permissions() & fs::perms::all, fs::perms(0644));
  // Nothing but the configuration is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(at("/etc/tarvo")), fs::directory_iterator()), 1);

  write(std::string(mdutil::kMDConfigPath), "\xff\xff\xff garbage");
  auto corrupt = mdutil::LoadMDConfig();
  // Unreadable content is an error, unlike a missing file, and it is a plain one without a status
  // code.
  EXPECT_FALSE(corrupt.ok());
  EXPECT_FALSE(corrupt.error.is_status());
}

TEST_F(MdTreeTest, DeleteDGRemovesTheGroupAndItsDrivesOnly) {
  two_groups();
  // A drive is tied to its group in two places, the drive map and the group's own list. Removing
  // group 4 must therefore take 32 and 33 out of the drive map too, while 34 stays with group 5.
  EXPECT_FALSE(mdutil::DeleteDG(4));
  auto after = mdutil::LoadMDConfig();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after.value->dg_map().count(4), 0u);
  EXPECT_EQ(after.value->dg_map().count(5), 1u);
  EXPECT_EQ(after.value->pd_map().count(32), 0u);
  EXPECT_EQ(after.value->pd_map().count(33), 0u);
  EXPECT_EQ(after.value->pd_map().count(34), 1u);
}

TEST_F(MdTreeTest, DeleteDGRefusals) {
  // No configuration at all: the group does not exist, and no file is made.
  EXPECT_EQ(mdutil::DeleteDG(4), common::Error::status(5, "DG4 not found"));
  EXPECT_FALSE(fs::exists(at(std::string(mdutil::kMDConfigPath))));

  two_groups();
  const std::string before = config_bytes();
  // The time is kept as well as the bytes, since saving an unchanged configuration would give the
  // same bytes but a new time.
  const auto mtime = fs::last_write_time(at(std::string(mdutil::kMDConfigPath)));
  EXPECT_EQ(mdutil::DeleteDG(6), common::Error::status(5, "DG6 not found"));
  EXPECT_EQ(config_bytes(), before);
  EXPECT_EQ(fs::last_write_time(at(std::string(mdutil::kMDConfigPath))), mtime);

  // Without the lock nothing is changed; a group that is not there is still reported missing.
  fs::remove(at(std::string(mdutil::kMDLockPath)));
  fs::create_directories(at(std::string(mdutil::kMDLockPath)));  // a folder: the lock file cannot be opened
  EXPECT_EQ(mdutil::DeleteDG(4), common::Error::status(9, "Failed to lock MD config"));
  EXPECT_EQ(mdutil::DeleteDG(6), common::Error::status(5, "DG6 not found"));
  EXPECT_EQ(config_bytes(), before);
  fs::remove_all(at(std::string(mdutil::kMDLockPath)));

  write(std::string(mdutil::kMDConfigPath), "\xff\xff\xff garbage");
  EXPECT_EQ(mdutil::DeleteDG(4), common::Error::status(9, "Failed to load MD config"));
  // The content that could not be read stays as it is; it is not replaced by an empty
  // configuration.
  EXPECT_EQ(config_bytes(), "\xff\xff\xff garbage");
}

// The hook takes no arguments, so it finds its pipe ends here. They are set in the first child
// after the fork; the parent and the second child keep -1.
int g_hold_loaded_fd = -1;  // the held child tells the parent it has loaded
int g_hold_go_fd = -1;      // and waits here until the parent lets it go on

// Runs in the first child between loading the configuration and saving it. It reports over one
// pipe and then blocks on the other, which fixes the order of the two processes without relying on
// timing.
void hold_after_load() {
  const char c = 'L';
  (void)!::write(g_hold_loaded_fd, &c, 1);
  // The value of the byte does not matter. The read also returns when the last write end is
  // closed, so the child goes on even if the parent gives up.
  char go;
  (void)!::read(g_hold_go_fd, &go, 1);
}

// Two processes delete two different groups at once: the second waits for the first one's lock, so
// neither deletion is lost.
TEST_F(MdTreeTest, TwoDeletesAtOnceLoseNothing) {
  two_groups();
  // In both pipes index 0 is the read end and index 1 the write end. The child reports over
  // loaded, and the parent lets it go over go.
  int loaded[2], go[2];
  ASSERT_EQ(::pipe(loaded), 0);
  ASSERT_EQ(::pipe(go), 0);

  const pid_t first = ::fork();
  ASSERT_GE(first, 0);
  // The child leaves through _exit, which runs no destructors. A normal exit path could remove the
  // temporary tree while the parent still uses it.
  if (first == 0) {
    ::close(loaded[0]);
    ::close(go[1]);
    g_hold_loaded_fd = loaded[1];
    g_hold_go_fd = go[0];
    // Set after the fork, so the pause applies to this process and the second deletion runs
    // through without one.
    mdutil::testing::SetAfterLoadHook(hold_after_load);
    ::_exit(mdutil::DeleteDG(4) ? 1 : 0);
  }
  ::close(loaded[1]);
  ::close(go[0]);
  pid_t second = -1;
  // Whatever happens below, the first is let go and both are waited for.
  auto finish = [&](pid_t pid) {
    // A failed wait leaves -1, which WIFEXITED does not accept, so it counts as a failed deletion
    // below.
    int status = -1;
    if (pid > 0 && ::waitpid(pid, &status, 0) != pid) status = -1;
    return status;
  };
  // Lets the first child go when the scope ends, so an ASSERT that returns early does not leave it
  // blocked. Setting fd to -1 makes the call from the destructor harmless after an explicit now().
  struct Release {
    int fd;
    void now() {
      if (fd < 0) return;
      (void)!::write(fd, "g", 1);
      ::close(fd);
      fd = -1;
    }
    ~Release() { now(); }
  } release{go[1]};

  char c;
  // The parent has closed its own write end, so if the child ends before reaching the hook this
  // read returns 0 and the test fails instead of hanging.
  ASSERT_EQ(::read(loaded[0], &c, 1), 1);  // the first holds the lock with the old configuration loaded
  ::close(loaded[0]);
  second = ::fork();
  ASSERT_GE(second, 0);
  // The copy of the write end inherited from the parent is closed here; kept open, it would stop
  // the first child from seeing the end of the pipe.
  if (second == 0) {
    ::close(go[1]);
    ::_exit(mdutil::DeleteDG(5) ? 1 : 0);
  }

  // The second must not finish while the first holds the lock.
  bool second_waited = true;
  // Looks up to 20 times, 10 ms apart, so about 200 ms, and stops early once the second process
  // has ended.
  for (int i = 0; i < 20 && second_waited; ++i) {
    int status = 0;
    // With WNOHANG, 0 means still running. If the process has ended, this call has already
    // collected it.
    second_waited = ::waitpid(second, &status, WNOHANG) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Must come before waiting for the first, which would otherwise stay blocked in the hook for
  // good.
  release.now();  // lets the first go on
  const int first_status = finish(first);
  // A second process already collected by the loop cannot be waited for again. Its status is then
  // set to 0, and the failure is reported through second_waited.
  const int second_status = second_waited ? finish(second) : 0;
  EXPECT_TRUE(second_waited) << "second delete ran past the first one's lock";
  EXPECT_TRUE(WIFEXITED(first_status) && WEXITSTATUS(first_status) == 0);
  EXPECT_TRUE(WIFEXITED(second_status) && WEXITSTATUS(second_status) == 0);

  auto after = mdutil::LoadMDConfig();
  ASSERT_TRUE(after.ok());
  // Had the second run during the hold, it would have removed group 5, and the first would then
  // have saved its older copy with 5 still in it.
  EXPECT_EQ(after.value->dg_map_size(), 0);
  EXPECT_EQ(after.value->pd_map_size(), 0);
}

TEST_F(MdTreeTest, NvmeDevicePathBySubsystemNqn) {
  add_nvme("nvme0n1", "nqn.a");
  add_nvme("nvme1n1", "nqn.b");
  // It carries the same NQN as nvme1n1, so a search that did not filter by name could return sda.
  write("/sys/block/sda/device/subsysnqn", "nqn.b");  // not an NVMe namespace name
  EXPECT_EQ(mdutil::GetNvmeDevicePath("nqn.b").value, "/dev/nvme1n1");
  auto none = mdutil::GetNvmeDevicePath("nqn.x");
  EXPECT_EQ(none.error, common::Error::plain("subnqn nqn.x not found"));
  fs::remove_all(at("/sys/block"));
  // A missing /sys/block is reported as an error, too.
  EXPECT_FALSE(mdutil::GetNvmeDevicePath("nqn.a").ok());
}

TEST_F(MdTreeTest, MdInfoFromMdadmAndSysfs) {
  add_md("md127", "0a1b:2c3d", {{0, "nvme0n1p1", "in_sync"}, {2, "nvme1n1p1", "spare"}});
  auto md = mdutil::GetMDInfoByUUID("0a1b:2c3d");
  ASSERT_TRUE(md.ok()) << md.error.message();
  EXPECT_EQ(md.value->Level, "raid1");
  EXPECT_EQ(md.value->UUID, "0a1b:2c3d");
  EXPECT_EQ(md.value->Name, "host:md127");
  EXPECT_EQ(md.value->Metadata, "1.2");
  EXPECT_EQ(md.value->NrDevices, 3);
  // Slot 1 is listed with an empty path, because the count from mdadm is 3 while sysfs has links
  // for slots 0 and 2.
  EXPECT_EQ(md.value->Devices, (std::map<int, std::string>{{0, "/dev/nvme0n1p1"}, {1, ""}, {2, "/dev/nvme1n1p1"}}));
  // Here the keys are whole drives: the partition suffix is cut, so nvme0n1p1 becomes nvme0n1.
  // This is what lets a state be found for a drive that was looked up by NQN.
  EXPECT_EQ(md.value->DeviceState, (std::map<std::string, std::string>{{"/dev/nvme0n1", "in_sync"}, {"/dev/nvme1n1", "spare"}}));
  // The size file counts sectors of 512 bytes, so 2048 gives 1048576 bytes.
  EXPECT_EQ(md.value->Capacity, 2048u * 512);
  EXPECT_EQ(md.value->State, "OPTIMAL");
  // mdadm was run by argument vector with the md device.
  const std::vector<std::string> argv{"mdadm", "--misc", "--query", "--detail", "-Y", "/dev/md127"};
  EXPECT_EQ(mdadm_->runs(), std::vector<std::vector<std::string>>{argv});
}

TEST_F(MdTreeTest, MdArrayStates) {
  struct Case {
    std::string array_state, degraded, sync_completed, state;
    std::uint64_t sync_pos;
    double sync_status;
  };
  // The cases follow the order of precedence. An inactive array is OFFLINE whatever else is set,
  // and one with degraded 0 is OPTIMAL even with sync numbers present. Only a degraded array looks
  // at the sync text: "none" is DEGRADED, "delayed" a pending rebuild, and "100 / 400" a rebuild
  // at 25 percent.
  const std::vector<Case> cases{
      {"inactive", "1", "100 / 400", "OFFLINE", 0, 0},
      {"clean", "0", "100 / 400", "OPTIMAL", 0, 0},
      {"clean", "1", "none", "DEGRADED", 0, 0},
      {"clean", "1", "delayed", "REBUILD (pending)", 0, 0},
      {"active", "1", "100 / 400", "REBUILD", 100, 25.0},
      {"active", "1", "100 / 0", "REBUILD", 100, 0},  // no finite percentage
      {"active", "1", "garbled", "REBUILD", 0, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new number per case keeps the links apart. The name is built first and n goes up in the
    // UUID, so the first case is md0 with ab:0.
    const std::string name = "md" + std::to_string(n), uuid = "ab:" + std::to_string(n++);
    add_md(name, uuid, {{0, "nvme0n1p1", "in_sync"}}, c.array_state, c.degraded, c.sync_completed);
    auto md = mdutil::GetMDInfo("/dev/" + name);
    ASSERT_TRUE(md.ok()) << c.sync_completed;
    EXPECT_EQ(md.value->State, c.state) << c.array_state << " " << c.degraded << " " << c.sync_completed;
    EXPECT_EQ(md.value->SyncPos, c.sync_pos) << c.sync_completed;
    EXPECT_DOUBLE_EQ(md.value->SyncStatus, c.sync_status) << c.sync_completed;
  }
}

TEST_F(MdTreeTest, MdInfoFailures) {
  // mdadm does not know the device.
  EXPECT_EQ(mdutil::GetMDInfo("/dev/md9").error, common::Error::plain("failed to get MD info"));
  // No size in sysfs.
  add_md("md1", "aa", {{0, "nvme0n1p1", "in_sync"}}, "clean", "0", "none", "");
  EXPECT_EQ(mdutil::GetMDInfo("/dev/md1").error, common::Error::plain("failed to get MD size"));
  // A slot link that is not of the dev-<name> form names no member.
  add_md("md2", "bb", {{0, "nvme0n1p1", "in_sync"}});
  // The old link has to go first, since link() cannot replace it.
  fs::remove(at("/sys/devices/virtual/block/md2/md/rd0"));
  link("/sys/devices/virtual/block/md2/md/rd0", "weird");
  auto md = mdutil::GetMDInfo("/dev/md2");
  ASSERT_TRUE(md.ok());
  // mdadm still reports one device, so slot 0 exists but has no path.
  EXPECT_EQ(md.value->Devices.at(0), "");
  EXPECT_TRUE(md.value->DeviceState.empty());
  // A UUID without its link, and UUIDs that are not hex digits and colons, are never looked up.
  const auto before = mdadm_->runs().size();
  // "cc" is well formed but has no link. The others hold characters outside hex digits and colons
  // or are empty, and give the same error.
  for (const std::string uuid : {"cc", "../../md2", "bb;reboot", "", "bb bb"}) {
    EXPECT_EQ(mdutil::GetMDInfoByUUID(uuid).error, common::Error::plain("failed to get MD id")) << uuid;
  }
  // The unchanged count shows that a refused UUID did not lead to an mdadm run.
  EXPECT_EQ(mdadm_->runs().size(), before);
  EXPECT_FALSE(mdutil::GetMDDevicePath("../../md2"));
  EXPECT_EQ(mdutil::GetMDDevicePath("bb"), "/dev/md2");
}

TEST_F(MdTreeTest, MemberAndGroupStates) {
  add_nvme("nvme0n1", "nqn.0");
  add_nvme("nvme1n1", "nqn.1");
  add_nvme("nvme2n1", "nqn.2");
  // The arrays differ in one aspect each: md10 has a faulty member, md11 a member in_sync but
  // recovering from 1024, md12 a spare, a blocked and an empty state, and md13 an accepted and an
  // unknown state word.
  add_md("md10", "10", {{0, "nvme0n1p1", "in_sync"}, {1, "nvme1n1p1", "faulty"}}, "clean", "1");
  add_md("md11", "11", {{0, "nvme0n1p2", "in_sync", "1024"}, {1, "nvme1n1p2", "in_sync"}}, "active", "1", "10 / 20");
  add_md("md12", "12", {{0, "nvme0n1p3", "spare"}, {1, "nvme1n1p3", "blocked"}, {2, "nvme2n1p3", ""}});
  add_md("md13", "13", {{0, "nvme0n1p4", "writemostly"}, {1, "nvme1n1p4", "odd"}});

  struct Case {
    std::map<int, std::string> vds;
    std::string nqn, pd_state;
  };
  const std::vector<Case> pd_cases{
      {{{0, "10"}}, "nqn.9", "MISSING"},   // no such NVMe device
      {{{0, "10"}}, "nqn.2", "OFFLINE"},   // present, not a member of the array
      {{{0, "10"}}, "nqn.0", "ONLINE"},
      {{{0, "10"}}, "nqn.1", "FAILED"},
      {{{0, "11"}}, "nqn.0", "REBUILD"},   // in_sync but still recovering
      {{{0, "12"}}, "nqn.0", "HOTSPARE"},
      {{{0, "12"}}, "nqn.1", "FAILED"},
      {{{0, "12"}}, "nqn.2", "MISSING"},   // empty slot state
      {{{0, "13"}}, "nqn.0", "ONLINE"},
      {{{0, "13"}}, "nqn.1", "UNKNOWN"},
      {{{0, "99"}}, "nqn.0", "MISSING"},   // the array cannot be read
      {{}, "nqn.0", "ONLINE"},             // no virtual drives
      {{{0, "13"}, {1, "10"}}, "nqn.1", "UNKNOWN"},  // first non-ONLINE answer in VD order
  };
  for (const auto& c : pd_cases) {
    // The group is given no drives, so the answer has to come from the NQN and the arrays of its
    // virtual drives.
    EXPECT_EQ(mdutil::GetPDState(group({}, c.vds), c.nqn), c.pd_state) << c.nqn << " " << (c.vds.empty() ? "" : c.vds.begin()->second);
  }

  struct DgCase {
    std::map<int, std::string> pds, vds;
    std::string dg_state;
  };
  // The group state is built from its drives' states. With array 10, nqn.0 is ONLINE and nqn.1
  // FAILED, so the group is DEGRADED; with two drives not found it is OFFLINE. The first case also
  // has blanks around an NQN, which must be trimmed for the drive to be found.
  const std::vector<DgCase> dg_cases{
      {{{32, " nqn.0\n"}, {33, "nqn.1"}}, {{0, "11"}}, "REBUILD"},
      {{{32, "nqn.0"}, {33, "nqn.1"}}, {}, "OPTIMAL"},
      {{}, {{0, "10"}}, "OPTIMAL"},
      {{{32, "nqn.0"}, {33, "nqn.1"}}, {{0, "10"}}, "DEGRADED"},
      {{{32, "nqn.8"}, {33, "nqn.9"}}, {{0, "10"}}, "OFFLINE"},
  };
  for (const auto& c : dg_cases) EXPECT_EQ(mdutil::GetDGState(group(c.pds, c.vds)), c.dg_state) << c.dg_state;
}

}  // namespace
