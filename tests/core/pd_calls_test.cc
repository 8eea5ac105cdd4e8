// The physical-drive calls on the simulated machine: create batches and their refusals, a failed
// device leaving nothing behind, delete, describe and list, edit as tables of request and answer,
// replace with its refusals and its success, a global spare taking a failed member's place within
// the worker's passes, and the hot-spare lists' invariants.

#include <filesystem>
#include <fstream>
#include <set>
#include <future>
#include <string>
#include <vector>

#include "core/core_fixture.h"
#include "core/hot_spare.h"
#include "hw/drives/physical_drive.h"
#include "raid/sets/drive_group.h"
#include "os/discovery.h"
#include "sim/names.h"
#include "sim/nvme_answers.h"
#include "sim/world_edit.h"
#include "tarvo_test/drive_group_access.h"
#include "tarvo_test/model_events.h"
#include "tarvo_test/physical_drive_access.h"

namespace coretest {
namespace {

// A create passes on the devices in order, each with the lowest free ID, and neither the SED nor the
// tuning fields; neither a create nor a delete request can make itself a replacement.
TEST(PdCallParameters, CreateAndDeleteRequestsBecomeTheirParameters) {
  tvapi::PhysicalDriveCreateRequest q;
  for (const char* d : {"\\\\?\\nvme#a", "guid-b", "guid-c"}) q.add_nvme_devs(d);
  q.set_door_bell_forward(true);
  q.set_restricted_size(1 << 20);
  q.mutable_sed_key()->set_new_key("secret");
  q.set_sed_init_type(tvapi::PDIT_SED_TAKE_OWNERSHIP);
  q.set_disable_write_uncor(true);
  tvapi::PhysicalDriveCreateParameter want;
  for (const char* d : {"\\\\?\\nvme#a", "guid-b", "guid-c"}) {
    want.add_nvme_devs(d);
    want.add_pd_ids(-1);
  }
  want.set_door_bell_forward(true);
  want.set_restricted_size(1 << 20);
  const tvapi::PhysicalDriveCreateParameter create = TarvoService::pd_create_parameter(q);
  EXPECT_EQ(create.SerializeAsString(), want.SerializeAsString()) << create.DebugString();

  tvapi::PhysicalDriveDeleteRequest d;
  d.add_pd_ids(3);
  d.add_pd_ids(1);
  d.set_replace(true);
  d.set_secure_erase(true);
  const tvapi::PhysicalDriveDeleteParameter del = TarvoService::pd_delete_parameter(d);
  EXPECT_EQ(std::vector<uint32_t>(del.pd_ids().begin(), del.pd_ids().end()), (std::vector<uint32_t>{3, 1}));
  EXPECT_FALSE(del.replace());
}

class PdCalls : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    ASSERT_EQ(start_service(), 0);
  }

  std::string nqn(int i) {
    return (*machine().world().snapshot())["nvme_controllers"][size_t(i)]["subnqn"].get<std::string>();
  }

  tvapi::PhysicalDriveCreateReply create(const std::vector<std::string>& devs) {
    tvapi::PhysicalDriveCreateRequest req;
    for (const auto& d : devs) req.add_nvme_devs(d);
    tvapi::PhysicalDriveCreateReply reply;
    grpc::Status st = with_clock([&] { return GUARDED(PhysicalDriveCreate)(nullptr, req, &reply); });
    EXPECT_TRUE(st.ok()) << st.error_message();
    return reply;
  }
  tvapi::PhysicalDriveDeleteReply remove(const std::vector<uint32_t>& ids) {
    tvapi::PhysicalDriveDeleteRequest req;
    for (auto id : ids) req.add_pd_ids(id);
    tvapi::PhysicalDriveDeleteReply reply;
    grpc::Status st = with_clock([&] { return GUARDED(PhysicalDriveDelete)(nullptr, req, &reply); });
    EXPECT_TRUE(st.ok()) << st.error_message();
    return reply;
  }
  tvapi::PhysicalDriveInfo listed(int pd_id) {
    tvapi::PhysicalDriveListRequest req;
    req.set_all(true);
    tvapi::PhysicalDriveListReply reply;
    EXPECT_TRUE(GUARDED(PhysicalDriveList)(nullptr, req, &reply).ok());
    for (const auto& pd : reply.physical_drives()) {
      if (pd.pd_id() == pd_id) return pd;
    }
    return {};
  }
  // A group (RAID 5 group 0 unless said otherwise; the lowest free ID) over the drives with these
  // IDs (created beforehand), as the group call makes it.
  std::shared_ptr<TarvoDriveGroup> make_group(const std::vector<int>& ids, tvapi::DriveGroupMode mode = tvapi::DGM_RAID5,
                                              int dg_id = 0) {
    std::lock_guard l(service->service_lock());
    std::vector<TarvoDriveGroup::PdRef> members;
    std::vector<const ConfigDrive*> views;
    for (int id : ids) {
      auto pd = drive(id);
      pd->join_dg(dg_id, false);
      members.push_back(pd);
      views.push_back(pd.get());
    }
    const auto* conf = config->add_dg(mode, tvapi::DGIT_DEFAULT, tvapi::DGF_SKIP_HEAD_STRIPE, ~0ull, views);
    EXPECT_NE(conf, nullptr);
    EXPECT_EQ(conf->dg_id(), dg_id);
    auto dg = TarvoDriveGroup::create(dg_id, mode, conf->block_num(), members, page(), handle,
                                      tarvo_test::process_event_sink(), tvapi::DGF_SKIP_HEAD_STRIPE, conf->uuid(), ~0ull, tvapi::DGIT_DEFAULT,
                                      tvapi::RBS_HIGH, DgOrigin::restored);
    // A group whose data is in step: no background job.
    DriveGroupTestAccess::flags(*dg) &= ~uint32_t(tvapi::DGF_RESYNC | tvapi::DGF_INIT);
    dg->sync_gpu_record();
    EXPECT_EQ(dg->state(), tvapi::DGS_OPTIMAL);
    service->mutable_dg_map()[dg_id] = dg;
    EXPECT_EQ(config->update_dg(*dg), 0);
    EXPECT_TRUE(service->save_and_notify("DG set up").ok());
    return dg;
  }
  // Marks the member bad and lets the group's state rule see it.
  void fail_member(const std::shared_ptr<TarvoDriveGroup>& dg, int pd_id) {
    ASSERT_TRUE(pd_edit(pd_id, "marker", "bad").ok());
    std::lock_guard l(service->service_lock());
    dg->sync_gpu_record();
  }
};

