#pragma once

// Wire records of the kernel driver's service-command channel.
//
// Every record is shared byte for byte with the kernel-mode miniport: offsets, widths and reserved
// bytes are binding, integers are little-endian, and every byte the service does not set is zero
// (value-initialise a record with `{}` before filling it).

#include <cstddef>
#include <cstdint>

#include "common/vd_key.h"

// Control code of the miniport service request (storage-port interface).
inline constexpr uint32_t IOCTL_MINIPORT_PROCESS_SERVICE_IRP = 0x4D038;

// Sub-codes: controller device type (4), function F, buffered, any access.
constexpr uint32_t tarvo_sub_code(uint32_t function) { return 0x40000u + 4u * function; }

inline constexpr uint32_t IOCTL_GET_DMA_POOL = tarvo_sub_code(0x900);            // 0x42400
inline constexpr uint32_t IOCTL_MAP_ADDR = tarvo_sub_code(0x901);                // 0x42404
inline constexpr uint32_t IOCTL_UNMAP_ADDR = tarvo_sub_code(0x902);              // 0x42408
inline constexpr uint32_t IOCTL_GET_PREALLOC_MEM = tarvo_sub_code(0x903);        // 0x4240C
inline constexpr uint32_t IOCTL_QUERY_PCI_NVME = tarvo_sub_code(0x904);          // 0x42410
inline constexpr uint32_t IOCTL_PCI_NVME_DEALLOC = tarvo_sub_code(0x905);        // 0x42414
inline constexpr uint32_t IOCTL_PCI_NVME_RESET = tarvo_sub_code(0x906);          // 0x42418
inline constexpr uint32_t IOCTL_ALLOC_ID = tarvo_sub_code(0x907);                // 0x4241C
inline constexpr uint32_t IOCTL_FREE_ID = tarvo_sub_code(0x908);                 // 0x42420
inline constexpr uint32_t IOCTL_BLK_CREATE = tarvo_sub_code(0x909);              // 0x42424
inline constexpr uint32_t IOCTL_BLK_DESTROY = tarvo_sub_code(0x90A);             // 0x42428
inline constexpr uint32_t IOCTL_BLK_RESET = tarvo_sub_code(0x90B);               // 0x4242C
inline constexpr uint32_t IOCTL_DG_CREATE = tarvo_sub_code(0x90C);               // 0x42430
inline constexpr uint32_t IOCTL_DG_DESTROY = tarvo_sub_code(0x90D);              // 0x42434
inline constexpr uint32_t IOCTL_VD_CREATE = tarvo_sub_code(0x90E);               // 0x42438
inline constexpr uint32_t IOCTL_VD_DESTROY = tarvo_sub_code(0x90F);              // 0x4243C
inline constexpr uint32_t IOCTL_VD_RESUME = tarvo_sub_code(0x911);               // 0x42444
inline constexpr uint32_t IOCTL_GET_CPU_NR = tarvo_sub_code(0x913);              // 0x4244C
inline constexpr uint32_t IOCTL_DG_RESET = tarvo_sub_code(0x915);                // 0x42454
inline constexpr uint32_t IOCTL_DBLFW_SETUP = tarvo_sub_code(0x916);             // 0x42458
inline constexpr uint32_t IOCTL_DBLFW_CLEAR = tarvo_sub_code(0x917);             // 0x4245C
inline constexpr uint32_t IOCTL_GET_VERSION = tarvo_sub_code(0x918);             // 0x42460
inline constexpr uint32_t IOCTL_FORCEKMEM_SET = tarvo_sub_code(0x919);           // 0x42464
inline constexpr uint32_t IOCTL_PCI_INTERNAL_IO = tarvo_sub_code(0x91B);         // 0x4246C
inline constexpr uint32_t IOCTL_OPAL_SEND = tarvo_sub_code(0x91D);               // 0x42474
inline constexpr uint32_t IOCTL_OPAL_RECV = tarvo_sub_code(0x91E);               // 0x42478
inline constexpr uint32_t IOCTL_SET_PD_DG_ID = tarvo_sub_code(0x91F);            // 0x4247C
inline constexpr uint32_t IOCTL_PCI_NVME_CTRLER_DISABLE = tarvo_sub_code(0x920); // 0x42480
inline constexpr uint32_t IOCTL_DG_RESUME = tarvo_sub_code(0x921);               // 0x42484
inline constexpr uint32_t IOCTL_GET_TEST_INFO = tarvo_sub_code(0x922);           // 0x42488
inline constexpr uint32_t IOCTL_PCI_CONFIG_READ = tarvo_sub_code(0xD13);         // 0x4344C
inline constexpr uint32_t IOCTL_PCI_CONFIG_WRITE = tarvo_sub_code(0xD14);        // 0x43450

