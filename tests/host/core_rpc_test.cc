// The service objects over the real service core on the simulated machine: the snapshot call
// reaches the core and answers while the service lock is held elsewhere only once the lock is
// free, without keeping other calls or streams from answering meanwhile; once the core is gone
// the unary calls answer "server is closing".

#include <future>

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
  std::unique_lock<std::mutex> held(service->service_lock());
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