// ---- create ------------------------------------------------------------------------------------------

TEST_F(PdCalls, CreateBatchAnswersInRequestOrder) {
  const std::string a = nqn(0), b = nqn(1);
  auto reply = create({a, "tarvo.fake:one \t\r\n", a, "bogus", " " + b});
  ASSERT_EQ(reply.pds_size(), 5);
  struct Want {
    const char* reqname;
    int code;
    int pd_id;
    const char* message;
  };
  const std::string dup = "Device " + a + " is being created (duplicated operation).";
  const std::vector<std::pair<std::string, Want>> want = {
      {a, {"", 0, 0, ""}},
      {"tarvo.fake:one", {"", 0, 1, ""}},
      {a, {"", 9, -1, dup.c_str()}},
      {"bogus", {"", 5, -1, "Invalid GUID bogus"}},
      {" " + b, {"", 5, -1, ""}},  // leading blanks are kept: neither a path nor an identifier
  };
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const auto& r = reply.pds(i);
    EXPECT_EQ(r.reqname(), want[size_t(i)].first);
    EXPECT_EQ(r.code(), want[size_t(i)].second.code);
    EXPECT_EQ(r.pd_id(), want[size_t(i)].second.pd_id);
    if (*want[size_t(i)].second.message) {
      EXPECT_EQ(r.error_message(), want[size_t(i)].second.message);
    }
  }
  EXPECT_NE(reply.pds(0).pd_uuid(), 0u);
  EXPECT_EQ(reply.pds(2).guid(), a);

  // An already created device, and the file holding both drives.
  auto again = create({"tarvo.fake:one"});
  ASSERT_EQ(again.pds_size(), 1);
  EXPECT_EQ(again.pds(0).code(), 6);
  EXPECT_EQ(again.pds(0).error_message(), "Device tarvo.fake:one has already been created");
  const auto conf = file_config();
  EXPECT_EQ(conf.pd_map_v3().size(), 2u);
  EXPECT_EQ(conf.pd_map_v3().at(0).guid(), a);
  EXPECT_EQ(conf.pd_map_v3().at(0).uuid(), reply.pds(0).pd_uuid());
  EXPECT_EQ(service->pd_map().size(), 2u);

  // An empty request.
  EXPECT_EQ(create({}).pds_size(), 0);
}

// A create saves each drive once it is made: while a slow device of the same call is still coming
// up, the file already names the drive made before it (a stop now keeps that one) and not the slow
// one, whose record waits for its own task.
TEST_F(PdCalls, CreateSavesEachDriveOnceItIsMade) {
  const std::string fast = nqn(0), slow = nqn(1);
  edit_world([](Json& w) { w["nvme_controllers"][1]["ready_delay_ms"] = 10000; });
  tvapi::PhysicalDriveCreateRequest req;
  req.add_nvme_devs(fast);
  req.add_nvme_devs(slow);
  tvapi::PhysicalDriveCreateReply reply;
  auto call = std::async(std::launch::async, [&] { return GUARDED(PhysicalDriveCreate)(nullptr, req, &reply); });
  auto names = [&](const tvapi::TarvoConfig& conf, const std::string& guid) {
    for (const auto& [id, pd] : conf.pd_map_v3())
      if (pd.guid() == guid) return true;
    return false;
  };
  bool seen_alone = false;
  while (call.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
    clock->advance(std::chrono::milliseconds(100));
    const tvapi::TarvoConfig conf = file_config();
    if (!names(conf, fast)) continue;
    if (!names(conf, slow)) seen_alone = true;
  }
  ASSERT_TRUE(call.get().ok());
  EXPECT_TRUE(seen_alone) << "the file named the fast drive only once both were made";
  ASSERT_EQ(reply.pds_size(), 2);
  EXPECT_EQ(reply.pds(0).code(), 0);
  EXPECT_EQ(reply.pds(1).code(), 0);
  const tvapi::TarvoConfig conf = file_config();
  EXPECT_TRUE(names(conf, fast) && names(conf, slow));
}

