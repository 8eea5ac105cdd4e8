// Checks of the public management schema as peers see it: file identity,
// declaration order, the field numbers and types that are easy to get wrong,
// enum values, oneofs, maps, the service's call list, and a few exact wire
// encodings that the service and the client rely on.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarvoapi_public.pb.h"
#include "tarvoapi_public_service.grpc.pb.h"
#include "tarvoapi_public_service.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::ServiceDescriptor;

// The name under which the file is registered. It is compared with the descriptor's own name and
// used as the key of a pool lookup, so it has to match exactly, with no directory part.
constexpr char kSchemaFile[] = "tarvoapi_public.proto";
// service_file() finds its file by this name, because that file has no generated message to start
// from.
constexpr char kServiceFile[] = "tarvoapi_public_service.proto";
// Expected in both files, so Go code generated from them belongs to one package.
constexpr char kGoPackage[] = "tarvoctl/internal/tvapi";

// Looked up through generated symbols so that both files are linked in and
// registered with the generated pool. The service file holds no message, so
// its descriptor table is the only thing to reference.
const FileDescriptor* schema_file() { return tvapi::Void::descriptor()->file(); }
const FileDescriptor* service_file() {
  // Taking the address makes this program refer to the generated object file, which a linker could
  // otherwise leave out of a static library, and the pool would then lack the file. The symbol
  // spells the file name with _5f for an underscore and _2e for the dot, so a renamed .proto needs
  // a new symbol here.
  static const void* const linked = &descriptor_table_tarvoapi_5fpublic_5fservice_2eproto;
  (void)linked;
  return DescriptorPool::generated_pool()->FindFileByName(kServiceFile);
}
// The search runs inside the file, so the service name has no package. The result is null when
// either the file or the service is missing, and CallsInOrder asserts on it.
const ServiceDescriptor* public_service() {
  const FileDescriptor* f = service_file();
  return f ? f->FindServiceByName("TarvoAPIPublic") : nullptr;
}

// Adds the package, so callers write "LedConfig" or, for a nested type,
// "ExportedTargetInfo.IfaceIP". A miss gives null without a test failure, so the table tests
// assert on the result before they use it.
const Descriptor* message(const std::string& name) {
  return DescriptorPool::generated_pool()->FindMessageTypeByName("tvapi." + name);
}

// Taking ints lets bytes from 0x80 up be written without a cast, which a list of char would reject
// as narrowing. Zero bytes are kept, since the string grows by push_back and is not read as a C
// string: bytes({0x1a, 0x00}) has length 2.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// ---------------------------------------------------------------------------
// File identity

TEST(SchemaPublicFile, SchemaFileIdentity) {
  const FileDescriptor* f = schema_file();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->name(), kSchemaFile);
  EXPECT_EQ(f->package(), "tvapi");
  EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
  // The schema imports nothing, so it can be compiled and linked without the other .proto files,
  // which build on it.
  EXPECT_EQ(f->dependency_count(), 0);
  EXPECT_EQ(f->service_count(), 0);
  EXPECT_EQ(f->extension_count(), 0);
  // Counts top-level enums. This number, kEnums and kEnumCases have to change together when an
  // enum is added.
  EXPECT_EQ(f->enum_type_count(), 22);
  // Nested messages are not counted, so ExportedTargetInfo.IfaceIP and the map entries are left
  // out. A new message needs this number raised and a name in kMessages.
  EXPECT_EQ(f->message_type_count(), 148);
  // Compares pointers. A pool holds one descriptor for a file, so the lookup by name has to lead
  // to the very object that the generated classes use.
  EXPECT_EQ(DescriptorPool::generated_pool()->FindFileByName(kSchemaFile), f);
}

TEST(SchemaPublicFile, ServiceFileIdentity) {
  const FileDescriptor* f = service_file();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->name(), kServiceFile);
  EXPECT_EQ(f->package(), "tvapi");
  EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
  // Fatal, as dependency(0) is read next. The two asserts further down guard an index 0 in the
  // same way.
  ASSERT_EQ(f->dependency_count(), 1);
  EXPECT_EQ(f->dependency(0)->name(), kSchemaFile);
  ASSERT_EQ(f->public_dependency_count(), 1);
  // Because the import is public, whatever imports the service file also sees the messages of the
  // schema.
  EXPECT_EQ(f->public_dependency(0), schema_file());
  EXPECT_EQ(f->message_type_count(), 0);
  EXPECT_EQ(f->enum_type_count(), 0);
  ASSERT_EQ(f->service_count(), 1);
  EXPECT_EQ(f->service(0)->full_name(), "tvapi.TarvoAPIPublic");
  EXPECT_EQ(DescriptorPool::generated_pool()->FindFileByName(kServiceFile), f);
}

// Clearing the one allowed option from a copy and measuring what is left catches any other option,
// without a list of option names to keep up to date.
TEST(SchemaPublicFile, OnlyTheGoPackageOption) {
  for (const FileDescriptor* f : {schema_file(), service_file()}) {
    SCOPED_TRACE(f->name());
    google::protobuf::FileDescriptorProto proto;
    f->CopyTo(&proto);
    EXPECT_EQ(proto.options().go_package(), kGoPackage);
    google::protobuf::FileOptions rest = proto.options();
    rest.clear_go_package();
    // A size of zero means that no option is left; otherwise DebugString() prints the one that is.
    EXPECT_EQ(rest.ByteSizeLong(), 0u) << rest.DebugString();
  }
}

// No field anywhere has explicit presence beyond sub-messages and oneof
// members, no message or field carries options, and nothing is reserved.
TEST(SchemaPublicFile, PlainProto3FieldsOnly) {
  google::protobuf::FileDescriptorProto proto;
  // The proto form shows reserved ranges, reserved names and the presence of options directly.
  schema_file()->CopyTo(&proto);
  int oneofs = 0;
  // A work list instead of recursion: a message taken from the back adds its nested messages. The
  // pointers refer into proto, which therefore must not change while the list is in use.
  std::vector<const google::protobuf::DescriptorProto*> todo;
  for (const auto& m : proto.message_type()) todo.push_back(&m);
  while (!todo.empty()) {
    const auto* m = todo.back();
    // The entry is removed before the nested messages are pushed. Popping afterwards would drop
    // one of those instead.
    todo.pop_back();
    SCOPED_TRACE(m->name());
    EXPECT_EQ(m->reserved_range_size(), 0);
    EXPECT_EQ(m->reserved_name_size(), 0);
    // protoc sets map_entry on the entry messages it generates, so options are accepted there and
    // on no other message.
    EXPECT_TRUE(!m->has_options() || m->options().map_entry());
    // Summed over nested messages too. An `optional` field would show up here as well, since
    // protoc gives it a one-member oneof of its own.
    oneofs += m->oneof_decl_size();
    for (const auto& fld : m->field()) {
      EXPECT_FALSE(fld.proto3_optional()) << fld.name();
      EXPECT_FALSE(fld.has_options()) << fld.name();
    }
    for (const auto& n : m->nested_type()) todo.push_back(&n);
  }
  // Equals the number of rows in kOneofCases, where each message has one oneof.
  EXPECT_EQ(oneofs, 4);
  for (const auto& e : proto.enum_type()) {
    EXPECT_FALSE(e.has_options()) << e.name();
    EXPECT_EQ(e.reserved_range_size(), 0) << e.name();
  }
}

// ---------------------------------------------------------------------------
// Declaration order (reflection lists types in this order)

TEST(SchemaPublicOrder, EnumsInDeclaredOrder) {
  static const char* const kEnums[] = {
      "ConfigType",         "LedType",         "LedState",
      "LedPattern",         "EnableStatus",    "PhysicalDriveState",
      "PhysicalDriveType",  "PhysicalDriveSedInitType",
      "PhysicalDriveMarker", "DriveGroupType", "DriveGroupMode",
      "DriveGroupState",    "RebuildSpeed",    "DriveGroupJournalMode",
      "DriveGroupInitType", "StripeCacheState", "ControllerState",
      "ThrottleReason",     "EventSeverity",   "GdevEventType",
      "CCScheduleMode",     "CCPolicy"};
  const FileDescriptor* f = schema_file();
  // Guards the loop below, where kEnums[i] has to exist for every enum of the file.
  ASSERT_EQ(f->enum_type_count(), static_cast<int>(std::size(kEnums)));
  // An enum inserted in the middle shifts the ones behind it, so a run of failures that starts at
  // one index usually points to a single insertion.
  for (int i = 0; i < f->enum_type_count(); ++i) EXPECT_EQ(f->enum_type(i)->name(), kEnums[i]) << "index " << i;
}

