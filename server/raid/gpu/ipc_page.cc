/*
 * Refreshes the shared page and keeps the host's queue-pair table. The table is allocated on first
 * use with every byte 0xFF, and setup_nvme_qp then fills one entry at a time and adds its index to
 * the change set, which tells the caller what to copy onward. Both page methods end with a full
 * fence.
 */
#include "raid/gpu/ipc_page.h"

#include <cstring>

void IPCPage::copy_staged_records() {
  std::memcpy(static_cast<void*>(dg_work), dg_staged, sizeof(dg_work));
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void IPCPage::reset() {
  std::memset(static_cast<void*>(this), 0, sizeof(*this));
  // Must follow the memset, which would otherwise leave 0 here.
  job_dg = -1;
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

NVMeQueuePairTable& nvme_qp_table() {
  static NVMeQueuePairTable* table = [] {
    auto* t = new NVMeQueuePairTable;
    std::memset(static_cast<void*>(t->data()), 0xFF, sizeof(NVMeQueuePairTable));
    return t;
  }();
  return *table;
}

void fill_nvme_qp_table_ones() {
  std::memset(static_cast<void*>(nvme_qp_table().data()), 0xFF, sizeof(NVMeQueuePairTable));
}

void setup_nvme_qp(int index, std::uint16_t q, std::uint32_t stride, const DmaBufDesc& doorbell,
                   const DmaBufDesc& sq, const DmaBufDesc& cq, QpKind kind, NVMeQpChangeSet& changed) {
  NVMeQueuePair& e = nvme_qp_table()[static_cast<std::size_t>(index)];
  // The doorbell offsets are 32-bit products, as the GPU code computes them.
  const std::uint32_t sq_off = 2u * q * stride;
  const std::uint32_t cq_off = (2u * q + 1u) * stride;
  e.sq_phys = sq.phys;
  e.sq_db_dev = doorbell.dev + sq_off;
  e.sq_db_host = doorbell.host + sq_off;
  e.sq_tail = 0;
  e.rsvd28 = 0;
  e.cq_phys = cq.phys;
  e.cq_db_dev = doorbell.dev + cq_off;
  e.cq_db_host = doorbell.host + cq_off;
  e.cq_head = 0;
  e.rsvd60 = 0;
  e.sq_dev = sq.dev;
  e.sq_host = sq.host;
  e.cq_dev = cq.dev;
  e.cq_host = cq.host;
  e.qid = q;
  e.ready = 1;
  const bool pd = kind == QpKind::physical_drive;
  if (sq.host) std::memset(reinterpret_cast<void*>(sq.host), 0, pd ? kPdSqBytes : kDgSqBytes);
  if (cq.host) std::memset(reinterpret_cast<void*>(cq.host), 0, pd ? kPdCqBytes : kDgCqBytes);
  changed.insert(index);
}