// Devices in use are refused and nothing of them reaches the configuration: one carrying a mounted
// volume is busy; the system disk, which carries the system's volume too, is the system disk first,
// named by its path or by its identifier.
TEST_F(PdCalls, DevicesInUseAreRefused) {
  const std::string busy = nqn(2);
  edit_world([](Json& w) {
    w["volumes"].push_back({{"name", "\\\\?\\Volume{00000000-0000-0000-0000-000000000002}\\"},
                            {"mount_points", Json::array({"D:\\"})},
                            {"extents", Json::array({{{"disk", "nvme2n1"}, {"offset", 1048576}, {"length", 1 << 30}}})}});
  });
  Json system_disk;
  for (const auto& d : machine().world().snapshot()->at("disks"))
    if (d.value("system", false)) system_disk = d;
  ASSERT_FALSE(system_disk.is_null());
  std::set<std::string> system_ids;
  ASSERT_EQ(get_system_disk_ids(system_ids), 0);
  ASSERT_EQ(system_ids.size(), 1u);
  const std::string wwid = *system_ids.begin();  // the identifier the system disk's path gives
  const std::string rootfs = "Device " + wwid + " is used by rootfs.";
  struct Case {
    std::string dev, guid, message;
  };
  const Case cases[] = {
      {busy, busy, "Device " + busy + " is busy"},
      {wwid, wwid, rootfs},
      {sim::disk_interface_path(system_disk), wwid, rootfs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dev);
    auto reply = create({c.dev});
    ASSERT_EQ(reply.pds_size(), 1);
    EXPECT_EQ(reply.pds(0).code(), 9);
    EXPECT_EQ(reply.pds(0).guid(), c.guid);
    EXPECT_EQ(reply.pds(0).error_message(), c.message);
  }
  EXPECT_TRUE(config->message().pd_map_v3().empty());
  EXPECT_TRUE(service->pd_map().empty());
}

TEST(CheckNvmeLimits, Table) {
  struct Case {
    uint32_t mdts, lba_shift, mpsmin, qlen;
    const char* want;
  };
  const std::vector<Case> cases = {
      {4, 10, 3, kNvmeLimitsUnknown, ""},
      {0, 9, 0, 256, ""},
      {5, 12, 0, 1024, ""},
      {4, 9, 0, 1024, "MDTS is too small: 16 pages"},
      {1, 9, 0, 1024, "MDTS is too small: 2 pages"},
      {0, 9, 1, 1024, "MPSMIN is not supported: 1"},
      {0, 9, 0, 255, "queue len is too small: 255"},
      {0, 10, 0, 256, "LBA size is not supported: 1024"},
  };
  for (const auto& c : cases) {
    NVMeLimits l;
    l.mdts = c.mdts;
    l.lba_shift = c.lba_shift;
    l.mpsmin = c.mpsmin;
    l.max_queue_entries = c.qlen;
    EXPECT_EQ(check_nvme_limits(l), c.want);
  }
}

TEST_F(PdCalls, LowestFreeIdsAndTheLimit) {
  std::vector<std::string> devs;
  for (int i = 0; i < 4; ++i) devs.push_back("tarvo.fake:" + std::to_string(i));
  auto r = create(devs);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(r.pds(i).pd_id(), i);
  ASSERT_TRUE(remove({2}).failed_pds().empty());
  r = create({"tarvo.fake:x", "tarvo.fake:y"});
  EXPECT_EQ(r.pds(0).pd_id(), 2);
  EXPECT_EQ(r.pds(1).pd_id(), 4);

  devs.clear();
  for (int i = 5; i < 33; ++i) devs.push_back("tarvo.fake:more" + std::to_string(i));
  r = create(devs);
  for (int i = 0; i < r.pds_size() - 1; ++i) ASSERT_EQ(r.pds(i).code(), 0) << r.pds(i).error_message();
  const auto& last = r.pds(r.pds_size() - 1);
  EXPECT_EQ(last.code(), 8);
  EXPECT_EQ(last.error_message(), "Exceed max PD number: 32");
  EXPECT_EQ(config->message().pd_map_v3().size(), 32u);
  EXPECT_EQ(file_config().pd_map_v3().size(), 32u);
}

TEST_F(PdCalls, AFailedDeviceLeavesNoGhostAcrossARestart) {
  const std::string good = nqn(0), bad = nqn(1);
  edit_world([](Json& w) { w["nvme_controllers"][1]["not_ready"] = true; });
  auto reply = create({good, bad});
  ASSERT_EQ(reply.pds_size(), 2);
  EXPECT_EQ(reply.pds(0).code(), 0);
  EXPECT_EQ(reply.pds(1).code(), 9);
  EXPECT_EQ(reply.pds(1).error_message(), "Failed to create PD with \"" + bad + "\"");
  EXPECT_EQ(config->message().pd_map_v3().size(), 1u);
  EXPECT_EQ(service->pd_map().count(bad), 0u);

  // The next start loads a file with the one drive that was created.
  stop_service();
  shutdown_cleaner().run_all();
  ASSERT_EQ(start_service(), 0);
  const auto& conf = config->message();
  ASSERT_EQ(conf.pd_map_v3().size(), 1u);
  EXPECT_EQ(conf.pd_map_v3().at(0).guid(), good);
  // Its PD ID is offered again.
  edit_world([](Json& w) { w["nvme_controllers"][1]["not_ready"] = false; });
}

