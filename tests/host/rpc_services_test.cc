// The three RPC service objects over a fake core: every call reaches its core method (or answers
// "not implemented" without it), one row per method of each service, status 14 once the core is
// gone, the resource-change streams with their merging, cancellation, server
// shutdown and refusal, and the calls that keep answering while a long call holds the core.

#include <algorithm>
#include <functional>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "fake_core.h"
#include "rpc_fixture.h"

namespace hosttest {
namespace {

using Stubs = RpcServer<FakeCore>;
using grpc::StatusCode;

// One row of the table that drives the per-call tests. The reply is dropped inside invoke, so a
// test using a row can check only the returned status and what the fake core recorded.
struct CallCase {
  // Also the key looked up in gated_calls() and kLockedCalls, so it has to be spelled exactly as
  // the RPC is.
  const char* rpc;
  std::function<grpc::Status(Stubs&, grpc::ClientContext*)> invoke;
  const char* core_method;  // nullptr: answered "not implemented" without the core
};

// Expands to the first two initializers of a CallCase, the name as a string and a lambda that
// makes the call; the row's own braces add the third. Request and reply are default-constructed,
// so every row sends an empty request. Both type names get the tvapi:: prefix here, which is why
// rows write plain Void.
#define PUB(Method, Req, Rep)                                   \
  #Method, [](Stubs& s, grpc::ClientContext* c) {               \
    tvapi::Req q;                                               \
    tvapi::Rep p;                                               \
    return s.pub_stub->Method(c, q, &p);                        \
  }
// Same expansion as PUB, but through priv_stub.
#define PRIV(Method, Req, Rep)                                  \
  #Method, [](Stubs& s, grpc::ClientContext* c) {               \
    tvapi::Req q;                                               \
    tvapi::Rep p;                                               \
    return s.priv_stub->Method(c, q, &p);                       \
  }

