// The administrator's path through both programs: drives, RAID 1 and RAID 5 groups and virtual
// drives made, listed, described, edited and deleted with tarvoctl against the running service; a
// restart and a configuration restored from the drives finding everything as it was; the
// resource-change stream of the asynchronous service merging what changed once a second.
#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/message_differencer.h>

#include "harness.h"
#include "tarvoapi_async_service.grpc.pb.h"
#include "tarvoapi_private.pb.h"

extern bool g_own_network;

namespace e2e {
namespace {

using sim::Json;
using Clock = std::chrono::steady_clock;

class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_own_network) GTEST_SKIP() << "no network namespace of its own";
    ASSERT_TRUE(root_.installed());
    Json world = sim::default_world();
    world["miniport"]["vd_disk_delay_ms"] = 200;  // a started VD's disk appears 0.2 s later
    root_.write_world(world);
    service_.emplace(root_);
    ASSERT_TRUE(service_->wait_ready()) << service_->log();
  }

  ProductRoot::Result ok(const std::vector<std::string>& args) { return root_.ctl_ok(args); }
  Json json(std::vector<std::string> args) { return root_.ctl_json(std::move(args)); }
  static std::string join(const std::vector<std::string>& args) { return ProductRoot::command_line(args); }

  // The device paths `list nvme_drive` offers, in its order.
  std::vector<std::string> free_nvme_paths() {
    std::vector<std::string> paths;
    for (const auto& d : json({"list", "nvme_drive"})) paths.push_back(d.at("DevPath").get<std::string>());
    return paths;
  }

  // Drives PD0..PD6 from the first seven free NVMe drives, DG0 RAID1 of PD0 and PD1, DG1 RAID5 of
  // PD2..PD4, PD5 a global spare and PD6 a spare of DG1, a 100 GB VD on DG0 and one of the whole
  // of DG1, and consistency-check settings that are not the defaults.
  void build_configuration() {
    const auto paths = free_nvme_paths();
    ASSERT_EQ(paths.size(), 8u);
    std::vector<std::string> create = {"create", "pd"};
    create.insert(create.end(), paths.begin(), paths.begin() + 7);
    ok(create);
    ok({"create", "dg", "raid1", "0", "1"});
    ok({"create", "dg", "raid5", "2-4"});
    ok({"edit", "pd", "5", "hotspare", "global"});
    ok({"edit", "pd", "6", "hotspare", "1"});
    ok({"create", "vd", "0", "100G"});
    ok({"create", "vd", "1"});
    ok({"set", "cc", "policy", "auto_fix"});
    ok({"set", "cc", "excluded_dgs", "1"});
    ok({"set", "cc", "schedule_mode", "daily", "2030/05/01", "2"});
  }

  // The asynchronous service's snapshot of everything managed.
  tvapi::ManagedResourcesInfo managed() {
    auto stub = tvapi::TarvoAsyncAPI::NewStub(channel());
    tvapi::ManagedResourcesInfo info;
    auto ctx = context();
    const grpc::Status s = stub->ManagedResources(ctx.get(), tvapi::Void(), &info);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return info;
  }
  static std::shared_ptr<grpc::Channel> channel() {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    return grpc::CreateCustomChannel("127.0.0.1:50056", grpc::InsecureChannelCredentials(), args);
  }

  // Waits until the disk of every started VD has been reported to the service (its path known).
  bool vd_disks_reported() {
    return wait_until([&] {
      const auto info = managed();
      return info.vds_size() > 0 &&
             std::all_of(info.vds().begin(), info.vds().end(), [](const auto& vd) { return !vd.dev_path().empty(); });
    }, std::chrono::seconds(5));
  }

  // What an administrator sees: the lists and descriptions as JSON.
  Json views() {
    Json v;
    v["pd"] = json({"list", "pd"});
    v["dg"] = json({"list", "dg"});
    v["vd"] = json({"list", "vd"});
    v["cc"] = json({"describe", "cc"});
    for (const auto& d : v["dg"]) {
      const std::string id = std::to_string(d.at("DgId").get<int>());
      v["dg" + id] = json({"describe", "dg", id});
    }
    // A VD's disk path names the disk's number, which the system gives as the disks arrive: it is
    // looked at for its form only.
    for (auto& d : v["vd"]) {
      const std::string dg = std::to_string(d.at("DgId").get<int>()), vd = std::to_string(d.at("VdId").get<int>());
      Json described = json({"describe", "vd", dg, vd});
      EXPECT_TRUE(d.at("DevPath").get<std::string>().starts_with("\\\\.\\PHYSICALDRIVE")) << d;
      EXPECT_EQ(described.at("DevicePath"), d.at("DevPath"));
      d.erase("DevPath");
      described.erase("DevicePath");
      v["vd" + dg + "/" + vd] = std::move(described);
    }
    for (const auto& d : v["pd"]) {
      const std::string id = std::to_string(d.at("PdId").get<int>());
      v["pd" + id] = json({"describe", "pd", id});
    }
    return v;
  }

  // The configuration file as stored.
  tvapi::TarvoConfig stored_config() const {
    tvapi::TarvoConfig c;
    EXPECT_TRUE(c.ParseFromString(ProductRoot::read(conf_path()))) << conf_path();
    return c;
  }
  fs::path conf_path() const { return root_.product() / "conf" / "tarvo.conf"; }

  ProductRoot root_;
  std::optional<Service> service_;
};