// One create call lists and identifies the machine's controllers once; each drive then costs a few
// identifies of its own, however many controllers the machine has. So does a start with the drives
// configured.
TEST_F(PdCalls, ControllerIdentifiesGrowWithTheDrivesNotWithDrivesTimesControllers) {
  constexpr int kControllers = 16;
  edit_world([](Json& w) {
    for (size_t i = w["nvme_controllers"].size(); i < size_t(kControllers); ++i) sim::add_nvme_controller(w, {});
  });
  auto identifies_of_create = [&](int n) {
    std::vector<std::string> devs;
    for (int i = 0; i < n; ++i) devs.push_back(nqn(i));
    const uint64_t before = sim::identify_controller_answers();
    auto reply = create(devs);
    const uint64_t spent = sim::identify_controller_answers() - before;
    std::vector<uint32_t> ids;
    for (const auto& r : reply.pds()) {
      EXPECT_EQ(r.code(), 0) << r.error_message();
      ids.push_back(uint32_t(r.pd_id()));
    }
    return std::pair(spent, ids);
  };
  const auto [two, two_ids] = identifies_of_create(2);
  ASSERT_TRUE(remove(two_ids).failed_pds().empty());
  const auto [twelve, twelve_ids] = identifies_of_create(12);
  const double per_drive = double(twelve - two) / 10;
  EXPECT_LE(per_drive, 3.0) << two << " identifies for 2 drives, " << twelve << " for 12";
  // The inventory: each disk and each controller once.
  EXPECT_LE(two, uint64_t(2 * kControllers) + 2 * 3);

  stop_service();
  shutdown_cleaner().run_all();
  const uint64_t before = sim::identify_controller_answers();
  ASSERT_EQ(start_service(), 0);
  EXPECT_LE(sim::identify_controller_answers() - before, uint64_t(2 * kControllers) + 12 * 3);
  EXPECT_EQ(service->pd_map().size(), 12u);
}

// ---- delete -------------------------------------------------------------------------------------------

TEST_F(PdCalls, DeleteRefusalsAndTheControllerGoingBack) {
  const std::string a = nqn(0);
  create({a, "tarvo.fake:m0", "tarvo.fake:m1", "tarvo.fake:m2", "tarvo.fake:spare"});
  make_group({1, 2, 3});
  ASSERT_TRUE(pd_edit(4, "hotspare", "global").ok());
  ASSERT_EQ(service->hotspares().pd_by_guid().size(), 1u);

  auto reply = remove({9, 1, 0, 0, 4});
  struct Refusal {
    uint32_t id;
    uint32_t code;
    std::string message;
  };
  const std::vector<Refusal> want = {
      {9, 5, "PD9 not in tarvo config"},
      {1, 9, "PD1 is still used by DG0"},
  };  // 0 named twice is deleted once and answered for once
  ASSERT_EQ(reply.failed_pds_size(), int(want.size()));
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(reply.failed_pds(int(i)).id(), want[i].id);
    EXPECT_EQ(reply.failed_pds(int(i)).code(), want[i].code);
    EXPECT_EQ(reply.failed_pds(int(i)).error_message(), want[i].message);
  }
  EXPECT_EQ(service->pd_map().count(a), 0u);
  EXPECT_TRUE(service->hotspares().pd_by_guid().empty());
  const auto conf = file_config();
  EXPECT_EQ(conf.pd_map_v3().count(0), 0u);
  EXPECT_EQ(conf.pd_map_v3().count(4), 0u);
  EXPECT_TRUE(conf.hotspares().at(-1).pd_guids().empty());
  // The NVMe controller is back on the operating system's driver.
  EXPECT_EQ((*machine().world().snapshot())["nvme_controllers"][0]["driver"].get<std::string>(), "stornvme");

  // An empty request still saves: one save, counted under the service lock, so that no worker pass
  // (a GPU restart saves too) comes between the two readings.
  std::lock_guard l(service->service_lock());
  const uint64_t epoch = config->message().config_epoch();
  ASSERT_TRUE(service->check_gate().ok());
  tvapi::PhysicalDriveDeleteReply empty;
  EXPECT_TRUE(service->PhysicalDriveDelete(nullptr, tvapi::PhysicalDriveDeleteRequest(), &empty).ok());
  EXPECT_TRUE(empty.failed_pds().empty());
  EXPECT_EQ(config->message().config_epoch(), epoch + 1);
}

// ---- describe and list ------------------------------------------------------------------------------

