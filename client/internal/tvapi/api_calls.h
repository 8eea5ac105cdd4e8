#pragma once

// Every unary call of the management API: X(name, request type, reply type). A test holds the
// list to the services' definitions, so a method added there fails it until it is listed here.
// The public service tvapi.TarvoAPIPublic:
#define TVAPI_PUBLIC_CALLS(X) \
  X(Version, VersionRequest, VersionReply) \
  X(Ping, PingRequest, PingReply) \
  X(ServiceStatus, ServiceStatusRequest, ServiceStatusReply) \
  X(ConfigEdit, ConfigEditRequest, ConfigEditReply) \
  X(ConfigDescribe, ConfigDescribeRequest, ConfigDescribeReply) \
  X(ConfigDelete, ConfigDeleteRequest, ConfigDeleteReply) \
  X(NVMeDriveList, NVMeDriveListRequest, NVMeDriveListReply) \
  X(NVMeDriveListPath, NVMeDriveListPathRequest, NVMeDriveListPathReply) \
  X(SCSIDriveList, SCSIDriveListRequest, SCSIDriveListReply) \
  X(PhysicalDriveCreate, PhysicalDriveCreateRequest, PhysicalDriveCreateReply) \
  X(PhysicalDriveList, PhysicalDriveListRequest, PhysicalDriveListReply) \
  X(PhysicalDriveListID, PhysicalDriveListIDRequest, PhysicalDriveListIDReply) \
  X(PhysicalDriveDescribe, PhysicalDriveDescribeRequest, PhysicalDriveDescribeReply) \
  X(PhysicalDriveDelete, PhysicalDriveDeleteRequest, PhysicalDriveDeleteReply) \
  X(PhysicalDriveReplace, PhysicalDriveReplaceRequest, PhysicalDriveReplaceReply) \
  X(PhysicalDriveEdit, PhysicalDriveEditRequest, PhysicalDriveEditReply) \
  X(DriveGroupCreate, DriveGroupCreateRequest, DriveGroupCreateReply) \
  X(DriveGroupEdit, DriveGroupEditRequest, DriveGroupEditReply) \
  X(DriveGroupList, DriveGroupListRequest, DriveGroupListReply) \
  X(DriveGroupListID, DriveGroupListIDRequest, DriveGroupListIDReply) \
  X(DriveGroupDescribe, DriveGroupDescribeRequest, DriveGroupDescribeReply) \
  X(DriveGroupDelete, DriveGroupDeleteRequest, DriveGroupDeleteReply) \
  X(DGStartCopyback, DGCopybackRequest, DGCopybackReply) \
  X(DGStopCopyback, DGCopybackRequest, DGCopybackReply) \
  X(VirtualDriveCreate, VirtualDriveCreateRequest, VirtualDriveCreateReply) \
  X(VirtualDriveEdit, VirtualDriveEditRequest, VirtualDriveEditReply) \
  X(VirtualDriveList, VirtualDriveListRequest, VirtualDriveListReply) \
  X(VirtualDriveListID, VirtualDriveListIDRequest, VirtualDriveListIDReply) \
  X(VirtualDriveDescribe, VirtualDriveDescribeRequest, VirtualDriveDescribeReply) \
  X(VirtualDriveDelete, VirtualDriveDeleteRequest, VirtualDriveDeleteReply) \
  X(NVMeoFTargetCreate, NVMeoFTargetCreateRequest, NVMeoFTargetCreateReply) \
  X(NVMeoFTargetDelete, NVMeoFTargetDeleteRequest, NVMeoFTargetDeleteReply) \
  X(RemoteTargetConnect, RemoteTargetConnectRequest, RemoteTargetConnectReply) \
  X(RemoteTargetDisconnect, RemoteTargetDisconnectRequest, RemoteTargetDisconnectReply) \
  X(RemoteTargetList, RemoteTargetListRequest, RemoteTargetListReply) \
  X(NVMeoFTargetExport, NVMeoFTargetExportRequest, NVMeoFTargetExportReply) \
  X(NVMeoFTargetUnexport, NVMeoFTargetUnexportRequest, NVMeoFTargetUnexportReply) \
  X(NVMeoFTargetList, NVMeoFTargetListRequest, NVMeoFTargetListReply) \
  X(NVMeoFTargetDescribe, NVMeoFTargetDescribeRequest, NVMeoFTargetDescribeReply) \
  X(ControllerList, ControllerListRequest, ControllerListReply) \
  X(ControllerEnable, ControllerEnableRequest, ControllerEnableReply) \
  X(ControllerDisable, ControllerDisableRequest, ControllerDisableReply) \
  X(ControllerReplace, ControllerReplaceRequest, ControllerReplaceReply) \
  X(ControllerDelete, ControllerDeleteRequest, ControllerDeleteReply) \
  X(ControllerDescribe, ControllerDescribeRequest, ControllerDescribeReply) \
  X(ControllerScan, ControllerScanRequest, ControllerScanReply) \
  X(MDDriveImport, MDDriveImportRequest, MDDriveImportReply) \
  X(EventList, EventListRequest, EventListReply) \
  X(EventDelete, EventDeleteRequest, Void) \
  X(EventJson, EventJsonRequest, EventJsonReply) \
  X(CCSetScheduleMode, CCSetScheduleModeRequest, Void) \
  X(CCSetPolicy, CCSetPolicyRequest, Void) \
  X(CCSetExcludedDGs, CCSetExcludedDGsRequest, Void) \
  X(CCDescribe, Void, CCDescribeReply) \
  X(CCStartManualTask, CCStartManualTaskRequest, Void) \
  X(CCStopCurrentTask, Void, Void) \

// The private service tvapi.TarvoAPIPrivate:
#define TVAPI_PRIVATE_CALLS(X) \
  X(Test, TestRequest, TestReply) \
  X(ExtendedVersion, ExtendedVersionRequest, ExtendedVersionReply) \
  X(ExtendedVirtualDriveCreate, ExtendedVirtualDriveCreateRequest, ExtendedVirtualDriveCreateReply) \