// Where a row or line of a table shows a value: the text holds `label` followed by blanks and `value`.
bool shows(const std::string& text, const std::string& label, const std::string& value) {
  for (std::size_t at = text.find(label); at != std::string::npos; at = text.find(label, at + 1)) {
    std::size_t v = at + label.size();
    while (v < text.size() && text[v] == ' ') ++v;
    if (text.compare(v, value.size(), value) == 0) return true;
  }
  return false;
}

TEST_F(AdminTest, DrivesGroupsAndVirtualDrivesMadeListedEditedAndDeletedInReverse) {
  const auto paths = free_nvme_paths();
  ASSERT_EQ(paths.size(), 8u);
  {
    std::vector<std::string> create = {"create", "pd"};
    create.insert(create.end(), paths.begin(), paths.begin() + 7);
    const auto r = ok(create);
    for (int i = 0; i < 7; ++i) {
      EXPECT_NE(r.output.find("Create physical drive PD" + std::to_string(i) + " (" + paths[i] + ": "), std::string::npos)
          << r.output;
    }
  }
  EXPECT_EQ(free_nvme_paths(), std::vector<std::string>{paths[7]}) << "drives taken are no longer offered";

  EXPECT_NE(ok({"create", "dg", "raid1", "0", "1"}).output.find("Create drive group DG0 successfully."), std::string::npos);
  EXPECT_NE(ok({"create", "dg", "raid5", "2-4"}).output.find("Create drive group DG1 successfully."), std::string::npos);
  ok({"edit", "pd", "5", "hotspare", "global"});
  ok({"edit", "pd", "6", "hotspare", "1"});
  EXPECT_NE(ok({"create", "vd", "0", "100G"}).output.find("Create virtual drive DG0/VD0 successfully."), std::string::npos);
  EXPECT_NE(ok({"create", "vd", "1"}).output.find("Create virtual drive DG1/VD0 successfully."), std::string::npos);

  // The tables.
  const std::string pd_table = ok({"list", "pd"}).out;
  EXPECT_NE(pd_table.find("PD ID (7)"), std::string::npos) << pd_table;
  EXPECT_NE(pd_table.find("UNCONFIGURED_GOOD (HOTSPARE: global)"), std::string::npos) << pd_table;
  EXPECT_NE(pd_table.find("UNCONFIGURED_GOOD (HOTSPARE: 1)"), std::string::npos) << pd_table;
  const std::string dg_table = ok({"list", "dg"}).out;
  EXPECT_TRUE(shows(dg_table, "0 │ RAID1 │", "1")) << dg_table;
  EXPECT_TRUE(shows(dg_table, "1 │ RAID5 │", "1")) << dg_table;
  const std::string dg0 = ok({"describe", "dg", "0"}).out;
  EXPECT_TRUE(shows(dg0, "Mode:", "RAID1")) << dg0;
  EXPECT_TRUE(shows(dg0, "State:", "OPTIMAL")) << dg0;
  EXPECT_TRUE(shows(dg0, "PD IDs:", "[0 1]")) << dg0;
  EXPECT_TRUE(shows(dg0, "Number of VDs:", "1")) << dg0;
  const std::string vd_table = ok({"list", "vd"}).out;
  EXPECT_TRUE(shows(vd_table, "0 │     0 │", "100 GB")) << vd_table;

  // The same as JSON.
  const Json pds = json({"list", "pd"});
  ASSERT_EQ(pds.size(), 7u);
  const std::vector<std::string> member_of = {"0", "0", "1", "1", "1", "N/A", "N/A"};
  const std::vector<std::string> state = {"ONLINE", "ONLINE", "ONLINE", "ONLINE", "ONLINE",
                                          "UNCONFIGURED_GOOD (HOTSPARE: global)", "UNCONFIGURED_GOOD (HOTSPARE: 1)"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(pds[i].at("PdId"), i);
    EXPECT_EQ(pds[i].at("DgId"), member_of[i]) << pds[i];
    EXPECT_EQ(pds[i].at("State"), state[i]) << pds[i];
    EXPECT_EQ(pds[i].at("Guid"), "nqn.2023-06.io.simdisk:nvme:SIM05a1700" + std::to_string(i)) << pds[i];
  }
  const Json dgs = json({"list", "dg"});
  ASSERT_EQ(dgs.size(), 2u);
  EXPECT_EQ(dgs[0].at("Mode"), "RAID1");
  EXPECT_EQ(dgs[1].at("Mode"), "RAID5");
  EXPECT_EQ(dgs[1].at("Capacity").get<std::uint64_t>(), 2 * dgs[0].at("Capacity").get<std::uint64_t>())
      << "RAID5 of three drives holds two drives' worth, RAID1 of two one";
  for (const auto& d : dgs) {
    EXPECT_EQ(d.at("State"), "OPTIMAL") << d;
    EXPECT_EQ(d.at("VdNum"), 1) << d;
  }
  EXPECT_EQ(dgs[1].at("Free"), 0) << "the VD without a size takes all of DG1";
  const Json dg1 = json({"describe", "dg", "1"});
  EXPECT_EQ(dg1.at("PdIds"), Json::array({2, 3, 4}));
  const Json vd = json({"describe", "vd", "0", "0"});
  EXPECT_EQ(vd.at("Size").get<std::uint64_t>() / 1000000000u, 100u) << vd;
  EXPECT_TRUE(vd.at("NQN").get<std::string>().starts_with("nqn.2022-01.com.tarvoraid:")) << vd;
  EXPECT_NE(vd.at("NQN"), json({"describe", "vd", "1", "0"}).at("NQN")) << "each VD has an NQN of its own";

  // Consistency-check policy.
  ok({"set", "cc", "policy", "auto_fix"});
  EXPECT_EQ(json({"describe", "cc"}).at("Policy"), "auto_fix");
  EXPECT_TRUE(shows(ok({"describe", "cc"}).out, "Policy:", "auto_fix"));

  // What the service refuses while things are in use, with the items named.
  struct Refusal {
    std::vector<std::string> args;
    int status;
    std::string line;
  };
  for (const Refusal& c : std::vector<Refusal>{
           {{"delete", "dg", "0"}, 233, "Delete drive group DG0 failed: DG0 still has 1VD(s)"},
           {{"delete", "pd", "0"}, 233, "Delete physical drive PD0 failed: PD0 is still used by DG0"},
           {{"delete", "vd", "0", "1"}, 233, "Delete virtual drive DG0/VD1 failed: VD1 not found in DG0"},
           {{"create", "dg", "raid1", "2", "7"}, 5, "Create drive group failed: Failed to get PD7 guid"},
       }) {
    const auto r = root_.ctl(c.args);
    EXPECT_EQ(r.status, c.status) << join(c.args) << ":\n" << r.output;
    EXPECT_NE(r.output.find(c.line), std::string::npos) << join(c.args) << ":\n" << r.output;
  }

  // Spare roles taken back, then a member marked offline: the group degrades and stays so.
  ok({"edit", "pd", "5", "hotspare", "none"});
  ok({"edit", "pd", "6", "hotspare", "none"});
  ok({"edit", "pd", "0", "marker", "offline"});
  EXPECT_EQ(json({"list", "pd"})[0].at("State"), "OFFLINE");
  EXPECT_EQ(json({"describe", "dg", "0"}).at("State"), "DEGRADED");
  EXPECT_EQ(json({"describe", "dg", "1"}).at("State"), "OPTIMAL");

  // Everything deleted in reverse: virtual drives, groups, drives.
  ok({"delete", "vd", "1", "0"});
  ok({"delete", "vd", "0", "0"});
  EXPECT_TRUE(json({"list", "vd"}).empty());
  ok({"delete", "dg", "1"});
  ok({"delete", "dg", "0"});
  EXPECT_TRUE(json({"list", "dg"}).empty());
  ok({"delete", "pd", "0-6"});
  const auto none = ok({"list", "pd"});
  EXPECT_NE(none.output.find("No PDs can be listed"), std::string::npos) << none.output;
  EXPECT_EQ(free_nvme_paths(), paths) << "every drive is offered again";
  const auto conf = stored_config();
  EXPECT_EQ(conf.dg_map_size(), 0);
  EXPECT_EQ(conf.pd_map_v3_size() + conf.pd_map_size(), 0);
}

