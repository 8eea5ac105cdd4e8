#pragma once

// TarvoPublicService: the public management service tvapi.TarvoAPIPublic over the service core.
//
// A thin forwarder holding a weak reference to the core: each call goes to the core method of the
// same name with the call's request and reply, except the few that build the core's parameter
// message first, the NVMe-over-fabrics and remote-target calls that share one core method each,
// and the calls answered "not implemented" at once. The whole behaviour is the table below, one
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

// The core's creation parameter of a public PhysicalDriveCreate: the devices in order, each with
// the drive ID -1 (the lowest free one); the request's SED and tuning fields are not passed on.
inline tvapi::PhysicalDriveCreateParameter pd_create_parameter(const tvapi::PhysicalDriveCreateRequest& req) {
  tvapi::PhysicalDriveCreateParameter p;
  for (const auto& dev : req.nvme_devs()) {
    p.add_nvme_devs(dev);
    p.add_pd_ids(-1);
  }
  p.set_door_bell_forward(req.door_bell_forward());
  p.set_restricted_size(req.restricted_size());
  p.set_replace(false);
  p.set_uuid(0);
  p.set_no_metadata(false);
  return p;
}

// The core's deletion parameter of a public PhysicalDriveDelete: the IDs, never a replacement.
inline tvapi::PhysicalDriveDeleteParameter pd_delete_parameter(const tvapi::PhysicalDriveDeleteRequest& req) {
  tvapi::PhysicalDriveDeleteParameter p;
  *p.mutable_pd_ids() = req.pd_ids();
  p.set_replace(false);
  return p;
}

inline constexpr auto kPdCreate = [](auto& core, grpc::ServerContext* ctx, const tvapi::PhysicalDriveCreateRequest& req,
                                     tvapi::PhysicalDriveCreateReply& rep) {
  return TARVO_CORE_METHOD(PhysicalDriveCreate)(core, ctx, pd_create_parameter(req), rep);
};
inline constexpr auto kPdDelete = [](auto& core, grpc::ServerContext* ctx, const tvapi::PhysicalDriveDeleteRequest& req,
                                     tvapi::PhysicalDriveDeleteReply& rep) {
  return TARVO_CORE_METHOD(PhysicalDriveDelete)(core, ctx, pd_delete_parameter(req), rep);
};
// A public virtual-drive creation never forces a clean initialisation.
inline constexpr auto kVdCreate = [](auto& core, grpc::ServerContext* ctx, const tvapi::VirtualDriveCreateRequest& req,
                                     tvapi::VirtualDriveCreateReply& rep) {
  return TARVO_CORE_METHOD(VirtualDriveCreate)(core, ctx, req, rep, false);
};

}  // namespace rpc_forward

