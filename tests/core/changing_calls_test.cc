// Every management call that changes the system, seen from the three places it leaves a trace: the
// answer, the configuration file read back from the disk, and the events recorded in the event
// database. One walk through a machine's life, one row per call, each row building on the last.

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "core/core_fixture.h"
#include "hw/drives/physical_drive.h"
#include "raid/sets/drive_group.h"
#include "tarvo_test/drive_group_access.h"

namespace coretest {
namespace {

using grpc::StatusCode;
using Conf = tvapi::TarvoConfig;

// Gives the rows of the walk one-line calls: each helper builds the request, calls the service and
// returns one status. Replies are dropped, apart from the refusals listed in batch replies,
// because the walk judges a call by the saved file and the events.
class ChangingCalls : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    // A failed start is fatal here, and GoogleTest then skips the test body, so the walk does not
    // run against a service that is not up.
    ASSERT_EQ(start_service(), 0);
  }

  // Attribute and value go through as plain text, so a row can also send what the service must
  // refuse. The call passes a null context and a null reply, which the handler must not
  // dereference.
  grpc::Status dg_edit(int dg_id, const std::string& attr, const std::string& val) {
    tvapi::DriveGroupEditRequest req;
    req.set_dg_id(dg_id);
    req.set_attr(attr);
    req.set_val(val);
    return with_clock([&] { return GUARDED(DriveGroupEdit)(nullptr, req, nullptr); });
  }
  grpc::Status vd_create(int dg_id, uint64_t size) {
    tvapi::VirtualDriveCreateRequest req;
    req.set_dg_id(dg_id);
    req.set_size(size);
    tvapi::VirtualDriveCreateReply reply;
    return with_clock([&] { return GUARDED(VirtualDriveCreate)(nullptr, req, &reply); });
  }
  // A batch call's single refusal, if any, as its status.
  template <class Reply>
  static grpc::Status first_failure(const grpc::Status& st, const Reply& failures) {
    // A batch call can answer OK as a whole and still list refused items in its reply. A failure
    // of the whole call comes first; otherwise the first listed refusal becomes the status, so a
    // row sees either kind in the same place.
    if (!st.ok() || failures.empty()) return st;
    // Later entries are not read. With one id per request nothing is lost, but if pd_delete({3,
    // 4}) had both drives refused, only the first reason would show.
    return grpc::Status(StatusCode(failures.Get(0).code()), failures.Get(0).error_message());
  }
  grpc::Status vd_delete(int dg_id, uint32_t vd_id) {
    tvapi::VirtualDriveDeleteRequest req;
    req.set_dg_id(uint32_t(dg_id));
    req.add_vd_ids(vd_id);
    tvapi::VirtualDriveDeleteReply reply;
    const auto st = with_clock([&] { return GUARDED(VirtualDriveDelete)(nullptr, req, &reply); });
    return first_failure(st, reply.failed_vds());
  }

  grpc::Status dg_delete(int dg_id) {
    tvapi::DriveGroupDeleteRequest req;
    req.add_dg_ids(uint32_t(dg_id));
    tvapi::DriveGroupDeleteReply reply;
    const auto st = with_clock([&] { return GUARDED(DriveGroupDelete)(nullptr, req, &reply); });
    return first_failure(st, reply.failed_dgs());
  }
  grpc::Status pd_delete(const std::vector<uint32_t>& pd_ids) {
    tvapi::PhysicalDriveDeleteRequest req;
    for (uint32_t id : pd_ids) req.add_pd_ids(id);
    tvapi::PhysicalDriveDeleteReply reply;
    const auto st = with_clock([&] { return GUARDED(PhysicalDriveDelete)(nullptr, req, &reply); });
    return first_failure(st, reply.failed_pds());
  }
  // ConfigDelete of the given type; of one drive's SED keys where `sed_guid` is given.
  grpc::Status config_delete(tvapi::ConfigType type, const std::string& sed_guid = "") {
    tvapi::ConfigDeleteRequest req;
    req.set_type(type);
    // The SED part stays unset for an empty guid, so this helper cannot send a request that names
    // an empty guid.
    if (!sed_guid.empty()) req.mutable_sed_req()->set_guid(sed_guid);
    tvapi::ConfigDeleteReply reply;
    return GUARDED(ConfigDelete)(nullptr, req, &reply);
  }