// The snapshot with what legitimately moves between two runs left out (estimates, SMART counters,
// the VDs' disk numbers).
tvapi::ManagedResourcesInfo lasting(tvapi::ManagedResourcesInfo info) {
  for (auto& pd : *info.mutable_pds()) {
    pd.clear_smart_log();
    pd.clear_estimate_time();
  }
  for (auto& dg : *info.mutable_dgs()) dg.clear_estimate_time();
  for (auto& vd : *info.mutable_vds()) {
    vd.clear_transform_estimate_time();
    vd.clear_dev_path();  // the disk's number is given as the disks arrive, in whatever order
  }
  return info;
}

// The deterministic encoding (map entries in key order).
std::string encoded(const google::protobuf::Message& m) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&coded);
  }
  return out;
}

// Equal messages have equal deterministic encodings; the field-by-field report is made only when
// they differ. (Comparing through reflection first crashed inside the library's map view in the
// ThreadSanitizer build, in this test process.)
::testing::AssertionResult same_message(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  if (encoded(a) == encoded(b)) return ::testing::AssertionSuccess();
  google::protobuf::util::MessageDifferencer diff;
  std::string report;
  diff.ReportDifferencesToString(&report);
  diff.Compare(a, b);
  return ::testing::AssertionFailure() << report;
}

