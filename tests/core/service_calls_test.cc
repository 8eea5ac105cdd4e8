// The consistency-check, settings, event-log, inventory and small calls of the service core on the
// simulated machine.

#include <set>
#include <string>

#include <fmt/format.h>

#include "common/strings.h"
#include "core_fixture.h"
#include "os/discovery.h"
#include "raid/sets/drive_group.h"
#include "store/event_db.h"
#include "tvshared/ping_handshake.h"

namespace coretest {
namespace {

using grpc::StatusCode;

// ---- version, ping, status, unsupported calls -------------------------------------------------------

TEST_F(CoreFixture, SmallCallsAnswerBeforeStartUp) {
  // The service object is made here but init_service() is never called, so each answer below comes
  // from a core that has not started up.
  make_service();
  // The reply is the seed XORed with the handshake constant. Seed 0 gives back the constant, the
  // constant itself gives 0, and the third seed shows that all bits of an ordinary value take
  // part.
  for (uint32_t seed : {0u, tvshared::kPingHandshake, 0x12345678u}) {
    tvapi::PingRequest req;
    req.set_seed(seed);
    tvapi::PingReply rep;
    ASSERT_TRUE(GUARDED(Ping)(nullptr, req, &rep).ok());
    EXPECT_EQ(rep.seed(), seed ^ tvshared::kPingHandshake);
  }
  {
    // The seed is left unset here. An unset protobuf integer reads as 0, so the reply must equal
    // the one for an explicit seed 0, which is the bare constant.
    tvapi::PingRequest req;
    tvapi::PingReply rep;
    GUARDED(Ping)(nullptr, req, &rep);
    EXPECT_EQ(rep.seed(), tvshared::kPingHandshake);
  }

  tvapi::ServiceStatusReply st;
  ASSERT_TRUE(GUARDED(ServiceStatus)(nullptr, tvapi::ServiceStatusRequest(), &st).ok());
  EXPECT_FALSE(st.service_ready());
  EXPECT_TRUE(st.controller_available());
  EXPECT_FALSE(st.need_reboot());

  tvapi::VersionReply ver;
  ASSERT_TRUE(GUARDED(Version)(nullptr, tvapi::VersionRequest(), &ver).ok());
  EXPECT_EQ(ver.server_version(), std::string(program_version_text()));
  EXPECT_EQ(ver.gpu_type(), 7);
  EXPECT_EQ(ver.product_line(), "Corvalspire QV");

  tvapi::NVMeoFTargetListRequest lreq;
  tvapi::NVMeoFTargetListReply lrep;
  EXPECT_TRUE(GUARDED_AS(NVMeoFTargetList, NVMeoFTargetCall)(nullptr, lreq, &lrep).ok());
  // A size of 0 bytes means that no field of the reply is set: this call succeeds with an empty
  // list, while the remote target call after it refuses outright.
  EXPECT_EQ(lrep.ByteSizeLong(), 0u);
  tvapi::RemoteTargetListRequest rreq;
  tvapi::RemoteTargetListReply rrep;
  const grpc::Status r = GUARDED_AS(RemoteTargetList, RemoteTargetCall)(nullptr, rreq, &rrep);
  EXPECT_EQ(r.error_code(), StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(r.error_message(), "Feature not supported for Windows");

  // The gated calls still refuse while the small ones answer.
  tvapi::CCDescribeReply cc;
  EXPECT_EQ(GUARDED(CCDescribe)(nullptr, tvapi::Void(), &cc).error_message(), "Service not activated");
  tvapi::EventListRequest ereq;
  tvapi::EventListReply erep;
  EXPECT_EQ(GUARDED(EventList)(nullptr, ereq, &erep).error_code(), StatusCode::UNAVAILABLE);
}

// The registry is changed before start-up because init_service() is what finds the setting and
// fails. The pending reboot has to outlive that failure: the status call still answers, reporting
// a service that is not ready and a reboot that is needed.
TEST_F(CoreFixture, ServiceStatusReportsAPendingReboot) {
  hags_off_in_registry();
  make_service();
  EXPECT_NE(init_service(), 0);
  tvapi::ServiceStatusReply st;
  ASSERT_TRUE(GUARDED(ServiceStatus)(nullptr, tvapi::ServiceStatusRequest(), &st).ok());
  EXPECT_FALSE(st.service_ready());
  EXPECT_TRUE(st.need_reboot());
  EXPECT_TRUE(st.controller_available());
}

// These calls are made on a started service and checked for success alone; the contents of their
// replies are not compared.
TEST_F(CoreFixture, DriverCountersAndVersion) {
  ASSERT_EQ(start_service(), 0);
  tvapi::TestReply t;
  EXPECT_TRUE(GUARDED(Test)(nullptr, tvapi::TestRequest(), &t).ok());
  tvapi::ExtendedVersionReply v;
  EXPECT_TRUE(GUARDED(ExtendedVersion)(nullptr, tvapi::ExtendedVersionRequest(), &v).ok());
}

// ---- consistency checks ------------------------------------------------------------------------------

class CcCallsTest : public CoreFixture {
 protected:
  // The base set-up runs first, and the configuration must be on the drives and in the file before
  // start_service() reads it. The group is switched to RAID5 because a RAID0 group does not
  // qualify for a check, as NoSuitableGroupForARaid0System shows. A failed assertion in here makes
  // the framework skip the test body.
  void SetUp() override {
    CoreFixture::SetUp();
    tvapi::TarvoConfig conf = one_group_config(3);
    (*conf.mutable_dg_map())[0].set_mode(tvapi::DGM_RAID5);
    write_config_with_copies(conf, 3);
    ASSERT_EQ(start_service(), 0);
  }
  // An empty list leaves the choice of groups to the service. A list with IDs restricts the check
  // to those groups, so start({7}) finds nothing although group 0 would qualify.
  grpc::Status start(std::initializer_list<uint32_t> ids) {
    tvapi::CCStartManualTaskRequest req;
    for (uint32_t id : ids) req.add_dg_ids(id);
    tvapi::Void v;
    return GUARDED(CCStartManualTask)(nullptr, req, &v);
  }
  // Request and reply are both of the empty type Void, so one object can serve as both.
  grpc::Status stop() {
    tvapi::Void v;
    return GUARDED(CCStopCurrentTask)(nullptr, v, &v);
  }
  tvapi::CCDescribeReply describe() {
    tvapi::CCDescribeReply r;
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns one. After a failure the caller therefore still gets a reply, possibly
    // an empty one.
    EXPECT_TRUE(GUARDED(CCDescribe)(nullptr, tvapi::Void(), &r).ok());
    return r;
  }
};

TEST_F(CcCallsTest, DescribeSetAndExclusionsSortedAndUnique) {
  tvapi::CCDescribeReply d = describe();
  EXPECT_EQ(d.cc_policy(), tvapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(d.excluded_dgs_size(), 0);
  EXPECT_EQ(d.next_schedule_epoch(), 0);
  // The task map holds an entry under key 0 even when no check has ever run; idleness shows as
  // running being false with no sub-tasks. Code that reads the map must look at that flag and not
  // at the map's size.
  ASSERT_EQ(d.cur_tasks_size(), 1);
  EXPECT_FALSE(d.cur_tasks().at(0).running());
  EXPECT_EQ(d.cur_tasks().at(0).sub_tasks_size(), 0);

  tvapi::CCSetExcludedDGsRequest ex;
  // The list is unsorted and names 3 twice, and it must come back as 1, 3. The configured group
  // has ID 0, so the exclusions do not touch it.
  for (uint32_t id : {3u, 1u, 3u}) ex.add_dg_ids(id);
  tvapi::Void v;
  ASSERT_TRUE(GUARDED(CCSetExcludedDGs)(nullptr, ex, &v).ok());
  d = describe();
  EXPECT_EQ(std::vector<uint32_t>(d.excluded_dgs().begin(), d.excluded_dgs().end()), (std::vector<uint32_t>{1, 3}));
  // The stored configuration is compared as well as the reply, so normalising the list only while
  // describing it would not be enough.
  EXPECT_EQ(std::vector<uint32_t>(config->message().cc_conf().excluded_dgs().begin(),
                                  config->message().cc_conf().excluded_dgs().end()),
            (std::vector<uint32_t>{1, 3}));

  tvapi::CCSetPolicyRequest pol;
  pol.set_policy(tvapi::CCP_NONE);
  ASSERT_TRUE(GUARDED(CCSetPolicy)(nullptr, pol, &v).ok());
  tvapi::CCSetScheduleModeRequest mode;
  mode.set_mode(tvapi::CCS_OFF);
  // The base epoch must be kept and described even though the same request switches the schedule
  // off.
  mode.set_base_epoch(1234);
  ASSERT_TRUE(GUARDED(CCSetScheduleMode)(nullptr, mode, &v).ok());
  EXPECT_EQ(describe().schedule_base_epoch(), 1234);
}

TEST_F(CcCallsTest, StartAndStopCodesAndTexts) {
  tarvo_test::LogCapture log;
  grpc::Status s = start({7});  // only the listed IDs qualify
  EXPECT_EQ(s.error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "Failed to start manual CC: No suitable DGs for CC.");
  EXPECT_TRUE(log.has_line("error Failed to start manual CC: No suitable DGs for CC.")) << log.text();

  // The refused start must leave no task behind, so this stop finds nothing to end.
  s = stop();
  EXPECT_EQ(s.error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "Failed to stop current CC: No running CC task.");

  // with_clock lets virtual time pass while the call runs; on a clock that stands still, a wait
  // inside the call would not end. The empty list picks group 0, which then appears as the one
  // sub-task, identified by its UUID.
  ASSERT_TRUE(with_clock([&] { return start({}); }).ok());
  tvapi::CCDescribeReply d = describe();
  ASSERT_TRUE(d.cur_tasks().at(0).running());
  ASSERT_EQ(d.cur_tasks().at(0).sub_tasks_size(), 1);
  EXPECT_EQ(d.cur_tasks().at(0).sub_tasks(0).dg_uuid(), service->dg_map().at(0)->uuid());

  // Group 0 does qualify, so the running task is the reason for this refusal. The code differs
  // from the NOT_FOUND of an unsuitable group, and the task already running must carry on
  // undisturbed.
  s = with_clock([&] { return start({0}); });
  EXPECT_EQ(s.error_code(), StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(s.error_message(), "Failed to start manual CC: Another CC task is running.");
  EXPECT_TRUE(describe().cur_tasks().at(0).running());

  EXPECT_TRUE(with_clock([&] { return stop(); }).ok());
  s = stop();
  EXPECT_EQ(s.error_code(), StatusCode::NOT_FOUND);
  // A stopped task stays in the map under key 0. It is told from one still running by the running
  // flag and by an end epoch that is no longer 0.
  d = describe();
  EXPECT_FALSE(d.cur_tasks().at(0).running());
  EXPECT_NE(d.cur_tasks().at(0).end_epoch(), 0);
}

// The request lists no IDs, so no choice of the caller narrows the search; the group's RAID0 mode
// alone leaves nothing to check.
TEST_F(CoreFixture, NoSuitableGroupForARaid0System) {
  tvapi::TarvoConfig conf = one_group_config(2);
  (*conf.mutable_dg_map())[0].set_mode(tvapi::DGM_RAID0);
  write_config_with_copies(conf, 2);
  ASSERT_EQ(start_service(), 0);
  tvapi::CCStartManualTaskRequest req;
  tvapi::Void v;
  EXPECT_EQ(GUARDED(CCStartManualTask)(nullptr, req, &v).error_code(), StatusCode::NOT_FOUND);
}

// ---- LED and SED settings ------------------------------------------------------------------------

// A definition may name every hot-plug slot of the machine: those of managed drives, of drives the
// service does not manage and of empty bays. What it describes can be applied again as it stands;
// an address that is no hot-plug slot is refused.
TEST_F(CoreFixture, LedDefinitionOfEverySlotRoundTrips) {
  write_config_with_copies(one_group_config(2), 2);
  edit_world([](Json& w) {  // bay 7 is empty
    // The controller is copied to the unplugged list before it is erased. In the other order index
    // 7 would no longer name it and the bay would have no record of its port.
    w["unplugged_nvme_controllers"] = Json::array({w["nvme_controllers"][7]});
    w["nvme_controllers"].erase(7);
  });
  ASSERT_EQ(start_service(), 0);
  tvapi::ConfigEditRequest edit;
  edit.set_type(tvapi::CT_LED);
  for (uint32_t bay = 0; bay < 8; ++bay) {
    // The address packs the bus from bit 16 up and the device from bit 8 up, with a low byte of 0.
    // Bay 0 becomes 0x400100, and bay 7 becomes 0x400800, which messages print as 0000:40:08.0.
    // Addresses and domains are parallel lists, so each address needs its domain added with it.
    edit.mutable_led_conf()->add_led_bdf(0x40 << 16 | (1 + bay) << 8);
    edit.mutable_led_conf()->add_led_domain(0);
  }
  tvapi::ConfigEditReply er;
  grpc::Status st = GUARDED(ConfigEdit)(nullptr, edit, &er);
  ASSERT_TRUE(st.ok()) << st.error_message();

  tvapi::ConfigDescribeRequest dl;
  dl.set_type(tvapi::CT_LED);
  tvapi::ConfigDescribeReply described;
  ASSERT_TRUE(GUARDED(ConfigDescribe)(nullptr, dl, &described).ok());
  tvapi::ConfigEditRequest again;
  again.set_type(tvapi::CT_LED);
  *again.mutable_led_conf() = described.led_conf();
  // The described definition is sent back unchanged, and the stored bytes must then equal the
  // described ones. A description that dropped or rewrote a slot, such as the empty bay, would
  // show up here.
  st = GUARDED(ConfigEdit)(nullptr, again, &er);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(config->message().led_conf().SerializeAsString(), described.led_conf().SerializeAsString());

  // A drive's own function and an address without a function are no slots.
  const Json& pci = machine().world().snapshot()->at("nvme_controllers").at(0).at("pci");
  // This is the address of the drive itself, taken from the simulated machine and packed like the
  // slot addresses above. It differs from the address of the port the drive sits in, and the port
  // is what a definition has to name.
  const uint32_t endpoint = pci.at("bus").get<uint32_t>() << 16 | pci.at("device").get<uint32_t>() << 8;
  for (uint32_t bdf : {endpoint, 0x7F0000u}) {
    // Each bad request is the accepted definition plus one more entry, so a single wrong address
    // must refuse the whole request. For 0x7F0000 the message names slot 0000:7f:00.0.
    tvapi::ConfigEditRequest bad = again;
    bad.mutable_led_conf()->add_led_bdf(bdf);
    bad.mutable_led_conf()->add_led_domain(0);
    st = GUARDED(ConfigEdit)(nullptr, bad, &er);
    EXPECT_EQ(st.error_code(), StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), fmt::format("Invalid LED config: slot 0000:{:02x}:{:02x}.0 is not a hot-plug slot of "
                                              "this machine",
                                              bdf >> 16, (bdf >> 8) & 0xFF));
  }
  // Neither refused edit may have changed the stored definition, not even by its valid entries.
  EXPECT_EQ(config->message().led_conf().SerializeAsString(), described.led_conf().SerializeAsString());

  // The empty bay is taken out of the machine with its port: the definition in force still names
  // the slot, so what the service describes is accepted back. Once no stored definition names it,
  // the address is refused like any other that is no slot.
  edit_world([](Json& w) { w["unplugged_nvme_controllers"] = Json::array(); });
  ASSERT_TRUE(GUARDED(ConfigDescribe)(nullptr, dl, &described).ok());
  *again.mutable_led_conf() = described.led_conf();
  st = GUARDED(ConfigEdit)(nullptr, again, &er);
  EXPECT_TRUE(st.ok()) << st.error_message();
  tvapi::ConfigDeleteRequest del;
  del.set_type(tvapi::CT_LED);
  tvapi::ConfigDeleteReply dr;
  // The request sent next is the same one that was accepted just before; deleting the stored
  // definition is the sole difference. Bay 7 has device number 1 + 7 = 8, hence 40:08.0 in the
  // message.
  ASSERT_TRUE(GUARDED(ConfigDelete)(nullptr, del, &dr).ok());
  st = GUARDED(ConfigEdit)(nullptr, again, &er);
  EXPECT_EQ(st.error_message(), "Invalid LED config: slot 0000:40:08.0 is not a hot-plug slot of this machine");
}

TEST_F(CoreFixture, SettingsCallsRoundTrip) {
  ASSERT_EQ(start_service(), 0);
  // The capture covers all the settings calls that follow, so the search for key text further down
  // applies to each of them.
  tarvo_test::LogCapture log;
  tvapi::ConfigEditReply er;
  tvapi::ConfigDeleteReply dr;

  // LED: a request without a definition (here the one-of holds the SED member) applies and stores
  // the empty one, which round-trips.
  tvapi::ConfigEditRequest led;
  led.set_type(tvapi::CT_LED);
  led.mutable_sed_conf();
  grpc::Status s = GUARDED(ConfigEdit)(nullptr, led, &er);
  ASSERT_TRUE(s.ok()) << s.error_message();
  // Presence and content are separate here: the definition is stored although it is 0 bytes long.
  // Describe relies on presence, so it succeeds now and answers NOT_FOUND after the delete.
  EXPECT_TRUE(config->message().has_led_conf());
  EXPECT_EQ(config->message().led_conf().ByteSizeLong(), 0u);
  tvapi::ConfigDescribeRequest dl;
  dl.set_type(tvapi::CT_LED);
  tvapi::ConfigDescribeReply dlr;
  ASSERT_TRUE(GUARDED(ConfigDescribe)(nullptr, dl, &dlr).ok());
  EXPECT_TRUE(dlr.has_led_conf());
  tvapi::ConfigDeleteRequest del_led;
  del_led.set_type(tvapi::CT_LED);
  ASSERT_TRUE(GUARDED(ConfigDelete)(nullptr, del_led, &dr).ok());
  s = GUARDED(ConfigDescribe)(nullptr, dl, &dlr);
  EXPECT_EQ(s.error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "LED config does not exist");

  // SED: no keys -> no sed_reply; two ranges of one GUID list it once; keys never shown.
  tvapi::ConfigDescribeRequest ds;
  ds.set_type(tvapi::CT_SED);
  tvapi::ConfigDescribeReply dsr;
  ASSERT_TRUE(GUARDED(ConfigDescribe)(nullptr, ds, &dsr).ok());
  // Having no SED keys is a success with the reply member unset, unlike a missing LED definition,
  // which is an error. A client has to test for the member.
  EXPECT_FALSE(dsr.has_sed_reply());
  tvapi::ConfigEditRequest sed;
  sed.set_type(tvapi::CT_SED);
  auto& rk = *(*sed.mutable_sed_conf()->mutable_key_map())["nqn.guid-a"].mutable_range_key();
  rk[0] = "secret-key-zero";
  rk[1] = "secret-key-one";
  (*(*sed.mutable_sed_conf()->mutable_key_map())["nqn.guid-b"].mutable_range_key())[1] = "secret-key-b";
  ASSERT_TRUE(GUARDED(ConfigEdit)(nullptr, sed, &er).ok());
  ASSERT_TRUE(GUARDED(ConfigDescribe)(nullptr, ds, &dsr).ok());
  EXPECT_EQ(std::vector<std::string>(dsr.sed_reply().guids().begin(), dsr.sed_reply().guids().end()),
            (std::vector<std::string>{"nqn.guid-a", "nqn.guid-b"}));
  // The three stored keys all contain the word "secret", so one search of the printed reply covers
  // them. The next check reads a key through the configuration, which shows that it is stored and
  // merely left out of the reply.
  EXPECT_EQ(dsr.DebugString().find("secret"), std::string::npos);
  EXPECT_EQ(config->get_sed_key("nqn.guid-a", 1), "secret-key-one");

  tvapi::ConfigDeleteRequest del;
  del.set_type(tvapi::CT_SED);
  del.mutable_sed_req()->set_guid("nqn.guid-b");  // only range 1 stored: range 0 is looked up
  del.mutable_sed_req()->set_range(1);
  s = GUARDED(ConfigDelete)(nullptr, del, &dr);
  EXPECT_EQ(s.error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "nqn.guid-b not found in SED key map");
  del.mutable_sed_req()->set_guid("nqn.guid-a");
  ASSERT_TRUE(GUARDED(ConfigDelete)(nullptr, del, &dr).ok());
  EXPECT_FALSE(config->has_sed_key("nqn.guid-a", 0));
  EXPECT_TRUE(config->has_sed_key("nqn.guid-a", 1));
  // With flags set to 1 the call empties the whole map: the key of nqn.guid-b goes too, although
  // the request still names nqn.guid-a. Repeating it on the empty map is no error.
  del.mutable_sed_req()->set_flags(1);
  ASSERT_TRUE(GUARDED(ConfigDelete)(nullptr, del, &dr).ok());
  EXPECT_EQ(config->message().sed_conf().key_map_size(), 0);
  ASSERT_TRUE(GUARDED(ConfigDelete)(nullptr, del, &dr).ok());  // on an empty map too
  EXPECT_EQ(log.count("secret"), 0) << log.text();

  // Keys are stored only under drive identifiers the client's `edit config sed` would take; a
  // refused request stores none of its keys.
  const std::string refused[] = {"guid-c", "nqn.a\x1b]0;title\x07", "nqn.a\nb", "t10.\xc2\x9b" "2J",
                                 "naa.\xff", "nqn." + std::string(252, 'x')};
  // The cases are a missing prefix, an escape sequence, a line break, a control character encoded
  // in two UTF-8 bytes, a byte that cannot occur in UTF-8, and a length of 4 + 252 = 256 bytes,
  // one above the limit.
  for (const std::string& guid : refused) {
    // Each request pairs the refused identifier with the acceptable nqn.fine. A call that stored
    // keys while still checking could leave nqn.fine behind, and the size check below would catch
    // it.
    tvapi::ConfigEditRequest bad;
    bad.set_type(tvapi::CT_SED);
    (*(*bad.mutable_sed_conf()->mutable_key_map())["nqn.fine"].mutable_range_key())[0] = "k";
    (*(*bad.mutable_sed_conf()->mutable_key_map())[guid].mutable_range_key())[0] = "k";
    s = GUARDED(ConfigEdit)(nullptr, bad, &er);
    EXPECT_EQ(s.error_code(), StatusCode::INVALID_ARGUMENT) << guid;
    EXPECT_EQ(s.error_message(), "Invalid GUID " + log_text(guid) +
                                     ": a drive identifier begins with \"nqn.\", \"t10.\" or \"naa.\" and holds at "
                                     "most 255 bytes of text without control characters");
    EXPECT_EQ(config->message().sed_conf().key_map_size(), 0) << guid;
  }
  tvapi::ConfigEditRequest good;
  good.set_type(tvapi::CT_SED);
  // Spaces are allowed, and 4 + 251 = 255 bytes is exactly the limit. The first element is wrapped
  // in std::string because a braced list in a range-for needs elements of one type.
  for (const std::string& guid : {std::string("t10.ATA     SIM SSD  S1"), "nqn." + std::string(251, 'x')})
    (*(*good.mutable_sed_conf()->mutable_key_map())[guid].mutable_range_key())[0] = "k";
  s = GUARDED(ConfigEdit)(nullptr, good, &er);
  EXPECT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(config->message().sed_conf().key_map_size(), 2);

  // Unknown types.
  tvapi::ConfigEditRequest other;
  // CT_TARVO is a defined enum value, but none of the three settings calls handles it, so the
  // messages show its number 2. The delete request still carries its SED part from above; the type
  // is what decides.
  other.set_type(tvapi::CT_TARVO);
  s = GUARDED(ConfigEdit)(nullptr, other, &er);
  EXPECT_EQ(s.error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "Unknown config type: 2");
  ds.set_type(tvapi::CT_TARVO);
  EXPECT_EQ(GUARDED(ConfigDescribe)(nullptr, ds, &dsr).error_message(), "Unknown config type: 2");
  del.set_type(tvapi::CT_TARVO);
  EXPECT_EQ(GUARDED(ConfigDelete)(nullptr, del, &dr).error_message(), "Unknown config type: 2");
}

// ---- the event log -----------------------------------------------------------------------------------

TEST_F(CoreFixture, EventsListedByTimeAndSeverityAndPurged) {
  ASSERT_EQ(start_service(), 0);
  auto db = service->event_db();
  ASSERT_TRUE(db);
  // Anything logged during start-up is cleared first, so that the exact counts below refer to the
  // two events added here.
  ASSERT_EQ(db->purge_events(0, 0), 0);
  ASSERT_EQ(db->log_event(10009, {{"pd_id", "1"}}), 0);  // info
  ASSERT_EQ(db->log_event(10010, {{"pd_id", "2"}}), 0);  // warning
  // Each query asks for type 10009, yet the first one must return the 10010 event as well. Start
  // and end are epochs, and ~0ull serves as an open end.
  auto list = [&](uint64_t from, uint64_t to, tvapi::EventSeverity sev) {
    tvapi::EventListRequest req;
    req.set_starttime(from);
    req.set_endtime(to);
    req.set_severity(sev);
    req.add_eventtypes(10009);  // not a filter
    tvapi::EventListReply rep;
    EXPECT_TRUE(GUARDED(EventList)(nullptr, req, &rep).ok());
    return rep;
  };
  tvapi::EventListReply all = list(0, ~0ull, tvapi::EVS_ALL);
  ASSERT_EQ(all.event_list_size(), 2);
  EXPECT_LT(all.event_list(0).id(), all.event_list(1).id());
  EXPECT_EQ(all.event_list(1).event_type(), 10010u);
  EXPECT_EQ(all.event_list(1).event_keys().at("pd_id"), "2");
  // Both events must carry the same epoch for the query from t to t to find two. The reversed
  // range from t + 1 to t is answered with an empty list and not with an error.
  const uint64_t t = all.event_list(0).epoch();
  EXPECT_EQ(list(t, t, tvapi::EVS_ALL).event_list_size(), 2);  // both bounds included
  EXPECT_EQ(list(t + 1, t, tvapi::EVS_ALL).event_list_size(), 0);
  EXPECT_EQ(list(0, ~0ull, tvapi::EVS_WARN).event_list_size(), 1);

  tvapi::EventJsonReply cat;
  ASSERT_TRUE(GUARDED(EventJson)(nullptr, tvapi::EventJsonRequest(), &cat).ok());
  EXPECT_EQ(cat.eventjson_map().count("cs.raid.pd.hot_plugged"), 1u);

  tvapi::EventDeleteRequest del;
  // The field gives the number of events to keep. With two stored, 1 leaves one and 0 then leaves
  // none; a number to delete would have left one event after the second call.
  del.set_entries(1);
  tvapi::Void v;
  ASSERT_TRUE(GUARDED(EventDelete)(nullptr, del, &v).ok());
  EXPECT_EQ(list(0, ~0ull, tvapi::EVS_ALL).event_list_size(), 1);
  del.set_entries(0);
  ASSERT_TRUE(GUARDED(EventDelete)(nullptr, del, &v).ok());
  EXPECT_EQ(list(0, ~0ull, tvapi::EVS_ALL).event_list_size(), 0);
}

// The pending reboot makes start-up fail, and its rollback gives the database back. EventJson must
// then return an error and not reach for a database that is gone.
TEST_F(CoreFixture, EventCallsWithoutADatabase) {
  hags_off_in_registry();
  make_service();
  init_service();  // fails: no database is held afterwards
  tvapi::EventJsonReply cat;
  EXPECT_FALSE(GUARDED(EventJson)(nullptr, tvapi::EventJsonRequest(), &cat).ok());
}

// ---- inventory ----------------------------------------------------------------------------------------

TEST_F(CoreFixture, InventoryLeavesOutTheSystemDiskAndConfiguredDrives) {
  write_config_with_copies(one_group_config(2), 2);
  make_service();
  // Answers before start-up too.
  tvapi::NVMeDriveListReply before;
  // This list is taken before start-up has claimed any drive, so it still holds the two drives
  // that the configuration names. The later list must be shorter by exactly those two.
  ASSERT_TRUE(GUARDED(NVMeDriveList)(nullptr, tvapi::NVMeDriveListRequest(), &before).ok());
  ASSERT_EQ(init_service(), 0);

  std::set<std::string> system_ids;
  (void)get_system_disk_ids(system_ids);
  tvapi::NVMeDriveListReply nv;
  ASSERT_TRUE(GUARDED(NVMeDriveList)(nullptr, tvapi::NVMeDriveListRequest(), &nv).ok());
  tvapi::NVMeDriveListPathReply np;
  ASSERT_TRUE(GUARDED(NVMeDriveListPath)(nullptr, tvapi::NVMeDriveListPathRequest(), &np).ok());
  // The loop below indexes both replies with the same i, so a difference in size has to end the
  // test here. The two calls must also return the drives in the same order.
  ASSERT_EQ(np.nvme_paths_size(), nv.nvme_drives_size());
  // Without at least one free drive the loop would run zero times and its checks would prove
  // nothing.
  EXPECT_GT(nv.nvme_drives_size(), 0);
  EXPECT_EQ(before.nvme_drives_size(), nv.nvme_drives_size() + 2);
  for (int i = 0; i < nv.nvme_drives_size(); ++i) {
    const auto& d = nv.nvme_drives(i);
    EXPECT_EQ(system_ids.count(d.nqn()), 0u);
    EXPECT_EQ(service->pd_map().count(d.nqn()), 0u);
    EXPECT_FALSE(d.binded());
    EXPECT_TRUE(d.vendor().empty());
    EXPECT_EQ(np.nvme_paths(i), d.dev_path());
  }
  tvapi::SCSIDriveListReply sc;
  ASSERT_TRUE(GUARDED(SCSIDriveList)(nullptr, tvapi::SCSIDriveListRequest(), &sc).ok());
  // SCSI drives are matched by WWID where NVMe drives are matched by NQN; the set of system disk
  // identifiers is searched for both kinds.
  for (const auto& d : sc.scsi_drives()) EXPECT_EQ(system_ids.count(d.wwid()), 0u);
}

}  // namespace
}  // namespace coretest