// The order is free on the wire but visible to code that walks the file by index, as the loops
// here do. A new message goes into kMessages at the place it has in the .proto.
TEST(SchemaPublicOrder, MessagesInDeclaredOrder) {
  static const char* const kMessages[] = {
      "Void", "VersionRequest", "VersionReply", "ServiceStatusRequest", "ServiceStatusReply",
      "ConfigEditRequest", "ConfigEditReply", "ConfigDescribeRequest", "ConfigDescribeReply",
      "ConfigDeleteRequest", "ConfigDeleteReply", "LedConfig", "SedDeleteRequest", "SedDescribeReply",
      "SedKey", "SedConfig", "LedReg", "LedPairState", "LedPatternStep", "LedPatternSteps",
      "AMDSgpioLedPattern", "NVMeDrive", "NVMeDriveListRequest", "NVMeDriveListReply",
      "NVMeDriveListPathRequest", "NVMeDriveListPathReply", "FailedIDStatus", "PingRequest", "PingReply",
      "SCSIDrive", "SCSIDriveListRequest", "SCSIDriveListReply", "NVMeSMARTLog", "PhysicalDriveInfo",
      "PhysicalDriveDetailInfo", "PhysicalDriveSedKey", "PhysicalDriveCreateRequest",
      "PhysicalDriveCreateResult", "PhysicalDriveCreateReply", "PhysicalDriveListRequest",
      "PhysicalDriveListReply", "PhysicalDriveListIDRequest", "PhysicalDriveListIDReply",
      "PhysicalDriveDescribeRequest", "PhysicalDriveDescribeReply", "PhysicalDriveDeleteRequest",
      "PhysicalDriveDeleteReply", "PhysicalDriveReplaceRequest", "PhysicalDriveReplaceReply",
      "PhysicalDriveEditRequest", "PhysicalDriveEditReply", "DriveGroupInfo", "DriveGroupAbstract",
      "DriveGroupCreateRequest", "DriveGroupCreateReply", "DGCopybackRequest", "DGCopybackReply",
      "DriveGroupEnableRequest", "DriveGroupEnableReply", "DriveGroupDisableRequest",
      "DriveGroupDisableReply", "DriveGroupEditRequest", "DriveGroupEditReply", "DriveGroupListRequest",
      "DriveGroupListReply", "DriveGroupListIDRequest", "DriveGroupListIDReply",
      "DriveGroupDescribeRequest", "DriveGroupDescribeReply", "DriveGroupDeleteRequest",
      "DriveGroupDeleteReply", "DGLegacyOffset", "DGLegacyOffsetList", "VirtualDriveInfo",
      "VirtualDriveAbstract", "VirtualDriveCreateRequest", "VirtualDriveCreateReply",
      "VirtualDriveEditRequest", "VirtualDriveEditReply", "VirtualDriveListRequest",
      "VirtualDriveListReply", "VirtualDriveListIDRequest", "VirtualDriveListIDReply",
      "VirtualDriveDescribeRequest", "VirtualDriveDescribeReply", "VirtualDriveDeleteRequest",
      "VirtualDriveDeleteReply", "ExportedTargetSubsystem", "ExportedTargetInfo",
      "NVMeoFTargetCreateRequest", "NVMeoFTargetCreateReply", "NVMeoFTargetDeleteRequest",
      "NVMeoFTargetDeleteReply", "NVMeoFTargetListRequest", "NVMeoFTargetListReply",
      "NVMeoFTargetDescribeRequest", "NVMeoFTargetDescribeReply", "NVMeoFTargetExportRequest",
      "NVMeoFTargetExportReply", "NVMeoFTargetUnexportRequest", "NVMeoFTargetUnexportReply",
      "NVMeoFTarget", "NqnNamespace", "NVMeoFTargetInfo", "RemoteTargetConnectRequest",
      "RemoteTargetConnectReply", "RemoteTargetDisconnectRequest", "RemoteTargetDisconnectReply",
      "RemoteTargetListRequest", "RemoteTargetListReply", "ControllerInfo", "ControllerListRequest",
      "ControllerListReply", "ControllerEnableRequest", "ControllerEnableReply",
      "ControllerDisableRequest", "ControllerDisableReply", "ControllerReplaceRequest",
      "ControllerReplaceReply", "ControllerDeleteRequest", "ControllerDeleteReply",
      "TemperatureThreshold", "PCIeLink", "GdevStatus", "ControllerDescribeRequest",
      "ControllerDescribeReply", "ControllerScanRequest", "ControllerScanReply", "AllocRange",
      "AllocRanges", "EventListRequest", "EventInfo", "EventListReply", "EventDeleteRequest",
      "EventJsonEntity", "EventJsonRequest", "EventJsonReply", "GdevDGEvent", "GdevPDEvent",
      "CCSetScheduleModeRequest", "CCSetPolicyRequest", "CCSetExcludedDGsRequest", "CCDescribeReply",
      "CCSubTask", "CCTask", "CCStartManualTaskRequest", "MDDriveImportRequest", "MDDriveImportReply"};
  const FileDescriptor* f = schema_file();
  // Fatal for the same reason as in the enum test: the loop indexes kMessages with the position of
  // the message.
  ASSERT_EQ(f->message_type_count(), static_cast<int>(std::size(kMessages)));
  for (int i = 0; i < f->message_type_count(); ++i)
    EXPECT_EQ(f->message_type(i)->name(), kMessages[i]) << "index " << i;
}

// Messages that have no fields at all (request or reply of calls that carry
// nothing); a stray field here would change what peers send.
TEST(SchemaPublicOrder, EmptyMessages) {
  static const char* const kEmpty[] = {
      "Void", "VersionRequest", "ServiceStatusRequest", "ConfigEditReply", "ConfigDeleteReply",
      "NVMeDriveListRequest", "NVMeDriveListPathRequest", "SCSIDriveListRequest",
      "PhysicalDriveListIDRequest", "PhysicalDriveReplaceReply", "PhysicalDriveEditReply",
      "DGCopybackReply", "DriveGroupEditReply", "DriveGroupListIDRequest", "VirtualDriveEditReply",
      "NVMeoFTargetListRequest", "RemoteTargetListRequest", "ControllerListRequest",
      "ControllerEnableReply", "ControllerDisableReply", "ControllerReplaceReply",
      "ControllerDeleteReply", "ControllerScanRequest", "EventJsonRequest", "MDDriveImportReply"};
  // The list is closed from both sides. The count says that there are as many empty messages as
  // names, and the loop says that the named ones are empty. With no name listed twice, no other
  // message can be empty.
  int empty = 0;
  for (int i = 0; i < schema_file()->message_type_count(); ++i)
    if (schema_file()->message_type(i)->field_count() == 0) ++empty;
  EXPECT_EQ(empty, static_cast<int>(std::size(kEmpty)));
  for (const char* name : kEmpty) {
    const Descriptor* d = message(name);
    ASSERT_NE(d, nullptr) << name;
    EXPECT_EQ(d->field_count(), 0) << name;
  }
}

// ---------------------------------------------------------------------------
// Fields that matter: list records at 2 or 3, shifted and reversed numbers,
// signed versus unsigned IDs, spellings that peers depend on.

struct FieldCase {
  // Written without the package, unlike type_name, which is compared with a full name.
  const char* message;
  const char* field;
  // The field is found by its name, so a renamed field fails in the lookup and a renumbered one in
  // the comparison.
  int number;
  FieldDescriptor::Type type;
  bool repeated;
  const char* type_name;  // message or enum type, nullptr for scalars
};

// The short names keep a row on one line. kMapCases uses them too, for key and value types.
constexpr auto I32 = FieldDescriptor::TYPE_INT32;
constexpr auto U32 = FieldDescriptor::TYPE_UINT32;
constexpr auto I64 = FieldDescriptor::TYPE_INT64;
constexpr auto U64 = FieldDescriptor::TYPE_UINT64;
constexpr auto BOOL = FieldDescriptor::TYPE_BOOL;
constexpr auto STR = FieldDescriptor::TYPE_STRING;
constexpr auto FLT = FieldDescriptor::TYPE_FLOAT;
constexpr auto MSG = FieldDescriptor::TYPE_MESSAGE;
constexpr auto ENM = FieldDescriptor::TYPE_ENUM;