void expect_same(const tvapi::ManagedResourcesInfo& before, const tvapi::ManagedResourcesInfo& after, const char* when) {
  EXPECT_TRUE(same_message(lasting(before), lasting(after))) << when;
}

// Restarting and restoring share one configuration, so the service is down twice in one case:
// an orderly restart, then a stop, the configuration file deleted, `restore config --auto` and a
// start from what it wrote back.
TEST_F(AdminTest, RestartAndRestoreFromTheDrivesFindEverythingUnchanged) {
  build_configuration();
  ASSERT_TRUE(vd_disks_reported()) << service_->log();
  const Json before_views = views();
  const tvapi::ManagedResourcesInfo before = managed();
  ASSERT_EQ(before.pds_size(), 7);
  ASSERT_EQ(before.dgs_size(), 2);
  ASSERT_EQ(before.vds_size(), 2);
  EXPECT_TRUE(before.pds(5).is_global_hotspare());
  EXPECT_EQ(before.pds(6).hotspares_size(), 1);
  EXPECT_EQ(before.cc_info().setting().cc_policy(), tvapi::CCP_AUTO_FIX);

  // Restoring is refused while the service answers, before any driver is touched.
  const Json drivers = root_.world().at("nvme_controllers");
  const auto refused = root_.ctl({"restore", "config", "--auto"});
  EXPECT_EQ(refused.status, 9) << refused.output;
  EXPECT_NE(refused.output.find("Please stop the tarvo service before restoring the config"), std::string::npos)
      << refused.output;
  EXPECT_EQ(root_.world().at("nvme_controllers"), drivers);

  // An orderly stop leaves no group dirty in the file; the client finds no service.
  ASSERT_EQ(service_->stop(), 0) << service_->log();
  const auto down = root_.ctl({"list", "pd"});
  EXPECT_EQ(down.status, 9) << down.output;
  EXPECT_NE(down.output.find("TARVO service is not running"), std::string::npos) << down.output;
  const tvapi::TarvoConfig stopped = stored_config();
  ASSERT_EQ(stopped.dg_map_size(), 2);
  for (const auto& [id, dg] : stopped.dg_map()) EXPECT_EQ(dg.flags() & tvapi::DGF_DIRTY, 0u) << "DG" << id;

  service_->start();
  ASSERT_TRUE(service_->wait_ready()) << service_->log();
  EXPECT_TRUE(vd_disks_reported()) << service_->log();
  EXPECT_EQ(views(), before_views);
  expect_same(before, managed(), "after a restart");
  const auto restarted = managed();
  for (const auto& dg : restarted.dgs()) EXPECT_EQ(dg.state(), tvapi::DGS_OPTIMAL) << "DG" << dg.dg_id() << " resyncs";

  // Restore: the file is lost while the service is down and written back from the drives.
  ASSERT_EQ(service_->stop(), 0) << service_->log();
  const tvapi::TarvoConfig last = stored_config();
  for (const auto& [id, dg] : last.dg_map()) EXPECT_EQ(dg.flags() & tvapi::DGF_DIRTY, 0u) << "DG" << id;
  ASSERT_TRUE(fs::remove(conf_path()));
  const auto restored = root_.ctl({"restore", "config", "--auto"});
  ASSERT_EQ(restored.status, 0) << restored.output;
  EXPECT_NE(restored.output.find("Restore config tarvo.conf successfully."), std::string::npos) << restored.output;
  ASSERT_TRUE(fs::exists(conf_path()));
  // The drives hold what the orderly stop saved.
  EXPECT_TRUE(same_message(last, stored_config()));
  EXPECT_EQ(stored_config().uuid_low(), stopped.uuid_low());

  service_->start();
  ASSERT_TRUE(service_->wait_ready()) << service_->log();
  EXPECT_TRUE(vd_disks_reported()) << service_->log();
  EXPECT_EQ(views(), before_views);
  expect_same(before, managed(), "after the restore");
}