// The calls: CALL(method, request, reply, forwarder). CORE(name) forwards to the core method
// `name` unchanged; NOT_IMPLEMENTED answers status 12 without the core.
#define TARVO_PUBLIC_CALLS(CALL, CORE, NOT_IMPLEMENTED)                                              \
  CALL(Version, VersionRequest, VersionReply, CORE(Version))                                         \
  CALL(Ping, PingRequest, PingReply, CORE(Ping))                                                     \
  CALL(ServiceStatus, ServiceStatusRequest, ServiceStatusReply, CORE(ServiceStatus))                 \
  CALL(ConfigEdit, ConfigEditRequest, ConfigEditReply, CORE(ConfigEdit))                             \
  CALL(ConfigDescribe, ConfigDescribeRequest, ConfigDescribeReply, CORE(ConfigDescribe))             \
  CALL(ConfigDelete, ConfigDeleteRequest, ConfigDeleteReply, CORE(ConfigDelete))                     \
  CALL(NVMeDriveList, NVMeDriveListRequest, NVMeDriveListReply, CORE(NVMeDriveList))                 \
  CALL(NVMeDriveListPath, NVMeDriveListPathRequest, NVMeDriveListPathReply, CORE(NVMeDriveListPath)) \
  CALL(SCSIDriveList, SCSIDriveListRequest, SCSIDriveListReply, CORE(SCSIDriveList))                 \
  CALL(PhysicalDriveCreate, PhysicalDriveCreateRequest, PhysicalDriveCreateReply, rpc_forward::kPdCreate) \
  CALL(PhysicalDriveList, PhysicalDriveListRequest, PhysicalDriveListReply, CORE(PhysicalDriveList)) \
  CALL(PhysicalDriveListID, PhysicalDriveListIDRequest, PhysicalDriveListIDReply, CORE(PhysicalDriveListID)) \
  CALL(PhysicalDriveDescribe, PhysicalDriveDescribeRequest, PhysicalDriveDescribeReply,              \
       CORE(PhysicalDriveDescribe))                                                                  \
  CALL(PhysicalDriveDelete, PhysicalDriveDeleteRequest, PhysicalDriveDeleteReply, rpc_forward::kPdDelete) \
  CALL(PhysicalDriveReplace, PhysicalDriveReplaceRequest, PhysicalDriveReplaceReply, CORE(PhysicalDriveReplace)) \
  CALL(PhysicalDriveEdit, PhysicalDriveEditRequest, PhysicalDriveEditReply, CORE(PhysicalDriveEdit)) \
  CALL(DriveGroupCreate, DriveGroupCreateRequest, DriveGroupCreateReply, CORE(DriveGroupCreate))     \
  CALL(DriveGroupEdit, DriveGroupEditRequest, DriveGroupEditReply, CORE(DriveGroupEdit))             \
  CALL(DriveGroupList, DriveGroupListRequest, DriveGroupListReply, CORE(DriveGroupList))             \
  CALL(DriveGroupListID, DriveGroupListIDRequest, DriveGroupListIDReply, CORE(DriveGroupListID))     \
  CALL(DriveGroupDescribe, DriveGroupDescribeRequest, DriveGroupDescribeReply, CORE(DriveGroupDescribe)) \
  CALL(DriveGroupDelete, DriveGroupDeleteRequest, DriveGroupDeleteReply, CORE(DriveGroupDelete))     \
  CALL(DGStartCopyback, DGCopybackRequest, DGCopybackReply, NOT_IMPLEMENTED)                         \
  CALL(DGStopCopyback, DGCopybackRequest, DGCopybackReply, NOT_IMPLEMENTED)                          \
  CALL(VirtualDriveCreate, VirtualDriveCreateRequest, VirtualDriveCreateReply, rpc_forward::kVdCreate) \
  CALL(VirtualDriveEdit, VirtualDriveEditRequest, VirtualDriveEditReply, CORE(VirtualDriveEdit))     \
  CALL(VirtualDriveList, VirtualDriveListRequest, VirtualDriveListReply, CORE(VirtualDriveList))     \
  CALL(VirtualDriveListID, VirtualDriveListIDRequest, VirtualDriveListIDReply, CORE(VirtualDriveListID)) \
  CALL(VirtualDriveDescribe, VirtualDriveDescribeRequest, VirtualDriveDescribeReply, CORE(VirtualDriveDescribe)) \
  CALL(VirtualDriveDelete, VirtualDriveDeleteRequest, VirtualDriveDeleteReply, CORE(VirtualDriveDelete)) \
  CALL(NVMeoFTargetCreate, NVMeoFTargetCreateRequest, NVMeoFTargetCreateReply, CORE(NVMeoFTargetCreate)) \
  CALL(NVMeoFTargetDelete, NVMeoFTargetDeleteRequest, NVMeoFTargetDeleteReply, CORE(NVMeoFTargetCreate)) \
  CALL(RemoteTargetConnect, RemoteTargetConnectRequest, RemoteTargetConnectReply, CORE(RemoteTargetConnect)) \
  CALL(RemoteTargetDisconnect, RemoteTargetDisconnectRequest, RemoteTargetDisconnectReply,           \
       CORE(RemoteTargetConnect))                                                                    \
  CALL(RemoteTargetList, RemoteTargetListRequest, RemoteTargetListReply, CORE(RemoteTargetConnect))  \
  CALL(NVMeoFTargetExport, NVMeoFTargetExportRequest, NVMeoFTargetExportReply, CORE(NVMeoFTargetCreate)) \
  CALL(NVMeoFTargetUnexport, NVMeoFTargetUnexportRequest, NVMeoFTargetUnexportReply, CORE(NVMeoFTargetCreate)) \
  CALL(NVMeoFTargetList, NVMeoFTargetListRequest, NVMeoFTargetListReply, CORE(NVMeoFTargetCreate))   \
  CALL(NVMeoFTargetDescribe, NVMeoFTargetDescribeRequest, NVMeoFTargetDescribeReply, CORE(NVMeoFTargetCreate)) \
  CALL(ControllerList, ControllerListRequest, ControllerListReply, NOT_IMPLEMENTED)                  \
  CALL(ControllerEnable, ControllerEnableRequest, ControllerEnableReply, NOT_IMPLEMENTED)            \
  CALL(ControllerDisable, ControllerDisableRequest, ControllerDisableReply, NOT_IMPLEMENTED)         \
  CALL(ControllerReplace, ControllerReplaceRequest, ControllerReplaceReply, NOT_IMPLEMENTED)         \
  CALL(ControllerDelete, ControllerDeleteRequest, ControllerDeleteReply, NOT_IMPLEMENTED)            \
  CALL(ControllerDescribe, ControllerDescribeRequest, ControllerDescribeReply, NOT_IMPLEMENTED)      \
  CALL(ControllerScan, ControllerScanRequest, ControllerScanReply, NOT_IMPLEMENTED)                  \
  CALL(MDDriveImport, MDDriveImportRequest, MDDriveImportReply, NOT_IMPLEMENTED)                     \
  CALL(EventList, EventListRequest, EventListReply, CORE(EventList))                                 \
  CALL(EventDelete, EventDeleteRequest, Void, CORE(EventDelete))                                     \
  CALL(EventJson, EventJsonRequest, EventJsonReply, CORE(EventJson))                                 \
  CALL(CCSetScheduleMode, CCSetScheduleModeRequest, Void, CORE(CCSetScheduleMode))                   \
  CALL(CCSetPolicy, CCSetPolicyRequest, Void, CORE(CCSetPolicy))                                     \
  CALL(CCSetExcludedDGs, CCSetExcludedDGsRequest, Void, CORE(CCSetExcludedDGs))                      \
  CALL(CCDescribe, Void, CCDescribeReply, CORE(CCDescribe))                                          \
  CALL(CCStartManualTask, CCStartManualTaskRequest, Void, CORE(CCStartManualTask))                   \
  CALL(CCStopCurrentTask, Void, Void, CORE(CCStopCurrentTask))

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
#if TARVO_HAVE_CORE
extern template class PublicServiceOver<TarvoService>;
#endif