// Some rows exist because a similar field differs: support_discard_zero is an enum at 27 in the
// detail record but a bool at 29 in PhysicalDriveInfo, and vd_ids is signed in the list request
// but unsigned in the delete request. int32 and uint32 encode small positive values alike, so a
// mix-up would not show in ordinary traffic.
const FieldCase kFieldCases[] = {
    // shared records
    {"FailedIDStatus", "id", 1, U32, false, nullptr},
    {"FailedIDStatus", "code", 2, U32, false, nullptr},
    {"FailedIDStatus", "error_message", 3, STR, false, nullptr},
    {"VersionReply", "gpu_type", 4, I32, false, nullptr},
    {"VersionReply", "product_line", 5, STR, false, nullptr},
    {"ServiceStatusReply", "service_ready", 1, BOOL, false, nullptr},
    {"ServiceStatusReply", "controller_available", 3, BOOL, false, nullptr},
    {"ServiceStatusReply", "need_reboot", 4, BOOL, false, nullptr},
    // list replies whose records start at 2 or 3
    {"NVMeDriveListReply", "nvme_drives", 2, MSG, true, "tvapi.NVMeDrive"},
    {"SCSIDriveListReply", "scsi_drives", 2, MSG, true, "tvapi.SCSIDrive"},
    {"PhysicalDriveListReply", "physical_drives", 3, MSG, true, "tvapi.PhysicalDriveInfo"},
    {"PhysicalDriveDescribeReply", "physical_drive_detail", 3, MSG, false, "tvapi.PhysicalDriveDetailInfo"},
    {"DriveGroupListReply", "drive_groups", 2, MSG, true, "tvapi.DriveGroupAbstract"},
    {"DriveGroupDescribeReply", "drive_group", 2, MSG, false, "tvapi.DriveGroupInfo"},
    {"DriveGroupCreateReply", "dg_id", 2, I32, false, nullptr},
    {"DriveGroupCreateReply", "dg_uuid", 3, U64, false, nullptr},
    {"VirtualDriveListReply", "virtual_drives", 2, MSG, true, "tvapi.VirtualDriveAbstract"},
    {"VirtualDriveListReply", "failed_vd_ids", 3, I32, true, nullptr},
    {"VirtualDriveDescribeReply", "virtual_drive", 2, MSG, false, "tvapi.VirtualDriveInfo"},
    {"VirtualDriveCreateReply", "vd_id", 2, I32, false, nullptr},
    {"VirtualDriveCreateReply", "vd_uuid", 3, U64, false, nullptr},
    {"RemoteTargetConnectReply", "target_id", 2, I32, false, nullptr},
    {"RemoteTargetConnectReply", "target_uuid", 3, U64, false, nullptr},
    {"RemoteTargetDisconnectReply", "failed_target_ids", 2, MSG, true, "tvapi.FailedIDStatus"},
    {"RemoteTargetListReply", "targets", 2, MSG, true, "tvapi.NVMeoFTargetInfo"},
    // batch replies
    {"PhysicalDriveDeleteReply", "failed_pds", 1, MSG, true, "tvapi.FailedIDStatus"},
    {"DriveGroupDeleteReply", "failed_dgs", 1, MSG, true, "tvapi.FailedIDStatus"},
    {"VirtualDriveDeleteReply", "failed_vds", 1, MSG, true, "tvapi.FailedIDStatus"},
    {"NVMeoFTargetDeleteReply", "failed_ids", 1, MSG, true, "tvapi.FailedIDStatus"},
    {"NVMeoFTargetExportReply", "ids", 1, MSG, true, "tvapi.FailedIDStatus"},
    {"NVMeoFTargetUnexportReply", "ids", 1, MSG, true, "tvapi.FailedIDStatus"},
    {"PhysicalDriveCreateReply", "pds", 1, MSG, true, "tvapi.PhysicalDriveCreateResult"},
    {"PhysicalDriveCreateResult", "pd_id", 1, I32, false, nullptr},
    {"PhysicalDriveCreateResult", "code", 3, I32, false, nullptr},
    {"PhysicalDriveCreateResult", "reqname", 5, STR, false, nullptr},
    {"PhysicalDriveCreateResult", "pd_uuid", 6, U64, false, nullptr},
    // request fields in unusual order or with unsigned IDs
    {"VirtualDriveDescribeRequest", "vd_id", 1, I32, false, nullptr},
    {"VirtualDriveDescribeRequest", "dg_id", 2, I32, false, nullptr},
    {"VirtualDriveListIDRequest", "dg_id", 1, U32, false, nullptr},
    {"VirtualDriveDeleteRequest", "dg_id", 1, U32, false, nullptr},
    {"VirtualDriveDeleteRequest", "vd_ids", 2, U32, true, nullptr},
    {"VirtualDriveListRequest", "vd_ids", 2, I32, true, nullptr},
    {"DriveGroupCreateRequest", "pd_ids", 2, U32, true, nullptr},
    {"DriveGroupCreateRequest", "mode", 4, ENM, false, "tvapi.DriveGroupMode"},
    {"DriveGroupCreateRequest", "init_type", 8, ENM, false, "tvapi.DriveGroupInitType"},
    {"DriveGroupCreateRequest", "create_journal", 12, BOOL, false, nullptr},
    {"DriveGroupListRequest", "dg_ids", 1, I32, true, nullptr},
    {"DriveGroupDeleteRequest", "dg_ids", 1, U32, true, nullptr},
    {"PhysicalDriveDeleteRequest", "pd_ids", 1, U32, true, nullptr},
    {"PhysicalDriveListIDReply", "pd_ids", 1, U32, true, nullptr},
    {"RemoteTargetDisconnectRequest", "target_ids", 1, U32, true, nullptr},
    {"NVMeoFTargetExportRequest", "spdk_512e", 5, BOOL, false, nullptr},
    {"PhysicalDriveCreateRequest", "sed_init_type", 5, ENM, false, "tvapi.PhysicalDriveSedInitType"},
    {"PhysicalDriveCreateRequest", "restricted_size", 3, U64, false, nullptr},
    {"EventDeleteRequest", "epoch", 1, I64, false, nullptr},
    {"EventDeleteRequest", "entries", 2, I32, false, nullptr},
    {"EventListRequest", "eventtypes", 4, U64, true, nullptr},
    {"CCSetScheduleModeRequest", "base_epoch", 2, U64, false, nullptr},
    // records
    {"DriveGroupInfo", "pd_ids", 7, I32, true, nullptr},
    {"DriveGroupInfo", "rebuilding_dg_id", 12, I32, false, nullptr},
    {"DriveGroupInfo", "free_ranges", 24, MSG, true, "tvapi.AllocRange"},
    {"DriveGroupInfo", "journal_mode", 28, ENM, false, "tvapi.DriveGroupJournalMode"},
    {"DriveGroupInfo", "uuid", 29, U64, false, nullptr},
    {"DriveGroupInfo", "is_rescue_mode_enabled", 36, BOOL, false, nullptr},
    {"DriveGroupInfo", "is_readonly_mode_enabled", 43, BOOL, false, nullptr},
    {"DriveGroupInfo", "assumed_clean", 45, BOOL, false, nullptr},
    {"DriveGroupAbstract", "sync_cur_pos", 9, U64, false, nullptr},
    {"DriveGroupAbstract", "cc_error", 13, BOOL, false, nullptr},
    {"DriveGroupAbstract", "uuid", 17, U64, false, nullptr},
    {"DriveGroupAbstract", "assumed_clean", 20, BOOL, false, nullptr},
    {"PhysicalDriveInfo", "dg_state", 11, ENM, false, "tvapi.DriveGroupState"},
    {"PhysicalDriveInfo", "devpath", 14, STR, false, nullptr},
    {"PhysicalDriveInfo", "vwc", 20, ENM, false, "tvapi.EnableStatus"},
    {"PhysicalDriveInfo", "uuid", 21, U64, false, nullptr},
    {"PhysicalDriveInfo", "serial", 32, STR, false, nullptr},
    {"PhysicalDriveDetailInfo", "uuid", 1, U64, false, nullptr},
    {"PhysicalDriveDetailInfo", "smart_log", 23, MSG, false, "tvapi.NVMeSMARTLog"},
    {"PhysicalDriveDetailInfo", "serial", 26, STR, false, nullptr},
    {"PhysicalDriveDetailInfo", "support_discard_zero", 27, ENM, false, "tvapi.EnableStatus"},
    {"PhysicalDriveInfo", "support_discard_zero", 29, BOOL, false, nullptr},
    {"NVMeDrive", "binded", 9, BOOL, false, nullptr},
    {"NVMeDrive", "numa_node", 12, I32, false, nullptr},
    {"SCSIDrive", "binded", 6, BOOL, false, nullptr},
    {"NVMeSMARTLog", "endurance_group_critical_warning_summary", 6, U32, false, nullptr},
    {"NVMeSMARTLog", "data_units_read_low", 7, U64, false, nullptr},
    {"NVMeSMARTLog", "number_of_error_log_entries_high", 26, U64, false, nullptr},
    {"NVMeSMARTLog", "thermal_temperature_2_total_time", 32, U32, false, nullptr},
    {"VirtualDriveInfo", "vender", 5, STR, false, nullptr},
    {"VirtualDriveInfo", "exported_targets", 14, MSG, true, "tvapi.ExportedTargetInfo"},
    {"VirtualDriveInfo", "sync_status", 20, FLT, false, nullptr},
    {"VirtualDriveInfo", "spdk_512e", 25, BOOL, false, nullptr},
    {"VirtualDriveAbstract", "exported", 8, BOOL, false, nullptr},
    {"VirtualDriveAbstract", "sync_status", 11, FLT, false, nullptr},
    {"VirtualDriveCreateRequest", "stripe_group_ranges", 7, MSG, false, "tvapi.AllocRanges"},
    {"ExportedTargetInfo", "iface_ip", 2, MSG, false, "tvapi.ExportedTargetInfo.IfaceIP"},
    {"ExportedTargetInfo.IfaceIP", "interface", 1, STR, false, nullptr},
    {"ExportedTargetInfo.IfaceIP", "ip", 2, STR, false, nullptr},
    {"ExportedTargetInfo", "spdk", 10, BOOL, false, nullptr},
    {"ControllerInfo", "sn", 5, STR, false, nullptr},
    {"ControllerInfo", "numa_node", 9, I32, false, nullptr},
    {"ControllerInfo", "state", 10, ENM, false, "tvapi.ControllerState"},
    {"ControllerInfo", "gpu_uuid", 14, STR, false, nullptr},
    {"ControllerInfo", "product_version", 17, I32, false, nullptr},
    {"GdevStatus", "throttle_reasons", 3, ENM, true, "tvapi.ThrottleReason"},
    {"GdevStatus", "pcie_link", 8, MSG, false, "tvapi.PCIeLink"},
    {"CCDescribeReply", "schedule_base_epoch", 2, I64, false, nullptr},
    {"CCDescribeReply", "next_schedule_epoch", 5, I64, false, nullptr},
    {"CCDescribeReply", "excluded_dg_uuids", 8, U64, true, nullptr},
    {"CCTask", "sub_tasks", 6, MSG, true, "tvapi.CCSubTask"},
    {"CCTask", "ctlr_id", 9, I32, false, nullptr},
    {"CCSubTask", "dg_uuid", 10, U64, false, nullptr},
    {"EventInfo", "event_type", 5, U64, false, nullptr},
    {"LedConfig", "led_bdf", 6, U32, true, nullptr},
    {"LedConfig", "pwr_reg", 7, MSG, false, "tvapi.LedReg"},
    {"LedConfig", "led_domain", 15, U32, true, nullptr},
    {"LedConfig", "reset_pattern_before_set", 19, STR, false, nullptr},
    {"LedConfig", "ignore_drive_missing", 20, BOOL, false, nullptr},
    {"LedPatternStep", "stat", 2, ENM, false, "tvapi.LedState"},
    {"SedDeleteRequest", "range", 3, U32, false, nullptr},
    {"DGLegacyOffset", "tf_off", 4, U64, false, nullptr},
};

