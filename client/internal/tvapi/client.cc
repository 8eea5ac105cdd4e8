/*
 * Dials the storage service on the loopback address and turns the two generated gRPC stubs into
 * one client object whose methods are stamped out from the call lists. A run step goes through
 * StartRunStep, which connects first and then starts the deadline that its later calls share; the
 * completion helpers take the same path through list_texts. The port and the timeouts are
 * process-wide and are read at the moment of connecting, so they have to be set before the
 * connection they are meant for.
 */
#include "internal/tvapi/client.h"

#include <atomic>
#include <cstdlib>

#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>

#include "tarvoapi_private_service.grpc.pb.h"
#include "tarvoapi_public_service.grpc.pb.h"
#include "tvshared/default_port.h"

namespace tvapi {
namespace {

std::atomic<int32_t> g_port{tvshared::kDefaultPort};
// Handed out by reference through timeouts(); a change counts from the next connection or run
// step, because deadlines already computed are absolute times.
Timeouts g_timeouts;

// gRPC allows a ClientContext to serve one call only, so each call gets a fresh one. The deadline
// is a point in time, not a duration: if the first call of a 300 s step takes 100 s, the next has
// 200 s left.
std::unique_ptr<grpc::ClientContext> context_for(const Deadline& deadline) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(deadline.at);
  return ctx;
}

// The client of both services over one channel.
class TarvoAPIClientImpl : public TarvoAPIClient {
 public:
  explicit TarvoAPIClientImpl(std::shared_ptr<grpc::Channel> channel);
#define TVAPI_DECLARE_CALL(name, req, rep) \
  grpc::Status name(const Deadline& deadline, const req& request, rep* reply) override;
  TVAPI_PUBLIC_CALLS(TVAPI_DECLARE_CALL)
  TVAPI_PRIVATE_CALLS(TVAPI_DECLARE_CALL)
#undef TVAPI_DECLARE_CALL

 private:
  // Declared before the stubs because members are initialised in declaration order and both stubs
  // are created from it.
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<TarvoAPIPublic::Stub> public_;
  std::unique_ptr<TarvoAPIPrivate::Stub> private_;
};

}  // namespace

// The stubs are built from the member channel_, since the parameter of nearly the same name is
// empty once it has been moved from.
TarvoAPIClientImpl::TarvoAPIClientImpl(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)),
      public_(TarvoAPIPublic::NewStub(channel_)),
      private_(TarvoAPIPrivate::NewStub(channel_)) {}

// The stub call blocks until the reply or the deadline, so the local context outlives its use.
#define TVAPI_DEFINE_PUBLIC(name, req, rep)                                                          \
  grpc::Status TarvoAPIClientImpl::name(const Deadline& deadline, const req& request, rep* reply) { \
    auto ctx = context_for(deadline);                                                              \
    return public_->name(ctx.get(), request, reply);                                               \
  }
#define TVAPI_DEFINE_PRIVATE(name, req, rep)                                                         \
  grpc::Status TarvoAPIClientImpl::name(const Deadline& deadline, const req& request, rep* reply) { \
    auto ctx = context_for(deadline);                                                              \
    return private_->name(ctx.get(), request, reply);                                              \
  }
TVAPI_PUBLIC_CALLS(TVAPI_DEFINE_PUBLIC)
TVAPI_PRIVATE_CALLS(TVAPI_DEFINE_PRIVATE)
#undef TVAPI_DEFINE_PUBLIC
#undef TVAPI_DEFINE_PRIVATE

Timeouts& timeouts() { return g_timeouts; }

// Both 1 and 65535 are accepted. A client made earlier keeps its channel to the old port.
common::Error SetPort(int32_t port) {
  if (port <= 0 || port > 65535) return common::Error::plain("invalid port " + std::to_string(port));
  g_port = port;
  return {};
}

int32_t Port() { return g_port; }

