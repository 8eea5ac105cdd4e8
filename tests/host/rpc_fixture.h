#pragma once

// An in-process gRPC server on a free loopback port with the three service objects over a core of
// the test's choice, on a simulated machine with a manual virtual clock (the notifier thread's
// second passes only when the test moves the clock).

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "host/async_service.h"
#include "host/private_service.h"
#include "host/public_service.h"
#include "store/resource_notifier.h"
#include "tarvo_test/eventually.h"
#include "tarvo_test/test_machine.h"

namespace hosttest {

// For what gRPC's own threads do.
using tarvo_test::eventually;

// One ListenResourceChange stream read on a thread of its own.
class StreamClient {
 public:
  explicit StreamClient(tvapi::TarvoAsyncAPI::Stub& stub, bool read = true) {
    reader_ = stub.ListenResourceChange(&ctx_, tvapi::Void());
    if (read) thread_ = std::thread([this] { run(); });
  }
  ~StreamClient() {
    ctx_.TryCancel();
    if (thread_.joinable()) thread_.join();
  }
  void cancel() { ctx_.TryCancel(); }

  std::vector<std::vector<int>> messages() {
    std::lock_guard<std::mutex> g(mu_);
    return got_;
  }
  bool wait_messages(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return got_.size() >= n; });
  }
  // The stream's end status (waits for the end, real time).
  grpc::Status end() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return ended_; });
    EXPECT_TRUE(ended_);
    return status_;
  }

 private:
  void run() {
    tvapi::ResourceChangeInfo m;
    while (reader_->Read(&m)) {
      std::lock_guard<std::mutex> g(mu_);
      got_.emplace_back(m.types().begin(), m.types().end());
      cv_.notify_all();
    }
    grpc::Status st = reader_->Finish();
    std::lock_guard<std::mutex> g(mu_);
    status_ = st;
    ended_ = true;
    cv_.notify_all();
  }

  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<tvapi::ResourceChangeInfo>> reader_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<int>> got_;
  bool ended_ = false;
  grpc::Status status_;
};

template <class Core>
class RpcServer {
 public:
  RpcServer(std::shared_ptr<Core> core, std::shared_ptr<ResourceUpdateNotifier> notifier)
      : pub(std::make_unique<PublicServiceOver<Core>>(core)),
        priv(std::make_unique<PrivateAPIServiceOver<Core>>(core)),
        async(std::make_unique<AsyncAPIServiceOver<Core>>(notifier, core)) {
    async->Initialize();
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(pub.get());
    builder.RegisterService(priv.get());
    builder.RegisterService(async.get());
    server = builder.BuildAndStart();
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    pub_stub = tvapi::TarvoAPIPublic::NewStub(channel);
    priv_stub = tvapi::TarvoAPIPrivate::NewStub(channel);
    async_stub = tvapi::TarvoAsyncAPI::NewStub(channel);
  }
  ~RpcServer() { stop(); }

  // The run's order: the server goes, then the notifier thread.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(0)) {
    if (server) {
      server->Shutdown(std::chrono::system_clock::now() + grace);
      server->Wait();
      server.reset();
    }
    if (async) async->Shutdown();
  }

  int port = 0;
  std::unique_ptr<PublicServiceOver<Core>> pub;
  std::unique_ptr<PrivateAPIServiceOver<Core>> priv;
  std::unique_ptr<AsyncAPIServiceOver<Core>> async;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<tvapi::TarvoAPIPublic::Stub> pub_stub;
  std::unique_ptr<tvapi::TarvoAPIPrivate::Stub> priv_stub;
  std::unique_ptr<tvapi::TarvoAsyncAPI::Stub> async_stub;
};

// The simulated machine with a manual clock, and a notifier of the test's own.
class MachineFixture : public ::testing::Test, protected tarvo_test::TestMachine {
 protected:
  MachineFixture() : TestMachine("tarvo-host-world", ProductRoot::no, sim::VirtualClock::Mode::manual) {}
  void SetUp() override {
    start_machine();
    notifier = std::make_shared<ResourceUpdateNotifier>();
  }
  void TearDown() override { stop_machine(); }

  // One second of the notifier thread: waits until it sleeps again after its push.
  void tick() {
    const auto waits = clock->waits();
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(clock->wait_for_waits(waits + 1));
  }

  // The machine's clock under the name the host tests use.
  std::shared_ptr<sim::VirtualClock>& clock = clock_;
  std::shared_ptr<ResourceUpdateNotifier> notifier;
};

}  // namespace hosttest