TEST(SchemaPublicFields, NumbersTypesAndNames) {
  for (const FieldCase& c : kFieldCases) {
    SCOPED_TRACE(std::string(c.message) + "." + c.field);
    const Descriptor* d = message(c.message);
    ASSERT_NE(d, nullptr);
    const FieldDescriptor* f = d->FindFieldByName(c.field);
    // Fatal, so the first missing field ends the test and the rows after it go unchecked.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number(), c.number);
    EXPECT_EQ(f->type(), c.type);
    EXPECT_EQ(f->is_repeated(), c.repeated);
    // A map field would pass as a repeated message, so it is ruled out here; maps have their own
    // table.
    EXPECT_FALSE(f->is_map());
    // type_name is null for scalars, and message_type() is meaningful for message fields alone, so
    // the comparison is made under the matching type. The enum branch below follows the same rule.
    if (c.type == MSG) {
      EXPECT_EQ(f->message_type()->full_name(), c.type_name);
    }
    if (c.type == ENM) {
      EXPECT_EQ(f->enum_type()->full_name(), c.type_name);
    }
    // Scalars carry no presence; sub-messages do.
    EXPECT_EQ(f->has_presence(), !c.repeated && c.type == MSG);
  }
}

// Numbers deliberately left free, and the highest number used, per message.
struct GapCase {
  const char* message;
  // A number may also lie above max_number: the row of NVMeoFTargetUnexportRequest names 5, which
  // the export request uses for spdk_512e.
  std::vector<int> absent;
  int field_count;
  int max_number;
};

// The columns fix the numbering together. ServiceStatusReply has 3 fields, number 2 is free and
// the highest is 4, so its numbers can only be 1, 3 and 4. A row with equal count and maximum,
// such as 45 and 45, is numbered without a gap.
const GapCase kGapCases[] = {
    {"ServiceStatusReply", {2}, 3, 4},
    {"PhysicalDriveInfo", {10, 12, 13}, 29, 32},
    {"PhysicalDriveDetailInfo", {}, 27, 27},
    {"DriveGroupInfo", {}, 45, 45},
    {"DriveGroupAbstract", {}, 20, 20},
    {"DriveGroupCreateRequest", {6, 7}, 10, 12},
    {"DriveGroupCreateReply", {1}, 2, 3},
    {"DriveGroupListReply", {1}, 1, 2},
    {"DriveGroupDescribeReply", {1}, 1, 2},
    {"PhysicalDriveListReply", {1, 2}, 1, 3},
    {"PhysicalDriveDescribeReply", {1, 2}, 1, 3},
    {"NVMeDriveListReply", {1}, 1, 2},
    {"SCSIDriveListReply", {1}, 1, 2},
    {"VirtualDriveCreateReply", {1}, 2, 3},
    {"VirtualDriveListReply", {1}, 2, 3},
    {"VirtualDriveDescribeReply", {1}, 1, 2},
    {"VirtualDriveInfo", {}, 25, 25},
    {"VirtualDriveAbstract", {}, 16, 16},
    {"RemoteTargetConnectReply", {1}, 2, 3},
    {"RemoteTargetDisconnectReply", {1}, 1, 2},
    {"RemoteTargetListReply", {1}, 1, 2},
    {"NVMeoFTargetUnexportRequest", {5}, 4, 4},
    {"NVMeoFTargetExportRequest", {}, 5, 5},
    {"CCDescribeReply", {6}, 7, 8},
    {"CCTask", {5}, 8, 9},
    {"CCSubTask", {}, 10, 10},
    {"ControllerInfo", {4, 6, 7, 8, 13, 16}, 11, 17},
    {"NVMeSMARTLog", {}, 32, 32},
    {"NVMeDrive", {}, 14, 14},
    {"LedConfig", {}, 20, 20},
    {"PhysicalDriveEditRequest", {}, 5, 5},
    {"PhysicalDriveCreateRequest", {}, 8, 8},
    {"ExportedTargetInfo", {}, 10, 10},
    {"GdevStatus", {}, 9, 9},
    {"EventInfo", {}, 6, 6},
};

TEST(SchemaPublicFields, NumberingGaps) {
  for (const GapCase& c : kGapCases) {
    SCOPED_TRACE(c.message);
    const Descriptor* d = message(c.message);
    ASSERT_NE(d, nullptr);
    for (int n : c.absent) EXPECT_EQ(d->FindFieldByNumber(n), nullptr) << "number " << n;
    EXPECT_EQ(d->field_count(), c.field_count);
    int max = 0;
    // Looks at every field instead of taking the last one, so the result does not depend on the
    // fields being declared in ascending order.
    for (int i = 0; i < d->field_count(); ++i) max = std::max(max, d->field(i)->number());
    EXPECT_EQ(max, c.max_number);
  }
}

// ---------------------------------------------------------------------------
// Enums: every value in declaration order, gaps included.

struct EnumCase {
  const char* name;
  // The pairs stand in declaration order and the numbers may jump, as in RebuildSpeed, which goes
  // from 1 to 4, 16 and 32.
  std::vector<std::pair<const char*, int>> values;
};

// Zero is not the "unknown" value everywhere: DGJ_UNKNOWN is 3 and ES_UNKNOWN is 2, so an absent
// field of these types reads as DGJ_ALWAYS_OFF or ES_DISABLED. Holes are part of the contract too,
// such as the missing 2 in PhysicalDriveState and the steps of ten in EventSeverity.
const EnumCase kEnumCases[] = {
    {"ConfigType", {{"CT_LED", 0}, {"CT_SED", 1}, {"CT_TARVO", 2}}},
    {"LedType", {{"LT_PWR", 0}, {"LT_ATTN", 1}, {"LT_UNKNOWN", 2}}},
    {"LedState", {{"LS_OFF", 0}, {"LS_ON", 1}, {"LS_BLINK", 2}}},
    {"LedPattern",
     {{"LP_NORMAL", 0}, {"LP_FAILURE", 1}, {"LP_REBUILD", 2}, {"LP_LOCATE", 3}, {"LP_HOTSPARE", 4},
      {"LP_NONE", 5}, {"LP_MISSING", 6}}},
    {"EnableStatus", {{"ES_DISABLED", 0}, {"ES_ENABLED", 1}, {"ES_UNKNOWN", 2}}},
    {"PhysicalDriveState",
     {{"PDS_UNKNOWN", 0}, {"PDS_ONLINE", 1}, {"PDS_FAILED", 3}, {"PDS_OFFLINE", 4}, {"PDS_REBUILD", 5},
      {"PDS_MISSING", 6}, {"PDS_UNCONFIGURED_GOOD", 7}, {"PDS_UNCONFIGURED_BAD", 8}, {"PDS_FOREIGN", 9}}},
    {"PhysicalDriveType",
     {{"PDT_UNKNOWN", 0}, {"PDT_NVME_PCI", 1}, {"PDT_NVME_FABRIC", 2}, {"PDT_SCSI", 3}, {"PDT_FAKE", 4},
      {"PDT_GENERIC_BLK", 5}, {"PDT_NVME_FABRIC_NS", 6}, {"PDT_MD_NVME_PCI", 7}}},
    {"PhysicalDriveSedInitType",
     {{"PDIT_SED_NONE", 0}, {"PDIT_SED_TAKE_OWNERSHIP", 1}, {"PDIT_SED_IMPORT_KEY", 2}}},
    {"PhysicalDriveMarker",
     {{"PDM_UNKNOWN", 0}, {"PDM_OFFLINE", 1}, {"PDM_ONLINE", 2}, {"PDM_BAD", 3}, {"PDM_GOOD", 4}}},
    {"DriveGroupType", {{"DGT_UNKNOWN", 0}, {"DGT_TARVO", 1}, {"DGT_LINUX_MD", 2}}},
    {"DriveGroupMode",
     {{"DGM_UNKNOWN", 0}, {"DGM_RAID0", 1}, {"DGM_RAID1", 2}, {"DGM_RAID10", 3}, {"DGM_RAID5", 4},
      {"DGM_RAID6", 5}}},
    {"DriveGroupState",
     {{"DGS_UNKNOWN", 0}, {"DGS_OFFLINE", 1}, {"DGS_OPTIMAL", 2}, {"DGS_DEGRADED", 3},
      {"DGS_PARTIALLY_DEGRADED", 4}, {"DGS_RECOVERY", 5}, {"DGS_FAILED", 6}, {"DGS_INIT", 7},
      {"DGS_RESYNC", 8}, {"DGS_RESCUE", 9}}},
    {"RebuildSpeed",
     {{"RBS_PLACE_HOLDER", 0}, {"RBS_LOW", 1}, {"RBS_NORMAL", 4}, {"RBS_HIGH", 16}, {"RBS_EXTREME", 32}}},
    {"DriveGroupJournalMode",
     {{"DGJ_ALWAYS_OFF", 0}, {"DGJ_DEGRADE_ONLY", 1}, {"DGJ_ALWAYS_ON", 2}, {"DGJ_UNKNOWN", 3}}},
    {"DriveGroupInitType",
     {{"DGIT_DEFAULT", 0}, {"DGIT_BACKGROUND", 1}, {"DGIT_FOREGROUND", 2}, {"DGIT_FORCE_CLEAN", 3}}},
    {"StripeCacheState",
     {{"SCS_NOCACHE", 0}, {"SCS_NA", 1}, {"SCS_REQUEUE", 2}, {"SCS_STARTING", 3}, {"SCS_CLEAN", 4},
      {"SCS_OFFLINE", 5}, {"SCS_PURGE", 6}, {"SCS_ACTIVE", 7}, {"SCS_RESCUE", 8}, {"SCS_FAILED", 9}}},
    {"ControllerState",
     {{"CTS_INIT", 0}, {"CTS_ONLINE", 1}, {"CTS_OFFLINE", 2}, {"CTS_MISSING", 3}, {"CTS_FAILED", 4}}},
    {"ThrottleReason",
     {{"GDEV_THROTTLE_NONE", 0},
      {"GDEV_THROTTLE_APPLICATION_CLOCK_SETTING", 1},
      {"GDEV_THROTTLE_DISPLAY_CLOCK_SETTING", 2},
      {"GDEV_THROTTLE_GPU_IDLE", 3},
      {"GDEV_THROTTLE_HW_POWER_BRAKE_SLOWDOWN", 4},
      {"GDEV_THROTTLE_HW_SLOWDOWN", 5},
      {"GDEV_THROTTLE_HW_THERMAL_SLOWDOWN", 6},
      {"GDEV_THROTTLE_SW_POWER_CAP", 7},
      {"GDEV_THROTTLE_SW_THERMAL_SLOWDOWN", 8},
      {"GDEV_THROTTLE_SYNC_BOOST", 9}}},
    {"EventSeverity",
     {{"EVS_ALL", 0}, {"EVS_INFO", 10}, {"EVS_WARN", 20}, {"EVS_ERROR", 30}, {"EVS_CRITICAL", 40},
      {"EVS_FATAL", 50}}},
    {"GdevEventType",
     {{"GEVT_NONE", 0}, {"GEVT_CC_FOUND_INCONSISTENT", 1}, {"GEVT_CC_FORCE_RESYNCED", 2},
      {"GEVT_CC_REPAIRED", 3}, {"GEVT_URE_FAIL", 4}, {"GEVT_URE_REPAIRED", 5}, {"GEVT_STRIPE_FAIL", 6},
      {"GEVT_STRIPE_REPAIRED", 7}, {"GEVT_URE_ZEROED", 8}, {"GEVT_PD_CMD_ERROR", 9},
      {"GEVT_PD_CMD_UNEXPECTED", 10}, {"GEVT_MAX", 11}}},
    {"CCScheduleMode",
     {{"CCS_OFF", 0}, {"CCS_CONTINUOUSLY", 1}, {"CCS_HOURLY", 2}, {"CCS_DAILY", 3}, {"CCS_WEEKLY", 4},
      {"CCS_MONTHLY", 5}}},
    {"CCPolicy", {{"CCP_NONE", 0}, {"CCP_STOP_ON_ERROR", 1}, {"CCP_AUTO_FIX", 2}}},
};

