#pragma once

// TarvoPublicService: the public management service tvapi.TarvoAPIPublic over the service core.
//
// A thin forwarder holding a weak reference to the core: each call goes to the core method of the
// same name with the call's request and reply, except the public virtual-drive creation (which
// never forces a clean initialisation), the NVMe-over-fabrics and remote-target calls that share
// one core method each, and the calls answered "not implemented" at once. The whole behaviour is the table below, one
// line per call, in the order of the service definition.
//
// The object is a synchronous gRPC service: its calls run on the server's synchronous threads,
// never on the callback executor, so a call that waits long for the service lock (a create) keeps
// no callback thread from Ping, Version, ServiceStatus or the resource-change streams.
//
// PublicServiceOver<Core> is the object over any core type with the core's method names (tests
// use a fake one); TarvoPublicService is the one over TarvoService.

#include <memory>

#include "host/rpc_forward.h"
#include "tarvoapi_private.pb.h"
#include "tarvoapi_public_service.grpc.pb.h"

class TarvoService;

namespace rpc_forward {

// A public virtual-drive creation never forces a clean initialisation.
inline constexpr auto kVdCreate = [](const auto& hold, auto& core, grpc::ServerContext* ctx,
                                     const tvapi::VirtualDriveCreateRequest& req, tvapi::VirtualDriveCreateReply& rep) {
  return TARVO_CORE_METHOD(VirtualDriveCreate)(hold, core, ctx, req, rep, false);
};

}  // namespace rpc_forward