static_assert(IOCTL_GET_DMA_POOL == 0x42400 && IOCTL_VD_RESUME == 0x42444 &&
              IOCTL_GET_TEST_INFO == 0x42488 && IOCTL_PCI_CONFIG_READ == 0x4344C &&
              IOCTL_PCI_CONFIG_WRITE == 0x43450);

// Codes of the driver's custom event about a drive, posted on the driver's handle with the drive's
// NQN as its text.
inline constexpr uint32_t kDriverEventHotPlug = 0;    // a drive was hot-plugged
inline constexpr uint32_t kDriverEventHotRemove = 1;  // a drive was hot-removed
inline constexpr uint32_t kDriverEventReset = 2;      // a drive was reset
inline constexpr uint32_t kDriverEventError = 3;      // a drive reported an error
inline constexpr uint32_t kDriverEventIdleCheck = 4;  // the adaptive GPU kernel asks whether it may stop or must run

// Envelope around every payload: {total length, sub-code, payload length}, the payload, a zero word.
struct __attribute__((packed)) TarvoEnvelopeHeader {
  uint32_t total_length;   // payload length + 16
  uint32_t sub_code;
  uint32_t payload_length;
};
static_assert(sizeof(TarvoEnvelopeHeader) == 12 && offsetof(TarvoEnvelopeHeader, sub_code) == 4 &&
              offsetof(TarvoEnvelopeHeader, payload_length) == 8);
inline constexpr uint32_t TARVO_ENVELOPE_OVERHEAD = 16;

// A PCI function or slot: bits 0-7 function, 8-15 device, 16-23 bus, 24-40 domain.
using PciLocation = uint64_t;

constexpr PciLocation make_pci_location(uint32_t domain, uint32_t bus, uint32_t device, uint32_t function) {
  return (uint64_t(domain & 0x1FFFF) << 24) | (uint64_t(bus & 0xFF) << 16) | (uint64_t(device & 0xFF) << 8) |
         uint64_t(function & 0xFF);
}
constexpr uint32_t pci_location_domain(PciLocation l) { return uint32_t((l >> 24) & 0x1FFFF); }
constexpr uint32_t pci_location_bus(PciLocation l) { return uint32_t((l >> 16) & 0xFF); }
constexpr uint32_t pci_location_device(PciLocation l) { return uint32_t((l >> 8) & 0xFF); }
constexpr uint32_t pci_location_function(PciLocation l) { return uint32_t(l & 0xFF); }

// IOCTL_PCI_CONFIG_READ / IOCTL_PCI_CONFIG_WRITE.
struct __attribute__((packed)) PciConfigRecord {
  uint64_t location;
  uint32_t offset;   // 0..4095
  uint32_t value;    // zero on a read
  uint64_t width;    // 1, 2 or 4
};
static_assert(sizeof(PciConfigRecord) == 24);
static_assert(offsetof(PciConfigRecord, offset) == 8 && offsetof(PciConfigRecord, value) == 12 &&
              offsetof(PciConfigRecord, width) == 16);

// IOCTL_MAP_ADDR (in and out) and IOCTL_UNMAP_ADDR (in).
struct __attribute__((packed)) MapAddrRecord {
  uint64_t phys_addr;
  uint64_t mapped_addr;   // out of IOCTL_MAP_ADDR; the mapping to undo for IOCTL_UNMAP_ADDR
  uint64_t length;
};
static_assert(sizeof(MapAddrRecord) == 24);
static_assert(offsetof(MapAddrRecord, mapped_addr) == 8 && offsetof(MapAddrRecord, length) == 16);

inline constexpr size_t TARVO_NQN_FIELD = 223;