// Several RPCs may share one core method: the NVMeoF target calls all expect "NVMeoFTargetCall",
// so core_method does not identify a row. Ping, VirtualDriveCreate and ExtendedVirtualDriveCreate
// have no row; tests below call them directly.
const std::vector<CallCase>& all_calls() {
  static const std::vector<CallCase> cases = {
      {PUB(Version, VersionRequest, VersionReply), "Version"},
      {PUB(ServiceStatus, ServiceStatusRequest, ServiceStatusReply), "ServiceStatus"},
      {PUB(ConfigEdit, ConfigEditRequest, ConfigEditReply), "ConfigEdit"},
      {PUB(ConfigDescribe, ConfigDescribeRequest, ConfigDescribeReply), "ConfigDescribe"},
      {PUB(ConfigDelete, ConfigDeleteRequest, ConfigDeleteReply), "ConfigDelete"},
      {PUB(NVMeDriveList, NVMeDriveListRequest, NVMeDriveListReply), "NVMeDriveList"},
      {PUB(NVMeDriveListPath, NVMeDriveListPathRequest, NVMeDriveListPathReply), "NVMeDriveListPath"},
      {PUB(SCSIDriveList, SCSIDriveListRequest, SCSIDriveListReply), "SCSIDriveList"},
      {PUB(PhysicalDriveCreate, PhysicalDriveCreateRequest, PhysicalDriveCreateReply), "PhysicalDriveCreate"},
      {PUB(PhysicalDriveList, PhysicalDriveListRequest, PhysicalDriveListReply), "PhysicalDriveList"},
      {PUB(PhysicalDriveListID, PhysicalDriveListIDRequest, PhysicalDriveListIDReply), "PhysicalDriveListID"},
      {PUB(PhysicalDriveDescribe, PhysicalDriveDescribeRequest, PhysicalDriveDescribeReply), "PhysicalDriveDescribe"},
      {PUB(PhysicalDriveDelete, PhysicalDriveDeleteRequest, PhysicalDriveDeleteReply), "PhysicalDriveDelete"},
      {PUB(PhysicalDriveReplace, PhysicalDriveReplaceRequest, PhysicalDriveReplaceReply), "PhysicalDriveReplace"},
      {PUB(PhysicalDriveEdit, PhysicalDriveEditRequest, PhysicalDriveEditReply), "PhysicalDriveEdit"},
      {PUB(DriveGroupCreate, DriveGroupCreateRequest, DriveGroupCreateReply), "DriveGroupCreate"},
      {PUB(DriveGroupEdit, DriveGroupEditRequest, DriveGroupEditReply), "DriveGroupEdit"},
      {PUB(DriveGroupList, DriveGroupListRequest, DriveGroupListReply), "DriveGroupList"},
      {PUB(DriveGroupListID, DriveGroupListIDRequest, DriveGroupListIDReply), "DriveGroupListID"},
      {PUB(DriveGroupDescribe, DriveGroupDescribeRequest, DriveGroupDescribeReply), "DriveGroupDescribe"},
      {PUB(DriveGroupDelete, DriveGroupDeleteRequest, DriveGroupDeleteReply), "DriveGroupDelete"},
      {PUB(DGStartCopyback, DGCopybackRequest, DGCopybackReply), nullptr},
      {PUB(DGStopCopyback, DGCopybackRequest, DGCopybackReply), nullptr},
      {PUB(VirtualDriveEdit, VirtualDriveEditRequest, VirtualDriveEditReply), "VirtualDriveEdit"},
      {PUB(VirtualDriveList, VirtualDriveListRequest, VirtualDriveListReply), "VirtualDriveList"},
      {PUB(VirtualDriveListID, VirtualDriveListIDRequest, VirtualDriveListIDReply), "VirtualDriveListID"},
      {PUB(VirtualDriveDescribe, VirtualDriveDescribeRequest, VirtualDriveDescribeReply), "VirtualDriveDescribe"},
      {PUB(VirtualDriveDelete, VirtualDriveDeleteRequest, VirtualDriveDeleteReply), "VirtualDriveDelete"},
      {PUB(NVMeoFTargetCreate, NVMeoFTargetCreateRequest, NVMeoFTargetCreateReply), "NVMeoFTargetCall"},
      {PUB(NVMeoFTargetDelete, NVMeoFTargetDeleteRequest, NVMeoFTargetDeleteReply), "NVMeoFTargetCall"},
      {PUB(RemoteTargetConnect, RemoteTargetConnectRequest, RemoteTargetConnectReply), "RemoteTargetCall"},
      {PUB(RemoteTargetDisconnect, RemoteTargetDisconnectRequest, RemoteTargetDisconnectReply),
       "RemoteTargetCall"},
      {PUB(RemoteTargetList, RemoteTargetListRequest, RemoteTargetListReply), "RemoteTargetCall"},
      {PUB(NVMeoFTargetExport, NVMeoFTargetExportRequest, NVMeoFTargetExportReply), "NVMeoFTargetCall"},
      {PUB(NVMeoFTargetUnexport, NVMeoFTargetUnexportRequest, NVMeoFTargetUnexportReply), "NVMeoFTargetCall"},
      {PUB(NVMeoFTargetList, NVMeoFTargetListRequest, NVMeoFTargetListReply), "NVMeoFTargetCall"},
      {PUB(NVMeoFTargetDescribe, NVMeoFTargetDescribeRequest, NVMeoFTargetDescribeReply), "NVMeoFTargetCall"},
      {PUB(ControllerList, ControllerListRequest, ControllerListReply), nullptr},
      {PUB(ControllerEnable, ControllerEnableRequest, ControllerEnableReply), nullptr},
      {PUB(ControllerDisable, ControllerDisableRequest, ControllerDisableReply), nullptr},
      {PUB(ControllerReplace, ControllerReplaceRequest, ControllerReplaceReply), nullptr},
      {PUB(ControllerDelete, ControllerDeleteRequest, ControllerDeleteReply), nullptr},
      {PUB(ControllerDescribe, ControllerDescribeRequest, ControllerDescribeReply), nullptr},
      {PUB(ControllerScan, ControllerScanRequest, ControllerScanReply), nullptr},
      {PUB(MDDriveImport, MDDriveImportRequest, MDDriveImportReply), nullptr},
      {PUB(EventList, EventListRequest, EventListReply), "EventList"},
      {PUB(EventDelete, EventDeleteRequest, Void), "EventDelete"},
      {PUB(EventJson, EventJsonRequest, EventJsonReply), "EventJson"},
      {PUB(CCSetScheduleMode, CCSetScheduleModeRequest, Void), "CCSetScheduleMode"},
      {PUB(CCSetPolicy, CCSetPolicyRequest, Void), "CCSetPolicy"},
      {PUB(CCSetExcludedDGs, CCSetExcludedDGsRequest, Void), "CCSetExcludedDGs"},
      {PUB(CCDescribe, Void, CCDescribeReply), "CCDescribe"},
      {PUB(CCStartManualTask, CCStartManualTaskRequest, Void), "CCStartManualTask"},
      {PUB(CCStopCurrentTask, Void, Void), "CCStopCurrentTask"},
      {PRIV(Test, TestRequest, TestReply), "Test"},
      {PRIV(ExtendedVersion, ExtendedVersionRequest, ExtendedVersionReply), "ExtendedVersion"},
  };
  return cases;
}

