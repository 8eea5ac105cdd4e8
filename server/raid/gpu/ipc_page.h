#pragma once

// The memory the service shares with the resident GPU kernels besides the queue buffers:
//  - IPCPage, the 4096-byte control page (host buffer 0 of the DMA space). Both sides read and
//    write it while the kernels run, without locks and with one writer per field; every access
//    from the service goes through the accessors below, which load and store the naturally
//    aligned field atomically;
//  - IPCDriveGroupRecord with its IPCDgMember entries, the 288-byte drive-group records inside
//    the page (a staged copy the drive-group object writes, a working copy the GPU thread copies
//    over it before each launch);
//  - the NVMeQueuePair table, 2592 queue-pair descriptors kept in the service and mirrored into
//    the GPU variable nvme_qps, with the queue-pair set-up that fills one entry.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>

#include "hw/driver/dma_buf.h"
#include "hw/drives/gpu_views.h"
#include "tvshared/model_limits.h"

// The drive-instance count kIpcMaxPds and the queue count kNvmePdQueues are the drives' (gpu_views.h).
// One group record per group of the model, each with a slot for every drive of the model.
inline constexpr int kIpcMaxDgs = tvshared::kMaxDgs;
inline constexpr int kIpcMaxDgMembers = tvshared::kMaxPds;
inline constexpr int kIpcPrimaryBlocks = 6;      // heartbeat rows of the primary grid
inline constexpr int kIpcPrimaryWarps = 12;      // warps per primary block
inline constexpr int kIpcSecondaryBlocks = 3;
inline constexpr int kIpcSecondaryWarps = 32;

// One member of a drive-group record (8 bytes).
struct IPCDgMember {
  std::uint8_t instance;     // the drive's slot in the GPU tables
  std::uint8_t state;        // PhysicalDriveState
  std::uint8_t type_flags;   // pd_type | kMemberMediaFlag | kMemberForceKmem
  std::uint8_t shift_qlen;   // (lba_shift << 4) | (qlen & 0xF)
  std::uint32_t nsid;
};
static_assert(sizeof(IPCDgMember) == 8 && offsetof(IPCDgMember, state) == 1 && offsetof(IPCDgMember, type_flags) == 2 &&
              offsetof(IPCDgMember, shift_qlen) == 3 && offsetof(IPCDgMember, nsid) == 4);
inline constexpr std::uint8_t kMemberMediaFlag = 0x80;
inline constexpr std::uint8_t kMemberForceKmem = 0x40;
constexpr std::uint8_t ipc_member_shift_qlen(unsigned lba_shift, unsigned qlen) {
  return static_cast<std::uint8_t>((lba_shift << 4) | (qlen & 0xF));
}

// A drive group's record (288 bytes); bytes not named here belong to the GPU code.
struct IPCDriveGroupRecord {
  std::uint16_t mode;
  std::uint16_t state;            // written only while the group is active
  std::uint8_t member_count;      // non-zero: the group is active
  std::uint8_t cc_policy;         // non-zero: a consistency check runs on the group
  std::uint8_t flags;             // bit 0: read-only; the other bits are kept
  std::uint8_t zero_init;         // 1 while DGF_ZERO_INIT is set
  std::uint8_t job_speed;         // 16 while zero-initialising, else the low byte of rebuild_speed
  std::uint8_t gpu9[7];
  std::uint64_t block_num;
  std::uint64_t job_start;        // start position of the background job
  IPCDgMember members[kIpcMaxDgMembers];
};
static_assert(sizeof(IPCDriveGroupRecord) == 288);
static_assert(offsetof(IPCDriveGroupRecord, state) == 2 && offsetof(IPCDriveGroupRecord, member_count) == 4 &&
              offsetof(IPCDriveGroupRecord, cc_policy) == 5 && offsetof(IPCDriveGroupRecord, flags) == 6 &&
              offsetof(IPCDriveGroupRecord, zero_init) == 7 && offsetof(IPCDriveGroupRecord, job_speed) == 8 &&
              offsetof(IPCDriveGroupRecord, block_num) == 16 && offsetof(IPCDriveGroupRecord, job_start) == 24 &&
              offsetof(IPCDriveGroupRecord, members) == 32);
inline constexpr std::uint8_t kDgRecordReadOnly = 0x01;