TEST(SchemaPublicEnums, ValuesInOrder) {
  // The file has 22 enums and each row has to name one of them, so 22 different rows leave none
  // out.
  EXPECT_EQ(std::size(kEnumCases), 22u);
  for (const EnumCase& c : kEnumCases) {
    SCOPED_TRACE(c.name);
    const EnumDescriptor* e = DescriptorPool::generated_pool()->FindEnumTypeByName(std::string("tvapi.") + c.name);
    ASSERT_NE(e, nullptr);
    // Other files may declare enums in the same package; this makes sure that the one found
    // belongs to the public schema.
    EXPECT_EQ(e->file(), schema_file());
    // Fatal before the loop, which uses one index for the descriptor and for the expected list.
    ASSERT_EQ(e->value_count(), static_cast<int>(c.values.size()));
    for (int i = 0; i < e->value_count(); ++i) {
      EXPECT_EQ(e->value(i)->name(), c.values[i].first);
      EXPECT_EQ(e->value(i)->number(), c.values[i].second);
    }
  }
  // Generated constants agree with the descriptor, for the values peers
  // switch on most.
  EXPECT_EQ(tvapi::PDS_FAILED, 3);
  // This is the number and not the position: RBS_HIGH is the fourth value of its enum and has
  // index 3.
  EXPECT_EQ(tvapi::RBS_HIGH, 16);
  EXPECT_EQ(tvapi::EVS_FATAL, 50);
  EXPECT_EQ(tvapi::DGJ_UNKNOWN, 3);
  // The text comes from the name in the .proto, so renaming a value changes whatever prints or
  // parses it by name, though not the wire.
  EXPECT_EQ(tvapi::PhysicalDriveState_Name(tvapi::PDS_UNCONFIGURED_GOOD), "PDS_UNCONFIGURED_GOOD");
  // 2 is the hole between PDS_ONLINE and PDS_FAILED. IsValid() says whether a number is declared;
  // a parsed message may hold 2 all the same, as UnknownFieldsAndEnumNumbersSurvive shows.
  EXPECT_FALSE(tvapi::PhysicalDriveState_IsValid(2));
}

// ---------------------------------------------------------------------------
// Oneofs and maps

struct OneofCase {
  const char* message;
  const char* oneof;
  // Holds the members in declaration order. The other fields of the message are not listed.
  std::vector<std::pair<const char*, int>> members;
};

// The same member may have different numbers in different messages: led_conf is 2 in the edit
// request but 1 in the describe reply. A oneof with a single member still differs from a plain
// field, as it gives the message a case accessor to switch on.
const OneofCase kOneofCases[] = {
    {"ConfigEditRequest", "value", {{"led_conf", 2}, {"sed_conf", 3}}},
    {"ConfigDescribeReply", "value", {{"led_conf", 1}, {"sed_reply", 2}}},
    {"ConfigDeleteRequest", "value", {{"sed_req", 2}}},
    {"PhysicalDriveEditRequest", "payload", {{"sed_key", 4}}},
};

TEST(SchemaPublicFields, Oneofs) {
  for (const OneofCase& c : kOneofCases) {
    SCOPED_TRACE(c.message);
    const Descriptor* d = message(c.message);
    ASSERT_NE(d, nullptr);
    // Fatal, because oneof_decl(0) follows. Asking for exactly one also rules out the hidden oneof
    // that an `optional` field would bring.
    ASSERT_EQ(d->oneof_decl_count(), 1);
    const auto* o = d->oneof_decl(0);
    EXPECT_EQ(o->name(), c.oneof);
    // The members are compared by index below, so the two lengths have to agree first.
    ASSERT_EQ(o->field_count(), static_cast<int>(c.members.size()));
    for (int i = 0; i < o->field_count(); ++i) {
      EXPECT_EQ(o->field(i)->name(), c.members[i].first);
      EXPECT_EQ(o->field(i)->number(), c.members[i].second);
    }
  }
  // type stays outside the oneof; assume_clean follows it but is not a member.
  EXPECT_EQ(message("ConfigEditRequest")->FindFieldByName("type")->containing_oneof(), nullptr);
  const FieldDescriptor* assume = message("PhysicalDriveEditRequest")->FindFieldByName("assume_clean");
  ASSERT_NE(assume, nullptr);
  EXPECT_EQ(assume->number(), 5);
  // Being outside the oneof means that setting assume_clean leaves sed_key in place.
  EXPECT_EQ(assume->containing_oneof(), nullptr);
}

// Describes a map from two sides: the field in its owner, and the generated entry message with its
// name, key type and value type. The names carry no package except value_type.
struct MapCase {
  const char* message;
  const char* field;
  int number;
  const char* entry;
  FieldDescriptor::Type key;
  FieldDescriptor::Type value;
  const char* value_type;  // message or enum type of the value, or nullptr
};

// The signedness of a key matters: the int32 keys of LedConfig may be negative and then take ten
// bytes, while cur_tasks and range_key have uint32 keys.
const MapCase kMapCases[] = {
    {"DriveGroupInfo", "attrs", 9, "AttrsEntry", STR, STR, nullptr},
    {"ExportedTargetInfo", "subsystems", 6, "SubsystemsEntry", STR, MSG, "tvapi.ExportedTargetSubsystem"},
    {"EventInfo", "event_keys", 6, "EventKeysEntry", STR, STR, nullptr},
    {"EventJsonEntity", "messages", 3, "MessagesEntry", STR, STR, nullptr},
    {"EventJsonReply", "eventjson_map", 1, "EventjsonMapEntry", STR, MSG, "tvapi.EventJsonEntity"},
    {"CCDescribeReply", "cur_tasks", 7, "CurTasksEntry", U32, MSG, "tvapi.CCTask"},
    {"ControllerListReply", "controllers", 1, "ControllersEntry", I32, MSG, "tvapi.ControllerInfo"},
    {"LedConfig", "pwr_state", 9, "PwrStateEntry", I32, U32, nullptr},
    {"LedConfig", "attn_state", 10, "AttnStateEntry", I32, U32, nullptr},
    {"LedConfig", "pattern", 13, "PatternEntry", I32, MSG, "tvapi.LedPairState"},
    {"LedConfig", "special_pattern", 16, "SpecialPatternEntry", I32, MSG, "tvapi.LedPatternSteps"},
    {"LedConfig", "amd_sgpio_blink_rate", 17, "AmdSgpioBlinkRateEntry", I32, U32, nullptr},
    {"LedConfig", "amd_sgpio_blink_pattern", 18, "AmdSgpioBlinkPatternEntry", I32, MSG,
     "tvapi.AMDSgpioLedPattern"},
    {"SedKey", "range_key", 1, "RangeKeyEntry", U32, STR, nullptr},
    {"SedConfig", "key_map", 1, "KeyMapEntry", STR, MSG, "tvapi.SedKey"},
    {"NVMeoFTargetInfo", "nqn_ns_wwids", 7, "NqnNsWwidsEntry", STR, MSG, "tvapi.NqnNamespace"},
};

