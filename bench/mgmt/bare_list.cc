// The floor of `tarvoctl list pd`: a bare C++ client, started as a process of its own, that opens
// the same two connections as tarvoctl (the liveness Ping on the first, the listing on the second,
// each with the same channel arguments) and makes the same two calls. Exit status 0 when both
// answered as expected.
// Usage: bench_mgmt_bare_list [port, default 50056]

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "tarvoapi_public_service.grpc.pb.h"
#include "tvshared/ping_handshake.h"

namespace {

std::shared_ptr<grpc::Channel> connect(const std::string& target) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) return nullptr;
  return channel;
}

std::unique_ptr<grpc::ClientContext> context() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  return ctx;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string target = "127.0.0.1:" + std::string(argc > 1 ? argv[1] : "50056");
  {
    auto channel = connect(target);
    if (!channel) return 9;
    auto stub = tvapi::TarvoAPIPublic::NewStub(channel);
    tvapi::PingRequest ping;
    ping.set_seed(0x2468u);
    tvapi::PingReply pong;
    if (!stub->Ping(context().get(), ping, &pong).ok() || pong.seed() != (ping.seed() ^ tvshared::kPingHandshake)) {
      return 9;
    }
  }
  auto channel = connect(target);
  if (!channel) return 9;
  auto stub = tvapi::TarvoAPIPublic::NewStub(channel);
  tvapi::PhysicalDriveListRequest request;
  request.set_dg_id(-1);
  request.set_all(true);
  tvapi::PhysicalDriveListReply reply;
  return stub->PhysicalDriveList(context().get(), request, &reply).ok() ? 0 : 1;
}