// Binding is strict: a core method's forwarder cannot be called over a core without the method or
// with a method of another shape than (context, const Request&, Reply*), so a service object over
// such a core does not compile.
namespace binding {
// Asks whether the Version forwarder accepts this core, passing the arguments as lvalues the way a
// service would. The answer is a plain false only if the forwarder rejects a core in its
// signature; a mismatch found inside its body would be a hard compile error instead.
template <class Core>
constexpr bool binds =
    std::is_invocable_v<decltype(TARVO_CORE_METHOD(Version)), const rpc_forward::Hold<rpc_forward::Policy::free, Core>&,
                        Core&, grpc::ServerContext*, const tvapi::VersionRequest&, tvapi::VersionReply&>;
using Ctx = grpc::ServerContext*;
// The cores below have declarations without bodies, which is enough because binds never evaluates
// a call. Each of the rejected ones departs from the accepted shape in its own way.
struct NoMethod {};
struct OtherName { grpc::Status Versions(Ctx, const tvapi::VersionRequest*, tvapi::VersionReply*); };
struct OtherRequest { grpc::Status Version(Ctx, const tvapi::PingRequest*, tvapi::VersionReply*); };
struct NoReply { grpc::Status Version(Ctx, const tvapi::VersionRequest*); };
// An int result must be refused even though the arguments match.
struct OtherResult { int Version(Ctx, const tvapi::VersionRequest*, tvapi::VersionReply*); };
// Reply as required, but the request is taken by pointer.
struct Pointers { grpc::Status Version(Ctx, const tvapi::VersionRequest*, tvapi::VersionReply*); };
// Request as required, but the reply is taken by reference.
struct References { grpc::Status Version(Ctx, const tvapi::VersionRequest&, tvapi::VersionReply&); };
struct TheShape { grpc::Status Version(Ctx, const tvapi::VersionRequest&, tvapi::VersionReply*); };
// Checked at compile time: loosening the forwarder stops this test from building.
static_assert(!binds<NoMethod> && !binds<OtherName> && !binds<OtherRequest> && !binds<NoReply> && !binds<OtherResult>);
static_assert(!binds<Pointers> && !binds<References>);
// The positive half: without it, a binds that is false for everything would pass the assertions
// above.
static_assert(binds<TheShape> && binds<FakeCore>);
}  // namespace binding