// A client of the resource-change stream, reading on a thread of its own.
class ChangeListener {
 public:
  struct Notice {
    Clock::time_point at;
    std::vector<int> types;
  };
  explicit ChangeListener(const std::shared_ptr<grpc::Channel>& channel)
      : stub_(tvapi::TarvoAsyncAPI::NewStub(channel)), reader_(stub_->ListenResourceChange(&ctx_, tvapi::Void())) {
    thread_ = std::thread([this] {
      tvapi::ResourceChangeInfo info;
      while (reader_->Read(&info)) {
        std::lock_guard g(mu_);
        notices_.push_back({Clock::now(), std::vector<int>(info.types().begin(), info.types().end())});
      }
    });
  }
  ~ChangeListener() { finish(); }
  // Cancels the stream; the status it ended with.
  grpc::Status finish() {
    if (thread_.joinable()) {
      ctx_.TryCancel();
      thread_.join();
      status_ = reader_->Finish();
    }
    return status_;
  }
  std::vector<Notice> notices() const {
    std::lock_guard g(mu_);
    return notices_;
  }
  std::size_t count() const { return notices().size(); }

 private:
  grpc::ClientContext ctx_;
  std::unique_ptr<tvapi::TarvoAsyncAPI::Stub> stub_;
  std::unique_ptr<grpc::ClientReader<tvapi::ResourceChangeInfo>> reader_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Notice> notices_;
  grpc::Status status_;
};