// IOCTL_QUERY_PCI_NVME (in and out). The service writes the NQN and reads the rest.
struct __attribute__((packed)) NvmeQueryRecord {
  uint64_t bar0;               // register space; doorbells start 4096 bytes further
  uint8_t rsvd8[8];
  uint64_t nr_sectors;         // usable size in 512-byte sectors; 0: controller not ready yet
  uint32_t instance;
  int32_t nrq;                 // I/O queues granted
  uint16_t db_stride;          // bytes
  uint16_t force_dblfwd;       // non-zero: the driver forces doorbell forwarding
  uint16_t qlen;
  uint16_t mdts;               // memory pages
  uint16_t lba_shift;
  uint16_t mpsmin;
  uint8_t rsvd44[32];
  char nqn[TARVO_NQN_FIELD];   // zero-terminated when shorter
  char model[40];              // space-padded, not terminated
  char serial[20];             // space-padded, not terminated
  uint8_t rsvd359[9];
  uint32_t timeout_ms;
  uint32_t nsid;
  uint8_t rsvd376[8];
};
static_assert(sizeof(NvmeQueryRecord) == 384);
static_assert(offsetof(NvmeQueryRecord, rsvd8) == 8 && offsetof(NvmeQueryRecord, rsvd44) == 44 &&
              offsetof(NvmeQueryRecord, rsvd359) == 359 && offsetof(NvmeQueryRecord, rsvd376) == 376);
static_assert(offsetof(NvmeQueryRecord, nr_sectors) == 16 && offsetof(NvmeQueryRecord, instance) == 24 &&
              offsetof(NvmeQueryRecord, nrq) == 28 && offsetof(NvmeQueryRecord, db_stride) == 32 &&
              offsetof(NvmeQueryRecord, force_dblfwd) == 34 && offsetof(NvmeQueryRecord, qlen) == 36 &&
              offsetof(NvmeQueryRecord, mdts) == 38 && offsetof(NvmeQueryRecord, lba_shift) == 40 &&
              offsetof(NvmeQueryRecord, mpsmin) == 42 && offsetof(NvmeQueryRecord, nqn) == 76 &&
              offsetof(NvmeQueryRecord, model) == 299 && offsetof(NvmeQueryRecord, serial) == 339 &&
              offsetof(NvmeQueryRecord, timeout_ms) == 368 && offsetof(NvmeQueryRecord, nsid) == 372);

// IOCTL_PCI_NVME_RESET and IOCTL_BLK_RESET.
struct __attribute__((packed)) DevResetRecord {
  uint32_t dg_id;      // 0xFFFFFFFF when the drive belongs to no group
  uint32_t instance;
};
static_assert(sizeof(DevResetRecord) == 8 && offsetof(DevResetRecord, instance) == 4);

// IOCTL_BLK_CREATE (in and out).
struct __attribute__((packed)) BlkCreateRecord {
  uint32_t instance;          // out
  uint32_t nr_queues;         // always 65
  char path[256];             // device interface path, UTF-8; sent as an empty text
  char16_t pdo_name[256];     // physical device object name, UTF-16, zero-terminated
};
static_assert(sizeof(BlkCreateRecord) == 776);
static_assert(offsetof(BlkCreateRecord, nr_queues) == 4 && offsetof(BlkCreateRecord, path) == 8 &&
              offsetof(BlkCreateRecord, pdo_name) == 264);
inline constexpr uint32_t TARVO_BLK_QUEUES = 65;

// IOCTL_DBLFW_SETUP.
struct __attribute__((packed)) DblfwSetupRecord {
  uint32_t instance;
  uint32_t nrq;
  uint32_t dg_id;   // 0..3
};
static_assert(sizeof(DblfwSetupRecord) == 12 && offsetof(DblfwSetupRecord, nrq) == 4 &&
              offsetof(DblfwSetupRecord, dg_id) == 8);

inline constexpr size_t TARVO_VERSION_FIELD = 64;   // IOCTL_GET_VERSION output
inline constexpr size_t TARVO_FORCEKMEM_FIELD = 223; // IOCTL_FORCEKMEM_SET input: NQN, rest zero

// IOCTL_PCI_INTERNAL_IO header; a write carries its data right behind it.
enum InternalIoType : uint32_t { TARVO_IO_READ = 0, TARVO_IO_WRITE = 1, TARVO_IO_FLUSH = 2 };
struct __attribute__((packed)) InternalIoRecord {
  uint32_t pd_id;      // the service's drive ID, 0..31
  uint32_t instance;
  uint32_t type;       // InternalIoType
  uint32_t zero;
  uint64_t buffer;     // caller's buffer in the service process (0 for a flush)
  uint64_t offset;     // byte offset on the drive
  uint64_t length;     // bytes (4096 for a flush)
};
static_assert(sizeof(InternalIoRecord) == 40);
static_assert(offsetof(InternalIoRecord, instance) == 4 && offsetof(InternalIoRecord, zero) == 12 &&
              offsetof(InternalIoRecord, type) == 8 && offsetof(InternalIoRecord, buffer) == 16 &&
              offsetof(InternalIoRecord, offset) == 24 && offsetof(InternalIoRecord, length) == 32);

