// Descriptor and wire checks of the private configuration schema, the async notification schema and
// their two service files. Stored configurations and peers depend on every number and name checked
// here, so the cases focus on the places where a slip is easy: gaps, shifted numbers, enums declared
// out of numeric order, map entry types, method lists and imports.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tarvoapi_async.pb.h"
#include "tarvoapi_async_service.grpc.pb.h"
#include "tarvoapi_private.pb.h"
#include "tarvoapi_private_service.grpc.pb.h"
#include "tarvoapi_public.pb.h"

namespace {

namespace pb = google::protobuf;
using pb::FieldDescriptor;

// The generated pool is process-wide and owned by the library. It knows the .proto files whose
// generated code is linked into this binary, and the descriptors it hands out must not be deleted.
// A lookup by name gives null for anything it does not hold, so the callers check.
const pb::DescriptorPool* pool() { return pb::DescriptorPool::generated_pool(); }

// Takes the full name with the package, and dots for nesting, such as
// "tvapi.TarvoConfig.PdMapEntry". A miss is recorded with EXPECT_NE, since the fatal ASSERT macros
// need a function that returns void. The null still goes back, so callers have to skip or guard it
// but need not report it again.
const pb::Descriptor* message(const std::string& full_name) {
  const pb::Descriptor* d = pool()->FindMessageTypeByName(full_name);
  EXPECT_NE(d, nullptr) << full_name;
  return d;
}

// "uint64", "repeated uint32", "tvapi.CCTask", "map<int32, tvapi.PhysicalDriveConfig>".
std::string type_text(const FieldDescriptor* f) {
  // Names one value and ignores whether the field is repeated. Messages and enums give their full
  // name, where type_name() alone would just say "message" or "enum"; for the rest type_name() is
  // the .proto keyword.
  auto scalar = [](const FieldDescriptor* x) -> std::string {
    if (x->type() == FieldDescriptor::TYPE_MESSAGE) return x->message_type()->full_name();
    if (x->type() == FieldDescriptor::TYPE_ENUM) return x->enum_type()->full_name();
    return x->type_name();
  };
  // The map test has to come first. A map field is also a repeated field of its generated entry
  // message, so pd_id_map would otherwise read "repeated tvapi.TarvoConfig.PdIdMapEntry" instead
  // of "map<int32, string>".
  if (f->is_map()) {
    const pb::Descriptor* e = f->message_type();
    return "map<" + scalar(e->map_key()) + ", " + scalar(e->map_value()) + ">";
  }
  return (f->is_repeated() ? "repeated " : "") + scalar(f);
}

// Gives upper-case digit pairs with one space between them and none at the ends. The golden
// strings are compared as text, so they have to use exactly this layout. The bytes 0x0A 0x04 give
// "0A 04", and empty input gives an empty string.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned char. With a signed char 0xFF would be -1, and the shifted
  // value would be a negative index into digits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The reverse of hex(), but looser about spaces: they are skipped between pairs, so literals
// joined with a trailing space work. Each byte needs both digits, "0A" and not "A", because the
// loop steps by two. std::stoi throws when a pair does not start with a hex digit.
std::string unhex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') { ++i; continue; }
    // A pair yields 0 to 255, and the cast keeps the bit pattern for values above 127, so "FF"
    // becomes the byte 0xFF.
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Files: bare names, package, syntax, imports in order and which of them are public.

struct FileCase {
  // Serves as the key of the pool lookup and as the trace label. A file is registered under its
  // path relative to the import root, so a bare name here means that there is no directory part.
  const char* name;
  std::vector<std::string> deps;
  // Positions in deps, counted from 0, and not names: {0, 1} marks both imports of the private
  // service file as public.
  std::vector<int> public_deps;
  std::vector<std::string> enums;
  // Top-level messages. Nested ones such as ExportedTargetConfig.IfaceIP belong to their owner and
  // do not appear here.
  std::vector<std::string> messages;
  std::vector<std::string> services;
};

// Collects the names from the descriptor into vectors and compares these whole, so a missing,
// extra or moved declaration fails and both lists are printed. Declaration order has no effect on
// the wire, but it decides the index under which reflection finds a type.
TEST(PrivateSchemaFiles, NamesImportsAndDeclarationOrder) {
  const std::vector<FileCase> cases = {
      {"tarvoapi_private.proto",
       {"tarvoapi_public.proto"},
       {},
       {"CCEvent", "DriveGroupFlag", "PhysicalDriveFlag", "VirtualDriveFlag"},
       {"CCConfig", "TarvoConfig", "HotsparePDs", "DriveGroupConfig", "MDPhysicalDrive",
        "MDVirtualDrive", "MDDriveGroup", "MDConfig", "PhysicalDriveConfig",
        "PhysicalDriveCreateParameter", "PhysicalDriveDeleteParameter", "VirtualDriveConfig",
        "ExtendedVirtualDriveCreateRequest", "ExtendedVirtualDriveCreateReply",
        "ExportedTargetConfig", "PortIdStatus", "PhysicalDriveAbstract", "ExtendedVersionRequest",
        "ExtendedVersionReply", "TestRequest", "TestReply"},
       {}},
      {"tarvoapi_async.proto",
       {"tarvoapi_public.proto"},
       {},
       {"ResourceType", "SedState"},
       {"ResourceChangeInfo", "ManagedResourcesInfo", "PhysicalDrive", "Controller", "DriveGroup",
        "VirtualDrive", "ExportTarget", "RemoteTarget", "ConsistencyCheck",
        "ConsistencyCheckSetting", "ConsistencyCheckTaskInfo", "ConsistencyCheckSubTask"},
       {}},
      {"tarvoapi_private_service.proto",
       {"tarvoapi_public.proto", "tarvoapi_private.proto"},
       {0, 1},
       {},
       {},
       {"TarvoAPIPrivate"}},
      {"tarvoapi_async_service.proto",
       {"tarvoapi_async.proto", "tarvoapi_public.proto"},
       {},
       {},
       {},
       {"TarvoAsyncAPI"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pb::FileDescriptor* f = pool()->FindFileByName(c.name);
    // Fatal, because f is dereferenced right after. The test ends here and the files further down
    // the table are not checked.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), "tvapi");
    EXPECT_EQ(f->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> deps, enums, messages, services;
    for (int i = 0; i < f->dependency_count(); ++i) deps.push_back(f->dependency(i)->name());
    std::vector<int> pub;
    pb::FileDescriptorProto proto;
    // The proto form keeps public imports as positions, which is what public_deps holds. The
    // accessor of FileDescriptor would return the imported file itself.
    f->CopyTo(&proto);
    for (int idx : proto.public_dependency()) pub.push_back(idx);
    for (int i = 0; i < f->enum_type_count(); ++i) enums.push_back(f->enum_type(i)->name());
    for (int i = 0; i < f->message_type_count(); ++i) messages.push_back(f->message_type(i)->name());
    for (int i = 0; i < f->service_count(); ++i) services.push_back(f->service(i)->name());
    EXPECT_EQ(deps, c.deps);
    EXPECT_EQ(pub, c.public_deps);
    EXPECT_TRUE(proto.weak_dependency().empty());
    EXPECT_EQ(enums, c.enums);
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(services, c.services);
    // Counts extensions declared at file level; those inside messages are left to expect_plain().
    EXPECT_EQ(f->extension_count(), 0);
  }
}

// No file, message, field, enum, value, service or method options; only the compiler's map-entry
// marker. No oneofs (which would also reveal an `optional` field), no reserved numbers or names,
// no extension ranges.
void expect_plain(const pb::Descriptor* d) {
  // The traces stack up with the recursion, so a failure in a map entry is reported with both the
  // entry and its owner.
  SCOPED_TRACE(d->full_name());
  pb::DescriptorProto p;
  // The proto form can tell whether an options block is present at all, while d->options() gives a
  // default instance when there is none.
  d->CopyTo(&p);
  // Map entries get map_entry = true from protoc, so has_options() cannot be false for them.
  // Comparing the serialized options with a message that holds just this flag makes any further
  // option on an entry fail.
  if (d->options().map_entry()) {
    pb::MessageOptions only_map_entry;
    only_map_entry.set_map_entry(true);
    EXPECT_EQ(p.options().SerializeAsString(), only_map_entry.SerializeAsString());
  } else {
    EXPECT_FALSE(p.has_options());
  }
  EXPECT_EQ(p.oneof_decl_size(), 0);
  EXPECT_EQ(p.reserved_range_size(), 0);
  EXPECT_EQ(p.reserved_name_size(), 0);
  EXPECT_EQ(p.extension_range_size(), 0);
  EXPECT_EQ(p.extension_size(), 0);
  for (const auto& field : p.field()) {
    EXPECT_FALSE(field.has_options()) << field.name();
    EXPECT_FALSE(field.has_default_value()) << field.name();
    // The label cannot reveal the keyword, because a plain singular proto3 field carries
    // LABEL_OPTIONAL too. This flag can.
    EXPECT_FALSE(field.proto3_optional()) << field.name();
    EXPECT_NE(field.label(), pb::FieldDescriptorProto::LABEL_REQUIRED) << field.name();
  }
  // Map entries are nested types, so the recursion is what reaches them, along with IfaceIP and
  // Subsystem.
  for (int i = 0; i < d->nested_type_count(); ++i) expect_plain(d->nested_type(i));
  for (int i = 0; i < d->enum_type_count(); ++i) ADD_FAILURE() << "nested enum " << d->enum_type(i)->name();
}

// The two service files declare no messages or enums, so for them the file options and the service
// loop do the work. Messages go through expect_plain(), while enums and services are read from the
// proto copy.
TEST(PrivateSchemaFiles, NoOptionsOneofsOrReservations) {
  for (const char* name : {"tarvoapi_private.proto", "tarvoapi_async.proto", "tarvoapi_private_service.proto",
                           "tarvoapi_async_service.proto"}) {
    SCOPED_TRACE(name);
    const pb::FileDescriptor* f = pool()->FindFileByName(name);
    ASSERT_NE(f, nullptr);
    pb::FileDescriptorProto p;
    f->CopyTo(&p);
    // Not even a language-specific package option is accepted in these files, whereas the two
    // public files do carry go_package.
    EXPECT_FALSE(p.has_options());
    for (int i = 0; i < f->message_type_count(); ++i) expect_plain(f->message_type(i));
    for (const auto& e : p.enum_type()) {
      EXPECT_FALSE(e.has_options()) << e.name();
      EXPECT_EQ(e.reserved_range_size() + e.reserved_name_size(), 0) << e.name();
      // proto3 requires the first value to be 0, and it is what an absent enum field reads as.
      EXPECT_EQ(e.value(0).number(), 0) << e.name();
      for (const auto& v : e.value()) EXPECT_FALSE(v.has_options()) << v.name();
    }
    for (const auto& s : p.service()) {
      EXPECT_FALSE(s.has_options()) << s.name();
      for (const auto& m : s.method()) EXPECT_FALSE(m.has_options()) << m.name();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Fields where a wrong number or type would silently break stored files or peers.

struct FieldCase {
  const char* message;
  // The lookup goes by number and the name is compared afterwards, so two fields that swapped
  // their numbers fail on their names.
  int number;
  const char* name;  // nullptr: the number must not exist
  // Uses the notation of type_text(). It is null together with name in the gap rows.
  const char* type;
};

// The rows are a selection and not the full schema. A field without a row is still covered by the
// count and order checks of the next test.
TEST(PrivateSchemaFields, NumbersNamesAndTypesThatMatter) {
  const std::vector<FieldCase> cases = {
      // Configuration root: gap at 7, legacy and current drive maps, sub-records with presence.
      {"tvapi.TarvoConfig", 1, "pd_map", "map<string, tvapi.PhysicalDriveConfig>"},
      {"tvapi.TarvoConfig", 2, "pd_id_map", "map<int32, string>"},
      {"tvapi.TarvoConfig", 4, "target_map", "map<int32, tvapi.NVMeoFTarget>"},
      {"tvapi.TarvoConfig", 5, "hotspares", "map<int32, tvapi.HotsparePDs>"},
      {"tvapi.TarvoConfig", 6, "led_conf", "tvapi.LedConfig"},
      {"tvapi.TarvoConfig", 7, nullptr, nullptr},
      {"tvapi.TarvoConfig", 8, "config_ver", "uint32"},
      {"tvapi.TarvoConfig", 9, "sed_conf", "tvapi.SedConfig"},
      {"tvapi.TarvoConfig", 11, "pd_map_v3", "map<int32, tvapi.PhysicalDriveConfig>"},
      {"tvapi.TarvoConfig", 12, "exported_map", "map<int32, tvapi.ExportedTargetConfig>"},
      {"tvapi.TarvoConfig", 13, "cc_conf", "tvapi.CCConfig"},
      {"tvapi.TarvoConfig", 16, "tarvo_ver", "uint64"},
      {"tvapi.CCConfig", 4, "excluded_dgs", "repeated uint32"},
      {"tvapi.CCConfig", 5, "cur_task", "tvapi.CCTask"},
      {"tvapi.CCConfig", 6, "dg_cc_error", "map<uint32, bool>"},
      // Physical drive: flag word is a plain uint32, gap at 12, uuid at 13.
      {"tvapi.PhysicalDriveConfig", 4, "flags", "uint32"},
      {"tvapi.PhysicalDriveConfig", 5, "rebuild_pos", "uint64"},
      {"tvapi.PhysicalDriveConfig", 7, "pd_type", "tvapi.PhysicalDriveType"},
      {"tvapi.PhysicalDriveConfig", 11, "backup_slot_domain", "uint32"},
      {"tvapi.PhysicalDriveConfig", 12, nullptr, nullptr},
      {"tvapi.PhysicalDriveConfig", 13, "uuid", "uint64"},
      {"tvapi.PhysicalDriveCreateParameter", 4, "pd_ids", "repeated int32"},
      {"tvapi.PhysicalDriveDeleteParameter", 1, "pd_ids", "repeated uint32"},
      // Drive group: 14..28 unassigned, uuid at 29; virtual drive: "vender", 16..18 unassigned.
      {"tvapi.DriveGroupConfig", 7, "flags", "uint32"},
      {"tvapi.DriveGroupConfig", 11, "rebuild_speed", "tvapi.RebuildSpeed"},
      {"tvapi.DriveGroupConfig", 13, "init_type", "tvapi.DriveGroupInitType"},
      {"tvapi.DriveGroupConfig", 14, nullptr, nullptr},
      {"tvapi.DriveGroupConfig", 28, nullptr, nullptr},
      {"tvapi.DriveGroupConfig", 29, "uuid", "uint64"},
      {"tvapi.VirtualDriveConfig", 5, "vender", "string"},
      {"tvapi.VirtualDriveConfig", 11, "state", "tvapi.DriveGroupState"},
      {"tvapi.VirtualDriveConfig", 14, "cache_dg_vd_id", "int32"},
      {"tvapi.VirtualDriveConfig", 15, "exported", "bool"},
      {"tvapi.VirtualDriveConfig", 16, nullptr, nullptr},
      {"tvapi.VirtualDriveConfig", 18, nullptr, nullptr},
      {"tvapi.VirtualDriveConfig", 19, "uuid", "uint64"},
      {"tvapi.ExportedTargetConfig", 2, "iface_ip", "tvapi.ExportedTargetConfig.IfaceIP"},
      {"tvapi.ExportedTargetConfig", 6, "subsystems", "map<string, tvapi.ExportedTargetConfig.Subsystem>"},
      // md records: uint32 keys at the top, int32 keys inside a group, bytes (not string) table.
      {"tvapi.MDPhysicalDrive", 7, "part_table", "bytes"},
      {"tvapi.MDPhysicalDrive", 8, "md_part_map", "map<string, uint32>"},
      // Private calls: counters not in driver order, reply numbered 1 and 2 (public reply: 2 and 3),
      // abstract record jumping from 15 to 2045.
      {"tvapi.TestReply", 1, "total_gpu_request", "int32"},
      {"tvapi.TestReply", 2, "total_cpu_request", "int32"},
      {"tvapi.TestReply", 3, "inflight_gpu_request", "int32"},
      {"tvapi.TestReply", 4, "inflight_cpu_request", "int32"},
      {"tvapi.ExtendedVirtualDriveCreateRequest", 6, "force_clean", "bool"},
      {"tvapi.ExtendedVirtualDriveCreateReply", 1, "vd_id", "int32"},
      {"tvapi.ExtendedVirtualDriveCreateReply", 2, "vd_uuid", "uint64"},
      {"tvapi.PhysicalDriveAbstract", 2, "pd_id", "uint32"},
      {"tvapi.PhysicalDriveAbstract", 15, "rebuild_end_pos", "uint64"},
      {"tvapi.PhysicalDriveAbstract", 16, nullptr, nullptr},
      {"tvapi.PhysicalDriveAbstract", 2045, "serial", "string"},
      {"tvapi.PhysicalDriveAbstract", 2046, "numa_node", "int32"},
      {"tvapi.PhysicalDriveAbstract", 2047, "uuid", "uint64"},
      // Async: notice list, snapshot with a gap at 7, snapshot records with their gaps.
      {"tvapi.ResourceChangeInfo", 1, "types", "repeated tvapi.ResourceType"},
      {"tvapi.ManagedResourcesInfo", 6, "rts", "repeated tvapi.RemoteTarget"},
      {"tvapi.ManagedResourcesInfo", 7, nullptr, nullptr},
      {"tvapi.ManagedResourcesInfo", 8, "cc_info", "tvapi.ConsistencyCheck"},
      {"tvapi.PhysicalDrive", 8, "type", "tvapi.PhysicalDriveType"},
      {"tvapi.PhysicalDrive", 12, "vwc", "tvapi.EnableStatus"},
      {"tvapi.PhysicalDrive", 24, "hotspares", "repeated uint64"},
      {"tvapi.PhysicalDrive", 25, nullptr, nullptr},
      {"tvapi.PhysicalDrive", 26, "lba_shift", "int32"},
      {"tvapi.PhysicalDrive", 33, "sed_state", "tvapi.SedState"},
      {"tvapi.PhysicalDrive", 37, "smart_log", "tvapi.NVMeSMARTLog"},
      {"tvapi.Controller", 6, nullptr, nullptr},
      {"tvapi.Controller", 7, "numa_node", "int32"},
      {"tvapi.Controller", 13, nullptr, nullptr},
      {"tvapi.Controller", 14, "pcie_link", "tvapi.PCIeLink"},
      {"tvapi.DriveGroup", 8, "pd_uuids", "repeated uint64"},
      {"tvapi.DriveGroup", 10, "attrs", "map<string, string>"},
      {"tvapi.DriveGroup", 33, "journal_mode", "tvapi.DriveGroupJournalMode"},
      {"tvapi.DriveGroup", 45, "init_type", "tvapi.DriveGroupInitType"},
      {"tvapi.VirtualDrive", 5, nullptr, nullptr},
      {"tvapi.VirtualDrive", 6, "block_num", "uint64"},
      {"tvapi.VirtualDrive", 10, "cache_state", "tvapi.StripeCacheState"},
      {"tvapi.VirtualDrive", 15, "sync_status", "float"},
      {"tvapi.VirtualDrive", 20, "spdk_512e", "bool"},
      {"tvapi.RemoteTarget", 7, "nqn_ns_wwids", "map<string, tvapi.NqnNamespace>"},
      {"tvapi.ConsistencyCheck", 2, "cur_tasks", "map<uint32, tvapi.ConsistencyCheckTaskInfo>"},
      {"tvapi.ConsistencyCheckSetting", 2, "schedule_base_epoch", "int64"},
      {"tvapi.ConsistencyCheckSetting", 6, "excluded_dg_uuids", "repeated uint64"},
      {"tvapi.ConsistencyCheckTaskInfo", 9, "sub_tasks", "repeated tvapi.ConsistencyCheckSubTask"},
      {"tvapi.ConsistencyCheckSubTask", 1, "dg_id", "uint32"},
  };
  for (const auto& c : cases) {
    const pb::Descriptor* d = message(c.message);
    // message() has already recorded the failure, so the loop goes on with the next row instead of
    // dereferencing null.
    if (d == nullptr) continue;
    const FieldDescriptor* f = d->FindFieldByNumber(c.number);
    // A gap row passes when no field uses the number. Reusing one would give a new meaning to
    // whatever a stored file carries under it. The continue also keeps the null name and type away
    // from the comparisons below.
    if (c.name == nullptr) {
      EXPECT_EQ(f, nullptr) << c.message << " must not use number " << c.number;
      continue;
    }
    // Fatal, unlike the handling of a missing message above: the first missing number ends the
    // test and later rows are not reported.
    ASSERT_NE(f, nullptr) << c.message << " #" << c.number;
    EXPECT_EQ(f->name(), c.name) << c.message << " #" << c.number;
    EXPECT_EQ(type_text(f), c.type) << c.message << "." << c.name;
  }
}

// Fields of every message are declared in ascending number order; the count pins the size of
// each record, so a dropped or duplicated field shows up here.
TEST(PrivateSchemaFields, DeclaredInNumberOrderWithExpectedCounts) {
  // A map field counts as one field of its owner, and its entry message adds nothing. Zero is a
  // real expectation: TestRequest and ExtendedVersionRequest have to stay empty.
  const std::vector<std::pair<const char*, int>> counts = {
      {"tvapi.CCConfig", 6}, {"tvapi.TarvoConfig", 15}, {"tvapi.HotsparePDs", 1},
      {"tvapi.DriveGroupConfig", 14}, {"tvapi.MDPhysicalDrive", 8}, {"tvapi.MDVirtualDrive", 4},
      {"tvapi.MDDriveGroup", 5}, {"tvapi.MDConfig", 2}, {"tvapi.PhysicalDriveConfig", 12},
      {"tvapi.PhysicalDriveCreateParameter", 7}, {"tvapi.PhysicalDriveDeleteParameter", 2},
      {"tvapi.VirtualDriveConfig", 16}, {"tvapi.ExtendedVirtualDriveCreateRequest", 6},
      {"tvapi.ExtendedVirtualDriveCreateReply", 2}, {"tvapi.ExportedTargetConfig", 6},
      {"tvapi.ExportedTargetConfig.IfaceIP", 2}, {"tvapi.ExportedTargetConfig.Subsystem", 5},
      {"tvapi.PortIdStatus", 3}, {"tvapi.PhysicalDriveAbstract", 18}, {"tvapi.ExtendedVersionRequest", 0},
      {"tvapi.ExtendedVersionReply", 1}, {"tvapi.TestRequest", 0}, {"tvapi.TestReply", 4},
      {"tvapi.ResourceChangeInfo", 1}, {"tvapi.ManagedResourcesInfo", 7}, {"tvapi.PhysicalDrive", 36},
      {"tvapi.Controller", 16}, {"tvapi.DriveGroup", 45}, {"tvapi.VirtualDrive", 19},
      {"tvapi.ExportTarget", 10}, {"tvapi.RemoteTarget", 7}, {"tvapi.ConsistencyCheck", 2},
      {"tvapi.ConsistencyCheckSetting", 6}, {"tvapi.ConsistencyCheckTaskInfo", 9},
      {"tvapi.ConsistencyCheckSubTask", 10},
  };
  for (const auto& [name, count] : counts) {
    const pb::Descriptor* d = message(name);
    if (d == nullptr) continue;
    // The count catches what the order check cannot: a record that lost a field still ascends.
    EXPECT_EQ(d->field_count(), count) << name;
    // Starts at 1 because each field is compared with the one before it, so records with no field
    // or one field need no special case. Gaps are fine, as only the direction counts.
    for (int i = 1; i < d->field_count(); ++i)
      EXPECT_LT(d->field(i - 1)->number(), d->field(i)->number()) << name << "." << d->field(i)->name();
  }
}

// The private twins of two public records: same names and types; the private reply is numbered
// one lower than the public one.
TEST(PrivateSchemaFields, TwinsOfPublicRecords) {
  // Turns a record into strings of the form "name=number:type", with shift added to the number.
  // The private reply has vd_id at 1, so shift 1 gives "vd_id=2:int32", the same text as the
  // public reply with shift 0. Comparing the lists covers names, numbers, types and field order at
  // once.
  auto layout = [](const char* name, int shift) {
    std::vector<std::string> out;
    const pb::Descriptor* d = message(name);
    // A missing message gives an empty list. Two missing records would compare equal, but
    // message() has failed the test by then.
    for (int i = 0; d != nullptr && i < d->field_count(); ++i)
      out.push_back(d->field(i)->name() + "=" + std::to_string(d->field(i)->number() + shift) + ":" +
                    type_text(d->field(i)));
    return out;
  };
  // Shift 0, because these two records have to match in their numbers too, so that bytes written
  // as one can be read as the other.
  EXPECT_EQ(layout("tvapi.PortIdStatus", 0), layout("tvapi.FailedIDStatus", 0));
  EXPECT_EQ(layout("tvapi.ExtendedVirtualDriveCreateReply", 1), layout("tvapi.VirtualDriveCreateReply", 0));
}

// ---------------------------------------------------------------------------------------------
// Map entries: nested in the owning message, named after the field, key 1 / value 2.

struct MapCase {
  // protoc forms this name from the field name in camel case plus "Entry": pd_map_v3 becomes
  // PdMapV3Entry. Renaming a map field therefore breaks this lookup as well.
  const char* entry;
  const char* key;
  const char* value;
};

TEST(PrivateSchemaMaps, EntryMessagesAndTypes) {
  const std::vector<MapCase> cases = {
      {"tvapi.TarvoConfig.PdMapEntry", "string", "tvapi.PhysicalDriveConfig"},
      {"tvapi.TarvoConfig.PdIdMapEntry", "int32", "string"},
      {"tvapi.TarvoConfig.DgMapEntry", "int32", "tvapi.DriveGroupConfig"},
      {"tvapi.TarvoConfig.TargetMapEntry", "int32", "tvapi.NVMeoFTarget"},
      {"tvapi.TarvoConfig.HotsparesEntry", "int32", "tvapi.HotsparePDs"},
      {"tvapi.TarvoConfig.PdMapV3Entry", "int32", "tvapi.PhysicalDriveConfig"},
      {"tvapi.TarvoConfig.ExportedMapEntry", "int32", "tvapi.ExportedTargetConfig"},
      {"tvapi.CCConfig.DgCcErrorEntry", "uint32", "bool"},
      {"tvapi.DriveGroupConfig.PhysicalDrivesMapEntry", "int32", "string"},
      {"tvapi.DriveGroupConfig.VirtualDrivesMapEntry", "int32", "tvapi.VirtualDriveConfig"},
      {"tvapi.MDPhysicalDrive.MdPartMapEntry", "string", "uint32"},
      {"tvapi.MDDriveGroup.PdsEntry", "int32", "string"},
      {"tvapi.MDDriveGroup.VdsEntry", "int32", "tvapi.MDVirtualDrive"},
      {"tvapi.MDConfig.PdMapEntry", "uint32", "tvapi.MDPhysicalDrive"},
      {"tvapi.MDConfig.DgMapEntry", "uint32", "tvapi.MDDriveGroup"},
      {"tvapi.ExportedTargetConfig.SubsystemsEntry", "string", "tvapi.ExportedTargetConfig.Subsystem"},
      {"tvapi.DriveGroup.AttrsEntry", "string", "string"},
      {"tvapi.RemoteTarget.NqnNsWwidsEntry", "string", "tvapi.NqnNamespace"},
      {"tvapi.ConsistencyCheck.CurTasksEntry", "uint32", "tvapi.ConsistencyCheckTaskInfo"},
  };
  for (const auto& c : cases) {
    const pb::Descriptor* e = message(c.entry);
    if (e == nullptr) continue;
    SCOPED_TRACE(c.entry);
    // This flag is what makes a map. A hand-written nested message with a key and a value has the
    // same encoding, but its field would be an ordinary repeated one in C++.
    EXPECT_TRUE(e->options().map_entry());
    // Fatal, because the lines below index fields 0 and 1.
    ASSERT_EQ(e->field_count(), 2);
    EXPECT_EQ(e->field(0)->name(), "key");
    EXPECT_EQ(e->field(0)->number(), 1);
    EXPECT_EQ(e->field(1)->name(), "value");
    EXPECT_EQ(e->field(1)->number(), 2);
    // The key and the value are singular fields of the entry, so type_text() adds no prefix and
    // gives the bare type.
    EXPECT_EQ(type_text(e->field(0)), c.key);
    EXPECT_EQ(type_text(e->field(1)), c.value);
  }
  // Nesting order inside the owners.
  auto nested = [](const char* owner) {
    std::vector<std::string> out;
    const pb::Descriptor* d = message(owner);
    for (int i = 0; d != nullptr && i < d->nested_type_count(); ++i) out.push_back(d->nested_type(i)->name());
    return out;
  };
  EXPECT_EQ(nested("tvapi.TarvoConfig"),
            (std::vector<std::string>{"PdMapEntry", "PdIdMapEntry", "DgMapEntry", "TargetMapEntry",
                                      "HotsparesEntry", "PdMapV3Entry", "ExportedMapEntry"}));
  EXPECT_EQ(nested("tvapi.DriveGroupConfig"),
            (std::vector<std::string>{"PhysicalDrivesMapEntry", "VirtualDrivesMapEntry"}));
  // Hand-written nested messages and generated entries share one list; here two messages come
  // before the entry of the subsystems field.
  EXPECT_EQ(nested("tvapi.ExportedTargetConfig"),
            (std::vector<std::string>{"IfaceIP", "Subsystem", "SubsystemsEntry"}));
}

// ---------------------------------------------------------------------------------------------
// Enums: values in declaration order, including gaps and out-of-order declarations.

TEST(PrivateSchemaEnums, ValuesInDeclarationOrder) {
  using Values = std::vector<std::pair<std::string, int>>;
  // The lists are not sorted, since sorting would hide a moved value: DGF_SKIP_HEAD_STRIPE (65536)
  // stands before DGF_READONLY (32768). The last PhysicalDriveFlag value, 1 << 30, is 1073741824.
  const std::vector<std::pair<const char*, Values>> cases = {
      {"tvapi.CCEvent",
       {{"CCE_NONE", 0}, {"CCE_FOUND_INCONSISTENT", 1}, {"CCE_FORCE_RESYNCED", 2}, {"CCE_REPAIRED", 3}}},
      {"tvapi.DriveGroupFlag",
       {{"DGF_ZERO", 0}, {"DGF_INCONSISTENT", 1}, {"DGF_INIT", 2}, {"DGF_RESYNC", 4}, {"DGF_DIRTY", 8},
        {"DGF_RESCUE", 16}, {"DGF_ZERO_INIT", 32}, {"DGF_SKIP_HEAD_STRIPE", 65536}, {"DGF_READONLY", 32768}}},
      {"tvapi.PhysicalDriveFlag",
       {{"PDF_ZERO", 0}, {"PDF_USED", 1}, {"PDF_ERROR", 2}, {"PDF_DISABLED", 4}, {"PDF_DEGRADED", 8},
        {"PDF_VWC_OFF", 16}, {"PDF_HOTSPARE", 32}, {"PDF_LOCATING", 64}, {"PDF_DIRTY", 128},
        {"PDF_DBLFWD", 256}, {"PDF_NO_METADATA", 1 << 30}}},
      {"tvapi.VirtualDriveFlag", {{"VDF_ZERO", 0}, {"VDF_DISABLED", 1}}},
      {"tvapi.ResourceType",
       {{"TARVO_PD", 0}, {"TARVO_DG", 1}, {"TARVO_VD", 2}, {"TARVO_CX", 3}, {"TARVO_ET", 4}, {"TARVO_RT", 5},
        {"TARVO_ND", 6}, {"TARVO_SD", 7}, {"TARVO_CC", 8}, {"SERVICE_STATUS", 10}}},
      {"tvapi.SedState", {{"SED_NOTSUP", 0}, {"SED_UNLOCKED", 1}, {"SED_LOCKED", 2}, {"SED_UNKNOWN", 3}}},
  };
  for (const auto& [name, expected] : cases) {
    const pb::EnumDescriptor* e = pool()->FindEnumTypeByName(name);
    ASSERT_NE(e, nullptr) << name;
    Values got;
    for (int i = 0; i < e->value_count(); ++i) got.emplace_back(e->value(i)->name(), e->value(i)->number());
    // The whole lists are compared, so a value added at the end fails just like a changed one.
    EXPECT_EQ(got, expected) << name;
  }
  // The generated C++ constants agree with the descriptors for the values that code tests bitwise.
  static_assert(tvapi::DGF_SKIP_HEAD_STRIPE == 0x10000 && tvapi::DGF_READONLY == 0x8000);
  // Checked while compiling, so a wrong constant stops the build before a test can run. 0x40000000
  // is bit 30, the highest bit that leaves a signed 32-bit enum value positive.
  static_assert(tvapi::PDF_NO_METADATA == 0x40000000 && tvapi::PDF_DBLFWD == 0x100);
  // Number 9 is free between these two values.
  static_assert(tvapi::SERVICE_STATUS == 10 && tvapi::TARVO_CC == 8);
}

// ---------------------------------------------------------------------------------------------
// Services: method order, types, streaming flags and wire paths.

struct MethodCase {
  const char* name;
  const char* input;
  const char* output;
  // Client streaming has no column, because the test expects it to be off for every method.
  bool server_streaming;
};

// gRPC builds the call path from the full service name and the method name, such as
// "/tvapi.TarvoAPIPrivate/Test", so these names are part of the contract with peers. The method
// order does not travel, but reflection indexes by it.
TEST(PrivateSchemaServices, MethodsInOrder) {
  const std::vector<std::tuple<const char*, const char*, std::vector<MethodCase>>> cases = {
      {"tvapi.TarvoAPIPrivate",
       "tarvoapi_private_service.proto",
       {{"Test", "tvapi.TestRequest", "tvapi.TestReply", false},
        {"ExtendedVersion", "tvapi.ExtendedVersionRequest", "tvapi.ExtendedVersionReply", false},
        {"ExtendedVirtualDriveCreate", "tvapi.ExtendedVirtualDriveCreateRequest",
         "tvapi.ExtendedVirtualDriveCreateReply", false}}},
      {"tvapi.TarvoAsyncAPI",
       "tarvoapi_async_service.proto",
       {{"ListenResourceChange", "tvapi.Void", "tvapi.ResourceChangeInfo", true},
        {"ManagedResources", "tvapi.Void", "tvapi.ManagedResourcesInfo", false}}},
  };
  for (const auto& [service, file, methods] : cases) {
    const pb::ServiceDescriptor* s = pool()->FindServiceByName(service);
    ASSERT_NE(s, nullptr) << service;
    EXPECT_EQ(s->file()->name(), file);
    // Fatal before the loop: with fewer methods than rows, s->method(i) would run past the end.
    ASSERT_EQ(s->method_count(), static_cast<int>(methods.size())) << service;
    for (size_t i = 0; i < methods.size(); ++i) {
      const pb::MethodDescriptor* m = s->method(static_cast<int>(i));
      SCOPED_TRACE(m->full_name());
      EXPECT_EQ(m->name(), methods[i].name);
      EXPECT_EQ(m->input_type()->full_name(), methods[i].input);
      EXPECT_EQ(m->output_type()->full_name(), methods[i].output);
      // This flag decides the kind of call and the generated signature. ListenResourceChange,
      // which answers with a stream, is the one row that has it set.
      EXPECT_EQ(m->server_streaming(), methods[i].server_streaming);
      EXPECT_FALSE(m->client_streaming());
    }
  }
  // The stubs call the paths that peers use.
  EXPECT_STREQ(tvapi::TarvoAPIPrivate::service_full_name(), "tvapi.TarvoAPIPrivate");
  // STREQ compares the characters; EXPECT_EQ on two C strings would compare the pointers.
  EXPECT_STREQ(tvapi::TarvoAsyncAPI::service_full_name(), "tvapi.TarvoAsyncAPI");
}

// ---------------------------------------------------------------------------------------------
// Golden bytes of records whose exact encoding later code and peers rely on.

tvapi::PhysicalDriveConfig new_drive_record() {
  // A fresh record as the store creates it: no group (-1), no rebuild pending (all ones),
  // doorbell forwarding asked for, 20 s ready timeout, no slot recorded yet.
  tvapi::PhysicalDriveConfig pd;
  // The golden row and the parse-back check both use this record, so they cannot drift apart. The
  // order of the setters does not affect the bytes, which follow the field numbers.
  pd.set_pd_id(3);
  // An int32 of -1 is sign-extended to 64 bits before it is encoded, so it takes ten bytes after
  // the tag 10: nine times FF, then 01.
  pd.set_dg_id(-1);
  pd.set_guid("tarvo.fake:a");
  // The field is a plain uint32, so the flag converts implicitly. 256 becomes the varint 80 02,
  // low seven bits first.
  pd.set_flags(tvapi::PDF_DBLFWD);
  pd.set_rebuild_pos(UINT64_MAX);
  pd.set_pd_type(tvapi::PDT_NVME_PCI);
  // 20000 is 1 * 16384 + 28 * 128 + 32, which gives the varint A0 9C 01.
  pd.set_timeout_ms(20000);
  // 0x1234 is 36 * 128 + 52, which gives the varint B4 24.
  pd.set_uuid(0x1234);
  return pd;
}

// build runs in the test loop and not when the table is made, so a failure inside it is reported
// under the trace of its row. bytes uses the layout of hex().
struct GoldenCase {
  const char* what;
  std::function<std::string()> build;
  const char* bytes;
};

// A tag is the field number times eight plus the wire type, 0 for a varint and 2 for data with a
// length, so 0A is field 1 with a length. The maps in these rows hold at most one entry, which
// keeps the output independent of the iteration order of the map.
TEST(PrivateSchemaWire, GoldenBytes) {
  const std::vector<GoldenCase> cases = {
      {"notice with the four kinds the service sends",
       [] {
         tvapi::ResourceChangeInfo n;
         // proto3 packs repeated enums: one tag, the length 4 and then a byte per kind, with
         // TARVO_CC as 08.
         for (auto t : {tvapi::TARVO_PD, tvapi::TARVO_DG, tvapi::TARVO_VD, tvapi::TARVO_CC}) n.add_types(t);
         return n.SerializeAsString();
       },
       "0A 04 00 01 02 08"},
      {"notice with only TARVO_PD still writes the zero element",
       [] {
         tvapi::ResourceChangeInfo n;
         // A singular enum field of value 0 would be left out. A list element is written, since
         // the reader would otherwise lose it.
         n.add_types(tvapi::TARVO_PD);
         return n.SerializeAsString();
       },
       "0A 01 00"},
      {"new physical-drive record: -1 and all ones as ten-byte varints, zero slot fields omitted",
       [] { return new_drive_record().SerializeAsString(); },
       "08 03 10 FF FF FF FF FF FF FF FF FF 01 1A 0C 74 61 72 76 6F 2E 66 61 6B 65 3A 61 20 80 02 "
       "28 FF FF FF FF FF FF FF FF FF 01 38 01 48 A0 9C 01 68 B4 24"},
      {"configuration with present but empty sub-records",
       [] {
         tvapi::TarvoConfig c;
         // This marks the sub-record as present without setting anything in it, which is written
         // as tag 32 and length 00. A reader can tell that from a configuration without led_conf.
         c.mutable_led_conf();
         c.set_config_ver(4);
         // Field 13 gives 13 * 8 + 2 = 106, the tag 6A.
         c.mutable_cc_conf();
         return c.SerializeAsString();
       },
       "32 00 40 04 6A 00"},
      {"map entry with key 0 and empty value writes both fields",
       [] {
         // Field 2 has the tag 12, and the entry is 4 bytes long: 08 00 is the key and 12 00 the
         // empty value.
         tvapi::TarvoConfig c;
         (*c.mutable_pd_id_map())[0] = "";
         return c.SerializeAsString();
       },
       "12 04 08 00 12 00"},
      {"abstract record: field 2047 has a two-byte tag after field 15",
       [] {
         tvapi::PhysicalDriveAbstract a;
         // Set first but written last, because the output follows the field numbers. 2047 * 8 =
         // 16376 needs two varint bytes, F8 7F, while 15 is the highest number whose tag fits in
         // one: 15 * 8 = 120, or 78.
         a.set_uuid(5);
         a.set_rebuild_end_pos(1);
         return a.SerializeAsString();
       },
       "78 01 F8 7F 05"},
      {"snapshot always carries cc_info, even empty",
       [] {
         tvapi::ManagedResourcesInfo m;
         // Without this call the message would encode to nothing and has_cc_info() would be false
         // for the reader.
         m.mutable_cc_info();
         return m.SerializeAsString();
       },
       "42 00"},
      {"private create reply numbers vd_id 1 and vd_uuid 2",
       [] {
         tvapi::ExtendedVirtualDriveCreateReply r;
         // The public reply, with its fields at 2 and 3, would write the same values as 10 01 18
         // 02, so neither reply can be read as the other.
         r.set_vd_id(1);
         r.set_vd_uuid(2);
         return r.SerializeAsString();
       },
       "08 01 10 02"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hex(c.build()), c.bytes);
  }

  // The new drive record parses back equal.
  tvapi::PhysicalDriveConfig back;
  // Index 2 is the new-drive row. A row inserted before it would shift the index and feed other
  // bytes to this check.
  ASSERT_TRUE(back.ParseFromString(unhex(cases[2].bytes)));
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(back, new_drive_record()));
  // The ten-byte varint is cut back to 32 bits on reading and yields -1 again.
  EXPECT_EQ(back.dg_id(), -1);
  EXPECT_EQ(back.rebuild_pos(), UINT64_MAX);
}

TEST(PrivateSchemaWire, NoticeParsesUnpackedAndKeepsUnlistedKinds) {
  // Unpacked TARVO_PD, TARVO_DG, then a packed run with the unlisted 11 and SERVICE_STATUS.
  tvapi::ResourceChangeInfo n;
  // 08 00 and 08 01 are single elements of field 1, and 0A 02 0B 0A is a packed run of two, 11 and
  // 10. The parser accepts both forms in one message and appends the elements in the order read.
  ASSERT_TRUE(n.ParseFromString(unhex("08 00 08 01 0A 02 0B 0A")));
  ASSERT_EQ(n.types_size(), 4);
  EXPECT_EQ(n.types(0), tvapi::TARVO_PD);
  EXPECT_EQ(n.types(1), tvapi::TARVO_DG);
  // proto3 enums are open, so 11 stays in the field itself and does not move to the unknown
  // fields. It is compared as an int because no enumerator has this number.
  EXPECT_EQ(static_cast<int>(n.types(2)), 11);
  EXPECT_EQ(n.types(3), tvapi::SERVICE_STATUS);
  // The elements are written back as a single packed run of four, whatever form they were read in.
  EXPECT_EQ(hex(n.SerializeAsString()), "0A 04 00 01 0B 0A");
}

TEST(PrivateSchemaWire, RoundTripKeepsUnknownFields) {
  // Field 7 (the gap of TarvoConfig) and field 99 are unknown here; field 12 inside a drive
  // record (its gap) is unknown to PhysicalDriveConfig. A newer writer may use any of them, and a
  // load and save of this program must hand them on.
  const std::string input = unhex(
      "38 09 "                          // TarvoConfig #7 = 9 (unknown)
      "40 04 "                          // config_ver = 4
      "9A 06 03 61 62 63 "              // #99 = "abc" (unknown)
      "5A 08 08 01 12 04 08 01 60 07");  // pd_map_v3 {1: {pd_id 1, #12 = 7 (unknown)}}
  // The tags of the input: 7 * 8 = 56 is 38, 8 * 8 = 64 is 40, 99 * 8 + 2 = 794 is the varint 9A
  // 06, and 11 * 8 + 2 = 90 is 5A. The map entry is 8 bytes long, and its last 4 are the drive
  // record.
  tvapi::TarvoConfig cfg;
  ASSERT_TRUE(cfg.ParseFromString(input));
  EXPECT_EQ(cfg.config_ver(), 4u);
  // Fatal, because at(1) on a missing key would abort the process.
  ASSERT_EQ(cfg.pd_map_v3().count(1), 1u);
  EXPECT_EQ(cfg.pd_map_v3().at(1).pd_id(), 1);
  // Known fields in number order, then the unknown ones in the order read.
  EXPECT_EQ(hex(cfg.SerializeAsString()), "40 04 5A 08 08 01 12 04 08 01 60 07 38 09 9A 06 03 61 62 63");

  // The same through a copy, as the store hands records around.
  tvapi::TarvoConfig copy(cfg);
  EXPECT_EQ(copy.SerializeAsString(), cfg.SerializeAsString());
}

}  // namespace