TEST_F(PdCalls, DescribeAndListFilters) {
  create({"tarvo.fake:b", "tarvo.fake:a", "tarvo.fake:c", "tarvo.fake:d"});
  make_group({1, 2, 3});
  ASSERT_TRUE(pd_edit(0, "hotspare", "0").ok());

  tvapi::PhysicalDriveDescribeRequest dreq;
  tvapi::PhysicalDriveDescribeReply dreply;
  dreq.set_pd_id(0);
  ASSERT_TRUE(GUARDED(PhysicalDriveDescribe)(nullptr, dreq, &dreply).ok());
  const auto& d = dreply.physical_drive_detail();
  EXPECT_EQ(d.guid(), "tarvo.fake:b");
  EXPECT_EQ(d.hotspare(), "0");
  EXPECT_EQ(d.dg_id(), -1);
  EXPECT_EQ(d.dg_state(), tvapi::DGS_UNKNOWN);
  EXPECT_EQ(d.rebuild_end_pos(), ~0ull);
  EXPECT_EQ(d.rebuilding_dg_id(), -1);
  dreq.set_pd_id(1);
  ASSERT_TRUE(GUARDED(PhysicalDriveDescribe)(nullptr, dreq, &dreply).ok());
  EXPECT_EQ(dreply.physical_drive_detail().rebuild_end_pos(), service->dg_map().at(0)->member_sectors());
  dreq.set_pd_id(7);
  auto st = GUARDED(PhysicalDriveDescribe)(nullptr, dreq, &dreply);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "PD7 not found");

  auto list = [&](int dg, bool all, bool free) {
    tvapi::PhysicalDriveListRequest req;
    req.set_dg_id(dg);
    req.set_all(all);
    req.set_free(free);
    tvapi::PhysicalDriveListReply reply;
    auto s = GUARDED(PhysicalDriveList)(nullptr, req, &reply);
    std::string guids = s.ok() ? "" : "status " + std::to_string(s.error_code()) + " " + s.error_message();
    for (const auto& pd : reply.physical_drives()) guids += pd.guid().substr(11);
    return guids;
  };
  struct Case {
    int dg;
    bool all, free;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{{3, true, false, "abcd"},
                                         {-1, false, true, "b"},
                                         {0, false, true, "acdb"},
                                         {0, false, false, "acd"},
                                         {2, false, false, "status 5 DG2 not found"}}) {
    SCOPED_TRACE(c.want);
    std::string got = list(c.dg, c.all, c.free);
    if (c.dg == 0 && c.free) {
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, "abcd");
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  tvapi::PhysicalDriveListIDReply ids;
  ASSERT_TRUE(GUARDED(PhysicalDriveListID)(nullptr, tvapi::PhysicalDriveListIDRequest(), &ids).ok());
  EXPECT_EQ(std::vector<uint32_t>(ids.pd_ids().begin(), ids.pd_ids().end()), (std::vector<uint32_t>{1, 0, 2, 3}));
}

// ---- edit --------------------------------------------------------------------------------------------

TEST_F(PdCalls, EditTables) {
  create({"tarvo.fake:free", "tarvo.fake:m0", "tarvo.fake:m1", "tarvo.fake:m2"});
  make_group({1, 2, 3});
  struct Case {
    int pd;
    const char* attr;
    const char* val;
    int code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {9, "marker", "offline", 5, "PD9 not found"},
      {0, "Marker", "offline", 3, "Unknown attribute: Marker"},
      {0, "marker", "sideways", 3, "Unknown marker"},
      {0, "marker", "OFFLINE", 0, ""},
      {0, "marker", "offline", 9, "PD0 not in valid state: offline"},
      {0, "marker", "online", 0, ""},
      {0, "marker", "good", 9, "PD0 not in valid state: unconfigured good"},
      {0, "locating", "blink", 3, "Unknown value: blink"},
      {0, "locating", "start", 0, ""},
      {0, "locating", "stop", 0, ""},
      {0, "locating", "stop", 0, ""},
      {0, "hotspare", "none", 0, ""},
      {0, "hotspare", "0, 2", 3, "Invalid DG ID for hotspare: 2"},
      {0, "hotspare", "7", 3, "Invalid DG ID for hotspare: 7"},
      {0, "hotspare", "global", 0, ""},
      {1, "hotspare", "global", 9, "PD1 not in valid state: online"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.attr) + " " + c.val);
    auto st = pd_edit(c.pd, c.attr, c.val);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
  }
  EXPECT_EQ(service->hotspare_text("tarvo.fake:free"), "global");
  EXPECT_EQ(file_config().hotspares().at(-1).pd_guids(0), "tarvo.fake:free");

  // A list naming a group that does not exist changes nothing; one of existing groups is taken.
  EXPECT_EQ(pd_edit(0, "hotspare", "0x0 2").error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(service->hotspare_text("tarvo.fake:free"), "global");
  ASSERT_TRUE(pd_edit(0, "hotspare", "none").ok());
  EXPECT_TRUE(pd_edit(0, "hotspare", "0x0").ok());
  EXPECT_EQ(service->hotspare_text("tarvo.fake:free"), "0");
  EXPECT_TRUE((drive(0)->flags() & tvapi::PDF_HOTSPARE) != 0);

  // A spare flag that no spare list holds (a record an older program wrote) is cleared by "none",
  // in the drive and in its record, so that the drive can join a group again.
  ASSERT_TRUE(pd_edit(0, "hotspare", "none").ok());
  {
    std::lock_guard l(service->service_lock());
    drive(0)->set_hotspare(true);
    ASSERT_EQ(config->update_pd(*drive(0)), 0);
  }
  EXPECT_EQ(service->hotspare_text("tarvo.fake:free"), "");
  ASSERT_TRUE(pd_edit(0, "hotspare", "none").ok());
  EXPECT_EQ(drive(0)->flags() & tvapi::PDF_HOTSPARE, 0u);
  EXPECT_EQ(file_config().pd_map_v3().at(0).flags() & tvapi::PDF_HOTSPARE, 0u);

  // Locating sets and clears the flag.
  ASSERT_TRUE(pd_edit(0, "locating", "start").ok());
  EXPECT_TRUE(listed(0).is_locating());
  ASSERT_TRUE(pd_edit(0, "locating", "stop").ok());
  EXPECT_FALSE(listed(0).is_locating());

  // A member marked bad fails and is queued as removed; good brings it back rebuilding. (No spare
  // is left, so the worker's passes meanwhile put none in its place.)
  ASSERT_TRUE(pd_edit(0, "hotspare", "none").ok());
  ASSERT_TRUE(pd_edit(2, "marker", "bad").ok());
  EXPECT_EQ(listed(2).state(), tvapi::PDS_FAILED);
  ASSERT_TRUE(pd_edit(2, "marker", "good").ok());
  EXPECT_EQ(listed(2).state(), tvapi::PDS_REBUILD);
  EXPECT_EQ(file_config().pd_map_v3().at(2).flags() & tvapi::PDF_DEGRADED, uint32_t(tvapi::PDF_DEGRADED));
}