TEST_F(AdminTest, ResourceChangeStreamMergesWhatChangedOnceASecond) {
  const auto paths = free_nvme_paths();
  ASSERT_GE(paths.size(), 3u);
  const auto opened = Clock::now();
  ChangeListener first(channel()), second(channel());
  // Quiet for 1.2 s: what start-up left pending has been pushed, and nothing is sent while nothing
  // changes (there is no periodic notice).
  auto quiet = [&](ChangeListener& l) {
    const auto n = l.notices();
    const auto since = n.empty() ? opened : n.back().at;
    return Clock::now() - since > std::chrono::milliseconds(1200);
  };
  ASSERT_TRUE(wait_until([&] { return quiet(first); }, std::chrono::seconds(5)));
  const std::size_t settled = first.count();

  // A burst of changes: drives, a group and a virtual drive made with tarvoctl, then the check
  // policy set 20 times straight through the API; each call is a change of its own.
  const auto burst_start = Clock::now();
  ok({"create", "pd", paths[0], paths[1], paths[2]});
  ok({"create", "dg", "raid5", "0-2"});
  ok({"create", "vd", "0", "10G"});
  auto stub = public_stub();
  const int policy_changes = 20;
  for (int i = 0; i < policy_changes; ++i) {
    tvapi::CCSetPolicyRequest req;
    req.set_policy(i + 1 < policy_changes && i % 2 == 0 ? tvapi::CCP_STOP_ON_ERROR : tvapi::CCP_AUTO_FIX);
    tvapi::Void none;
    auto ctx = context();
    ASSERT_TRUE(stub->CCSetPolicy(ctx.get(), req, &none).ok());
  }
  const auto burst_end = Clock::now();
  const std::size_t changes = 3 + policy_changes;
  // Until the first push after the burst's end has come, and a second more for what follows.
  wait_until([&] { return !first.notices().empty() && first.notices().back().at > burst_end; }, std::chrono::seconds(4));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto looked = Clock::now();

  const auto notices = first.notices();
  ASSERT_GT(notices.size(), settled);
  EXPECT_EQ(std::count_if(notices.begin(), notices.end(), [&](const auto& n) { return n.at < burst_start; }),
            static_cast<std::ptrdiff_t>(settled))
      << "a notice while nothing changed";
  std::set<int> kinds;
  std::size_t in_burst = 0;
  for (std::size_t i = settled; i < notices.size(); ++i) {
    const auto& t = notices[i].types;
    EXPECT_FALSE(t.empty());
    EXPECT_TRUE(std::adjacent_find(t.begin(), t.end(), std::greater_equal<int>()) == t.end())
        << "each kind once, in ascending order: notice " << i;
    kinds.insert(t.begin(), t.end());
    if (notices[i].at <= burst_end + std::chrono::milliseconds(1100)) ++in_burst;
  }
  // A management change announces every kind a snapshot lists; what follows it (the group's
  // initialisation, the VD's disk arriving) names some of them.
  EXPECT_EQ(kinds, (std::set<int>{tvapi::TARVO_PD, tvapi::TARVO_DG, tvapi::TARVO_VD, tvapi::TARVO_CC}));
  const double seconds = std::chrono::duration<double>(looked - burst_start).count();
  EXPECT_LE(notices.size() - settled, static_cast<std::size_t>(seconds) + 1) << "more than one push a second";
  const double burst = std::chrono::duration<double>(burst_end - burst_start).count();
  EXPECT_LE(in_burst, static_cast<std::size_t>(burst) + 2) << changes << " changes in " << burst << " s";

  // Every open stream received every notice, in the same order: the second stream, which a loaded
  // machine may serve later, is waited for until it holds as many notices as the first held.
  const std::size_t seen = first.notices().size();
  EXPECT_TRUE(wait_until([&] { return second.notices().size() >= seen; }, std::chrono::seconds(4)));
  auto first_kinds = [&](const ChangeListener& l) {
    std::vector<std::vector<int>> out;
    for (const auto& n : l.notices()) {
      if (out.size() < seen) out.push_back(n.types);
    }
    return out;
  };
  EXPECT_EQ(first_kinds(first), first_kinds(second));

  // The snapshot holds what the notices announced.
  const auto info = managed();
  ASSERT_EQ(info.pds_size(), 3);
  ASSERT_EQ(info.dgs_size(), 1);
  EXPECT_EQ(info.dgs(0).mode(), tvapi::DGM_RAID5);
  EXPECT_EQ(info.dgs(0).pd_uuids_size(), 3);
  ASSERT_EQ(info.vds_size(), 1);
  EXPECT_EQ(info.vds(0).dg_uuid(), info.dgs(0).uuid());
  for (const auto& pd : info.pds()) {
    EXPECT_EQ(pd.dg_uuid(), info.dgs(0).uuid());
    EXPECT_FALSE(pd.is_locating());
  }
  EXPECT_EQ(info.cc_info().setting().cc_policy(), tvapi::CCP_AUTO_FIX);
  EXPECT_TRUE(info.cc_info().cur_tasks().contains(0));
  EXPECT_EQ(info.cxs_size() + info.ets_size() + info.rts_size(), 0);

  EXPECT_EQ(first.finish().error_code(), grpc::StatusCode::CANCELLED);
}

}  // namespace
}  // namespace e2e