// A method of a service definition without a row would still compile and answer the generated
// base's empty status 12: each service's methods and the rows of its table are the same names,
// each once.
TEST(CallTablesTest, EveryServiceMethodHasOneRowAndEveryRowAMethod) {
  // Copies into std::string so that views and strings end up as one comparable type;
  // set_difference below needs both ranges sorted.
  auto sorted = [](auto&& names) {
    std::vector<std::string> v;
    for (const auto& n : names) v.emplace_back(n);
    std::sort(v.begin(), v.end());
    return v;
  };
  // Returns views, not copies, so the names in the table must stay valid while services is in use.
  auto rows_of = [](const auto& table) {
    std::vector<std::string_view> v;
    for (const rpc_forward::CallRow& row : table) v.push_back(row.method);
    return v;
  };
  // The asynchronous service lists bare names rather than CallRow entries, so its range is taken
  // directly instead of through rows_of.
  const struct {
    const char* service;
    std::vector<std::string_view> rows;
  } services[] = {
      {"tvapi.TarvoAPIPublic", rows_of(rpc_forward::kPublicCalls)},
      {"tvapi.TarvoAPIPrivate", rows_of(rpc_forward::kPrivateCalls)},
      {"tvapi.TarvoAsyncAPI", {std::begin(kAsyncCalls), std::end(kAsyncCalls)}},
  };
  for (const auto& s : services) {
    SCOPED_TRACE(s.service);
    // The lookup goes by full name, package included, and gives null for a name the linked
    // definitions do not contain; the assertion stops the test before the pointer is used.
    const auto* descriptor = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(s.service);
    ASSERT_NE(descriptor, nullptr);
    std::vector<std::string> methods;
    for (int i = 0; i < descriptor->method_count(); ++i) methods.emplace_back(descriptor->method(i)->name());
    const std::vector<std::string> rows = sorted(s.rows), defined = sorted(methods);
    std::vector<std::string> without_row, without_method;
    // The difference respects repeats. With rows A, A, B against methods A, B, without_row stays
    // empty, without_method keeps one A, and the sizes compare as 3 against 2.
    std::set_difference(defined.begin(), defined.end(), rows.begin(), rows.end(), std::back_inserter(without_row));
    std::set_difference(rows.begin(), rows.end(), defined.begin(), defined.end(), std::back_inserter(without_method));
    EXPECT_EQ(without_row, std::vector<std::string>{}) << "methods without a row";
    EXPECT_EQ(without_method, std::vector<std::string>{}) << "rows without a method";
    EXPECT_EQ(rows.size(), defined.size()) << "a method with two rows";
  }
}

// Gives each test its own fake core and a real server on loopback, so no recorded call, closed
// gate or open stream carries over from one test to the next.
class RpcServicesTest : public MachineFixture {
 protected:
  // The base goes first because it creates the notifier that the server is built with.
  void SetUp() override {
    MachineFixture::SetUp();
    core = std::make_shared<FakeCore>();
    rpc = std::make_unique<Stubs>(core, notifier);
  }
  // The gates open before the server goes, since a call still held in the core would keep the
  // server's Wait from returning. The server and its notifier thread then end before the machine
  // whose clock they use is stopped. core must not be null here, so a test that drops it has to
  // put another in its place.
  void TearDown() override {
    core->create_gate.open();
    core->snapshot_gate.open();
    rpc.reset();
    MachineFixture::TearDown();
  }

  // The test's own strong reference; a test can therefore end the core's life only by resetting
  // this one as well as the asynchronous service's.
  std::shared_ptr<FakeCore> core;
  std::unique_ptr<Stubs> rpc;
};

// The fake core answers these calls with an error that carries the method's name, so the status
// alone shows which method replied and that nothing on the way rewrote it.
TEST_F(RpcServicesTest, EveryCallReachesItsCoreMethodOrAnswersNotImplemented) {
  for (const CallCase& c : all_calls()) {
    SCOPED_TRACE(c.rpc);
    // Emptied for each row so that the count of one below speaks of this call alone.
    core->clear();
    // A ClientContext serves a single call, so each round makes a new one.
    grpc::ClientContext ctx;
    const grpc::Status st = c.invoke(*rpc, &ctx);
    const auto calls = core->calls();
    if (c.core_method) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].method, c.core_method);
      // The core's status and message come back unchanged.
      EXPECT_EQ(st.error_code(), StatusCode::FAILED_PRECONDITION);
      // For NVMeoFTargetCreate, for example, the expected text is "core NVMeoFTargetCall".
      EXPECT_EQ(st.error_message(), std::string("core ") + c.core_method);
    } else {
      // The status alone would not rule out that the core was called first, so the record is
      // checked too.
      EXPECT_TRUE(calls.empty());
      EXPECT_EQ(st.error_code(), StatusCode::UNIMPLEMENTED);
      EXPECT_EQ(st.error_message(), "This method is not implemented yet");
    }
  }
}