// ---- replace -------------------------------------------------------------------------------------------

TEST_F(PdCalls, ReplaceRefusalsAndSuccess) {
  const std::string a = nqn(0);
  create({"tarvo.fake:m0", "tarvo.fake:m1", "tarvo.fake:m2", "tarvo.fake:free", a});
  auto dg = make_group({0, 1, 2});
  struct Case {
    int old_id;
    std::string dev;
    int code;
    std::string message;
  };
  const std::vector<Case> before = {
      {1, "bogus", 5, "Not found device guid bogus"},
      {7, "tarvo.fake:new", 5, "PD7 not found"},
      {3, "tarvo.fake:new", 9,
       "Cannot replace PD which is not in DG, please use \"delete\" command to delete PD and \"create\" desired PD"},
      {1, "tarvo.fake:new", 9, "PD1 not in FAILED|OFFLINE|MISSING state"},
      {1, "tarvo.fake:free", 6, "New device tarvo.fake:free has already created"},
  };
  for (const auto& c : before) {
    SCOPED_TRACE(c.message);
    auto st = pd_replace(c.old_id, c.dev);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
  }
  // A new NVMe device for a fake member.
  auto st = pd_replace(1, nqn(1));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_NE(st.error_message().find("type NVME_PCI not match PD1 type FAKE"), std::string::npos);

  fail_member(dg, 1);
  const uint64_t uuid = drive(1)->uuid();
  ASSERT_TRUE(pd_replace(1, "tarvo.fake:new \n").ok());
  const auto fresh = listed(1);
  EXPECT_EQ(fresh.guid(), "tarvo.fake:new");
  EXPECT_EQ(fresh.uuid(), uuid);
  EXPECT_EQ(fresh.state(), tvapi::PDS_REBUILD);
  EXPECT_EQ(fresh.dg_id(), 0);
  EXPECT_EQ(dg->members()[1]->guid(), "tarvo.fake:new");
  EXPECT_EQ(service->pd_map().count("tarvo.fake:m1"), 0u);
  const auto conf = file_config();
  EXPECT_EQ(conf.pd_map_v3().at(1).guid(), "tarvo.fake:new");
  EXPECT_EQ(conf.pd_map_v3().at(1).uuid(), uuid);
  EXPECT_EQ(conf.dg_map().at(0).physical_drives_map().at(1), "tarvo.fake:new");
}

// The new drive must hold a member's share: one larger than the group's size in blocks, but far
// smaller than a member, is refused and the group keeps its member.
TEST_F(PdCalls, AReplacementSmallerThanAMemberIsRefused) {
  create({nqn(0), nqn(1), nqn(2)});
  auto dg = make_group({0, 1, 2});
  std::string small;
  edit_world([&](Json& w) {
    sim::NvmeControllerSpec spec;
    spec.size_bytes = 100 * sim::kGiB;
    sim::add_nvme_controller(w, spec);
    small = w["nvme_controllers"].back()["subnqn"].get<std::string>();
  });
  {
    std::lock_guard l(service->service_lock());
    ASSERT_GT(100 * sim::kGiB / 512, dg->block_num());
    ASSERT_LT(100 * sim::kGiB / 512, dg->member_sectors());
  }
  fail_member(dg, 1);
  const auto st = pd_replace(1, small);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_NE(st.error_message().find(small + " is too small ("), std::string::npos) << st.error_message();
  std::lock_guard l(service->service_lock());
  EXPECT_EQ(dg->members()[1]->guid(), nqn(1));
  EXPECT_EQ(service->pd_map().count(small), 0u);
}