// Counts the map fields of the file first and then checks the rows, so a new map without a row
// fails even though no row mentions it.
TEST(SchemaPublicFields, Maps) {
  int maps = 0;
  for (int i = 0; i < schema_file()->message_type_count(); ++i) {
    const Descriptor* d = schema_file()->message_type(i);
    // is_map() is a bool and adds 0 or 1. Only fields of top-level messages are visited.
    for (int j = 0; j < d->field_count(); ++j) maps += d->field(j)->is_map();
  }
  EXPECT_EQ(maps, static_cast<int>(std::size(kMapCases)));
  for (const MapCase& c : kMapCases) {
    SCOPED_TRACE(std::string(c.message) + "." + c.field);
    const Descriptor* d = message(c.message);
    ASSERT_NE(d, nullptr);
    const FieldDescriptor* f = d->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    // Fatal, because map_key() and map_value() make sense just for an entry message.
    ASSERT_TRUE(f->is_map());
    EXPECT_EQ(f->number(), c.number);
    const Descriptor* entry = f->message_type();
    EXPECT_EQ(entry->full_name(), std::string("tvapi.") + c.message + "." + c.entry);
    // Compares pointers: the entry has to be nested in the very message that owns the field, since
    // map fields do not share entry types.
    EXPECT_EQ(entry->containing_type(), d);
    // These two numbers are fixed by the format. On the wire a map is a repeated message with the
    // key in field 1 and the value in field 2.
    EXPECT_EQ(entry->map_key()->number(), 1);
    EXPECT_EQ(entry->map_value()->number(), 2);
    EXPECT_EQ(entry->map_key()->type(), c.key);
    EXPECT_EQ(entry->map_value()->type(), c.value);
    // The rows that name a type all have message values, so message_type() is not null here.
    // Scalar rows skip the check.
    if (c.value_type) {
      EXPECT_EQ(entry->map_value()->message_type()->full_name(), c.value_type);
    }
  }
}

// The only nested types are the map entries and ExportedTargetInfo.IfaceIP.
TEST(SchemaPublicFields, NestedTypes) {
  // The name check in the loop rejects any other nested message, but it would not notice that
  // IfaceIP is gone. The count of 1 afterwards does.
  int nested_non_entry = 0;
  for (int i = 0; i < schema_file()->message_type_count(); ++i) {
    const Descriptor* d = schema_file()->message_type(i);
    // The enum tests walk the top level of the file, so a nested enum would escape them.
    EXPECT_EQ(d->enum_type_count(), 0) << d->name();
    for (int j = 0; j < d->nested_type_count(); ++j)
      if (!d->nested_type(j)->options().map_entry()) {
        ++nested_non_entry;
        EXPECT_EQ(d->nested_type(j)->full_name(), "tvapi.ExportedTargetInfo.IfaceIP");
      }
  }
  EXPECT_EQ(nested_non_entry, 1);
  // Both sides have to be the same descriptor object, which ties the field to the C++ class
  // ExportedTargetInfo::IfaceIP.
  EXPECT_EQ(message("ExportedTargetInfo")->FindFieldByName("iface_ip")->message_type(),
            tvapi::ExportedTargetInfo::IfaceIP::descriptor());
}

// ---------------------------------------------------------------------------
// The service

struct CallCase {
  const char* name;
  // Written without the package, as is the reply; the test puts "tvapi." in front of both.
  const char* request;
  const char* reply;
};

// Void appears on both sides: as the reply of calls that return no data, as the request of
// CCDescribe, and as both for CCStopCurrentTask. DGStartCopyback and DGStopCopyback have the same
// request and reply types, so the method name alone tells them apart.
const CallCase kCalls[] = {
    {"Version", "VersionRequest", "VersionReply"},
    {"Ping", "PingRequest", "PingReply"},
    {"ServiceStatus", "ServiceStatusRequest", "ServiceStatusReply"},
    {"ConfigEdit", "ConfigEditRequest", "ConfigEditReply"},
    {"ConfigDescribe", "ConfigDescribeRequest", "ConfigDescribeReply"},
    {"ConfigDelete", "ConfigDeleteRequest", "ConfigDeleteReply"},
    {"NVMeDriveList", "NVMeDriveListRequest", "NVMeDriveListReply"},
    {"NVMeDriveListPath", "NVMeDriveListPathRequest", "NVMeDriveListPathReply"},
    {"SCSIDriveList", "SCSIDriveListRequest", "SCSIDriveListReply"},
    {"PhysicalDriveCreate", "PhysicalDriveCreateRequest", "PhysicalDriveCreateReply"},
    {"PhysicalDriveList", "PhysicalDriveListRequest", "PhysicalDriveListReply"},
    {"PhysicalDriveListID", "PhysicalDriveListIDRequest", "PhysicalDriveListIDReply"},
    {"PhysicalDriveDescribe", "PhysicalDriveDescribeRequest", "PhysicalDriveDescribeReply"},
    {"PhysicalDriveDelete", "PhysicalDriveDeleteRequest", "PhysicalDriveDeleteReply"},
    {"PhysicalDriveReplace", "PhysicalDriveReplaceRequest", "PhysicalDriveReplaceReply"},
    {"PhysicalDriveEdit", "PhysicalDriveEditRequest", "PhysicalDriveEditReply"},
    {"DriveGroupCreate", "DriveGroupCreateRequest", "DriveGroupCreateReply"},
    {"DriveGroupEdit", "DriveGroupEditRequest", "DriveGroupEditReply"},
    {"DriveGroupList", "DriveGroupListRequest", "DriveGroupListReply"},
    {"DriveGroupListID", "DriveGroupListIDRequest", "DriveGroupListIDReply"},
    {"DriveGroupDescribe", "DriveGroupDescribeRequest", "DriveGroupDescribeReply"},
    {"DriveGroupDelete", "DriveGroupDeleteRequest", "DriveGroupDeleteReply"},
    {"DGStartCopyback", "DGCopybackRequest", "DGCopybackReply"},
    {"DGStopCopyback", "DGCopybackRequest", "DGCopybackReply"},
    {"VirtualDriveCreate", "VirtualDriveCreateRequest", "VirtualDriveCreateReply"},
    {"VirtualDriveEdit", "VirtualDriveEditRequest", "VirtualDriveEditReply"},
    {"VirtualDriveList", "VirtualDriveListRequest", "VirtualDriveListReply"},
    {"VirtualDriveListID", "VirtualDriveListIDRequest", "VirtualDriveListIDReply"},
    {"VirtualDriveDescribe", "VirtualDriveDescribeRequest", "VirtualDriveDescribeReply"},
    {"VirtualDriveDelete", "VirtualDriveDeleteRequest", "VirtualDriveDeleteReply"},
    {"NVMeoFTargetCreate", "NVMeoFTargetCreateRequest", "NVMeoFTargetCreateReply"},
    {"NVMeoFTargetDelete", "NVMeoFTargetDeleteRequest", "NVMeoFTargetDeleteReply"},
    {"RemoteTargetConnect", "RemoteTargetConnectRequest", "RemoteTargetConnectReply"},
    {"RemoteTargetDisconnect", "RemoteTargetDisconnectRequest", "RemoteTargetDisconnectReply"},
    {"RemoteTargetList", "RemoteTargetListRequest", "RemoteTargetListReply"},
    {"NVMeoFTargetExport", "NVMeoFTargetExportRequest", "NVMeoFTargetExportReply"},
    {"NVMeoFTargetUnexport", "NVMeoFTargetUnexportRequest", "NVMeoFTargetUnexportReply"},
    {"NVMeoFTargetList", "NVMeoFTargetListRequest", "NVMeoFTargetListReply"},
    {"NVMeoFTargetDescribe", "NVMeoFTargetDescribeRequest", "NVMeoFTargetDescribeReply"},
    {"ControllerList", "ControllerListRequest", "ControllerListReply"},
    {"ControllerEnable", "ControllerEnableRequest", "ControllerEnableReply"},
    {"ControllerDisable", "ControllerDisableRequest", "ControllerDisableReply"},
    {"ControllerReplace", "ControllerReplaceRequest", "ControllerReplaceReply"},
    {"ControllerDelete", "ControllerDeleteRequest", "ControllerDeleteReply"},
    {"ControllerDescribe", "ControllerDescribeRequest", "ControllerDescribeReply"},
    {"ControllerScan", "ControllerScanRequest", "ControllerScanReply"},
    {"MDDriveImport", "MDDriveImportRequest", "MDDriveImportReply"},
    {"EventList", "EventListRequest", "EventListReply"},
    {"EventDelete", "EventDeleteRequest", "Void"},
    {"EventJson", "EventJsonRequest", "EventJsonReply"},
    {"CCSetScheduleMode", "CCSetScheduleModeRequest", "Void"},
    {"CCSetPolicy", "CCSetPolicyRequest", "Void"},
    {"CCSetExcludedDGs", "CCSetExcludedDGsRequest", "Void"},
    {"CCDescribe", "Void", "CCDescribeReply"},
    {"CCStartManualTask", "CCStartManualTaskRequest", "Void"},
    {"CCStopCurrentTask", "Void", "Void"},
};

