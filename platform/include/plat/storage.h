#pragma once

#include <cstddef>
#include <cstdint>

// Byte layouts of the Windows storage controls that the storage layer sends through DeviceIo and
// that the simulated disks and controllers answer: control codes, the storage property query and
// set records with their NVMe protocol parts, the device and identifier descriptors, the disk,
// volume and address records, and the parts of the NVMe identify data that are read.
// Our own declarations; all records are little-endian and packed, and every byte not named is 0.
namespace plat {

// ---- control codes ------------------------------------------------------------------------------
constexpr std::uint32_t ctl_code(std::uint32_t device_type, std::uint32_t function, std::uint32_t method,
                                 std::uint32_t access) {
  return (device_type << 16) | (access << 14) | (function << 2) | method;
}
inline constexpr std::uint32_t kFileDeviceController = 0x04;
inline constexpr std::uint32_t kFileDeviceDisk = 0x07;
inline constexpr std::uint32_t kFileDeviceFileSystem = 0x09;
inline constexpr std::uint32_t kFileDeviceMassStorage = 0x2D;
inline constexpr std::uint32_t kFileDeviceVolume = 0x56;
inline constexpr std::uint32_t kFileAnyAccess = 0, kFileReadAccess = 1, kFileWriteAccess = 2;

inline constexpr std::uint32_t kIoctlStorageQueryProperty = ctl_code(kFileDeviceMassStorage, 0x500, 0, kFileAnyAccess);
inline constexpr std::uint32_t kIoctlStorageSetProperty = ctl_code(kFileDeviceMassStorage, 0x4FF, 0, kFileWriteAccess);
inline constexpr std::uint32_t kIoctlStorageManageDataSetAttributes =
    ctl_code(kFileDeviceMassStorage, 0x501, 0, kFileWriteAccess);
inline constexpr std::uint32_t kIoctlStorageGetDeviceNumber = ctl_code(kFileDeviceMassStorage, 0x420, 0, kFileAnyAccess);
inline constexpr std::uint32_t kIoctlStorageReadCapacity = ctl_code(kFileDeviceMassStorage, 0x450, 0, kFileReadAccess);
inline constexpr std::uint32_t kIoctlDiskGetLengthInfo = ctl_code(kFileDeviceDisk, 0x17, 0, kFileReadAccess);
inline constexpr std::uint32_t kIoctlDiskSetDiskAttributes =
    ctl_code(kFileDeviceDisk, 0x3D, 0, kFileReadAccess | kFileWriteAccess);
inline constexpr std::uint32_t kIoctlVolumeGetVolumeDiskExtents = ctl_code(kFileDeviceVolume, 0, 0, kFileAnyAccess);
inline constexpr std::uint32_t kIoctlScsiGetAddress = ctl_code(kFileDeviceController, 0x406, 0, kFileAnyAccess);
inline constexpr std::uint32_t kIoctlDiskDeleteDriveLayout =
    ctl_code(kFileDeviceDisk, 0x40, 0, kFileReadAccess | kFileWriteAccess);
inline constexpr std::uint32_t kIoctlDiskSetCacheInformation =
    ctl_code(kFileDeviceDisk, 0x36, 0, kFileReadAccess | kFileWriteAccess);
inline constexpr std::uint32_t kFsctlLockVolume = ctl_code(kFileDeviceFileSystem, 6, 0, kFileAnyAccess);
inline constexpr std::uint32_t kFsctlUnlockVolume = ctl_code(kFileDeviceFileSystem, 7, 0, kFileAnyAccess);
inline constexpr std::uint32_t kFsctlDismountVolume = ctl_code(kFileDeviceFileSystem, 8, 0, kFileAnyAccess);
static_assert(kIoctlStorageQueryProperty == 0x2D1400);
static_assert(kIoctlStorageSetProperty == 0x2D93FC);
static_assert(kIoctlStorageManageDataSetAttributes == 0x2D9404);
static_assert(kIoctlStorageGetDeviceNumber == 0x2D1080);
static_assert(kIoctlStorageReadCapacity == 0x2D5140);
static_assert(kIoctlDiskGetLengthInfo == 0x7405C);
static_assert(kIoctlDiskSetDiskAttributes == 0x7C0F4);
static_assert(kIoctlVolumeGetVolumeDiskExtents == 0x560000);
static_assert(kIoctlScsiGetAddress == 0x41018);
static_assert(kIoctlDiskDeleteDriveLayout == 0x7C100);
static_assert(kIoctlDiskSetCacheInformation == 0x7C0D8);
static_assert(kFsctlLockVolume == 0x90018 && kFsctlUnlockVolume == 0x9001C && kFsctlDismountVolume == 0x90020);

// ---- storage property query / set -----------------------------------------------------------------
inline constexpr std::uint32_t kStorageDeviceProperty = 0;
inline constexpr std::uint32_t kStorageDeviceIdProperty = 2;
inline constexpr std::uint32_t kStorageAdapterProtocolSpecificProperty = 49;
inline constexpr std::uint32_t kPropertyStandardQuery = 0;
inline constexpr std::uint32_t kPropertyStandardSet = 0;

inline constexpr std::uint32_t kProtocolTypeNvme = 3;
inline constexpr std::uint32_t kNvmeDataTypeIdentify = 1;
inline constexpr std::uint32_t kNvmeDataTypeLogPage = 2;
inline constexpr std::uint32_t kNvmeDataTypeFeature = 3;
inline constexpr std::uint32_t kNvmeIdentifyCnsNamespace = 0;
inline constexpr std::uint32_t kNvmeIdentifyCnsController = 1;
inline constexpr std::uint32_t kNvmeLogPageHealthInfo = 2;
inline constexpr std::uint32_t kNvmeFeatureVolatileWriteCache = 6;

#pragma pack(push, 1)

// The head of a property query; the query's parameters follow at offset 8.
struct StoragePropertyQueryHead {
  std::uint32_t property_id;
  std::uint32_t query_type;
};
static_assert(sizeof(StoragePropertyQueryHead) == 8);

// The head of a property set; its parameters follow at offset 8.
struct StoragePropertySetHead {
  std::uint32_t property_id;
  std::uint32_t set_type;
};
static_assert(sizeof(StoragePropertySetHead) == 8);

// The protocol-specific part of a query (40 bytes). Offsets are counted from its own start.
struct StorageProtocolSpecificData {
  std::uint32_t protocol_type;
  std::uint32_t data_type;
  std::uint32_t request_value;
  std::uint32_t request_sub_value;
  std::uint32_t data_offset;
  std::uint32_t data_length;
  std::uint32_t fixed_return_data;
  std::uint32_t request_sub_value2;
  std::uint32_t request_sub_value3;
  std::uint32_t request_sub_value4;
};
static_assert(sizeof(StorageProtocolSpecificData) == 40);
static_assert(offsetof(StorageProtocolSpecificData, data_offset) == 16);
static_assert(offsetof(StorageProtocolSpecificData, fixed_return_data) == 24);

// The protocol-specific part of a set (64 bytes).
struct StorageProtocolSpecificDataExt {
  std::uint32_t protocol_type;
  std::uint32_t data_type;
  std::uint32_t data_value;
  std::uint32_t data_sub_value;
  std::uint32_t data_offset;
  std::uint32_t data_length;
  std::uint32_t fixed_return_data;
  std::uint32_t data_sub_value2;
  std::uint32_t data_sub_value3;
  std::uint32_t data_sub_value4;
  std::uint32_t data_sub_value5;
  std::uint32_t reserved[5];
};
static_assert(sizeof(StorageProtocolSpecificDataExt) == 64);

// The answer of a protocol query, written over the query in the same buffer: the descriptor's
// version and size (48 each when valid) and the protocol-specific part, whose data_offset counts
// from the start of that part (so the data lie at 8 + data_offset of the buffer).
struct StorageProtocolDataDescriptor {
  std::uint32_t version;
  std::uint32_t size;
  StorageProtocolSpecificData data;
};
static_assert(sizeof(StorageProtocolDataDescriptor) == 48);
inline constexpr std::uint32_t kStorageProtocolDataDescriptorVersion = 48;

// NVMe protocol query buffer: head, protocol part, data area of N bytes.
template <std::size_t N>
struct NvmeProtocolQuery {
  StoragePropertyQueryHead head;
  StorageProtocolSpecificData protocol;
  std::uint8_t data[N];
};
static_assert(sizeof(NvmeProtocolQuery<4096>) == 4144);
static_assert(sizeof(NvmeProtocolQuery<512>) == 560);
static_assert(sizeof(NvmeProtocolQuery<4>) == 52);
static_assert(offsetof(NvmeProtocolQuery<4096>, protocol) == 8);
static_assert(offsetof(NvmeProtocolQuery<4096>, data) == 48);
inline constexpr std::uint32_t kNvmeProtocolDataOffset = 40;  // data follow the protocol part directly

// NVMe set-feature buffer (76 bytes).
struct NvmeSetFeatureBuffer {
  StoragePropertySetHead head;
  StorageProtocolSpecificDataExt protocol;
  std::uint8_t data[4];
};
static_assert(sizeof(NvmeSetFeatureBuffer) == 76);
static_assert(offsetof(NvmeSetFeatureBuffer, data) == 72);

// Whole-device deallocate (28 bytes).
struct DeviceDsmAttributes {
  std::uint32_t size;
  std::uint32_t action;
  std::uint32_t flags;
  std::uint32_t parameter_block_offset;
  std::uint32_t parameter_block_length;
  std::uint32_t data_set_ranges_offset;
  std::uint32_t data_set_ranges_length;
};
static_assert(sizeof(DeviceDsmAttributes) == 28);
inline constexpr std::uint32_t kDeviceDsmActionTrim = 1;
inline constexpr std::uint32_t kDeviceDsmFlagEntireDataSetRange = 0x00000001u;
inline constexpr std::uint32_t kDeviceDsmFlagTrimNotFsAllocated = 0x80000000u;

// Answer of the device property (40 bytes before the strings it points to).
struct StorageDeviceDescriptor {
  std::uint32_t version;
  std::uint32_t size;
  std::uint8_t device_type;
  std::uint8_t device_type_modifier;
  std::uint8_t removable_media;
  std::uint8_t command_queueing;
  std::uint32_t vendor_id_offset;
  std::uint32_t product_id_offset;
  std::uint32_t product_revision_offset;
  std::uint32_t serial_number_offset;
  std::uint32_t bus_type;
  std::uint32_t raw_properties_length;
  std::uint8_t raw_device_properties[4];
};
static_assert(sizeof(StorageDeviceDescriptor) == 40);
static_assert(offsetof(StorageDeviceDescriptor, product_id_offset) == 16);
inline constexpr std::uint32_t kStorageDeviceDescriptorVersion = 40;

// Answer of the device identifier property: a head, then the identifiers chained by next_offset
// (counted from the start of each identifier).
struct StorageDeviceIdDescriptor {
  std::uint32_t version;
  std::uint32_t size;
  std::uint32_t number_of_identifiers;
  std::uint8_t identifiers[4];
};
static_assert(sizeof(StorageDeviceIdDescriptor) == 16);
static_assert(offsetof(StorageDeviceIdDescriptor, identifiers) == 12);
inline constexpr std::uint32_t kStorageDeviceIdDescriptorVersion = 16;

struct StorageIdentifier {
  std::uint32_t code_set;
  std::uint32_t type;
  std::uint16_t identifier_size;
  std::uint16_t next_offset;
  std::uint32_t association;
  std::uint8_t identifier[4];
};
static_assert(sizeof(StorageIdentifier) == 20);
static_assert(offsetof(StorageIdentifier, identifier) == 16);
inline constexpr std::uint32_t kStorageIdentifierHeadSize = 16;

inline constexpr std::uint32_t kStorageIdCodeSetBinary = 1;
inline constexpr std::uint32_t kStorageIdCodeSetAscii = 2;
inline constexpr std::uint32_t kStorageIdCodeSetUtf8 = 3;
inline constexpr std::uint32_t kStorageIdTypeVendorId = 1;
inline constexpr std::uint32_t kStorageIdTypeEui64 = 2;
inline constexpr std::uint32_t kStorageIdTypeFcphName = 3;
inline constexpr std::uint32_t kStorageIdTypeScsiNameString = 8;
inline constexpr std::uint32_t kStorageIdAssocDevice = 0;

// The size of the buffer in which the storage layer asks SCSI device and identifier properties.
inline constexpr std::uint32_t kScsiPropertyBufferSize = 1036;

struct DiskLengthInfo {
  std::int64_t length;
};
static_assert(sizeof(DiskLengthInfo) == 8);

// Capacity of a disk: the caller sets version to the record's size before the call.
struct StorageReadCapacity {
  std::uint32_t version;
  std::uint32_t size;
  std::uint32_t block_length;
  std::uint32_t pad;
  std::uint64_t number_of_blocks;
  std::uint64_t disk_length;
};
static_assert(sizeof(StorageReadCapacity) == 32);
static_assert(offsetof(StorageReadCapacity, block_length) == 8);
static_assert(offsetof(StorageReadCapacity, number_of_blocks) == 16);
inline constexpr std::uint32_t kStorageReadCapacityVersion = 32;

// A disk's cache settings (24 bytes): the three flags, the two retention priorities (0 equal),
// the prefetch transfer length that disables prefetch, and the prefetch scalar with its two words.
struct DiskCacheInformation {
  std::uint8_t parameters_savable;
  std::uint8_t read_cache_enabled;
  std::uint8_t write_cache_enabled;
  std::uint8_t pad0;
  std::uint32_t read_retention_priority;
  std::uint32_t write_retention_priority;
  std::uint16_t disable_prefetch_transfer_length;
  std::uint8_t prefetch_scalar;
  std::uint8_t pad1;
  std::uint16_t prefetch_minimum;
  std::uint16_t prefetch_maximum;
  std::uint16_t prefetch_maximum_blocks;
  std::uint16_t pad2;
};
static_assert(sizeof(DiskCacheInformation) == 24);

struct StorageDeviceNumber {
  std::uint32_t device_type;
  std::uint32_t device_number;
  std::uint32_t partition_number;
};
static_assert(sizeof(StorageDeviceNumber) == 12);

// Disk attribute change (40 bytes).
struct SetDiskAttributes {
  std::uint32_t version;
  std::uint8_t persist;
  std::uint8_t reserved1[3];
  std::uint64_t attributes;
  std::uint64_t attributes_mask;
  std::uint32_t reserved2[4];
};
static_assert(sizeof(SetDiskAttributes) == 40);
static_assert(offsetof(SetDiskAttributes, attributes) == 8);
static_assert(offsetof(SetDiskAttributes, attributes_mask) == 16);
inline constexpr std::uint32_t kSetDiskAttributesVersion = 40;
inline constexpr std::uint64_t kDiskAttributeOffline = 1;
inline constexpr std::uint64_t kDiskAttributeReadOnly = 2;

// Extents of a volume: a count, 4 bytes of padding, then the extents.
struct DiskExtent {
  std::uint32_t disk_number;
  std::uint32_t pad;
  std::int64_t starting_offset;
  std::int64_t extent_length;
};
static_assert(sizeof(DiskExtent) == 24);
struct VolumeDiskExtentsHead {
  std::uint32_t number_of_disk_extents;
  std::uint32_t pad;
};
static_assert(sizeof(VolumeDiskExtentsHead) == 8);
inline constexpr std::uint32_t kVolumeDiskExtentsBufferSize = 1024;

// SCSI address of a disk (port, path, target, logical unit).
struct ScsiAddress {
  std::uint32_t length;
  std::uint8_t port_number;
  std::uint8_t path_id;
  std::uint8_t target_id;
  std::uint8_t lun;
};
static_assert(sizeof(ScsiAddress) == 8);

// ---- NVMe identify data (the fields the system reads) ------------------------------------------------
struct NvmeIdentifyController {
  std::uint16_t vid;             // 0
  std::uint16_t ssvid;           // 2
  char sn[20];                   // 4
  char mn[40];                   // 24
  char fr[8];                    // 64
  std::uint8_t rsvd72[8];        // 72
  std::uint32_t ver;             // 80
  std::uint8_t rsvd84[172];      // 84
  std::uint16_t oacs;            // 256
  std::uint8_t rsvd258[258];     // 258
  std::uint32_t nn;              // 516
  std::uint16_t oncs;            // 520
  std::uint8_t rsvd522[3];       // 522
  std::uint8_t vwc;              // 525
  std::uint8_t rsvd526[242];     // 526
  char subnqn[256];              // 768
  std::uint8_t rsvd1024[3072];   // 1024
};
static_assert(sizeof(NvmeIdentifyController) == 4096);
static_assert(offsetof(NvmeIdentifyController, sn) == 4 && offsetof(NvmeIdentifyController, mn) == 24);
static_assert(offsetof(NvmeIdentifyController, fr) == 64 && offsetof(NvmeIdentifyController, ver) == 80);
static_assert(offsetof(NvmeIdentifyController, oacs) == 256 && offsetof(NvmeIdentifyController, nn) == 516);
static_assert(offsetof(NvmeIdentifyController, oncs) == 520 && offsetof(NvmeIdentifyController, vwc) == 525);
static_assert(offsetof(NvmeIdentifyController, subnqn) == 768);

struct NvmeLbaFormat {
  std::uint16_t ms;
  std::uint8_t lbads;  // low 6 bits: the LBA data-size exponent
  std::uint8_t rp;
};
static_assert(sizeof(NvmeLbaFormat) == 4);

struct NvmeIdentifyNamespace {
  std::uint64_t nsze;            // 0
  std::uint64_t ncap;            // 8
  std::uint64_t nuse;            // 16
  std::uint8_t nsfeat;           // 24
  std::uint8_t nlbaf;            // 25
  std::uint8_t flbas;            // 26
  std::uint8_t rsvd27[6];        // 27
  std::uint8_t dlfeat;           // 33
  std::uint8_t rsvd34[94];       // 34
  NvmeLbaFormat lbaf[16];        // 128
  std::uint8_t rsvd192[3904];    // 192
};
static_assert(sizeof(NvmeIdentifyNamespace) == 4096);
static_assert(offsetof(NvmeIdentifyNamespace, flbas) == 26 && offsetof(NvmeIdentifyNamespace, dlfeat) == 33);
static_assert(offsetof(NvmeIdentifyNamespace, lbaf) == 128);

#pragma pack(pop)

}  // namespace plat
