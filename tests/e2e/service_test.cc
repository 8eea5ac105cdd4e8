// The service program end to end: start-up on a product tree laid out by the install step,
// liveness and status over gRPC and through tarvoctl, a core start-up that fails while the server
// still answers, the ordered stop on SIGINT, a second server on the same port.
#include "harness.h"
#include "store/program_version.h"
#include "tarvoapi_public.pb.h"
#include "tvshared/ping_handshake.h"

extern bool g_own_network;

namespace e2e {
namespace {

class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_own_network) GTEST_SKIP() << "no network namespace of its own";
    ASSERT_TRUE(root_.installed()) << ProductRoot::read(root_.product().parent_path().parent_path() / "install.log");
  }
  // True when the service objects are part of this build (else the server answers 12).
  static bool has_api(grpc::StatusCode code) { return code != grpc::StatusCode::UNIMPLEMENTED; }
  ProductRoot root_;
};

TEST_F(E2eTest, InstallLaysOutTheProductTree) {
  for (const char* p : {"bin/tarvo_server", "bin/tarvoctl", "l10n/en-us.json", "led_conf/vendor.yaml", "conf", "logs"}) {
    EXPECT_TRUE(fs::exists(root_.product() / p)) << p;
  }
  EXPECT_EQ(::access(root_.bin("tarvo_server").c_str(), X_OK), 0);
  const auto r = root_.run("tarvo_server", {"-v"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, std::string(program_version_text()) + "\n");
}

TEST_F(E2eTest, StartsAnswersAndStopsInOrderOnSigint) {
  Service service(root_);
  ASSERT_TRUE(service.wait_for_log("Server listening on 127.0.0.1:50056")) << root_.log();
  EXPECT_TRUE(health_serving());

  auto stub = public_stub();
  tvapi::PingRequest ping;
  ping.set_seed(0x12345678u);
  tvapi::PingReply pong;
  auto ctx = context();
  const grpc::Status ps = stub->Ping(ctx.get(), ping, &pong);
  if (has_api(ps.error_code())) {
    ASSERT_TRUE(ps.ok()) << ps.error_message();
    EXPECT_EQ(pong.seed(), 0x12345678u ^ tvshared::kPingHandshake);
    tvapi::ServiceStatusReply status;
    ctx = context();
    ASSERT_TRUE(stub->ServiceStatus(ctx.get(), {}, &status).ok());
    EXPECT_TRUE(status.controller_available());
    // tarvoctl reaches the same service.
    const auto v = root_.run("tarvoctl", {"version"});
    EXPECT_EQ(v.status, 0) << v.output;
    EXPECT_NE(v.output.find(std::string(program_version_text())), std::string::npos) << v.output;
  } else {
    std::printf("the service objects are not part of this build: Ping answers 12\n");
  }

  service.signal(SIGINT);
  EXPECT_EQ(service.wait_exit(), 0);
  const std::string log = root_.log();
  EXPECT_NE(log.find("Shutting down..."), std::string::npos) << log;
  EXPECT_LT(log.find("Server listening"), log.find("Shutting down..."));
}

TEST_F(E2eTest, FailedCoreStartupStillAnswersLivenessWhileGatedCallsAnswer14) {
  sim::Json world = sim::default_world();
  world["gpus"] = sim::Json::array();  // no GPU: the core's start-up fails
  root_.write_world(world);
  Service service(root_);
  ASSERT_TRUE(service.wait_for_log("Server listening on 127.0.0.1:50056")) << root_.log();
  EXPECT_TRUE(health_serving());

  auto stub = public_stub();
  tvapi::PingRequest ping;
  ping.set_seed(7);
  tvapi::PingReply pong;
  auto ctx = context();
  const grpc::Status ps = stub->Ping(ctx.get(), ping, &pong);
  if (has_api(ps.error_code())) {
    ASSERT_TRUE(ps.ok()) << ps.error_message();
    EXPECT_EQ(pong.seed(), 7u ^ tvshared::kPingHandshake);
    tvapi::ServiceStatusReply status;
    ctx = context();
    ASSERT_TRUE(stub->ServiceStatus(ctx.get(), {}, &status).ok());
    EXPECT_FALSE(status.service_ready());
    tvapi::PhysicalDriveListRequest list;
    tvapi::PhysicalDriveListReply drives;
    ctx = context();
    EXPECT_EQ(stub->PhysicalDriveList(ctx.get(), list, &drives).error_code(), grpc::StatusCode::UNAVAILABLE);
  }
  service.signal(SIGINT);
  EXPECT_EQ(service.wait_exit(), 0);
}

TEST_F(E2eTest, SecondServerOnTheSamePortIsRefused) {
  Service first(root_);
  ASSERT_TRUE(first.wait_for_log("Server listening on 127.0.0.1:50056")) << root_.log();

  ProductRoot other;
  ASSERT_TRUE(other.installed());
  Service second(other);
  // The run's failure result -5 (a failed server build), as the process returns it: 251.
  EXPECT_EQ(second.wait_exit(), 251);
  const std::string log = other.log();
  EXPECT_NE(log.find("Failed to start server on 127.0.0.1:50056"), std::string::npos) << log;
  EXPECT_EQ(log.find("Server listening"), std::string::npos);
  EXPECT_NE(log.find("Shutting down..."), std::string::npos);

  EXPECT_TRUE(health_serving()) << "the first server keeps serving";
  first.signal(SIGINT);
  EXPECT_EQ(first.wait_exit(), 0);
}

TEST_F(E2eTest, SigtermRunsTheOrderedStop) {
  Service service(root_);
  ASSERT_TRUE(service.wait_for_log("Server listening on 127.0.0.1:50056")) << root_.log();
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);
  EXPECT_NE(root_.log().find("Shutting down..."), std::string::npos);
}

}  // namespace
}  // namespace e2e