TEST(SchemaPublicService, CallsInOrder) {
  const ServiceDescriptor* s = public_service();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(tvapi::TarvoAPIPublic::service_full_name()), "tvapi.TarvoAPIPublic");
  // Both lengths are fixed before the loop, which indexes kCalls with the position of the method.
  // A new call needs a row in the table and both numbers raised.
  ASSERT_EQ(s->method_count(), 56);
  ASSERT_EQ(std::size(kCalls), 56u);
  for (int i = 0; i < s->method_count(); ++i) {
    const auto* m = s->method(i);
    const CallCase& c = kCalls[i];
    // The trace counts from 1, so "1 Version" stands for s->method(0).
    SCOPED_TRACE(std::to_string(i + 1) + " " + c.name);
    EXPECT_EQ(m->name(), c.name);
    // gRPC forms the call path from the same parts, "/tvapi.TarvoAPIPublic/Version". After a
    // rename, older peers would call a method that the service does not offer.
    EXPECT_EQ(m->full_name(), std::string("tvapi.TarvoAPIPublic.") + c.name);
    EXPECT_EQ(m->input_type()->full_name(), std::string("tvapi.") + c.request);
    EXPECT_EQ(m->output_type()->full_name(), std::string("tvapi.") + c.reply);
    // Compares file descriptors by pointer, so the types have to come from the public schema
    // itself and not from another file of the package.
    EXPECT_EQ(m->input_type()->file(), schema_file());
    EXPECT_EQ(m->output_type()->file(), schema_file());
    EXPECT_FALSE(m->client_streaming());
    EXPECT_FALSE(m->server_streaming());
    // Options without content have size 0, which reads as false; anything else is printed.
    EXPECT_FALSE(m->options().ByteSizeLong()) << m->options().DebugString();
  }
}

// ---------------------------------------------------------------------------
// Wire encodings that the service, the client and stored data rely on

TEST(SchemaPublicWire, GoldenBytes) {
  // encoded is filled when a row is pushed, so the message of a block may go out of scope before
  // the comparison at the end.
  struct Golden {
    const char* what;
    std::string encoded;
    std::string expected;
  };
  // The expected tags are the field number times eight plus the wire type: 0 for a varint, 2 for
  // data with a length, 5 for four fixed bytes. Field 3 is thus 0x18 as a varint and 0x1a with a
  // length.
  std::vector<Golden> cases;

  {  // A failed create entry: pd_id -1 is the ten-byte sign-extended varint.
    // The guid is not set and therefore missing: after the 11 bytes of field 1 comes 0x18, which
    // is field 3. The error text has 14 characters, hence the length 0x0e.
    tvapi::PhysicalDriveCreateResult r;
    r.set_pd_id(-1);
    r.set_code(5);
    r.set_error_message("Invalid GUID x");
    r.set_reqname("x");
    cases.push_back({"PhysicalDriveCreateResult failed", r.SerializeAsString(),
                     bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x18, 0x05,
                            0x22, 0x0e}) +
                         "Invalid GUID x" + bytes({0x2a, 0x01}) + "x"});
  }
  {  // A created drive: ID 0 is not written at all.
    // A reader cannot tell an absent pd_id from 0, and the output begins with field 2. The UUID
    // 0x1234 is 36 * 128 + 52, written low seven bits first as b4 24.
    tvapi::PhysicalDriveCreateResult r;
    r.set_pd_id(0);
    r.set_guid("nqn.a");
    r.set_reqname("nqn.a");
    r.set_pd_uuid(0x1234);
    cases.push_back({"PhysicalDriveCreateResult ok", r.SerializeAsString(),
                     bytes({0x12, 0x05}) + "nqn.a" + bytes({0x2a, 0x05}) + "nqn.a" + bytes({0x30, 0xb4, 0x24})});
  }
  {
    // With all three fields set, the tags are 08, 10 and 1a. The text has 11 characters, hence the
    // length 0x0b.
    tvapi::FailedIDStatus f;
    f.set_id(3);
    f.set_code(9);
    f.set_error_message("VD3 is busy");
    cases.push_back({"FailedIDStatus", f.SerializeAsString(),
                     bytes({0x08, 0x03, 0x10, 0x09, 0x1a, 0x0b}) + "VD3 is busy"});
  }
  {  // Batch reply: the failure list is field 1 of the delete reply...
    tvapi::DriveGroupDeleteReply r;
    // The pointer belongs to the reply and is filled in place. The record takes four bytes, 08 01
    // 10 05, so the list entry starts with 0a 04.
    auto* f = r.add_failed_dgs();
    f->set_id(1);
    f->set_code(5);
    cases.push_back({"DriveGroupDeleteReply", r.SerializeAsString(),
                     bytes({0x0a, 0x04, 0x08, 0x01, 0x10, 0x05})});
  }
  {  // ...and field 2 of the remote-target disconnect reply.
    tvapi::RemoteTargetDisconnectReply r;
    // The same kind of record under another number: the tag is 0x12 instead of 0x0a. The code
    // stays 0 and is not written, which leaves the two bytes 08 02.
    r.add_failed_target_ids()->set_id(2);
    cases.push_back({"RemoteTargetDisconnectReply", r.SerializeAsString(), bytes({0x12, 0x02, 0x08, 0x02})});
  }
  {  // Start-up stopped short, no reboot pending: only field 3 travels.
    tvapi::ServiceStatusReply r;
    r.set_controller_available(true);
    cases.push_back({"ServiceStatusReply", r.SerializeAsString(), bytes({0x18, 0x01})});
  }
  {  // The first group: dg_id 0 is absent, the UUID is field 3.
    // The result is the same two bytes as for ServiceStatusReply above. The wire holds numbers and
    // values but no names or message types, so a reader has to know which message it gets.
    tvapi::DriveGroupCreateReply r;
    r.set_dg_id(0);
    r.set_dg_uuid(1);
    cases.push_back({"DriveGroupCreateReply", r.SerializeAsString(), bytes({0x18, 0x01})});
  }
  {  // Packed members and a negative rebuilding group.
    tvapi::DriveGroupAbstract a;
    // An element of 0 is written, although a singular field of 0 would not be. The packed run is
    // the tag 3a, the length 3 and then 00 01 02.
    a.add_pd_ids(0);
    a.add_pd_ids(1);
    a.add_pd_ids(2);
    // Field 11 gives 11 * 8 = 88, the tag 58, followed by -1 in ten bytes.
    a.set_rebuilding_dg_id(-1);
    cases.push_back({"DriveGroupAbstract", a.SerializeAsString(),
                     bytes({0x3a, 0x03, 0x00, 0x01, 0x02, 0x58, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                            0xff, 0xff, 0x01})});
  }
  {  // List records of the physical-drive list are field 3, describe too.
    tvapi::PhysicalDriveListReply r;
    // Inside the record pd_id is field 2, so its two bytes are 10 01 and the list entry starts
    // with 1a 02.
    r.add_physical_drives()->set_pd_id(1);
    cases.push_back({"PhysicalDriveListReply", r.SerializeAsString(), bytes({0x1a, 0x02, 0x10, 0x01})});
    tvapi::PhysicalDriveDescribeReply d;
    // Creating the sub-message is enough to send it: 1a with length 0. The reader then sees
    // has_physical_drive_detail() as true.
    d.mutable_physical_drive_detail();
    cases.push_back({"PhysicalDriveDescribeReply", d.SerializeAsString(), bytes({0x1a, 0x00})});
  }
  {  // Reversed order of the describe request.
    // The two IDs have different values so that the order can be seen: with the field numbers
    // swapped, the bytes would be 08 02 10 01.
    tvapi::VirtualDriveDescribeRequest r;
    r.set_vd_id(1);
    r.set_dg_id(2);
    cases.push_back({"VirtualDriveDescribeRequest", r.SerializeAsString(), bytes({0x08, 0x01, 0x10, 0x02})});
  }
  {  // Oneof member and map entry layout (key 1, value 2).
    tvapi::ConfigDeleteRequest r;
    // CT_SED is 1 and therefore written. CT_LED is 0 and would be absent from the bytes.
    r.set_type(tvapi::CT_SED);
    // mutable_sed_req() makes sed_req the active member of the oneof and returns it in one step.
    // It is written as 12 02, followed by its own field 08 01.
    r.mutable_sed_req()->set_flags(1);
    cases.push_back({"ConfigDeleteRequest", r.SerializeAsString(),
                     bytes({0x08, 0x01, 0x12, 0x02, 0x08, 0x01})});
    // The entry is 6 bytes long: 08 00 for the key, 12 02 for the tag and length of the value, and
    // its two characters.
    tvapi::SedKey k;
    (*k.mutable_range_key())[0] = "pw";
    // Map entries always carry their key, also key 0.
    cases.push_back({"SedKey", k.SerializeAsString(), bytes({0x0a, 0x06, 0x08, 0x00, 0x12, 0x02, 'p', 'w'})});
  }
  {  // A set but empty sub-message is still written.
    tvapi::ExportedTargetInfo t;
    t.mutable_iface_ip();
    cases.push_back({"ExportedTargetInfo", t.SerializeAsString(), bytes({0x12, 0x00})});
  }
  {  // float is four bytes little-endian.
    tvapi::VirtualDriveAbstract v;
    // 1.0f has the bit pattern 0x3f800000, which goes out low byte first as 00 00 80 3f. The tag
    // is 11 * 8 + 5 = 93, or 0x5d.
    v.set_sync_status(1.0f);
    cases.push_back({"VirtualDriveAbstract", v.SerializeAsString(), bytes({0x5d, 0x00, 0x00, 0x80, 0x3f})});
  }
  // Runs once the rows are complete and is not fatal, so a single run shows every row that
  // differs.
  for (const Golden& g : cases) EXPECT_EQ(g.encoded, g.expected) << g.what;
}

