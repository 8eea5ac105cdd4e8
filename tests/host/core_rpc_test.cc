// The service objects over the real service core on the simulated machine: every gated call of
// the tables answers the gate before start-up and with a reboot pending; the snapshot call
// reaches the core and answers while the service lock is held elsewhere only once the lock is
// free, without keeping other calls or streams from answering meanwhile; once the core is gone
// the unary calls answer "server is closing".

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_fixture.h"
#include "rpc_fixture.h"

namespace hosttest {
namespace {

class CoreRpcTest : public coretest::CoreFixture {
 protected:
  void TearDown() override {
    rpc.reset();
    coretest::CoreFixture::TearDown();
  }
  void serve() {
    make_service();
    ASSERT_TRUE(service);
    rpc = std::make_unique<RpcServer<TarvoService>>(service, notifier);
  }
  std::unique_ptr<RpcServer<TarvoService>> rpc;
};

TEST_F(CoreRpcTest, SnapshotWaitsForTheServiceLockWithoutHoldingUpOtherCalls) {
  serve();
  std::unique_lock held(service->service_lock());
  auto snap = std::async(std::launch::async, [&] {
    tvapi::ManagedResourcesInfo info;
    grpc::ClientContext ctx;
    return rpc->async_stub->ManagedResources(&ctx, tvapi::Void(), &info);
  });
  {
    StreamClient stream(*rpc->async_stub);
    EXPECT_TRUE(eventually([] { return ResourceUpdateReactor::live() == 1; }));
  }
  tvapi::ServiceStatusReply st;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  const grpc::Status status = rpc->pub_stub->ServiceStatus(&ctx, tvapi::ServiceStatusRequest(), &st);
  EXPECT_NE(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(snap.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  held.unlock();
  EXPECT_TRUE(snap.get().ok());  // whatever the core's state
}

// One call of the tables made through its stub with an empty request: its answer and its reply.
struct TableCall {
  std::string method;
  rpc_forward::Policy policy;
  std::function<grpc::Status(RpcServer<TarvoService>&, std::string* reply)> invoke;
};
#define TABLE_CALL(Stub, Method, Req, Rep, Pol)                                                      \
  TableCall{#Method, rpc_forward::Policy::Pol, [](RpcServer<TarvoService>& s, std::string* reply) { \
              tvapi::Req q;                                                                          \
              tvapi::Rep p;                                                                          \
              grpc::ClientContext ctx;                                                               \
              ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));         \
              const grpc::Status st = s.Stub->Method(&ctx, q, &p);                                   \
              *reply = p.SerializeAsString();                                                        \
              return st;                                                                             \
            }},
#define PUBLIC_CALL(Method, Req, Rep, Pol, Fwd) TABLE_CALL(pub_stub, Method, Req, Rep, Pol)
#define PRIVATE_CALL(Method, Req, Rep, Pol, Fwd) TABLE_CALL(priv_stub, Method, Req, Rep, Pol)
const std::vector<TableCall> kTableCalls = {TARVO_PUBLIC_CALLS(PUBLIC_CALL, _, _) TARVO_PRIVATE_CALLS(PRIVATE_CALL, _)};

TEST_F(CoreRpcTest, EveryGatedCallAnswersTheGateBeforeStartAndWithARebootPending) {
  serve();
  for (bool reboot_pending : {false, true}) {
    if (reboot_pending) {
      hags_off_in_registry();
      ASSERT_EQ(init_service(), -22);
      ASSERT_TRUE(service->hags_reboot_pending());
    }
    const std::string gate_text = reboot_pending ? TarvoService::kHagsRebootText : TarvoService::kNotActivatedText;
    int gated = 0;
    for (const TableCall& c : kTableCalls) {
      SCOPED_TRACE(c.method + (reboot_pending ? ", reboot pending" : ", not ready"));
      std::string reply;
      const grpc::Status st = c.invoke(*rpc, &reply);
      if (c.policy == rpc_forward::Policy::gated) {
        ++gated;
        EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
        EXPECT_EQ(st.error_message(), gate_text);
        EXPECT_TRUE(reply.empty());
      } else {
        EXPECT_NE(st.error_message(), TarvoService::kHagsRebootText);
        if (c.method != "EventJson") {
          EXPECT_NE(st.error_message(), TarvoService::kNotActivatedText);
        }
      }
    }
    EXPECT_EQ(gated, 31);  // 30 public, the private creation
  }
}

TEST_F(CoreRpcTest, OnceTheCoreIsReleasedCallsAnswerServerIsClosing) {
  serve();
  rpc->async->Shutdown();
  rpc->async.reset();  // its shared reference
  stop_service();      // the last one
  for (int i = 0; i < 2; ++i) {
    grpc::ClientContext ctx;
    grpc::Status st;
    if (i == 0) {
      tvapi::VersionReply r;
      st = rpc->pub_stub->Version(&ctx, tvapi::VersionRequest(), &r);
    } else {
      tvapi::ExtendedVersionReply r;
      st = rpc->priv_stub->ExtendedVersion(&ctx, tvapi::ExtendedVersionRequest(), &r);
    }
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(st.error_message(), "server is closing");
  }
}

}  // namespace
}  // namespace hosttest