// The calls that pass the gate, and those that take the service lock without it; every other call
// takes neither.
const std::set<std::string>& gated_calls() {
  // These are RPC names, not core method names. VirtualDriveCreate has no row in all_calls(), so
  // in the policy test below only the table comparison covers it.
  static const std::set<std::string> names = {
      "CCDescribe", "CCSetExcludedDGs", "CCSetPolicy", "CCSetScheduleMode", "CCStartManualTask",
      "CCStopCurrentTask", "ConfigDelete", "ConfigDescribe", "ConfigEdit", "DriveGroupCreate",
      "DriveGroupDelete", "DriveGroupDescribe", "DriveGroupEdit", "DriveGroupList", "DriveGroupListID",
      "EventDelete", "EventList", "PhysicalDriveCreate", "PhysicalDriveDelete", "PhysicalDriveDescribe",
      "PhysicalDriveEdit", "PhysicalDriveList", "PhysicalDriveListID", "PhysicalDriveReplace",
      "VirtualDriveCreate", "VirtualDriveDelete", "VirtualDriveDescribe", "VirtualDriveEdit", "VirtualDriveList",
      "VirtualDriveListID", "ExtendedVirtualDriveCreate"};
  return names;
}
// A shut gate does not stop these: they must still reach the core, with the lock held.
const std::set<std::string> kLockedCalls = {"NVMeDriveList", "NVMeDriveListPath", "SCSIDriveList", "EventJson"};

// Checks the policy twice, by the behaviour of real calls and by the forwarding tables. The
// expected sets are written out by hand here, so a changed policy in a table needs a matching
// change in them.
TEST_F(RpcServicesTest, EveryCallReachesTheCoreUnderItsPolicy) {
  // Catches a name dropped from or added to the set by accident; a new gated call needs this
  // number raised.
  EXPECT_EQ(gated_calls().size(), 31u);  // 30 public, the private creation
  // Code and message differ from the fake core's own answers, so a refusal at the gate cannot be
  // mistaken for a reply from a method.
  const grpc::Status shut(StatusCode::UNAVAILABLE, "fake gate shut");
  // The open pass has to come first: nothing in this test reopens the gate, and the private
  // creation after the loop relies on it still being shut.
  for (bool shut_gate : {false, true}) {
    if (shut_gate) core->close_gate(shut);
    for (const CallCase& c : all_calls()) {
      // Rows answered without the core record no call, so there is no lock state to compare.
      if (!c.core_method) continue;
      SCOPED_TRACE(std::string(c.rpc) + (shut_gate ? " gate shut" : " gate open"));
      core->clear();
      grpc::ClientContext ctx;
      const grpc::Status st = c.invoke(*rpc, &ctx);
      const auto calls = core->calls();
      const bool gated = gated_calls().count(c.rpc) != 0;
      // A refused call must leave no trace in the core, and with no record there is nothing
      // further to check for this row.
      if (gated && shut_gate) {
        EXPECT_TRUE(calls.empty());
        EXPECT_EQ(st.error_code(), shut.error_code());
        EXPECT_EQ(st.error_message(), shut.error_message());
        continue;
      }
      ASSERT_EQ(calls.size(), 1u);
      // Equality works both ways: a gated or locked call that arrives without the lock fails, and
      // so does a free call that arrives with it.
      EXPECT_EQ(calls[0].locked, gated || kLockedCalls.count(c.rpc) != 0);
    }
  }
  // The private creation, through the same guard.
  tvapi::ExtendedVirtualDriveCreateReply p;
  grpc::ClientContext ctx;
  core->clear();
  EXPECT_EQ(rpc->priv_stub->ExtendedVirtualDriveCreate(&ctx, tvapi::ExtendedVirtualDriveCreateRequest(), &p)
                .error_message(),
            shut.error_message());
  EXPECT_TRUE(core->calls().empty());
  // The tables as data say the same.
  for (const auto& row : rpc_forward::kPublicCalls) {
    SCOPED_TRACE(std::string(row.method));
    const std::string name(row.method);
    // Gated is looked up first, then locked, and whatever is in neither set must be free. That
    // includes the calls answered as not implemented, such as DGStartCopyback.
    EXPECT_EQ(row.policy, gated_calls().count(name)  ? rpc_forward::Policy::gated
                          : kLockedCalls.count(name) ? rpc_forward::Policy::locked
                                                     : rpc_forward::Policy::free);
  }
  // No private call is expected to be merely locked, so there are two outcomes here rather than
  // three.
  for (const auto& row : rpc_forward::kPrivateCalls) {
    EXPECT_EQ(row.policy, gated_calls().count(std::string(row.method)) ? rpc_forward::Policy::gated
                                                                        : rpc_forward::Policy::free);
  }
}