// IOCTL_SET_PD_DG_ID.
struct __attribute__((packed)) SetPdDgIdRecord {
  char guid[224];   // at most 223 bytes, zero-padded
  int32_t dg_id;
};
static_assert(sizeof(SetPdDgIdRecord) == 228 && offsetof(SetPdDgIdRecord, dg_id) == 224);

// IOCTL_GET_TEST_INFO output.
struct __attribute__((packed)) TestInfoRecord {
  int32_t total_gpu_request;
  int32_t inflight_gpu_request;
  int32_t total_cpu_request;
  int32_t inflight_cpu_request;
};
static_assert(sizeof(TestInfoRecord) == 16 && offsetof(TestInfoRecord, inflight_gpu_request) == 4 &&
              offsetof(TestInfoRecord, total_cpu_request) == 8 && offsetof(TestInfoRecord, inflight_cpu_request) == 12);

// IOCTL_DG_CREATE. Member entry: (instance << 16) | (PhysicalDriveState & 0xFFFF).
inline constexpr size_t TARVO_DG_MAX_MEMBERS = 32;
struct __attribute__((packed)) DgCreateRecord {
  uint32_t dg_id;
  uint8_t rsvd4[4];
  uint64_t block_num;
  uint8_t parity_count;   // 1 RAID5, 2 RAID6, 0 otherwise
  uint8_t nr_members;
  uint8_t rsvd18[2];
  uint32_t state;         // driver state code
  uint32_t mode;          // DriveGroupMode
  uint32_t members[TARVO_DG_MAX_MEMBERS];
  uint8_t rsvd156[4];
};
static_assert(sizeof(DgCreateRecord) == 160);
static_assert(offsetof(DgCreateRecord, block_num) == 8 && offsetof(DgCreateRecord, parity_count) == 16 &&
              offsetof(DgCreateRecord, nr_members) == 17 && offsetof(DgCreateRecord, state) == 20 &&
              offsetof(DgCreateRecord, mode) == 24 && offsetof(DgCreateRecord, members) == 28 &&
              offsetof(DgCreateRecord, rsvd4) == 4 && offsetof(DgCreateRecord, rsvd18) == 18 &&
              offsetof(DgCreateRecord, rsvd156) == 156);

// IOCTL_DG_RESUME.
struct __attribute__((packed)) DgResumeRecord {
  uint32_t dg_id;
  uint32_t state;      // driver state code
  uint32_t readonly;   // 1 when the group is read-only
  uint32_t members[TARVO_DG_MAX_MEMBERS];
};
static_assert(sizeof(DgResumeRecord) == 140 && offsetof(DgResumeRecord, state) == 4 &&
              offsetof(DgResumeRecord, readonly) == 8 && offsetof(DgResumeRecord, members) == 12);

// Driver state codes of a drive group.
inline constexpr uint32_t TARVO_DG_STATE_OPTIMAL = 1;
inline constexpr uint32_t TARVO_DG_STATE_DEGRADED = 2;
inline constexpr uint32_t TARVO_DG_STATE_OFFLINE = 3;
inline constexpr uint32_t TARVO_DG_STATE_SYNCING = 4;

// IOCTL_VD_CREATE (in and out; the answer is not read).
struct __attribute__((packed)) VdCreateRecord {
  uint64_t block_offset;
  uint64_t block_num;
  uint32_t dg_id;
  uint32_t vd_id;
  uint32_t optimal;           // group OPTIMAL, INIT or RESYNC
  uint32_t xfer_limit;
  uint32_t data_members_m1;   // RAID5/6: data members - 1, else 0
  uint8_t rsvd36[32];
  char nqn[223];              // zero-terminated
  char model[40];             // blank-padded
  char serial[20];            // blank-padded
  char fw_rev[8];             // blank-padded
  uint8_t nguid[16];
  uint8_t eui64[8];
  uint8_t xfer_shift;         // 5..9
  uint8_t redundant;          // mode is not RAID0
  uint8_t zero385;
  uint8_t no_force_kmem;      // no member carries the force-kernel-memory mark
  uint8_t rsvd387[5];
};
static_assert(sizeof(VdCreateRecord) == 392);
static_assert(offsetof(VdCreateRecord, block_num) == 8 && offsetof(VdCreateRecord, dg_id) == 16 &&
              offsetof(VdCreateRecord, vd_id) == 20 && offsetof(VdCreateRecord, rsvd36) == 36 && offsetof(VdCreateRecord, optimal) == 24 &&
              offsetof(VdCreateRecord, xfer_limit) == 28 && offsetof(VdCreateRecord, data_members_m1) == 32 &&
              offsetof(VdCreateRecord, nqn) == 68 && offsetof(VdCreateRecord, model) == 291 &&
              offsetof(VdCreateRecord, serial) == 331 && offsetof(VdCreateRecord, fw_rev) == 351 &&
              offsetof(VdCreateRecord, nguid) == 359 && offsetof(VdCreateRecord, eui64) == 375 &&
              offsetof(VdCreateRecord, xfer_shift) == 383 && offsetof(VdCreateRecord, redundant) == 384 &&
              offsetof(VdCreateRecord, zero385) == 385 && offsetof(VdCreateRecord, no_force_kmem) == 386 &&
              offsetof(VdCreateRecord, rsvd387) == 387);