  // Protobuf's Map::at needs the key to exist: a missing drive ends the whole test process instead
  // of failing one check. Use it for drives that the file must hold at that point of the walk.
  static uint32_t flags(const Conf& c, int pd_id) { return c.pd_map_v3().at(pd_id).flags(); }
  // The key is a group's id, or -1 for the global spares. A missing entry and an entry with no
  // drives both give an empty list, so a check for "no spares" accepts either form in the file.
  static std::vector<std::string> spares(const Conf& c, int key) {
    auto it = c.hotspares().find(key);
    if (it == c.hotspares().end()) return {};
    return {it->second.pd_guids().begin(), it->second.pd_guids().end()};
  }
};

TEST_F(ChangingCalls, AnswerSavedFileAndEventsOfEachCall) {
#if defined(__SANITIZE_THREAD__)
  // Built with ThreadSanitizer, the protobuf header code inlined here and Debian's libprotobuf,
  // which is not, disagree about a map field's repeated view: comparing the configurations
  // (MessageDifferencer over the hot-spare map) crashes inside the library's
  // SyncRepeatedFieldWithMap. A toolchain matter, not one of the calls; the plain and
  // AddressSanitizer builds run this test.
  GTEST_SKIP() << "protobuf's map reflection crashes in a ThreadSanitizer build against Debian's libprotobuf";
#endif
  // Five of these six become drives in the first row; g[5] is held back as the new device for "PD
  // replace".
  std::vector<std::string> g;
  for (int i = 0; i < 6; ++i) g.push_back(controller_nqn(i));
  // The middle part of the event text for drive 4: a row puts the event number before it and the
  // old state after it.
  const std::string pd4 = " pd_id=4 st_old=";

  // The rows depend on their order. Moving, adding or removing one changes the state the later
  // rows start from, and with it their old states, ids and spare lists.
  struct Row {
    std::string name;
    std::function<grpc::Status()> call;
    StatusCode code;
    // EXPECTs on the file as it was before the call and as it is after; that a refused call leaves
    // the file as it was is checked by the walk itself, for every such row.
    std::function<void(const Conf& before, const Conf& after)> file;
    // Only the recorded events get sorted before the comparison, so a row must list its own in
    // sorted text order, "10006 pd_id=4" before "10007 pd_id=0".
    std::vector<std::string> events;  // sorted
  };
  // For the refused calls, whose unchanged file the walk compares as a whole.
  const auto nothing = [](const Conf&, const Conf&) {};
  const std::vector<Row> rows = {
      {"PD create",
       [&] {
         tvapi::PhysicalDriveCreateRequest req;
         for (int i = 0; i < 5; ++i) req.add_nvme_devs(g[size_t(i)]);
         tvapi::PhysicalDriveCreateReply reply;
         auto st = with_clock([&] { return GUARDED(PhysicalDriveCreate)(nullptr, req, &reply); });
         // Each drive in the reply has its own code. The first non-zero one replaces the status,
         // and the st.ok() test then keeps later ones from overwriting it.
         for (const auto& r : reply.pds())
           if (st.ok() && r.code() != 0) st = grpc::Status(StatusCode(r.code()), r.error_message());
         return st;
       },
       StatusCode::OK,
       [&](const Conf&, const Conf& a) {
         // An ASSERT in a row's lambda leaves that lambda only, and the walk goes on. Here it
         // keeps the at() calls below from running on a map of the wrong size.
         ASSERT_EQ(a.pd_map_v3().size(), 5u);
         for (int i = 0; i < 5; ++i) {
           EXPECT_EQ(a.pd_map_v3().at(i).guid(), g[size_t(i)]);
           // A dg_id of -1 marks a drive that belongs to no group; "DG delete" must bring the
           // members back to it.
           EXPECT_EQ(a.pd_map_v3().at(i).dg_id(), -1);
         }
       },
       {"10006 pd_id=0 st_old=unknown", "10006 pd_id=1 st_old=unknown", "10006 pd_id=2 st_old=unknown",
        "10006 pd_id=3 st_old=unknown", "10006 pd_id=4 st_old=unknown", "10007 pd_id=0", "10007 pd_id=1",
        "10007 pd_id=2", "10007 pd_id=3", "10007 pd_id=4"}},
      {"PD marker offline", [&] { return pd_edit(4, "marker", "offline"); }, StatusCode::OK,
       [](const Conf&, const Conf& a) { EXPECT_TRUE(flags(a, 4) & tvapi::PDF_DISABLED); },
       {"10002" + pd4 + "unconfigured good"}},
      {"PD marker online", [&] { return pd_edit(4, "marker", "online"); }, StatusCode::OK,
       [](const Conf&, const Conf& a) { EXPECT_FALSE(flags(a, 4) & tvapi::PDF_DISABLED); },
       {"10006" + pd4 + "offline"}},
      {"PD marker bad", [&] { return pd_edit(4, "marker", "bad"); }, StatusCode::OK,
       [](const Conf&, const Conf& a) { EXPECT_TRUE(flags(a, 4) & tvapi::PDF_ERROR); },
       {"10000" + pd4 + "unconfigured good"}},
      {"PD marker good", [&] { return pd_edit(4, "marker", "good"); }, StatusCode::OK,
       [](const Conf&, const Conf& a) { EXPECT_FALSE(flags(a, 4) & tvapi::PDF_ERROR); },
       {"10006" + pd4 + "unconfigured bad"}},
      {"PD hotspare global", [&] { return pd_edit(4, "hotspare", "global"); }, StatusCode::OK,
       [&](const Conf&, const Conf& a) { EXPECT_EQ(spares(a, -1), std::vector<std::string>{g[4]}); }, {}},
      // The spare's record is written as it is located, with its flag.
      {"PD locating start", [&] { return pd_edit(4, "locating", "start"); }, StatusCode::OK,
       [](const Conf&, const Conf& a) {
         EXPECT_TRUE(flags(a, 4) & tvapi::PDF_LOCATING);
         EXPECT_TRUE(flags(a, 4) & tvapi::PDF_HOTSPARE);
       },
       {}},
      {"PD locating stop", [&] { return pd_edit(4, "locating", "stop"); }, StatusCode::OK,
       [](const Conf&, const Conf& a) { EXPECT_FALSE(flags(a, 4) & tvapi::PDF_LOCATING); }, {}},
      {"PD hotspare none", [&] { return pd_edit(4, "hotspare", "none"); }, StatusCode::OK,
       [&](const Conf&, const Conf& a) {
         // A spare is recorded twice, in the hot-spare list and as a flag on the drive, so giving
         // it up has to clear both.
         EXPECT_TRUE(spares(a, -1).empty());
         EXPECT_FALSE(flags(a, 4) & tvapi::PDF_HOTSPARE);
       },
       {}},
      {"PD edit refused", [&] { return pd_edit(4, "Locating", "start"); }, StatusCode::INVALID_ARGUMENT, nothing, {}},
      {"DG create",
       [&] {
         tvapi::DriveGroupCreateRequest req;
         req.set_mode(tvapi::DGM_RAID5);
         // Drives 3 and 4 stay out of the group, which leaves them free to become its own spare
         // and the global spare further down.
         for (uint32_t p : {0u, 1u, 2u}) req.add_pd_ids(p);
         tvapi::DriveGroupCreateReply reply;
         return with_clock([&] { return GUARDED(DriveGroupCreate)(nullptr, req, &reply); });
       },
       StatusCode::OK,
       [&](const Conf&, const Conf& a) {
         ASSERT_EQ(a.dg_map().count(0), 1u);
         const auto& dg = a.dg_map().at(0);
         EXPECT_EQ(dg.mode(), tvapi::DGM_RAID5);
         ASSERT_EQ(dg.physical_drives_map().size(), 3u);
         for (int i = 0; i < 3; ++i) {
           // Membership is saved from both sides: the group maps the drive's id to its guid, and
           // the drive's record names the group. The two must agree, so both are checked.
           EXPECT_EQ(dg.physical_drives_map().at(i), g[size_t(i)]);
           EXPECT_EQ(a.pd_map_v3().at(i).dg_id(), 0);
           EXPECT_TRUE(flags(a, i) & tvapi::PDF_USED);
         }
       },
       {"10004 pd_id=0 st_old=unconfigured good", "10004 pd_id=1 st_old=unconfigured good",
        "10004 pd_id=2 st_old=unconfigured good", "20005 dg_id=0 st_old=unknown", "20009 dg_id=0"}},
      {"DG rebuild_speed", [&] { return dg_edit(0, "rebuild_speed", "low"); }, StatusCode::OK,
       [](const Conf&, const Conf& a) { EXPECT_EQ(a.dg_map().at(0).rebuild_speed(), tvapi::RBS_LOW); }, {}},
      {"DG locating start", [&] { return dg_edit(0, "locating", "start"); }, StatusCode::OK,
       [](const Conf&, const Conf& a) {
         for (int i = 0; i < 3; ++i) EXPECT_TRUE(flags(a, i) & tvapi::PDF_LOCATING) << i;
         // Drive 3 is outside the group, so locating the group must leave its flag alone.
         EXPECT_FALSE(flags(a, 3) & tvapi::PDF_LOCATING);
       },
       {}},
      {"DG locating stop", [&] { return dg_edit(0, "locating", "stop"); }, StatusCode::OK,
       [](const Conf&, const Conf& a) {
         for (int i = 0; i < 3; ++i) EXPECT_FALSE(flags(a, i) & tvapi::PDF_LOCATING) << i;
       },
       {}},
      {"DG rescue_mode",
       [&] {
         {
           // The flag is set straight in the live model, which the worker also uses, hence the
           // service lock. The inner block releases it before the edit call is made. The flag
           // outlives this row: "DG marker forced_online" has to clear it, and the same call made
           // again is then refused.
           std::lock_guard l(service->service_lock());
           DriveGroupTestAccess::flags(*service->dg_map().at(0)) |= tvapi::DGF_INCONSISTENT;  // as a failed group has it
         }
         return dg_edit(0, "rescue_mode", "on");
       },
       StatusCode::OK, [](const Conf&, const Conf& a) { EXPECT_TRUE(a.dg_map().at(0).flags() & tvapi::DGF_RESCUE); },
       {"20003 dg_id=0 st_old=optimal"}},
      {"DG marker forced_online", [&] { return dg_edit(0, "marker", "forced_online"); }, StatusCode::OK,
       [](const Conf&, const Conf& a) { EXPECT_FALSE(a.dg_map().at(0).flags() & tvapi::DGF_INCONSISTENT); }, {}},
      {"DG edit refused", [&] { return dg_edit(0, "marker", "forced_online"); }, StatusCode::FAILED_PRECONDITION,
       nothing, {}},
      {"VD create", [&] { return vd_create(0, 1 << 20); }, StatusCode::OK,
       [](const Conf&, const Conf& a) {
         const auto& vds = a.dg_map().at(0).virtual_drives_map();
         ASSERT_EQ(vds.count(0), 1u);
         // The request asks for 1 << 20 = 1048576, and 1048576 / 256 = 4096, so one saved block
         // stands for 4096 units of the requested size.
         EXPECT_EQ(vds.at(0).block_num(), 256u);
       },
       {"30002 dg_id=0 vd_id=0"}},
      {"VD create another", [&] { return vd_create(0, 1 << 20); }, StatusCode::OK,
       [](const Conf&, const Conf& a) { EXPECT_EQ(a.dg_map().at(0).virtual_drives_map().count(1), 1u); },
       {"30002 dg_id=0 vd_id=1"}},
      {"VD edit refused",
       [&] {
         tvapi::VirtualDriveEditRequest req;
         req.set_dg_id(0);
         req.set_vd_id(1);
         // Virtual drive 1 exists at this point, created by the row before, so the NOT_FOUND
         // answer cannot come from a missing drive id.
         req.set_attr("stripecache");
         req.set_value("none");
         return with_clock([&] { return GUARDED(VirtualDriveEdit)(nullptr, req, nullptr); });
       },
       StatusCode::NOT_FOUND, nothing, {}},
      {"VD delete", [&] { return vd_delete(0, 1); }, StatusCode::OK,
       [](const Conf&, const Conf& a) {
         EXPECT_EQ(a.dg_map().at(0).virtual_drives_map().count(1), 0u);
         // Deleting one virtual drive must not touch its neighbour; drive 0 is still needed for
         // "VD delete of the last".
         EXPECT_EQ(a.dg_map().at(0).virtual_drives_map().count(0), 1u);
       },
       {"30003 dg_id=0 vd_id=1"}},
      {"VD delete refused", [&] { return vd_delete(0, 5); }, StatusCode::NOT_FOUND, nothing, {}},
      {"PD marker bad of a member", [&] { return pd_edit(1, "marker", "bad"); }, StatusCode::OK,
       [](const Conf&, const Conf& a) { EXPECT_TRUE(flags(a, 1) & tvapi::PDF_ERROR); },
       {"10001 pd_id=1 st_old=online"}},
      {"PD replace",
       [&] {
         tvapi::PhysicalDriveReplaceRequest req;
         // Drive 1 was marked bad in the row before and is still a member of group 0 when it is
         // replaced.
         req.set_old_pd_id(1);
         req.set_new_dev(g[5]);
         tvapi::PhysicalDriveReplaceReply reply;
         return with_clock([&] { return GUARDED(PhysicalDriveReplace)(nullptr, req, &reply); });
       },
       StatusCode::OK,
       [&](const Conf& b, const Conf& a) {
         EXPECT_EQ(a.pd_map_v3().at(1).guid(), g[5]);
         // The id, the uuid and the group stay with the slot while the guid changes to the new
         // device. This is the one check that needs the file as it was before the call.
         EXPECT_EQ(a.pd_map_v3().at(1).uuid(), b.pd_map_v3().at(1).uuid());
         EXPECT_EQ(a.pd_map_v3().at(1).dg_id(), 0);
         EXPECT_EQ(a.dg_map().at(0).physical_drives_map().at(1), g[5]);
       },
       // The old drive leaves as unconfigured bad; the new one comes up and joins to be rebuilt.
       {"10000 pd_id=1 st_old=failed", "10005 pd_id=1 st_old=unconfigured good", "10006 pd_id=1 st_old=unknown",
        "10007 pd_id=1", "10008 pd_id=1"}},
      {"PD hotspare of a group", [&] { return pd_edit(3, "hotspare", "0"); }, StatusCode::OK,
       [&](const Conf&, const Conf& a) { EXPECT_EQ(spares(a, 0), std::vector<std::string>{g[3]}); }, {}},
      {"PD hotspare global", [&] { return pd_edit(4, "hotspare", "global"); }, StatusCode::OK,
       [&](const Conf&, const Conf& a) { EXPECT_EQ(spares(a, -1), std::vector<std::string>{g[4]}); }, {}},
      {"PD hotspare refused", [&] { return pd_edit(0, "hotspare", "global"); }, StatusCode::FAILED_PRECONDITION,
       nothing, {}},
      {"CC policy",
       [&] {
         tvapi::CCSetPolicyRequest req;
         req.set_policy(tvapi::CCP_NONE);
         tvapi::Void v;
         return GUARDED(CCSetPolicy)(nullptr, req, &v);
       },
       StatusCode::OK, [](const Conf&, const Conf& a) { EXPECT_EQ(a.cc_conf().policy(), tvapi::CCP_NONE); }, {}},
      {"CC schedule mode",
       [&] {
         tvapi::CCSetScheduleModeRequest req;
         req.set_mode(tvapi::CCS_OFF);
         req.set_base_epoch(1234);
         tvapi::Void v;
         return GUARDED(CCSetScheduleMode)(nullptr, req, &v);
       },
       StatusCode::OK,
       [](const Conf&, const Conf& a) {
         EXPECT_EQ(a.cc_conf().schedule_mode(), tvapi::CCS_OFF);
         EXPECT_EQ(a.cc_conf().base_epoch(), 1234u);
       },
       {}},
      {"CC excluded groups",
       [&] {
         tvapi::CCSetExcludedDGsRequest req;
         // Sent as 3, 1 and saved as 1, 3, so the list is stored in ascending order. Only group 0
         // exists here, so ids without a group are accepted too.
         for (uint32_t id : {3u, 1u}) req.add_dg_ids(id);
         tvapi::Void v;
         return GUARDED(CCSetExcludedDGs)(nullptr, req, &v);
       },
       StatusCode::OK,
       [](const Conf&, const Conf& a) {
         EXPECT_EQ(std::vector<uint32_t>(a.cc_conf().excluded_dgs().begin(), a.cc_conf().excluded_dgs().end()),
                   (std::vector<uint32_t>{1, 3}));
       },
       {}},
      {"config edit LED", [&] { return config_edit(tvapi::CT_LED, [](auto& req) { req.mutable_led_conf(); }); },
       StatusCode::OK, [](const Conf&, const Conf& a) { EXPECT_TRUE(a.has_led_conf()); }, {}},
      {"config delete LED", [&] { return config_delete(tvapi::CT_LED); },
       StatusCode::OK, [](const Conf&, const Conf& a) { EXPECT_FALSE(a.has_led_conf()); }, {}},
      {"config edit SED",
       [&] {
         // The map's [] creates a missing entry, so this one statement adds both the guid and its
         // range 0. The following rows delete that guid, then delete it again to get NOT_FOUND.
         return config_edit(tvapi::CT_SED, [](auto& req) {
           (*(*req.mutable_sed_conf()->mutable_key_map())["nqn.guid-a"].mutable_range_key())[0] = "key-zero";
         });
       },
       StatusCode::OK, [](const Conf&, const Conf& a) { EXPECT_EQ(a.sed_conf().key_map().count("nqn.guid-a"), 1u); },
       {}},
      {"config delete SED", [&] { return config_delete(tvapi::CT_SED, "nqn.guid-a"); },
       StatusCode::OK, [](const Conf&, const Conf& a) { EXPECT_EQ(a.sed_conf().key_map().count("nqn.guid-a"), 0u); },
       {}},
      {"config delete refused", [&] { return config_delete(tvapi::CT_SED, "nqn.guid-a"); }, StatusCode::NOT_FOUND,
       nothing, {}},
      {"VD delete of the last", [&] { return vd_delete(0, 0); }, StatusCode::OK,
       [](const Conf&, const Conf& a) { EXPECT_TRUE(a.dg_map().at(0).virtual_drives_map().empty()); },
       {"30003 dg_id=0 vd_id=0"}},
      {"DG delete", [&] { return dg_delete(0); }, StatusCode::OK,
       [&](const Conf&, const Conf& a) {
         EXPECT_TRUE(a.dg_map().empty());
         // Id 1 is the replacement drive by now, still rebuilding, as the old state in its event
         // shows. It has to be released like the two online members.
         for (int i = 0; i < 3; ++i) {
           EXPECT_EQ(a.pd_map_v3().at(i).dg_id(), -1) << i;
           EXPECT_FALSE(flags(a, i) & tvapi::PDF_USED) << i;
         }
         // The group's own spare is no spare any more; the global one still is.
         EXPECT_TRUE(spares(a, 0).empty());
         EXPECT_FALSE(flags(a, 3) & tvapi::PDF_HOTSPARE);
         EXPECT_EQ(spares(a, -1), std::vector<std::string>{g[4]});
       },
       {"10006 pd_id=0 st_old=online", "10006 pd_id=1 st_old=rebuild", "10006 pd_id=2 st_old=online",
        "20010 dg_id=0"}},
      {"DG delete refused", [&] { return dg_delete(0); }, StatusCode::NOT_FOUND, nothing, {}},
      {"PD delete", [&] { return pd_delete({3, 4}); }, StatusCode::OK,
       [](const Conf&, const Conf& a) {
         EXPECT_EQ(a.pd_map_v3().count(3), 0u);
         EXPECT_EQ(a.pd_map_v3().count(4), 0u);
         EXPECT_EQ(a.pd_map_v3().size(), 3u);
         // Drive 4 was still the global spare, so deleting it must also take it off the spare
         // list.
         EXPECT_TRUE(spares(a, -1).empty());
       },
       {"10008 pd_id=3", "10008 pd_id=4"}},
  };

  // The clock the calls move wakes the worker now and then; its pass saves the model under the
  // service lock (a GPU restart records the groups again), raising only the epoch.
  auto let_pass_finish = [&] { std::lock_guard g(service->service_lock()); };
  const auto* epoch = Conf::descriptor()->FindFieldByName("config_epoch");
  // A renamed field would give a null descriptor; stopping here keeps it from reaching IgnoreField
  // below.
  ASSERT_NE(epoch, nullptr);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Read before the first snapshot, so a pass counted at any moment from here to the comparison
    // is noticed. Reading it later could miss a pass that changed the epoch in between.
    const uint64_t passes = service->pass_counter();
    // Taking and releasing the lock waits out a pass that is holding it, so the file is not read
    // while that pass saves.
    let_pass_finish();
    const Conf before = file_config();
    // Events recorded after this id are taken as this row's, so it has to be read before the call.
    const uint64_t mark = last_event_id();
    const grpc::Status st = row.call();
    // A wrong answer ends the whole walk, since later rows would start from a state they do not
    // expect. The file and event checks below are softer and let it continue.
    ASSERT_EQ(st.error_code(), row.code) << st.error_message();
    let_pass_finish();
    const Conf after = file_config();
    if (row.code == StatusCode::OK) {
      // The epoch must rise, but not by exactly one, because a worker pass may have saved as well.
      EXPECT_GT(after.config_epoch(), before.config_epoch()) << "not saved";
    } else {
      std::string diff;
      google::protobuf::util::MessageDifferencer d;
      // The differencer keeps a pointer to diff and fills it during Compare, so this must be set
      // before the comparison and diff must outlive d.
      d.ReportDifferencesToString(&diff);
      // The epoch is ignored only when a pass ran during this row. Without one, a refused call
      // that merely raised the epoch also counts as a change.
      if (service->pass_counter() != passes) d.IgnoreField(epoch);
      EXPECT_TRUE(d.Compare(before, after)) << "a refused call changed the file:\n" << diff;
    }
    row.file(before, after);
    // The whole list must match, so an empty one is a check too: a refused call, or an edit such
    // as "DG rebuild_speed", must record no event at all.
    EXPECT_EQ(events_after(mark, EventOrder::sorted), row.events);
  }
}

}  // namespace
}  // namespace coretest