std::unique_ptr<TarvoAPIClient> GetAPIClient() {
  // The library stays initialised from the first connection to the end of the run: a command's
  // second connection reuses its threads instead of tearing them down and starting them again.
  static const bool kLibraryKept = [] {
    grpc_init();
    std::atexit([] { grpc_shutdown(); });
    return true;
  }();
  (void)kLibraryKept;
  // Taken before the channel is made, so that setup counts against the connect timeout too.
  const auto deadline = Clock::now() + timeouts().connect;
  grpc::ChannelArguments args;
  // Management calls go straight to the service on this machine: never through a proxy that the
  // environment names, and on a connection of their own.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // Without a local pool, channels with the same target and arguments could share one underlying
  // connection.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(g_port.load()),
                                           grpc::InsecureChannelCredentials(), args);
  // Channel creation itself does not connect; the wait starts the attempt and blocks until the
  // channel is ready or the deadline passes.
  if (!channel || !channel->WaitForConnected(deadline)) return nullptr;
  return std::make_unique<TarvoAPIClientImpl>(std::move(channel));
}

// The numeric gRPC code is kept, so a call that ran out of time yields status error 4.
common::Error StatusError(const grpc::Status& status) {
  if (status.ok()) return {};
  return common::Error::status(static_cast<uint32_t>(status.error_code()), status.error_message());
}

common::Error StartRunStep(RunStep& step) {
  step.client = GetAPIClient();
  // 14 is gRPC's UNAVAILABLE, so callers see the same code as for a call that could not reach the
  // service.
  if (!step.client) return common::Error::status(14, "TARVO service is not running");
  // Started only after connecting, so time spent waiting for the connection does not shorten the
  // run.
  step.deadline = Deadline::after(timeouts().run);
  return {};
}

// With ids 1, 2, 2, 3 and a failed status for 2 the result is 1, 3; with no failed status it
// equals the input.
std::vector<uint32_t> FilterFailedIds(const std::vector<uint32_t>& ids,
                                      const google::protobuf::RepeatedPtrField<FailedIDStatus>& failed) {
  std::vector<uint32_t> out;
  for (uint32_t id : ids) {
    bool refused = false;
    for (const auto& f : failed) refused = refused || f.id() == id;
    if (!refused) out.push_back(id);
  }
  return out;
}

namespace {

// Connects, makes one listing call and turns the picked field into texts, so 7 becomes "7" and a
// path stays as it is. `pick` returns a reference into `reply`, which therefore has to live until
// the loop ends.
template <class Reply, class Call, class Pick>
std::vector<std::string> list_texts(Call call, Pick pick) {
  RunStep step;
  if (StartRunStep(step)) return {};
  Reply reply;
  if (!call(*step.client, step.deadline, reply).ok()) return {};
  std::vector<std::string> out;
  for (const auto& v : pick(reply)) {
    // The loop variable is a const reference; decay strips that before the comparison, or strings
    // would reach std::to_string and fail to compile.
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>)
      out.push_back(v);
    else
      out.push_back(std::to_string(v));
  }
  return out;
}

}  // namespace

// The explicit reference return type of the second lambda avoids copying the repeated field, here
// and in the helpers below.
std::vector<std::string> GetExistPDIDs() {
  return list_texts<PhysicalDriveListIDReply>(
      [](TarvoAPIClient& c, const Deadline& d, PhysicalDriveListIDReply& r) {
        return c.PhysicalDriveListID(d, PhysicalDriveListIDRequest(), &r);
      },
      [](const PhysicalDriveListIDReply& r) -> const auto& { return r.pd_ids(); });
}

std::vector<std::string> GetExistDGIDs() {
  return list_texts<DriveGroupListIDReply>(
      [](TarvoAPIClient& c, const Deadline& d, DriveGroupListIDReply& r) {
        return c.DriveGroupListID(d, DriveGroupListIDRequest(), &r);
      },
      [](const DriveGroupListIDReply& r) -> const auto& { return r.dg_ids(); });
}

std::vector<std::string> GetExistVDIDs(uint32_t dg_id) {
  return list_texts<VirtualDriveListIDReply>(
      [dg_id](TarvoAPIClient& c, const Deadline& d, VirtualDriveListIDReply& r) {
        VirtualDriveListIDRequest req;
        req.set_dg_id(dg_id);
        return c.VirtualDriveListID(d, req, &r);
      },
      [](const VirtualDriveListIDReply& r) -> const auto& { return r.vd_ids(); });
}

std::vector<std::string> GetAvailableNVMes() {
  return list_texts<NVMeDriveListPathReply>(
      [](TarvoAPIClient& c, const Deadline& d, NVMeDriveListPathReply& r) {
        return c.NVMeDriveListPath(d, NVMeDriveListPathRequest(), &r);
      },
      [](const NVMeDriveListPathReply& r) -> const auto& { return r.nvme_paths(); });
}

}  // namespace tvapi