TEST_F(PdCalls, AFailedReplaceRecoversTheOldMember) {
  const std::string bad = nqn(1);
  create({nqn(0), "tarvo.fake:m1", "tarvo.fake:m2"});
  create({nqn(2), nqn(3)});
  auto dg = make_group({0, 3, 4});
  fail_member(dg, 3);
  edit_world([](Json& w) { w["nvme_controllers"][1]["not_ready"] = true; });
  const auto before = config->message().config_epoch();
  auto st = pd_replace(3, bad);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << st.error_message();
  EXPECT_EQ(st.error_message(), "Failed to create PD with \"" + bad + "\"");
  ASSERT_EQ(dg->members().size(), 3u);
  EXPECT_EQ(dg->members()[1]->guid(), nqn(2));
  ASSERT_TRUE(drive(3));
  EXPECT_EQ(drive(3)->guid(), nqn(2));
  EXPECT_EQ(drive(3)->dg_id(), 0);
  EXPECT_EQ(service->pd_map().count(bad), 0u);
  const auto conf = file_config();
  EXPECT_EQ(conf.pd_map_v3().at(3).guid(), nqn(2));
  EXPECT_EQ(conf.dg_map().at(0).physical_drives_map().at(1), nqn(2));
  EXPECT_GT(config->message().config_epoch(), before);
}

// ---- hot spares ------------------------------------------------------------------------------------------

TEST_F(PdCalls, AGlobalSpareReplacesAFailedRaid5Member) {
  create({"tarvo.fake:m0", "tarvo.fake:m1", "tarvo.fake:m2", "tarvo.fake:s1", "tarvo.fake:s0"});
  auto dg = make_group({0, 1, 2});
  ASSERT_TRUE(pd_edit(3, "hotspare", "global").ok());
  ASSERT_TRUE(pd_edit(4, "hotspare", "global").ok());
  fail_member(dg, 1);
  ASSERT_TRUE(dg->state() == tvapi::DGS_DEGRADED || dg->state() == tvapi::DGS_PARTIALLY_DEGRADED ||
              dg->state() == tvapi::DGS_RECOVERY)
      << dg->state();
  tick(3);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(service->service_lock());
    return dg->members()[1]->guid() == "tarvo.fake:s0";
  }));
  {
    std::lock_guard l(service->service_lock());
    EXPECT_EQ(dg->members()[1]->state(), tvapi::PDS_REBUILD);
    EXPECT_EQ(drive(1)->dg_id(), -1);
    EXPECT_EQ(service->hotspare_text("tarvo.fake:s0"), "");
    EXPECT_EQ(service->hotspare_text("tarvo.fake:s1"), "global");
    const auto conf = file_config();
    ASSERT_EQ(conf.hotspares().at(-1).pd_guids_size(), 1);
    EXPECT_EQ(conf.hotspares().at(-1).pd_guids(0), "tarvo.fake:s1");
    EXPECT_EQ(conf.dg_map().at(0).physical_drives_map().at(1), "tarvo.fake:s0");
  }
  // The passes that follow while the spare rebuilds leave it in its place: the other spare is
  // kept for the next failure.
  (void)tick_until([&] {
    std::lock_guard l(service->service_lock());
    return dg->members()[1]->guid() != "tarvo.fake:s0";
  }, 5);
  std::lock_guard l(service->service_lock());
  EXPECT_EQ(dg->members()[1]->guid(), "tarvo.fake:s0");
  EXPECT_EQ(service->hotspare_text("tarvo.fake:s1"), "global");
  EXPECT_EQ(drive(3)->dg_id(), -1);
}

// A group in rescue mode, its members left rebuilding, holds up no rebuild of another group: the
// member of a RAID 10 group rebuilds to the end, and while it does the job is that group's.
TEST_F(PdCalls, AGroupInRescueHoldsUpNoRebuildElsewhere) {
  edit_world([](Json& w) { w["gpus"][0]["job_rate"] = uint64_t(1) << 40; });  // a job takes a second
  create({"tarvo.fake:r0", "tarvo.fake:r1", "tarvo.fake:r2", "tarvo.fake:t0", "tarvo.fake:t1", "tarvo.fake:t2",
          "tarvo.fake:t3"});
  auto rescued = make_group({0, 1, 2});
  // A second object ID within the same millisecond waits for the clock.
  auto other = with_clock([&] { return make_group({3, 4, 5, 6}, tvapi::DGM_RAID10, 1); });
  for (int pd : {1, 2}) fail_member(rescued, pd);
  for (int pd : {1, 2}) ASSERT_TRUE(pd_edit(pd, "marker", "good").ok());
  auto dg_edit = [&](const char* attr, const char* val) {
    tvapi::DriveGroupEditRequest req;
    req.set_dg_id(0);
    req.set_attr(attr);
    req.set_val(val);
    tvapi::DriveGroupEditReply reply;
    return with_clock([&] { return GUARDED(DriveGroupEdit)(nullptr, req, &reply); });
  };
  ASSERT_TRUE(dg_edit("rescue_mode", "on").ok());
  ASSERT_TRUE(dg_edit("marker", "forced_online").ok());
  {
    std::lock_guard l(service->service_lock());
    rescued->sync_gpu_record();
    ASSERT_EQ(rescued->state(), tvapi::DGS_RESCUE);
    ASSERT_EQ(drive(1)->state(), tvapi::PDS_REBUILD);
  }
  fail_member(other, 4);
  ASSERT_TRUE(pd_edit(4, "marker", "good").ok());
  EXPECT_TRUE(tick_until([&] {
    std::lock_guard l(service->service_lock());
    return drive(4)->state() == tvapi::PDS_ONLINE;
  }, 30)) << "the RAID 10 member's rebuild ends";
  std::lock_guard l(service->service_lock());
  EXPECT_EQ(other->state(), tvapi::DGS_OPTIMAL);
  EXPECT_NE(page()->get_job_dg(), 0) << "no job stays on the rescued group";
}