TEST(SchemaPublicWire, ZeroValuesEncodeToNothing) {
  tvapi::Void v;
  EXPECT_EQ(v.ByteSizeLong(), 0u);
  tvapi::DriveGroupInfo g;
  // Setting a plain proto3 field to its default leaves no trace. Zero, the first enum value, an
  // empty string and false are all skipped, so a reader cannot tell them from fields that were
  // never set.
  g.set_dg_id(0);
  g.set_mode(tvapi::DGM_UNKNOWN);
  g.set_nqn("");
  g.set_cc_running(false);
  EXPECT_EQ(g.SerializeAsString(), "");
  tvapi::DriveGroupInfo back;
  // Zero bytes are a complete message in proto3, because there are no required fields; everything
  // reads as its default.
  ASSERT_TRUE(back.ParseFromString(""));
  // The default is the value numbered 0, so a missing journal mode reads as DGJ_ALWAYS_OFF and not
  // as DGJ_UNKNOWN, which is 3.
  EXPECT_EQ(back.journal_mode(), tvapi::DGJ_ALWAYS_OFF);
  // An absent sub-message reads as the shared default instance.
  tvapi::PhysicalDriveDescribeReply d;
  EXPECT_FALSE(d.has_physical_drive_detail());
  // The addresses are compared: the getter creates nothing and leaves the message without the
  // field, whereas mutable_physical_drive_detail() would add it.
  EXPECT_EQ(&d.physical_drive_detail(), &tvapi::PhysicalDriveDetailInfo::default_instance());
}

TEST(SchemaPublicWire, UnpackedNumbersReadLikePacked) {
  // pd_ids 0, 1, 2 of DriveGroupInfo (field 7), once packed and once as one
  // record per value; uint32 IDs of a delete request (field 1) likewise.
  tvapi::DriveGroupInfo packed, unpacked;
  ASSERT_TRUE(packed.ParseFromString(bytes({0x3a, 0x03, 0x00, 0x01, 0x02})));
  // 0x38 is field 7 as a varint, 7 * 8, while 0x3a in the line above is the same field with a
  // length. A parser has to accept both forms for numbers that can be packed.
  ASSERT_TRUE(unpacked.ParseFromString(bytes({0x38, 0x00, 0x38, 0x01, 0x38, 0x02})));
  ASSERT_EQ(unpacked.pd_ids_size(), 3);
  // Both messages are written back packed, so the form of the input is not remembered.
  EXPECT_EQ(packed.SerializeAsString(), unpacked.SerializeAsString());
  tvapi::VirtualDriveDeleteRequest r;
  // 08 00 is dg_id 0. vd_ids then arrives as a single 2 (10 02) and as a packed run of 1 and 0 (12
  // 02 01 00). The values are appended in the order read, which gives 2, 1, 0.
  ASSERT_TRUE(r.ParseFromString(bytes({0x08, 0x00, 0x10, 0x02, 0x12, 0x02, 0x01, 0x00})));
  ASSERT_EQ(r.vd_ids_size(), 3);
  EXPECT_EQ(r.vd_ids(0), 2u);
  EXPECT_EQ(r.vd_ids(1), 1u);
  EXPECT_EQ(r.vd_ids(2), 0u);
}

TEST(SchemaPublicWire, UnknownFieldsAndEnumNumbersSurvive) {
  struct RoundTrip {
    const char* what;
    // Does not own the message. The messages are locals declared before the table, so the loop can
    // handle them through the base class and the typed checks after it can still read them.
    google::protobuf::Message* msg;
    std::string wire;
  };
  tvapi::RemoteTargetConnectReply connect;
  tvapi::NVMeoFTargetListRequest list;
  tvapi::EventListRequest events;
  tvapi::PhysicalDriveInfo pd;
  // Unknown fields are written after the declared ones. Rows that contain both therefore put the
  // unknown ones last; in another order the output would not equal the input byte for byte.
  const RoundTrip cases[] = {
      // Field 1 is not declared: kept and written back (after the declared
      // fields), the declared ones read.
      {"RemoteTargetConnectReply", &connect, bytes({0x10, 0x04, 0x18, 0x09, 0x08, 0x07})},
      // An empty request takes any well-formed input and keeps all of it.
      {"NVMeoFTargetListRequest", &list, bytes({0x08, 0x01, 0x12, 0x01, 'a', 0x1d, 1, 2, 3, 4})},
      // Severity 15 is not declared by the enum.
      {"EventListRequest", &events, bytes({0x18, 0x0f})},
      // State 2 is the gap of PhysicalDriveState; number 10 is a free field number.
      {"PhysicalDriveInfo", &pd, bytes({0x38, 0x02, 0x50, 0x05})},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.msg->ParseFromString(c.wire));
    EXPECT_EQ(c.msg->SerializeAsString(), c.wire);
    // A copy keeps them too.
    std::unique_ptr<google::protobuf::Message> copy(c.msg->New());
    copy->CopyFrom(*c.msg);
    EXPECT_EQ(copy->SerializeAsString(), c.wire);
  }
  EXPECT_EQ(connect.target_id(), 4);
  EXPECT_EQ(connect.target_uuid(), 9u);
  // The undeclared field sits in the unknown field set of the message, which is reached through
  // reflection, and keeps its number.
  EXPECT_EQ(connect.GetReflection()->GetUnknownFields(connect).field_count(), 1);
  EXPECT_EQ(connect.GetReflection()->GetUnknownFields(connect).field(0).number(), 1);
  tvapi::RemoteTargetConnectReply only_one;
  // Field 1 alone must not end up in target_id, which is field 2. Both declared fields keep their
  // defaults, yet the two bytes are still there on writing.
  ASSERT_TRUE(only_one.ParseFromString(bytes({0x08, 0x07})));
  EXPECT_EQ(only_one.target_id(), 0);
  EXPECT_EQ(only_one.target_uuid(), 0u);
  EXPECT_EQ(only_one.SerializeAsString(), bytes({0x08, 0x07}));
  // 15 lies between EVS_INFO (10) and EVS_WARN (20). The number stays in the field, and the cast
  // is there because no enumerator stands for it. Code that switches on the severity has to expect
  // such values.
  EXPECT_EQ(static_cast<int>(events.severity()), 15);
  EXPECT_EQ(static_cast<int>(pd.state()), 2);
}

TEST(SchemaPublicWire, OneofLastMemberReadWins) {
  // led_conf (2, auto_import true) followed by sed_conf (3, empty).
  tvapi::ConfigEditRequest r;
  // 08 01 is the type CT_SED, 12 02 08 01 is led_conf and 1a 00 is sed_conf. A writer that uses
  // the generated class sends one member at most, but with both on the wire the parser replaces
  // the first by the second.
  ASSERT_TRUE(r.ParseFromString(bytes({0x08, 0x01, 0x12, 0x02, 0x08, 0x01, 0x1a, 0x00})));
  EXPECT_EQ(r.value_case(), tvapi::ConfigEditRequest::kSedConf);
  EXPECT_FALSE(r.has_led_conf());
  // Asking for the mutable member switches the oneof: sed_conf is dropped, and led_conf starts
  // empty instead of coming back with what was read before.
  r.mutable_led_conf()->set_vendor("v");
  EXPECT_EQ(r.value_case(), tvapi::ConfigEditRequest::kLedConf);
  EXPECT_FALSE(r.has_sed_conf());
}

TEST(SchemaPublicWire, MapRepeatedKeyKeepsLaterValue) {
  // Two event_keys entries with key "k": "a" then "b".
  const std::string entry_a = bytes({0x32, 0x06, 0x0a, 0x01, 'k', 0x12, 0x01, 'a'});
  const std::string entry_b = bytes({0x32, 0x06, 0x0a, 0x01, 'k', 0x12, 0x01, 'b'});
  tvapi::EventInfo e;
  // Two encodings of the same message type put one after the other form a valid encoding again,
  // here of one event with two entries.
  ASSERT_TRUE(e.ParseFromString(entry_a + entry_b));
  // Both entries were read, but the map holds one element for the key.
  ASSERT_EQ(e.event_keys_size(), 1);
  EXPECT_EQ(e.event_keys().at("k"), "b");
}

// The parser checks proto3 string fields for valid UTF-8, and one bad string at any depth makes
// the whole parse return false. A failed parse may leave the message partly filled, so its content
// is not looked at.
TEST(SchemaPublicWire, InvalidUtf8FailsToParse) {
  struct Bad {
    const char* what;
    google::protobuf::Message* msg;
    std::string wire;
  };
  tvapi::FailedIDStatus failed;
  tvapi::EventInfo keys;
  tvapi::ExportedTargetInfo nested;
  tvapi::PhysicalDriveCreateRequest devs;
  // Each row breaks UTF-8 in its own way: c3 opens a two-byte character that 28 does not continue,
  // ff and fe occur in no character, 80 continues a character that was not opened, and ed a0
  // breaks off in the surrogate range.
  const Bad cases[] = {
      {"string field", &failed, bytes({0x08, 0x01, 0x1a, 0x02, 0xc3, 0x28})},
      {"map key", &keys, bytes({0x32, 0x05, 0x0a, 0x01, 0xff, 0x12, 0x00})},
      {"map value", &keys, bytes({0x32, 0x06, 0x0a, 0x01, 'k', 0x12, 0x01, 0x80})},
      {"nested message", &nested, bytes({0x12, 0x04, 0x12, 0x02, 0xed, 0xa0})},
      {"repeated string", &devs, bytes({0x0a, 0x01, 'a', 0x0a, 0x01, 0xfe})},
  };
  // keys serves two rows. ParseFromString() clears the message first, so the rows do not affect
  // each other.
  for (const Bad& c : cases) EXPECT_FALSE(c.msg->ParseFromString(c.wire)) << c.what;
  // The same bytes as valid text parse.
  EXPECT_TRUE(failed.ParseFromString(bytes({0x08, 0x01, 0x1a, 0x02, 0xc3, 0xa9})));
}

}  // namespace
