#pragma once

// TarvoPrivateAPIService: the private management service tvapi.TarvoAPIPrivate over the service
// core (kernel-driver counters and version, virtual-drive creation with a forced clean
// initialisation). Same forwarding as the public service (host/rpc_forward.h), same weak
// reference, same synchronous threads.

#include <memory>

#include "host/rpc_forward.h"
#include "tarvoapi_private_service.grpc.pb.h"

class TarvoService;

namespace rpc_forward {

// The core's virtual-drive creation request of an ExtendedVirtualDriveCreate.
inline tvapi::VirtualDriveCreateRequest vd_create_request(const tvapi::ExtendedVirtualDriveCreateRequest& req) {
  tvapi::VirtualDriveCreateRequest r;
  r.set_name(req.name());
  r.set_dg_id(req.dg_id());
  r.set_size(req.size());
  r.set_all_size(req.all_size());
  r.set_description(req.description());
  return r;
}

// Creates through the core's VirtualDriveCreate with the request's force_clean, then copies the
// new drive's ID and UUID out (both 0 when the core refused).
inline constexpr auto kExtendedVdCreate = [](const auto& hold, auto& core, grpc::ServerContext* ctx,
                                             const tvapi::ExtendedVirtualDriveCreateRequest& req,
                                             tvapi::ExtendedVirtualDriveCreateReply& rep) {
  tvapi::VirtualDriveCreateReply created;
  const grpc::Status status =
      TARVO_CORE_METHOD(VirtualDriveCreate)(hold, core, ctx, vd_create_request(req), created, req.force_clean());
  rep.set_vd_id(created.vd_id());
  rep.set_vd_uuid(created.vd_uuid());
  return status;
};

}  // namespace rpc_forward

// The calls, as in the public table: CALL(method, request, reply, policy, forwarder).
#define TARVO_PRIVATE_CALLS(CALL, CORE)                                                                       \
  CALL(Test, TestRequest, TestReply, free, CORE(Test))                                                        \
  CALL(ExtendedVersion, ExtendedVersionRequest, ExtendedVersionReply, free, CORE(ExtendedVersion))            \
  CALL(ExtendedVirtualDriveCreate, ExtendedVirtualDriveCreateRequest, ExtendedVirtualDriveCreateReply, gated, \
       rpc_forward::kExtendedVdCreate)

namespace rpc_forward {
// The table as data, in the same order.
inline constexpr CallRow kPrivateCalls[] = {TARVO_PRIVATE_CALLS(TARVO_RPC_ROW, _)};
}  // namespace rpc_forward

template <class Core>
class PrivateAPIServiceOver : public tvapi::TarvoAPIPrivate::Service {
 public:
  explicit PrivateAPIServiceOver(std::weak_ptr<Core> core) : core_(std::move(core)) {}
  ~PrivateAPIServiceOver() override = default;

  TARVO_PRIVATE_CALLS(TARVO_RPC_UNARY, TARVO_CORE_METHOD)

 private:
  const std::weak_ptr<Core> core_;
};

using TarvoPrivateAPIService = PrivateAPIServiceOver<TarvoService>;
extern template class PrivateAPIServiceOver<TarvoService>;
