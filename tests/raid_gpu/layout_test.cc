// Byte layouts shared with the GPU kernels: the control page, the drive-group record, the
// queue-pair table and its set-up.
#include <cstddef>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "raid/gpu/ipc_page.h"

namespace {

// Each offset follows from the sizes before it. Records are 288 bytes, so the four working copies
// start at 8 and the four staged ones at 8 + 4 * 288 = 1160, which puts request_version at 1160 +
// 1152 = 2312. Growing one field moves those behind it and breaks the match with the kernels.
TEST(GpuLayout, ControlPageFieldsSitAtTheirOffsets) {
  alignas(8) static IPCPage page;
  const auto* base = reinterpret_cast<const std::uint8_t*>(&page);
  // Measuring from real addresses lets the table cover array elements and the pointers the stamp
  // accessors compute, so their index arithmetic is checked too.
  auto at = [&](const void* p) { return std::size_t(static_cast<const std::uint8_t*>(p) - base); };
  const struct {
    const void* field;
    std::size_t offset;
  } table[] = {
      {&page.pending_work, 0},         {&page.dg_work[0], 8},          {&page.dg_work[3], 8 + 288 * 3},
      {&page.dg_work[1].member_count, 12 + 288}, {&page.dg_work[2].cc_policy, 13 + 288 * 2},
      {&page.dg_staged[0], 1160},      {&page.dg_staged[3].member_count, 1164 + 288 * 3},
      {&page.request_version, 2312},   {&page.ack_version, 2320},      {&page.pd_state[0], 2328},
      {&page.pd_state[31], 2328 + 124}, {&page.rebuild_pos[0], 2456},  {&page.rebuild_list[0], 2712},
      {&page.job_pos, 2744},           {&page.job_end, 2752},          {&page.job_dg, 2760},
      {&page.cc_events_pending, 2762}, {&page.rebuild_count, 2764},
      {page.primary_stamp(0, 0), 2768}, {page.primary_stamp(5, 11), 2768 + 4 * (12 * 5 + 11)},
      {page.secondary_stamp(0, 0), 3056}, {page.secondary_stamp(2, 31), 3056 + 4 * (32 * 2 + 31)},
      {&page.primary_status[0], 3440}, {&page.secondary_status[0], 3446}, {&page.secondary_status[95], 3446 + 95},
      {&page.primary_blocks, 3544},    {&page.dma_errors[0], 3548},    {&page.dma_errors[31], 3548 + 124},
      {&page.assert_code, 3676},       {&page.report_done, 3680},
  };
  for (const auto& row : table) EXPECT_EQ(at(row.field), row.offset);

  // Members start 32 bytes into a record and take 8 bytes each, so the nsid of member 31 sits at
  // 32 + 248 + 4 = 284, the last four bytes of the 288-byte record.
  IPCDriveGroupRecord& r = page.dg_staged[1];
  EXPECT_EQ(at(&r.members[0]), 1160 + 288 + 32u);
  EXPECT_EQ(at(&r.members[31].nsid), 1160 + 288 + 32 + 8 * 31 + 4u);
  EXPECT_EQ(at(&r.block_num), 1160 + 288 + 16u);
  EXPECT_EQ(at(&r.job_start), 1160 + 288 + 24u);
  // The shift goes into the high four bits and the queue length is cut to its low four: 12 gives
  // 0xC0 and 0x19 gives 9, together 0xC9.
  EXPECT_EQ(ipc_member_shift_qlen(12, 0x19), 0xC9);
}

TEST(GpuLayout, ResetLeavesZeroEverywhereButTheJobGroup) {
  alignas(8) static IPCPage page;
  // A non-zero pattern goes in first, so a byte that reset() skips, padding included, shows up as
  // 0xA5.
  std::memset(static_cast<void*>(&page), 0xA5, sizeof(page));
  page.reset();
  const auto* b = reinterpret_cast<const std::uint8_t*>(&page);
  for (std::size_t i = 0; i < sizeof(page); ++i) {
    // job_dg takes two bytes and is reset to -1, hence 0xFF twice; zero would name group 0.
    if (i == 2760 || i == 2761) EXPECT_EQ(b[i], 0xFF) << i;
    else ASSERT_EQ(b[i], 0) << i;
  }
  EXPECT_EQ(page.get_job_dg(), -1);
}

TEST(GpuLayout, StagedRecordsCopyOverTheWorkingCopies) {
  alignas(8) static IPCPage page;
  page.reset();
  page.dg_staged[2].member_count = 3;
  page.dg_staged[2].block_num = 77;
  // Setting the count in the staged copy alone makes the group active there; the working copy
  // stays inactive until the records are copied.
  EXPECT_TRUE(page.staged_dg_active(2));
  EXPECT_FALSE(page.working_dg_active(2));
  page.copy_staged_records();
  EXPECT_TRUE(page.working_dg_active(2));
  EXPECT_EQ(page.dg_work[2].block_num, 77u);
  EXPECT_EQ(std::memcmp(page.dg_work, page.dg_staged, sizeof(page.dg_work)), 0);
}

TEST(GpuLayout, QueuePairSetUpFillsOneEntry) {
  // The table is shared by the whole process, so the test fills it with ones before it starts and
  // again at the end.
  fill_nvme_qp_table_ones();
  const auto& table = nvme_qp_table();
  for (int idx : {0, 5, 2079, 2080, 2591}) {
    const auto* e = reinterpret_cast<const std::uint8_t*>(&table[std::size_t(idx)]);
    for (std::size_t i = 0; i < sizeof(NVMeQueuePair); ++i) ASSERT_EQ(e[i], 0xFF) << idx;
  }
  // The queues hold non-zero bytes so that the clearing done by the set-up can be seen.
  std::vector<std::uint8_t> sq(kDgSqBytes, 0x11), cq(kDgCqBytes, 0x22);
  // Each descriptor lists the host, device and physical address of one buffer, with distinct
  // values so that a mix-up shows in the entry.
  const DmaBufDesc db{0x10000, 0x90000, 0x5000};
  const DmaBufDesc sqd{reinterpret_cast<std::uint64_t>(sq.data()), 0xA0000, 0x6000};
  const DmaBufDesc cqd{reinterpret_cast<std::uint64_t>(cq.data()), 0xB0000, 0x7000};
  NVMeQpChangeSet changed;
  const int idx = dg_qp_index(1, 1);
  // With queue 1 and a stride of 4, the submission doorbell is at 2 * 1 * 4 = 8 and the completion
  // doorbell at 3 * 4 = 12.
  setup_nvme_qp(idx, 1, 4, db, sqd, cqd, QpKind::drive_group, changed);
  const NVMeQueuePair& e = table[std::size_t(idx)];
  EXPECT_EQ(e.sq_db_host, 0x10000u + 8);   // 2 * q * stride
  EXPECT_EQ(e.cq_db_host, 0x10000u + 12);  // (2 * q + 1) * stride
  EXPECT_EQ(e.sq_db_dev, 0x90000u + 8);
  EXPECT_EQ(e.cq_db_dev, 0x90000u + 12);
  EXPECT_EQ(e.sq_phys, 0x6000u);
  EXPECT_EQ(e.cq_phys, 0x7000u);
  EXPECT_EQ(e.sq_dev, 0xA0000u);
  EXPECT_EQ(e.cq_host, cqd.host);
  EXPECT_EQ(e.sq_tail, 0u);
  EXPECT_EQ(e.cq_head, 0u);
  EXPECT_EQ(e.qid, 1);
  EXPECT_EQ(e.ready, 1);
  EXPECT_EQ(e.gpu98, 0xFF);       // kept
  EXPECT_EQ(e.gpu100[27], 0xFF);  // not written
  // The set-up also records the index it touched in the caller's change set.
  EXPECT_EQ(changed, NVMeQpChangeSet{idx});
  EXPECT_EQ(sq, std::vector<std::uint8_t>(kDgSqBytes, 0));
  EXPECT_EQ(cq, std::vector<std::uint8_t>(kDgCqBytes, 0));
  fill_nvme_qp_table_ones();
}

}  // namespace