// The spare lists' invariants over a sequence of operations.
class SpareStub : public TarvoPhysicalDrive {
 public:
  SpareStub(const std::string& guid, uint64_t sectors)
      : TarvoPhysicalDrive(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, config(guid)) {
    data_sectors_ = sectors;
    PhysicalDriveTestAccess::state(*this) = tvapi::PDS_UNCONFIGURED_GOOD;
  }
  static tvapi::PhysicalDriveConfig config(const std::string& guid) {
    tvapi::PhysicalDriveConfig c;
    c.set_guid(guid);
    c.set_dg_id(-1);
    c.set_pd_type(tvapi::PDT_FAKE);
    return c;
  }
  void get_doorbell_base(DmaBufDesc& out) override { out = {}; }
  uint32_t get_doorbell_stride() override { return 4; }
  bool get_media_flag() const override { return false; }
  int dealloc_all() override { return 0; }
  int get_vwc(bool& e) override { return e = false, 0; }
  int set_vwc(bool) override { return 0; }
  int internal_io(InternalIoRecord&) override { return 0; }
  int hotplug() override { return 0; }
  int hotremove() override { return 0; }
};

void expect_invariants(const HotspareManager& m) {
  for (const auto& [g, pd] : m.pd_by_guid()) {
    EXPECT_TRUE(m.dgs_by_guid().count(g)) << g;
    ASSERT_TRUE(pd);
    EXPECT_TRUE(pd->flags() & tvapi::PDF_HOTSPARE) << g;
  }
  for (const auto& [g, dgs] : m.dgs_by_guid()) {
    EXPECT_TRUE(m.pd_by_guid().count(g)) << g;
    for (int d : dgs) EXPECT_TRUE(m.guids_by_dg().at(d).count(g)) << g << " " << d;
  }
  for (const auto& [d, guids] : m.guids_by_dg()) {
    for (const auto& g : guids) EXPECT_TRUE(m.dgs_by_guid().at(g).count(d)) << g << " " << d;
  }
}

TEST_F(PdCalls, HotSpareInvariantsTable) {
  std::map<std::string, std::shared_ptr<TarvoPhysicalDrive>> pds;
  for (auto [g, s] : std::vector<std::pair<std::string, uint64_t>>{{"ga", 100}, {"gb", 100}, {"big", 1000}}) {
    pds[g] = std::make_shared<SpareStub>(g, s);
  }
  HotspareManager m;
  auto pick = [&](int dg, uint64_t r) {
    std::set<std::string> out;
    const int rc = m.pick(dg, r, out);
    std::string text = std::to_string(rc);
    for (const auto& g : out) text += " " + g;
    return text;
  };
  auto dgs = [&](const std::string& g) {
    std::set<int32_t> out;
    if (m.spare_dgs(g, out) != 0) return std::string("-2");
    std::string text;
    for (int d : out) text += std::to_string(d) + ";";
    return text;
  };
  struct Step {
    std::function<void()> op;
    std::function<std::string()> probe;
    std::string want;
  };
  const std::vector<Step> steps = {
      {[&] { m.add_spare(pds["big"], {-1}); }, [&] { return pick(0, 500); }, "0 big"},
      {[] {}, [&] { return dgs("big"); }, "-1;"},
      {[&] { m.add_spare(pds["ga"], {2}); }, [&] { return pick(2, 500); }, "-2"},  // own list, too small
      {[] {}, [&] { return pick(1, 500); }, "0 big"},
      {[&] { m.add_spare(pds["gb"], {0, 2}); }, [&] { return pick(2, 50); }, "0 ga gb"},
      {[&] { m.remove_dg(2); }, [&] { return dgs("gb") + " " + dgs("ga"); }, "0; -2"},
      {[] {}, [&] { return std::to_string(pds["ga"]->flags() & tvapi::PDF_HOTSPARE); }, "0"},
      {[&] { m.remove_spare("gb"); }, [&] { return pick(0, 50); }, "0 big"},  // empty own list: global
      {[&] { m.remove_spare("nobody"); }, [&] { return dgs("big"); }, "-1;"},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    steps[i].op();
    EXPECT_EQ(steps[i].probe(), steps[i].want);
    expect_invariants(m);
  }
  // save, then load into a fresh manager: the same lists; a GUID without a drive is left out.
  stop_service();  // the store is edited below: no worker of the service may save it meanwhile
  m.save(*config);
  (*config->mutable_message().mutable_hotspares())[1].add_pd_guids("ghost");
  HotspareManager n;
  n.load(*config, pds);
  expect_invariants(n);
  EXPECT_EQ(n.pd_by_guid().count("ghost"), 0u);
  EXPECT_EQ(n.guids_by_dg().at(0), m.guids_by_dg().at(0));
  EXPECT_TRUE(n.guids_by_dg().at(0).empty());
  EXPECT_EQ(n.guids_by_dg().at(-1), std::set<std::string>{"big"});
}

}  // namespace
}  // namespace coretest