// IOCTL_VD_RESUME.
struct __attribute__((packed)) VdResumeRecord {
  uint32_t vd_key;    // tarvo_vd_key (common/vd_key.h)
  uint32_t optimal;   // group OPTIMAL or INIT
};
static_assert(sizeof(VdResumeRecord) == 8 && offsetof(VdResumeRecord, optimal) == 4);

// IOCTL_GET_DMA_POOL output: the driver's DMA pools, one kernel and one GPU pool per NUMA node.
inline constexpr size_t TARVO_MAX_NUMA_NODES = 128;
struct __attribute__((packed)) TARVO_DMA_Pool {
  uint32_t nr_nodes;            // pool pairs, at most 128
  uint32_t kern_extra_pages;    // kernel-pool pages outside its table
  uint32_t gpu_extra_pages;     // GPU-pool pages outside its table
  uint32_t kern_pages;          // kernel pool size in 4 KiB pages
  uint32_t gpu_pages;           // GPU pool size in 4 KiB pages
  uint8_t opaque20[16];
  uint8_t node_ids[TARVO_MAX_NUMA_NODES];   // node id of pool pair i
  uint8_t rsvd164[4];
  uint64_t kern_pool[TARVO_MAX_NUMA_NODES];    // indexed by node id
  uint64_t gpu_pool[TARVO_MAX_NUMA_NODES];
  uint64_t kern_table[TARVO_MAX_NUMA_NODES];
  uint64_t gpu_table[TARVO_MAX_NUMA_NODES];
};
static_assert(sizeof(TARVO_DMA_Pool) == 4264);
static_assert(offsetof(TARVO_DMA_Pool, kern_extra_pages) == 4 && offsetof(TARVO_DMA_Pool, gpu_extra_pages) == 8 &&
              offsetof(TARVO_DMA_Pool, opaque20) == 20 && offsetof(TARVO_DMA_Pool, rsvd164) == 164 &&
              offsetof(TARVO_DMA_Pool, kern_pages) == 12 && offsetof(TARVO_DMA_Pool, gpu_pages) == 16 &&
              offsetof(TARVO_DMA_Pool, node_ids) == 36 && offsetof(TARVO_DMA_Pool, kern_pool) == 168 &&
              offsetof(TARVO_DMA_Pool, gpu_pool) == 1192 && offsetof(TARVO_DMA_Pool, kern_table) == 2216 &&
              offsetof(TARVO_DMA_Pool, gpu_table) == 3240);

// IOCTL_GET_PREALLOC_MEM output: physical addresses of the queue memory buffers.
inline constexpr size_t TARVO_PREALLOC_ENTRIES = 5480;
struct __attribute__((packed)) PreallocMem {
  uint64_t addr[TARVO_PREALLOC_ENTRIES];
};
static_assert(sizeof(PreallocMem) == 43840);

// Self-encrypting-drive transfers (IOCTL_OPAL_SEND: header, L data bytes, zero word;
// IOCTL_OPAL_RECV: header with length 0, zero word; the receive buffer is the output).
struct __attribute__((packed)) OpalXferHeader {
  uint32_t target;     // drive instance
  uint8_t protocol;
  uint8_t zero;
  uint16_t comid;
  uint32_t length;     // data bytes (0 on a receive)
};
static_assert(sizeof(OpalXferHeader) == 12 && offsetof(OpalXferHeader, protocol) == 4 &&
              offsetof(OpalXferHeader, zero) == 5 && offsetof(OpalXferHeader, comid) == 6 &&
              offsetof(OpalXferHeader, length) == 8);