// Atomic access to one naturally aligned field of shared memory.
template <class T>
inline T ipc_load(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}
template <class T>
inline void ipc_store(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

// The GPU control page. Fields are named by their use; gpu* arrays belong to the GPU code.
struct alignas(8) IPCPage {
  std::uint64_t pending_work;                                   // 0
  IPCDriveGroupRecord dg_work[kIpcMaxDgs];                      // 8: the GPU's working copies
  IPCDriveGroupRecord dg_staged[kIpcMaxDgs];                    // 1160: written by the drive groups
  std::uint64_t request_version;                                // 2312
  std::uint64_t ack_version;                                    // 2320
  std::int32_t pd_state[kIpcMaxPds];                            // 2328
  std::uint64_t rebuild_pos[kIpcMaxPds];                        // 2456
  std::uint8_t rebuild_list[kIpcMaxPds];                        // 2712
  std::uint64_t job_pos;                                        // 2744
  std::uint64_t job_end;                                        // 2752
  std::int16_t job_dg;                                          // 2760: -1 for none
  std::uint16_t cc_events_pending;                              // 2762
  std::uint32_t rebuild_count;                                  // 2764
  std::uint32_t hb_primary[kIpcPrimaryBlocks * kIpcPrimaryWarps];        // 2768
  std::uint32_t hb_secondary[kIpcSecondaryBlocks * kIpcSecondaryWarps];  // 3056
  std::uint8_t primary_status[kIpcPrimaryBlocks];               // 3440
  std::uint8_t secondary_status[kIpcSecondaryBlocks * kIpcSecondaryWarps];  // 3446
  std::uint8_t gpu3542[2];
  std::uint32_t primary_blocks;                                 // 3544
  std::uint32_t dma_errors[kIpcMaxPds];                         // 3548
  std::uint32_t assert_code;                                    // 3676
  std::uint8_t report_done;                                     // 3680
  std::uint8_t gpu3681[4096 - 3681];

  // ---- accessors (atomic loads and stores) ---------------------------------------------------
  std::uint64_t get_pending_work() const { return ipc_load(pending_work); }
  std::uint64_t get_request_version() const { return ipc_load(request_version); }
  void set_request_version(std::uint64_t v) { ipc_store(request_version, v); }
  std::uint64_t get_ack_version() const { return ipc_load(ack_version); }
  void set_ack_version(std::uint64_t v) { ipc_store(ack_version, v); }
  // True while the staged (or working) record of group g marks the group active.
  bool staged_dg_active(int g) const { return ipc_load(dg_staged[g].member_count) != 0; }
  bool working_dg_active(int g) const { return ipc_load(dg_work[g].member_count) != 0; }
  bool working_dg_cc_running(int g) const { return ipc_load(dg_work[g].cc_policy) != 0; }
  // Copies the staged drive-group records over the working copies.
  void copy_staged_records();

  std::int32_t get_pd_state(int inst) const { return ipc_load(pd_state[inst]); }
  void set_pd_state(int inst, std::int32_t s) { ipc_store(pd_state[inst], s); }
  std::uint64_t get_rebuild_pos(int inst) const { return ipc_load(rebuild_pos[inst]); }
  void set_rebuild_pos(int inst, std::uint64_t pos) { ipc_store(rebuild_pos[inst], pos); }
  std::uint8_t get_rebuild_inst(int i) const { return ipc_load(rebuild_list[i]); }
  std::uint32_t get_rebuild_count() const { return ipc_load(rebuild_count); }
  std::uint64_t get_job_pos() const { return ipc_load(job_pos); }
  std::uint64_t get_job_end() const { return ipc_load(job_end); }
  std::int16_t get_job_dg() const { return ipc_load(job_dg); }
  void set_job_dg(std::int16_t dg) { ipc_store(job_dg, dg); }
  std::uint16_t get_cc_events_pending() const { return ipc_load(cc_events_pending); }
  void set_cc_events_pending(std::uint16_t v) { ipc_store(cc_events_pending, v); }

  std::uint32_t* primary_stamp(int block, int warp) { return &hb_primary[kIpcPrimaryWarps * block + warp]; }
  std::uint32_t* secondary_stamp(int block, int warp) { return &hb_secondary[kIpcSecondaryWarps * block + warp]; }
  std::uint32_t get_dma_errors(int inst) const { return ipc_load(dma_errors[inst]); }
  std::uint32_t get_assert_code() const { return ipc_load(assert_code); }
  void set_assert_code(std::uint32_t c) { ipc_store(assert_code, c); }
  bool get_report_done() const { return ipc_load(report_done) != 0; }
  void set_report_done(bool done) { ipc_store(report_done, std::uint8_t(done ? 1 : 0)); }

  // The start-up state: all zero except job_dg = -1.
  void reset();
};
static_assert(sizeof(IPCPage) == 4096);
static_assert(offsetof(IPCPage, dg_work) == 8 && offsetof(IPCPage, dg_staged) == 1160 &&
              offsetof(IPCPage, request_version) == 2312 && offsetof(IPCPage, ack_version) == 2320 &&
              offsetof(IPCPage, pd_state) == 2328 && offsetof(IPCPage, rebuild_pos) == 2456 &&
              offsetof(IPCPage, rebuild_list) == 2712 && offsetof(IPCPage, job_pos) == 2744 &&
              offsetof(IPCPage, job_end) == 2752 && offsetof(IPCPage, job_dg) == 2760 &&
              offsetof(IPCPage, cc_events_pending) == 2762 && offsetof(IPCPage, rebuild_count) == 2764 &&
              offsetof(IPCPage, hb_primary) == 2768 && offsetof(IPCPage, hb_secondary) == 3056 &&
              offsetof(IPCPage, primary_status) == 3440 && offsetof(IPCPage, secondary_status) == 3446 &&
              offsetof(IPCPage, primary_blocks) == 3544 && offsetof(IPCPage, dma_errors) == 3548 &&
              offsetof(IPCPage, assert_code) == 3676 && offsetof(IPCPage, report_done) == 3680);

// The control page at a host address (the DMA space's ipc_page().host).
inline IPCPage* ipc_page_at(std::uint64_t host_addr) { return reinterpret_cast<IPCPage*>(host_addr); }

// ---- the NVMe queue-pair table --------------------------------------------------------------

struct NVMeQueuePair {
  std::uint64_t sq_phys;          // 0
  std::uint64_t sq_db_dev;        // 8
  std::uint64_t sq_db_host;       // 16
  std::uint32_t sq_tail;          // 24
  std::uint32_t rsvd28;
  std::uint64_t cq_phys;          // 32
  std::uint64_t cq_db_dev;        // 40
  std::uint64_t cq_db_host;       // 48
  std::uint32_t cq_head;          // 56
  std::uint32_t rsvd60;
  std::uint64_t sq_dev;           // 64
  std::uint64_t sq_host;          // 72
  std::uint64_t cq_dev;           // 80
  std::uint64_t cq_host;          // 88
  std::uint16_t qid;              // 96
  std::uint8_t gpu98;             // kept by the set-up
  std::uint8_t ready;             // 99: 1 once set up
  std::uint8_t gpu100[28];
};
static_assert(sizeof(NVMeQueuePair) == 128);
static_assert(offsetof(NVMeQueuePair, sq_db_dev) == 8 && offsetof(NVMeQueuePair, sq_db_host) == 16 &&
              offsetof(NVMeQueuePair, sq_tail) == 24 && offsetof(NVMeQueuePair, cq_phys) == 32 &&
              offsetof(NVMeQueuePair, cq_db_dev) == 40 && offsetof(NVMeQueuePair, cq_db_host) == 48 &&
              offsetof(NVMeQueuePair, cq_head) == 56 && offsetof(NVMeQueuePair, sq_dev) == 64 &&
              offsetof(NVMeQueuePair, sq_host) == 72 && offsetof(NVMeQueuePair, cq_dev) == 80 &&
              offsetof(NVMeQueuePair, cq_host) == 88 && offsetof(NVMeQueuePair, qid) == 96 &&
              offsetof(NVMeQueuePair, gpu98) == 98 && offsetof(NVMeQueuePair, ready) == 99);

inline constexpr int kNvmeDgQueues = 128;      // queues 1..128 per drive group
inline constexpr int kNvmeQpPdEntries = kIpcMaxPds * kNvmePdQueues;            // 2080
inline constexpr int kNvmeQpEntries = kNvmeQpPdEntries + kIpcMaxDgs * kNvmeDgQueues;  // 2592
static_assert(kNvmeQpEntries * sizeof(NVMeQueuePair) == 331776);

using NVMeQueuePairTable = std::array<NVMeQueuePair, kNvmeQpEntries>;

// The process-wide table (filled with 0xFF bytes by the service host before anything else).
NVMeQueuePairTable& nvme_qp_table();
void fill_nvme_qp_table_ones();

// Entry index of queue q (1..65) of physical-drive slot s, and of queue q (1..128) of group g.
constexpr int pd_qp_index(int slot, int q) { return kNvmePdQueues * slot + q - 1; }
constexpr int dg_qp_index(int dg, int q) { return kNvmeQpPdEntries + kNvmeDgQueues * dg + q - 1; }
static_assert(pd_qp_index(31, 65) == 2079 && dg_qp_index(0, 1) == 2080 && dg_qp_index(3, 128) == 2591);

// Queue memory sizes the set-up clears.
enum class QpKind { physical_drive, drive_group };
inline constexpr std::size_t kPdSqBytes = 32768, kPdCqBytes = 8192;
inline constexpr std::size_t kDgSqBytes = 65536, kDgCqBytes = 16384;

// The queue-pair set-up: fills entry `index` of the table for queue q with doorbell stride
// `stride` bytes on the doorbell base `doorbell` (host and device addresses), the submission and
// completion buffers `sq` and `cq`, zeroes the queue memory of the kind and adds the index to
// `changed`. Byte 98 and bytes 100..127 keep their values.
void setup_nvme_qp(int index, std::uint16_t q, std::uint32_t stride, const DmaBufDesc& doorbell,
                   const DmaBufDesc& sq, const DmaBufDesc& cq, QpKind kind, NVMeQpChangeSet& changed);