// The calls: CALL(method, request, reply, policy, forwarder). The policy (gated, locked or free,
// host/rpc_forward.h) is applied before the forwarder runs; CORE(name) forwards to the core method
// `name` unchanged; NOT_IMPLEMENTED answers status 12 without the core.
//
// PhysicalDriveReplace is gated like every other changing call: the guard takes the service lock
// and then passes the gate. Passing the gate first and taking the lock after would let a replace
// that waited for the lock behind a stop or a reboot-pending change run on a service that is no
// longer ready; with the lock first, the flags the gate reads (guarded by that lock) hold for the
// whole call. A caller sees the same answers either way while nothing else holds the lock.
#define TARVO_PUBLIC_CALLS(CALL, CORE, NOT_IMPLEMENTED)                                                                 \
  CALL(Version, VersionRequest, VersionReply, free, CORE(Version))                                                      \
  CALL(Ping, PingRequest, PingReply, free, CORE(Ping))                                                                  \
  CALL(ServiceStatus, ServiceStatusRequest, ServiceStatusReply, free, CORE(ServiceStatus))                              \
  CALL(ConfigEdit, ConfigEditRequest, ConfigEditReply, gated, CORE(ConfigEdit))                                         \
  CALL(ConfigDescribe, ConfigDescribeRequest, ConfigDescribeReply, gated, CORE(ConfigDescribe))                         \
  CALL(ConfigDelete, ConfigDeleteRequest, ConfigDeleteReply, gated, CORE(ConfigDelete))                                 \
  CALL(NVMeDriveList, NVMeDriveListRequest, NVMeDriveListReply, locked, CORE(NVMeDriveList))                            \
  CALL(NVMeDriveListPath, NVMeDriveListPathRequest, NVMeDriveListPathReply, locked, CORE(NVMeDriveListPath))            \
  CALL(SCSIDriveList, SCSIDriveListRequest, SCSIDriveListReply, locked, CORE(SCSIDriveList))                            \
  CALL(PhysicalDriveCreate, PhysicalDriveCreateRequest, PhysicalDriveCreateReply, gated, CORE(PhysicalDriveCreate))     \
  CALL(PhysicalDriveList, PhysicalDriveListRequest, PhysicalDriveListReply, gated, CORE(PhysicalDriveList))             \
  CALL(PhysicalDriveListID, PhysicalDriveListIDRequest, PhysicalDriveListIDReply, gated, CORE(PhysicalDriveListID))     \
  CALL(PhysicalDriveDescribe, PhysicalDriveDescribeRequest, PhysicalDriveDescribeReply, gated,                          \
       CORE(PhysicalDriveDescribe))                                                                                     \
  CALL(PhysicalDriveDelete, PhysicalDriveDeleteRequest, PhysicalDriveDeleteReply, gated, CORE(PhysicalDriveDelete))     \
  CALL(PhysicalDriveReplace, PhysicalDriveReplaceRequest, PhysicalDriveReplaceReply, gated, CORE(PhysicalDriveReplace)) \
  CALL(PhysicalDriveEdit, PhysicalDriveEditRequest, PhysicalDriveEditReply, gated, CORE(PhysicalDriveEdit))             \
  CALL(DriveGroupCreate, DriveGroupCreateRequest, DriveGroupCreateReply, gated, CORE(DriveGroupCreate))                 \
  CALL(DriveGroupEdit, DriveGroupEditRequest, DriveGroupEditReply, gated, CORE(DriveGroupEdit))                         \
  CALL(DriveGroupList, DriveGroupListRequest, DriveGroupListReply, gated, CORE(DriveGroupList))                         \
  CALL(DriveGroupListID, DriveGroupListIDRequest, DriveGroupListIDReply, gated, CORE(DriveGroupListID))                 \
  CALL(DriveGroupDescribe, DriveGroupDescribeRequest, DriveGroupDescribeReply, gated, CORE(DriveGroupDescribe))         \
  CALL(DriveGroupDelete, DriveGroupDeleteRequest, DriveGroupDeleteReply, gated, CORE(DriveGroupDelete))                 \
  CALL(DGStartCopyback, DGCopybackRequest, DGCopybackReply, free, NOT_IMPLEMENTED)                                      \
  CALL(DGStopCopyback, DGCopybackRequest, DGCopybackReply, free, NOT_IMPLEMENTED)                                       \
  CALL(VirtualDriveCreate, VirtualDriveCreateRequest, VirtualDriveCreateReply, gated, rpc_forward::kVdCreate)           \
  CALL(VirtualDriveEdit, VirtualDriveEditRequest, VirtualDriveEditReply, gated, CORE(VirtualDriveEdit))                 \
  CALL(VirtualDriveList, VirtualDriveListRequest, VirtualDriveListReply, gated, CORE(VirtualDriveList))                 \
  CALL(VirtualDriveListID, VirtualDriveListIDRequest, VirtualDriveListIDReply, gated, CORE(VirtualDriveListID))         \
  CALL(VirtualDriveDescribe, VirtualDriveDescribeRequest, VirtualDriveDescribeReply, gated, CORE(VirtualDriveDescribe)) \
  CALL(VirtualDriveDelete, VirtualDriveDeleteRequest, VirtualDriveDeleteReply, gated, CORE(VirtualDriveDelete))         \
  CALL(NVMeoFTargetCreate, NVMeoFTargetCreateRequest, NVMeoFTargetCreateReply, free, CORE(NVMeoFTargetCall))          \
  CALL(NVMeoFTargetDelete, NVMeoFTargetDeleteRequest, NVMeoFTargetDeleteReply, free, CORE(NVMeoFTargetCall))          \
  CALL(RemoteTargetConnect, RemoteTargetConnectRequest, RemoteTargetConnectReply, free, CORE(RemoteTargetCall))      \
  CALL(RemoteTargetDisconnect, RemoteTargetDisconnectRequest, RemoteTargetDisconnectReply, free,                        \
       CORE(RemoteTargetCall))                                                                                       \
  CALL(RemoteTargetList, RemoteTargetListRequest, RemoteTargetListReply, free, CORE(RemoteTargetCall))               \
  CALL(NVMeoFTargetExport, NVMeoFTargetExportRequest, NVMeoFTargetExportReply, free, CORE(NVMeoFTargetCall))          \
  CALL(NVMeoFTargetUnexport, NVMeoFTargetUnexportRequest, NVMeoFTargetUnexportReply, free, CORE(NVMeoFTargetCall))    \
  CALL(NVMeoFTargetList, NVMeoFTargetListRequest, NVMeoFTargetListReply, free, CORE(NVMeoFTargetCall))                \
  CALL(NVMeoFTargetDescribe, NVMeoFTargetDescribeRequest, NVMeoFTargetDescribeReply, free, CORE(NVMeoFTargetCall))    \
  CALL(ControllerList, ControllerListRequest, ControllerListReply, free, NOT_IMPLEMENTED)                               \
  CALL(ControllerEnable, ControllerEnableRequest, ControllerEnableReply, free, NOT_IMPLEMENTED)                         \
  CALL(ControllerDisable, ControllerDisableRequest, ControllerDisableReply, free, NOT_IMPLEMENTED)                      \
  CALL(ControllerReplace, ControllerReplaceRequest, ControllerReplaceReply, free, NOT_IMPLEMENTED)                      \
  CALL(ControllerDelete, ControllerDeleteRequest, ControllerDeleteReply, free, NOT_IMPLEMENTED)                         \
  CALL(ControllerDescribe, ControllerDescribeRequest, ControllerDescribeReply, free, NOT_IMPLEMENTED)                   \
  CALL(ControllerScan, ControllerScanRequest, ControllerScanReply, free, NOT_IMPLEMENTED)                               \
  CALL(MDDriveImport, MDDriveImportRequest, MDDriveImportReply, free, NOT_IMPLEMENTED)                                  \
  CALL(EventList, EventListRequest, EventListReply, gated, CORE(EventList))                                             \
  CALL(EventDelete, EventDeleteRequest, Void, gated, CORE(EventDelete))                                                 \
  CALL(EventJson, EventJsonRequest, EventJsonReply, locked, CORE(EventJson))                                            \
  CALL(CCSetScheduleMode, CCSetScheduleModeRequest, Void, gated, CORE(CCSetScheduleMode))                               \
  CALL(CCSetPolicy, CCSetPolicyRequest, Void, gated, CORE(CCSetPolicy))                                                 \
  CALL(CCSetExcludedDGs, CCSetExcludedDGsRequest, Void, gated, CORE(CCSetExcludedDGs))                                  \
  CALL(CCDescribe, Void, CCDescribeReply, gated, CORE(CCDescribe))                                                      \
  CALL(CCStartManualTask, CCStartManualTaskRequest, Void, gated, CORE(CCStartManualTask))                               \
  CALL(CCStopCurrentTask, Void, Void, gated, CORE(CCStopCurrentTask))

namespace rpc_forward {
// The table as data, in the same order.
inline constexpr CallRow kPublicCalls[] = {TARVO_PUBLIC_CALLS(TARVO_RPC_ROW, _, _)};
}  // namespace rpc_forward

template <class Core>
class PublicServiceOver : public tvapi::TarvoAPIPublic::Service {
 public:
  explicit PublicServiceOver(std::weak_ptr<Core> core) : core_(std::move(core)) {}
  ~PublicServiceOver() override = default;

  TARVO_PUBLIC_CALLS(TARVO_RPC_UNARY, TARVO_CORE_METHOD, rpc_forward::NotImplemented{})

 private:
  const std::weak_ptr<Core> core_;
};

using TarvoPublicService = PublicServiceOver<TarvoService>;
extern template class PublicServiceOver<TarvoService>;
