/*
 * Fixes the byte layout of the command payloads and the numeric codes that select the commands.
 * The envelope header carries a sub-code and lengths, and the other packed structs describe
 * individual payloads, which handlers copy out of raw byte spans. Compile-time checks after the
 * structs pin sizes and offsets, so an accidental layout change stops the build. The drive group
 * and virtual drive create records are also kept in the driver state and saved as raw hex, so
 * their layout is a file format as well.
 */
#pragma once

// The simulated miniport's view of the service-command records: what the kernel driver reads from
// and writes into each payload. Little-endian, packed; sizes and offsets are the wire format.

#include <cstddef>
#include <cstdint>

namespace sim::mp {

inline constexpr std::uint32_t kServiceIoctl = 0x4D038;  // IOCTL_MINIPORT_PROCESS_SERVICE_IRP

// Follows the Windows control code layout, where the function number sits above two method bits:
// hence the factor 4. For 0x900 this is 0x40000 + 0x2400 = 0x42400.
constexpr std::uint32_t sub_code(std::uint32_t function) { return 0x40000u + 4u * function; }

// The function numbers are spelled out one by one because the sequence has gaps (0x910, 0x912 and
// 0x914, for example). Adding an entry therefore does not shift the others.
enum SubCode : std::uint32_t {
  kGetDmaPool = sub_code(0x900),
  kMapAddr = sub_code(0x901),
  kUnmapAddr = sub_code(0x902),
  kGetPreallocMem = sub_code(0x903),
  kQueryPciNvme = sub_code(0x904),
  kPciNvmeDealloc = sub_code(0x905),
  kPciNvmeReset = sub_code(0x906),
  kAllocId = sub_code(0x907),
  kFreeId = sub_code(0x908),
  kBlkCreate = sub_code(0x909),
  kBlkDestroy = sub_code(0x90A),
  kBlkReset = sub_code(0x90B),
  kDgCreate = sub_code(0x90C),
  kDgDestroy = sub_code(0x90D),
  kVdCreate = sub_code(0x90E),
  kVdDestroy = sub_code(0x90F),
  kVdResume = sub_code(0x911),
  kGetCpuNr = sub_code(0x913),
  kDgReset = sub_code(0x915),
  kDblfwSetup = sub_code(0x916),
  kDblfwClear = sub_code(0x917),
  kGetVersion = sub_code(0x918),
  kForceKmemSet = sub_code(0x919),
  kPciInternalIo = sub_code(0x91B),
  kOpalSend = sub_code(0x91D),
  kOpalRecv = sub_code(0x91E),
  kSetPdDgId = sub_code(0x91F),
  kPciNvmeCtrlerDisable = sub_code(0x920),
  kDgResume = sub_code(0x921),
  kGetTestInfo = sub_code(0x922),
  kPciConfigRead = sub_code(0xD13),
  kPciConfigWrite = sub_code(0xD14),
};
// Samples from both number ranges, 0x9xx and 0xDxx, checked against literal codes so that a change
// to the formula is noticed.
static_assert(kGetDmaPool == 0x42400 && kVdResume == 0x42444 && kGetTestInfo == 0x42488 &&
              kPciConfigRead == 0x4344C && kPciConfigWrite == 0x43450);

// Within this struct the name sub_code means the field and hides the function above.
struct __attribute__((packed)) EnvelopeHeader {
  std::uint32_t total_length;
  std::uint32_t sub_code;
  std::uint32_t payload_length;
};
// The size alone would not reveal two swapped fields of equal width; the offsets do. The same
// pairing is used for the records below.
static_assert(sizeof(EnvelopeHeader) == 12 && offsetof(EnvelopeHeader, sub_code) == 4 &&
              offsetof(EnvelopeHeader, payload_length) == 8);

// The location word has the form miniport_pci_location returns, so it can serve as a key into the
// map from miniport_pci_functions. The value field holds at most four bytes, although width itself
// is 64 bits.
struct __attribute__((packed)) PciConfig {
  std::uint64_t location;  // bits 0-7 function, 8-15 device, 16-23 bus, 24-40 domain
  std::uint32_t offset;
  std::uint32_t value;
  std::uint64_t width;
};
static_assert(sizeof(PciConfig) == 24 && offsetof(PciConfig, offset) == 8 && offsetof(PciConfig, value) == 12 &&
              offsetof(PciConfig, width) == 16);

// The physical address comes first here, while the mapping journal's MapEntry stores host before
// phys. The two cannot be copied into each other as a block.
struct __attribute__((packed)) MapAddr {
  std::uint64_t phys_addr;
  std::uint64_t mapped_addr;
  std::uint64_t length;
};
static_assert(sizeof(MapAddr) == 24 && offsetof(MapAddr, mapped_addr) == 8 && offsetof(MapAddr, length) == 16);

// The number in a reserved field's name is its byte offset. For example, serial starts at 339 and
// takes 20 bytes, so rsvd359 follows and its 9 bytes bring timeout_ms to 368. Resizing a field
// means renaming and resizing the padding after it.
struct __attribute__((packed)) NvmeQuery {
  std::uint64_t bar0;
  std::uint8_t rsvd8[8];
  std::uint64_t nr_sectors;
  std::uint32_t instance;
  std::int32_t nrq;
  std::uint16_t db_stride;
  std::uint16_t force_dblfwd;
  std::uint16_t qlen;
  std::uint16_t mdts;
  std::uint16_t lba_shift;
  std::uint16_t mpsmin;
  std::uint8_t rsvd44[32];
  char nqn[223];
  char model[40];
  char serial[20];
  std::uint8_t rsvd359[9];
  std::uint32_t timeout_ms;
  std::uint32_t nsid;
  std::uint8_t rsvd376[8];
};
static_assert(sizeof(NvmeQuery) == 384 && offsetof(NvmeQuery, nr_sectors) == 16 && offsetof(NvmeQuery, instance) == 24 &&
              offsetof(NvmeQuery, nrq) == 28 && offsetof(NvmeQuery, db_stride) == 32 &&
              offsetof(NvmeQuery, force_dblfwd) == 34 && offsetof(NvmeQuery, qlen) == 36 &&
              offsetof(NvmeQuery, mdts) == 38 && offsetof(NvmeQuery, lba_shift) == 40 &&
              offsetof(NvmeQuery, mpsmin) == 42 && offsetof(NvmeQuery, nqn) == 76 && offsetof(NvmeQuery, model) == 299 &&
              offsetof(NvmeQuery, serial) == 339 && offsetof(NvmeQuery, timeout_ms) == 368 &&
              offsetof(NvmeQuery, nsid) == 372);

struct __attribute__((packed)) DevReset {
  std::uint32_t dg_id;
  std::uint32_t instance;
};
static_assert(sizeof(DevReset) == 8 && offsetof(DevReset, instance) == 4);

// The device name is UTF-16, declared as char16_t because wchar_t is four bytes on Linux and would
// double the field. The sum is 8 + 256 + 512 = 776.
struct __attribute__((packed)) BlkCreate {
  std::uint32_t instance;
  std::uint32_t nr_queues;
  char path[256];
  char16_t pdo_name[256];
};
static_assert(sizeof(BlkCreate) == 776 && offsetof(BlkCreate, nr_queues) == 4 && offsetof(BlkCreate, path) == 8 &&
              offsetof(BlkCreate, pdo_name) == 264);

// instance comes first and dg_id last, the reverse of DevReset. All are 32-bit integers, so a
// mix-up would compile; assign them by name.
struct __attribute__((packed)) DblfwSetup {
  std::uint32_t instance;
  std::uint32_t nrq;
  std::uint32_t dg_id;
};
static_assert(sizeof(DblfwSetup) == 12 && offsetof(DblfwSetup, nrq) == 4 && offsetof(DblfwSetup, dg_id) == 8);

// The four 32-bit fields add up to 16 bytes, which puts buffer on an 8-byte boundary.
struct __attribute__((packed)) InternalIo {
  std::uint32_t pd_id;
  std::uint32_t instance;
  std::uint32_t type;  // 0 read, 1 write, 2 flush
  std::uint32_t zero;
  std::uint64_t buffer;
  std::uint64_t offset;
  std::uint64_t length;
};
static_assert(sizeof(InternalIo) == 40 && offsetof(InternalIo, instance) == 4 && offsetof(InternalIo, type) == 8 &&
              offsetof(InternalIo, zero) == 12 && offsetof(InternalIo, buffer) == 16 && offsetof(InternalIo, offset) == 24 &&
              offsetof(InternalIo, length) == 32);

// dg_id is signed here, unlike in the other records. The saved state reads its pd_dg_ids as signed
// 32-bit numbers too, so a negative id survives a reload.
struct __attribute__((packed)) SetPdDgId {
  char guid[224];
  std::int32_t dg_id;
};
static_assert(sizeof(SetPdDgId) == 228 && offsetof(SetPdDgId, dg_id) == 224);

struct __attribute__((packed)) TestInfo {
  std::int32_t total_gpu_request;
  std::int32_t inflight_gpu_request;
  std::int32_t total_cpu_request;
  std::int32_t inflight_cpu_request;
};
static_assert(sizeof(TestInfo) == 16 && offsetof(TestInfo, inflight_gpu_request) == 4 &&
              offsetof(TestInfo, total_cpu_request) == 8 && offsetof(TestInfo, inflight_cpu_request) == 12);

// dg_create refuses a record whose reserved bytes are not zero. The reserved fields also place
// block_num at 8 and state at 20, and fill the record up to 160 bytes. Its saved form is 320 hex
// digits, and a text of another length is not read back.
struct __attribute__((packed)) DgCreate {
  std::uint32_t dg_id;
  std::uint8_t rsvd4[4];
  std::uint64_t block_num;
  std::uint8_t parity_count;
  std::uint8_t nr_members;
  std::uint8_t rsvd18[2];
  std::uint32_t state;
  std::uint32_t mode;
  // The high 16 bits of an entry are the instance, with 0xFFFF for a missing member: 0x00050000
  // names instance 5. Entries from nr_members onwards must be zero.
  std::uint32_t members[32];
  std::uint8_t rsvd156[4];
};
static_assert(sizeof(DgCreate) == 160 && offsetof(DgCreate, block_num) == 8 && offsetof(DgCreate, parity_count) == 16 &&
              offsetof(DgCreate, nr_members) == 17 && offsetof(DgCreate, state) == 20 && offsetof(DgCreate, mode) == 24 &&
              offsetof(DgCreate, members) == 28 && offsetof(DgCreate, rsvd156) == 156);

// Carries no member count: dg_resume takes it from the group created earlier and checks the list
// against that.
struct __attribute__((packed)) DgResume {
  std::uint32_t dg_id;
  std::uint32_t state;
  std::uint32_t readonly;
  std::uint32_t members[32];
};
static_assert(sizeof(DgResume) == 140 && offsetof(DgResume, state) == 4 && offsetof(DgResume, readonly) == 8 &&
              offsetof(DgResume, members) == 12);

// The text fields begin at 68 and have odd lengths, so nguid and eui64 land on odd offsets; they
// are byte arrays for that reason as much as any. vd_id must fit in 16 bits because vd_create
// packs it with dg_id into one key.
struct __attribute__((packed)) VdCreate {
  std::uint64_t block_offset;
  std::uint64_t block_num;
  std::uint32_t dg_id;
  std::uint32_t vd_id;
  std::uint32_t optimal;
  std::uint32_t xfer_limit;
  std::uint32_t data_members_m1;
  std::uint8_t rsvd36[32];
  char nqn[223];
  char model[40];
  char serial[20];
  char fw_rev[8];
  std::uint8_t nguid[16];
  std::uint8_t eui64[8];
  std::uint8_t xfer_shift;
  std::uint8_t redundant;
  std::uint8_t zero385;
  std::uint8_t no_force_kmem;
  std::uint8_t rsvd387[5];
};
static_assert(sizeof(VdCreate) == 392 && offsetof(VdCreate, block_num) == 8 && offsetof(VdCreate, dg_id) == 16 &&
              offsetof(VdCreate, vd_id) == 20 && offsetof(VdCreate, optimal) == 24 && offsetof(VdCreate, xfer_limit) == 28 &&
              offsetof(VdCreate, data_members_m1) == 32 && offsetof(VdCreate, rsvd36) == 36 &&
              offsetof(VdCreate, nqn) == 68 && offsetof(VdCreate, model) == 291 && offsetof(VdCreate, serial) == 331 &&
              offsetof(VdCreate, fw_rev) == 351 && offsetof(VdCreate, nguid) == 359 && offsetof(VdCreate, eui64) == 375 &&
              offsetof(VdCreate, xfer_shift) == 383 && offsetof(VdCreate, redundant) == 384 &&
              offsetof(VdCreate, zero385) == 385 && offsetof(VdCreate, no_force_kmem) == 386 &&
              offsetof(VdCreate, rsvd387) == 387);

struct __attribute__((packed)) VdResume {
  std::uint32_t vd_key;
  std::uint32_t optimal;
};
static_assert(sizeof(VdResume) == 8 && offsetof(VdResume, optimal) == 4);

// The header part ends at 164, and rsvd164 moves the first 64-bit array to 168. Four arrays of 128
// entries add 4096 bytes, for 4264 in total, which is more than a 4 KiB page.
struct __attribute__((packed)) DmaPool {
  std::uint32_t nr_nodes;
  std::uint32_t kern_extra_pages;
  std::uint32_t gpu_extra_pages;
  std::uint32_t kern_pages;
  std::uint32_t gpu_pages;
  std::uint8_t opaque20[16];
  std::uint8_t node_ids[128];
  std::uint8_t rsvd164[4];
  std::uint64_t kern_pool[128];
  std::uint64_t gpu_pool[128];
  std::uint64_t kern_table[128];
  std::uint64_t gpu_table[128];
};
static_assert(sizeof(DmaPool) == 4264 && offsetof(DmaPool, kern_extra_pages) == 4 && offsetof(DmaPool, gpu_extra_pages) == 8 &&
              offsetof(DmaPool, kern_pages) == 12 && offsetof(DmaPool, gpu_pages) == 16 && offsetof(DmaPool, opaque20) == 20 &&
              offsetof(DmaPool, node_ids) == 36 && offsetof(DmaPool, kern_pool) == 168 &&
              offsetof(DmaPool, gpu_pool) == 1192 && offsetof(DmaPool, kern_table) == 2216 &&
              offsetof(DmaPool, gpu_table) == 3240);

// The table is longer than what gets filled: 5480 slots of 8 bytes make 43840 bytes, and 5480 -
// 5221 leaves 259 slots over.
inline constexpr std::size_t kPreallocEntries = 5480;
inline constexpr std::size_t kPreallocBuffers = 5221;  // entries the driver fills
static_assert(kPreallocEntries * 8 == 43840);

// The two single bytes after target bring comid to the even offset 6 and length to 8.
struct __attribute__((packed)) OpalHeader {
  std::uint32_t target;
  std::uint8_t protocol;
  std::uint8_t zero;
  std::uint16_t comid;
  std::uint32_t length;
};
static_assert(sizeof(OpalHeader) == 12 && offsetof(OpalHeader, protocol) == 4 && offsetof(OpalHeader, comid) == 6 &&
              offsetof(OpalHeader, length) == 8);

// Codes of the driver's custom event about a drive (its text is the drive's NQN).
enum DriverEventCode : std::uint32_t {
  kEventHotPlug = 0,
  kEventHotRemove = 1,
  kEventReset = 2,
  kEventError = 3,
  kEventIdleCheck = 4,
};

}  // namespace sim::mp