// Makes three creations without clearing the record in between, so calls[0] is the extended one,
// calls[1] the public one and calls[2] the refused one.
TEST_F(RpcServicesTest, VirtualDriveCreationPublicAndExtended) {
  // Every field gets a value other than its default, because a field lost on the way to the core
  // would otherwise look the same as one that was copied.
  tvapi::ExtendedVirtualDriveCreateRequest ext;
  ext.set_name("vd");
  ext.set_dg_id(2);
  ext.set_size(4096);
  ext.set_all_size(true);
  ext.set_description("d");
  ext.set_force_clean(true);
  {
    tvapi::ExtendedVirtualDriveCreateReply p;
    grpc::ClientContext ctx;
    EXPECT_TRUE(rpc->priv_stub->ExtendedVirtualDriveCreate(&ctx, ext, &p).ok());
    EXPECT_EQ(p.vd_id(), 5);
    // The value needs more than 32 bits, so a narrowing anywhere on the way would show.
    EXPECT_EQ(p.vd_uuid(), 0x1234567890ull);
  }
  {
    tvapi::VirtualDriveCreateRequest q;
    q.set_dg_id(1);
    tvapi::VirtualDriveCreateReply p;
    grpc::ClientContext ctx;
    EXPECT_TRUE(rpc->pub_stub->VirtualDriveCreate(&ctx, q, &p).ok());
    EXPECT_EQ(p.vd_id(), 5);
  }
  // From here the fake core refuses creations; the reply must then keep its zero id and uuid.
  core->vd_create_ok = false;
  {
    tvapi::ExtendedVirtualDriveCreateReply p;
    grpc::ClientContext ctx;
    const grpc::Status st = rpc->priv_stub->ExtendedVirtualDriveCreate(&ctx, ext, &p);
    EXPECT_EQ(st.error_code(), StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(st.error_message(), "core VirtualDriveCreate");
    EXPECT_EQ(p.vd_id(), 0);
    EXPECT_EQ(p.vd_uuid(), 0u);
  }
  const auto calls = core->calls();
  ASSERT_EQ(calls.size(), 3u);
  tvapi::VirtualDriveCreateRequest made;
  // The core received an ordinary VirtualDriveCreateRequest, recorded as serialized bytes,
  // although the client sent the extended type.
  ASSERT_TRUE(made.ParseFromString(calls[0].request));
  tvapi::VirtualDriveCreateRequest want;
  want.set_name("vd");
  want.set_dg_id(2);
  want.set_size(4096);
  want.set_all_size(true);
  want.set_description("d");
  // Comparing whole messages also catches a field that was set in the request without being asked
  // for.
  EXPECT_EQ(made.SerializeAsString(), want.SerializeAsString());
  // force_clean has no place in the request built above; it reaches the core beside it, as a
  // separate value.
  EXPECT_TRUE(calls[0].force_clean);
  EXPECT_FALSE(calls[1].force_clean);  // the public call never forces
}

TEST_F(RpcServicesTest, OnceTheCoreIsGoneEveryCallToItAnswersServerIsClosing) {
  core.reset();  // the service objects hold it weakly, the asynchronous one shares it
  // Both strong references have to go, or the weak ones could still be turned into a live core. No
  // call may go to the asynchronous service after this; the rows use only the public and private
  // stubs, and stop() copes with the null pointer.
  rpc->async.reset();
  for (const CallCase& c : all_calls()) {
    SCOPED_TRACE(c.rpc);
    grpc::ClientContext ctx;
    const grpc::Status st = c.invoke(*rpc, &ctx);
    // Calls that are not implemented never look for the core, so their answer is the same as with
    // a live one.
    if (c.core_method) {
      EXPECT_EQ(st.error_code(), StatusCode::UNAVAILABLE);
      EXPECT_EQ(st.error_message(), "server is closing");
    } else {
      EXPECT_EQ(st.error_code(), StatusCode::UNIMPLEMENTED);
    }
  }
  core = std::make_shared<FakeCore>();  // for TearDown
}

// Fills the server with calls that cannot finish, then shows that Ping and a new stream still get
// through.
TEST_F(RpcServicesTest, PingAndStreamsAnswerWhileLongCallsHoldTheCore) {
  // A create waiting in the core (as on the service lock) and snapshots waiting behind it.
  core->create_gate.close();
  core->snapshot_gate.close();
  // The explicit launch policy matters: a deferred task would not start until get(), and the wait
  // for it at the gate would be in vain.
  auto create = std::async(std::launch::async, [&] {
    tvapi::PhysicalDriveCreateRequest q;
    q.add_nvme_devs("guid-a");
    tvapi::PhysicalDriveCreateReply p;
    grpc::ClientContext ctx;
    return rpc->pub_stub->PhysicalDriveCreate(&ctx, q, &p);
  });
  // Goes on only once the create is really inside the core; otherwise the later answers might
  // merely have come before it.
  ASSERT_TRUE(core->create_gate.wait_waiting(1));
  constexpr int kSnapshots = 16;
  std::vector<std::future<grpc::Status>> snaps;
  for (int i = 0; i < kSnapshots; ++i) {
    snaps.push_back(std::async(std::launch::async, [&] {
      tvapi::ManagedResourcesInfo info;
      grpc::ClientContext ctx;
      grpc::Status st = rpc->async_stub->ManagedResources(&ctx, tvapi::Void(), &info);
      // A wrong snapshot is turned into an error status, so the single ok() check at the end
      // covers both the call and its content. The fake core reports one drive group, with id 2.
      if (st.ok() && (info.dgs_size() != 1 || info.dgs(0).dg_id() != 2)) return grpc::Status(StatusCode::DATA_LOSS, "");
      return st;
    }));
  }
  // Each snapshot reaches the core on its own call's thread, none queued behind another.
  ASSERT_TRUE(core->snapshot_gate.wait_waiting(kSnapshots));
  // Zero, an ordinary value and the largest 32-bit value must each come back unchanged.
  for (uint32_t seed : {0u, 7u, 0xffffffffu}) {
    tvapi::PingRequest q;
    q.set_seed(seed);
    tvapi::PingReply p;
    grpc::ClientContext ctx;
    // A Ping stuck behind the held calls then fails with a deadline error after five seconds
    // instead of hanging the test.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(rpc->pub_stub->Ping(&ctx, q, &p).ok());
    EXPECT_EQ(p.seed(), seed);
  }
  {
    // The live count shows that the server side accepted the stream, which the client object alone
    // does not prove. The stream is cancelled at the end of this block, while the gates are still
    // closed.
    StreamClient stream(*rpc->async_stub);
    EXPECT_TRUE(eventually([] { return ResourceUpdateReactor::live() == 1; }));
  }
  // A wait of zero only asks for the state: the create is still held, so everything above was
  // answered during the hold.
  EXPECT_EQ(create.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Has to precede the get() calls below, which block until the held calls return.
  core->create_gate.open();
  core->snapshot_gate.open();
  EXPECT_EQ(create.get().error_message(), "core PhysicalDriveCreate");
  for (auto& s : snaps) EXPECT_TRUE(s.get().ok());
}

TEST_F(RpcServicesTest, ChangesWithinASecondArriveAsOneMergedMessageOnEveryStream) {
  // Pending before any stream: emptied by the push, never delivered.
  notifier->notify({tvapi::TARVO_VD});
  // Returns once the notifier thread sleeps again, so the push is over before the first stream
  // opens.
  tick();

  StreamClient a(*rpc->async_stub), b(*rpc->async_stub);
  StreamClient slow(*rpc->async_stub, /*read=*/false);  // never reads: must hold nobody up
  // A push reaches only the streams registered by then, so all three must be live before the clock
  // moves.
  ASSERT_TRUE(eventually([] { return ResourceUpdateReactor::live() == 3; }));
  // An empty message sent here would come first in the streams' lists and break the comparison
  // with want.
  tick();  // nothing pending: nothing sent

  notifier->notify({tvapi::TARVO_PD});
  notifier->notify({tvapi::TARVO_DG});
  notifier->notify({tvapi::TARVO_PD});
  // PD, DG and PD were reported within the same virtual second, so this push carries PD and DG
  // once each. CC is reported after it and so travels alone in the next message.
  tick();
  notifier->notify({tvapi::TARVO_CC});
  tick();
  // The end of a tick means pushed, not received: gRPC's threads may still be delivering, hence
  // the wait in real time.
  ASSERT_TRUE(a.wait_messages(2));
  ASSERT_TRUE(b.wait_messages(2));
  const std::vector<std::vector<int>> want = {{tvapi::TARVO_PD, tvapi::TARVO_DG}, {tvapi::TARVO_CC}};
  EXPECT_EQ(a.messages(), want);
  EXPECT_EQ(b.messages(), want);
}

// Covers a client that leaves by itself while another stays subscribed.
TEST_F(RpcServicesTest, CancelledStreamEndsAndLeavesTheNotifier) {
  StreamClient a(*rpc->async_stub), b(*rpc->async_stub);
  ASSERT_TRUE(eventually([] { return ResourceUpdateReactor::live() == 2; }));
  a.cancel();
  EXPECT_EQ(a.end().error_code(), StatusCode::CANCELLED);
  // The client can learn of its cancellation before the server has dropped the stream, so the
  // count is awaited before the next push.
  ASSERT_TRUE(eventually([] { return ResourceUpdateReactor::live() == 1; }));
  notifier->notify({tvapi::TARVO_PD});
  tick();
  ASSERT_TRUE(b.wait_messages(1));
  // No lock-step is needed for this check: end() has already seen a's reading finish, so its list
  // can no longer grow.
  EXPECT_TRUE(a.messages().empty());
}

TEST_F(RpcServicesTest, ServerShutdownEndsOpenStreamsAndTheServiceRefusesNewOnes) {
  StreamClient a(*rpc->async_stub);
  ASSERT_TRUE(eventually([] { return ResourceUpdateReactor::live() == 1; }));
  // Refused while the server still runs, once the service no longer accepts.
  const auto t0 = std::chrono::steady_clock::now();
  // Stops the service alone, while the gRPC server keeps accepting connections; this is what lets
  // the late stream get the service's own refusal.
  rpc->async->Shutdown();
  // The virtual clock is not moved here, so the shutdown must wake the notifier thread from its
  // sleep rather than wait for the virtual second to pass.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_FALSE(rpc->async->running());
  {
    StreamClient late(*rpc->async_stub);
    const grpc::Status st = late.end();
    EXPECT_EQ(st.error_code(), StatusCode::ABORTED);
    EXPECT_EQ(st.error_message(), "service is closing");
  }
  // The open stream lasts until the server's grace period ends, then it is cancelled.
  rpc->stop(std::chrono::milliseconds(50));
  // Only the failure is required, not a particular code.
  EXPECT_NE(a.end().error_code(), StatusCode::OK);
  // Read directly, without eventually: stop() has waited for the server to finish, so no stream
  // may be left.
  EXPECT_EQ(ResourceUpdateReactor::live(), 0);
}

using RpcServicesDeathTest = RpcServicesTest;

// The server's constructor has already called Initialize once, so the call below is the second.
TEST_F(RpcServicesDeathTest, SecondInitializeEndsTheProcess) {
  // This style runs the test anew in a fresh process instead of going on from a fork, which
  // matters because gRPC and the notifier already have threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Only the low eight bits of an exit code reach the parent: 999 is 3 * 256 + 231, so 231 is what
  // the parent sees.
  EXPECT_EXIT(rpc->async->Initialize(), ::testing::ExitedWithCode(999 & 0xff), "");
}

}  // namespace
}  // namespace hosttest
