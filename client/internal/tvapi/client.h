#pragma once

// Connection to the service: the port, a connected client with one method per management call,
// the deadlines, the liveness handshake constant and the small listing calls behind shell
// completion.
//
// A run step makes its calls like this:
//   tvapi::RunStep step;
//   if (common::Error e = tvapi::StartRunStep(step)) { tvoutput::OutputCommandResult(cmd, e); return e; }
//   tvapi::PhysicalDriveListReply reply;
//   grpc::Status st = step.client->PhysicalDriveList(step.deadline, tvapi::PhysicalDriveListRequest(), &reply);
//   common::Error err = tvapi::StatusError(st);    // none when OK
// Every call of the step shares the step's one 300 s deadline.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "internal/tvapi/api_calls.h"
#include "pkg/common/error.h"
#include "tvshared/ping_handshake.h"

namespace google::protobuf {
template <typename T>
class RepeatedPtrField;
}  // namespace google::protobuf

// The messages of the calls, declared only: a file that reads or fills one includes the schema's
// header of its messages ("tarvoapi_public.pb.h", "tarvoapi_private.pb.h"); the gRPC stubs stay in
// client.cc.
namespace tvapi {
#define TVAPI_DECLARE_MESSAGES(name, req, rep) \
  class req;                                   \
  class rep;
TVAPI_PUBLIC_CALLS(TVAPI_DECLARE_MESSAGES)
TVAPI_PRIVATE_CALLS(TVAPI_DECLARE_MESSAGES)
#undef TVAPI_DECLARE_MESSAGES
class FailedIDStatus;
}  // namespace tvapi

namespace tvapi {

using Clock = std::chrono::system_clock;

inline constexpr std::chrono::seconds kConnectTimeout{3};
inline constexpr std::chrono::seconds kPingTimeout{1};
inline constexpr std::chrono::seconds kRunTimeout{300};

// The deadlines in effect: the constants above. Tests shorten them so as not to wait seconds.
struct Timeouts {
  std::chrono::milliseconds connect = kConnectTimeout;
  std::chrono::milliseconds ping = kPingTimeout;
  std::chrono::milliseconds run = kRunTimeout;
};
Timeouts& timeouts();

// One deadline shared by the calls that a run step (or a completion function) makes.
struct Deadline {
  Clock::time_point at;
  static Deadline after(std::chrono::nanoseconds d) { return {Clock::now() + std::chrono::duration_cast<Clock::duration>(d)}; }
};

// Every call of both services, each forwarded to the stub of the service that defines it.
class TarvoAPIClient {
 public:
  virtual ~TarvoAPIClient() = default;
#define TVAPI_DECLARE_CALL(name, req, rep) \
  virtual grpc::Status name(const Deadline& deadline, const req& request, rep* reply) = 0;
  TVAPI_PUBLIC_CALLS(TVAPI_DECLARE_CALL)
  TVAPI_PRIVATE_CALLS(TVAPI_DECLARE_CALL)
#undef TVAPI_DECLARE_CALL
};

// The ping handshake constant: the service answers a ping with the request's seed XOR this.
inline constexpr uint32_t kPingHandshake = tvshared::kPingHandshake;

// Stores ":<port>" as the dial target; an error (nothing stored) for 0, negative or above 65535.
common::Error SetPort(int32_t port);
int32_t Port();

// A new connection to 127.0.0.1:<port>, ready within 3 s, or null. No proxy is ever used.
std::unique_ptr<TarvoAPIClient> GetAPIClient();

// A status error of the call's code and message; none when the call succeeded.
common::Error StatusError(const grpc::Status& status);

// What a run step holds: its client and its 300 s deadline.
struct RunStep {
  std::unique_ptr<TarvoAPIClient> client;
  Deadline deadline;
};
// Makes the step's client and starts its deadline; with no client (the service went away after
// the liveness check) a status error 14 "TARVO service is not running".
common::Error StartRunStep(RunStep& step);

// The IDs that do not occur as `id` of any failed status, in the given order (repeats stay).
std::vector<uint32_t> FilterFailedIds(const std::vector<uint32_t>& ids,
                                      const google::protobuf::RepeatedPtrField<FailedIDStatus>& failed);

// Completion helpers: empty when the service cannot be reached or the call fails.
std::vector<std::string> GetExistPDIDs();
std::vector<std::string> GetExistDGIDs();
std::vector<std::string> GetExistVDIDs(uint32_t dg_id);
std::vector<std::string> GetAvailableNVMes();

}  // namespace tvapi
