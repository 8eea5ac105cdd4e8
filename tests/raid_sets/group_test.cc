// Drive groups: sizes and placement, the dirty-marking and initialisation decisions at creation,
// the GPU record, member bookkeeping, virtual-drive booking and the identity hash.

#include <cstring>
#include <set>

#include "common/errors.h"
#include "sets_fixture.h"
#include "tarvoapi_private.pb.h"
#include "tarvo_test/drive_group_access.h"

namespace setstest {
namespace {

// Copying the bytes out avoids reading through a cast pointer, which would depend on the alignment
// and type of the raw record bytes.
template <class T>
T at(const uint8_t* p, size_t off) {
  T v;
  std::memcpy(&v, p + off, sizeof v);
  return v;
}

class Group : public SetsTest {};

// Blocks are 4096 bytes and sectors 512, so one block counts as 8 sectors. Each case compares the
// group's size in blocks with the size of one member in sectors, and with the position at which a
// resync or initialisation ends.
TEST_F(Group, CapacitiesAndPlacementForEachMode) {
  struct Case {
    tvapi::DriveGroupMode mode;
    int n;
    uint64_t blocks;
    int data;                 // data members = reserved head stripe
    uint64_t member_sectors;  // each member's size
    uint64_t sync_end;        // without and with zeroing initialisation
    uint64_t sync_end_zero;
  };
  // RAID0 spreads 999 blocks over 3 members: 333 * 8 = 2664 sectors. RAID5 of 4 has 3 data
  // members: 125000 * 8 = 1000000. RAID10 counts 4 data members but stores each block twice, so a
  // member holds 1000 * 2 / 4 * 8 = 4000 sectors, and a resync covers only half of that.
  const Case cases[] = {
      {tvapi::DGM_RAID0, 3, 999, 3, 2664, 2664, 2664},
      {tvapi::DGM_RAID1, 2, 1000, 1, 8000, 8000, 8000},
      {tvapi::DGM_RAID10, 4, 1000, 4, 4000, 2000, 4000},
      {tvapi::DGM_RAID5, 4, 375000, 3, 1000000, 1000000, 1000000},
      {tvapi::DGM_RAID6, 6, 1000, 4, 2000, 2000, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(raid_mode_name(c.mode));
    Args a;
    a.mode = c.mode;
    a.block_num = c.blocks;
    auto dg = group(refs(stubs(c.n)), a);
    EXPECT_EQ(dg->data_members(), c.data);
    EXPECT_EQ(dg->parity_count(), c.mode == tvapi::DGM_RAID5 ? 1 : c.mode == tvapi::DGM_RAID6 ? 2 : 0);
    EXPECT_EQ(dg->member_sectors(), c.member_sectors);
    EXPECT_EQ(dg->sync_end_pos(), c.sync_end);
    // The flag is set on the finished group because the end position is worked out from the
    // current flags. Only RAID10 gives another answer: zeroing has to cover the whole member, 4000
    // instead of 2000.
    DriveGroupTestAccess::flags(*dg) |= tvapi::DGF_ZERO_INIT;
    EXPECT_EQ(dg->sync_end_pos(), c.sync_end_zero);
    // The reserved stripe holds one block for each data member, so RAID5 of 4 starts with 3 blocks
    // used and 374997 free.
    EXPECT_EQ(dg->used_block_num(), uint64_t(c.data));  // the head stripe is reserved
    EXPECT_EQ(dg->free_block_num(), c.blocks - c.data);
    EXPECT_EQ(dg->max_vd_id(), -1);
  }

  // Without the reserved head a stored older group starts at block 0.
  Args a;
  a.flags = 0;
  auto old = group(refs(stubs(4)), a);
  EXPECT_EQ(old->used_block_num(), 0u);
  EXPECT_EQ(old->free_block_num(), 1000u);
}

TEST_F(Group, AlignSizeRoundsUpToWholeStripes) {
  Args a;
  a.block_num = 1'000'000;
  auto dg = group(refs(stubs(3)), a);  // RAID5 of 3: stripe of 2 blocks, 8192 bytes
  log.clear();
  // 10 MiB is 2560 blocks, already a multiple of the 2-block stripe, so nothing is rounded or
  // logged. One byte more needs 2561 blocks, which becomes 2562, or 10493952 bytes.
  EXPECT_EQ(dg->align_size(10 << 20), 2560u);
  EXPECT_FALSE(log.contains("Align VD size"));
  EXPECT_EQ(dg->align_size((10 << 20) + 1), 2562u);
  EXPECT_TRUE(log.has_line("info Align VD size from 10485761 bytes to 10493952 bytes"));
}

// A new parity group with the default initialisation tries to deallocate its members instead of
// writing them. If that works on all of them, the INIT flag goes away and the sync position
// becomes NONE; otherwise INIT stays and starts from 0. Foreground, background and media-flag
// cases skip the deallocation, and so do restored groups.
TEST_F(Group, DirtyMarkingAndInitialisationDecisions) {
  constexpr uint32_t SKIP = tvapi::DGF_SKIP_HEAD_STRIPE, INIT = tvapi::DGF_INIT, DIRTY = tvapi::DGF_DIRTY,
                     RESYNC = tvapi::DGF_RESYNC, ZERO = tvapi::DGF_ZERO_INIT, INC = tvapi::DGF_INCONSISTENT;
  // All ones as a sync position means that no initialisation or resync is pending.
  constexpr uint64_t NONE = ~0ull;
  struct Case {
    const char* what;
    tvapi::DriveGroupMode mode;
    uint32_t flags;
    uint64_t sync_pos;
    tvapi::DriveGroupInitType init;
    DgOrigin origin;
    bool media;            // a member reports the media flag
    bool one_offline;      // member 1 is not online
    int dealloc_result;    // what every deallocation answers
    // Every row expects DIRTY, since a group counts as unclean from the moment it is brought up
    // until a clean stop clears the mark.
    uint32_t want_flags;
    uint64_t want_pos;
    // Only online members are asked, so one offline member gives 3 calls. A refusal does not end
    // the round: with -129 from each drive all 4 are still called.
    int want_deallocs;
  };
  const auto NEW = DgOrigin::created, OLD = DgOrigin::restored;
  // For restored groups, DIRTY on entry means that the last stop was not clean. Groups with
  // redundancy then resync from 0, while RAID0 has no copy to compare and gets no RESYNC. An
  // interrupted INIT loses its position, 4711 becoming 0, but a resync after a clean stop goes on
  // from 1000. An inconsistent group keeps its flags and position.
  const Case cases[] = {
      {"new RAID5, all deallocate", tvapi::DGM_RAID5, SKIP | INIT, 0, tvapi::DGIT_DEFAULT, NEW, false, false, 0,
       SKIP | DIRTY, NONE, 4},
      {"new RAID5, a member not online", tvapi::DGM_RAID5, SKIP | INIT, 0, tvapi::DGIT_DEFAULT, NEW, false, true, 0,
       SKIP | DIRTY | INIT, 0, 3},
      {"new RAID5, a kind that cannot deallocate", tvapi::DGM_RAID5, SKIP | INIT, 0, tvapi::DGIT_DEFAULT, NEW, false,
       false, -129, SKIP | DIRTY | INIT, 0, 4},
      {"new RAID6, foreground", tvapi::DGM_RAID6, SKIP | INIT | ZERO, 0, tvapi::DGIT_FOREGROUND, NEW, false, false, 0,
       SKIP | DIRTY | INIT | ZERO, 0, 0},
      {"new RAID5, media flag", tvapi::DGM_RAID5, SKIP | INIT | ZERO, 0, tvapi::DGIT_DEFAULT, NEW, true, false, 0,
       SKIP | DIRTY | INIT | ZERO, 0, 0},
      {"new RAID5, background", tvapi::DGM_RAID5, SKIP | INIT, 0, tvapi::DGIT_BACKGROUND, NEW, false, false, 0,
       SKIP | DIRTY | INIT, 0, 0},
      {"new RAID0", tvapi::DGM_RAID0, SKIP, NONE, tvapi::DGIT_DEFAULT, NEW, false, false, 0, SKIP | DIRTY, NONE, 0},
      {"new RAID6, force clean", tvapi::DGM_RAID6, SKIP, NONE, tvapi::DGIT_FORCE_CLEAN, NEW, false, false, 0,
       SKIP | DIRTY, NONE, 0},
      // An unclean stop while the initialisation ran: the group may hold virtual drives, so its
      // members are never deallocated again; the initialisation starts over in the background.
      {"restored, unclean stop during init", tvapi::DGM_RAID5, SKIP | INIT | DIRTY, 4711, tvapi::DGIT_DEFAULT, OLD,
       false, false, 0, SKIP | DIRTY | INIT, 0, 0},
      {"restored, init pending from 0", tvapi::DGM_RAID1, SKIP | INIT, 0, tvapi::DGIT_DEFAULT, OLD, false, false, 0,
       SKIP | DIRTY | INIT, 0, 0},
      {"restored, init pending over a media member", tvapi::DGM_RAID5, SKIP | INIT, 0, tvapi::DGIT_DEFAULT, OLD, true,
       false, 0, SKIP | DIRTY | INIT | ZERO, 0, 0},
      {"restored RAID5, unclean stop", tvapi::DGM_RAID5, SKIP | DIRTY, NONE, tvapi::DGIT_DEFAULT, OLD, false, false, 0,
       SKIP | DIRTY | RESYNC, 0, 0},
      {"restored RAID10, unclean stop", tvapi::DGM_RAID10, SKIP | DIRTY, NONE, tvapi::DGIT_DEFAULT, OLD, false, false,
       0, SKIP | DIRTY | RESYNC, 0, 0},
      {"restored RAID0, unclean stop", tvapi::DGM_RAID0, SKIP | DIRTY, NONE, tvapi::DGIT_DEFAULT, OLD, false, false, 0,
       SKIP | DIRTY, 0, 0},
      {"restored RAID1 inconsistent", tvapi::DGM_RAID1, SKIP | INC | DIRTY, 1234, tvapi::DGIT_DEFAULT, OLD, false,
       false, 0, SKIP | INC | DIRTY, 1234, 0},
      {"restored RAID1 resync, clean stop", tvapi::DGM_RAID1, SKIP | RESYNC, 1000, tvapi::DGIT_DEFAULT, OLD, false,
       false, 0, SKIP | DIRTY | RESYNC, 1000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto drives = stubs(c.mode == tvapi::DGM_RAID1 ? 2 : 4);
    for (auto& d : drives) d->dealloc_result = c.dealloc_result;
    // Only the last member carries the media flag, which shows that a single one is enough to
    // change the decision for the whole group.
    drives.back()->media = c.media;
    if (c.one_offline) {
      // The member is taken offline before the group is built, because the deallocation round
      // takes place during creation.
      PhysicalDriveTestAccess::flags(*drives[1]) |= tvapi::PDF_DISABLED;
      PhysicalDriveTestAccess::state(*drives[1]) = tvapi::PDS_OFFLINE;
    }
    Args a;
    a.mode = c.mode;
    a.flags = c.flags;
    a.sync_pos = c.sync_pos;
    a.init_type = c.init;
    a.origin = c.origin;
    if (c.origin == NEW) {  // a new group's flags are what the group class chooses for it
      // This ties the table to the code that picks the flags: a row for a new group fails here if
      // its starting flags or position are not what creation would really be given.
      const auto chosen = TarvoDriveGroup::new_group_flags(c.mode, c.init, c.media);
      EXPECT_EQ(chosen.flags, c.flags);
      EXPECT_EQ(chosen.sync_pos, c.sync_pos);
    }
    auto dg = group(refs(drives), a);
    // The state rule may add the failure marks; these cases keep every group usable.
    EXPECT_EQ(dg->flags(), c.want_flags);
    EXPECT_EQ(dg->sync_pos(), c.want_pos);
    int deallocs = 0;
    for (auto& d : drives) deallocs += d->deallocs;
    EXPECT_EQ(deallocs, c.want_deallocs);
  }
}

// What the service does to a group's flags and resync, each from the states it applies in.
TEST_F(Group, ServiceOperationsOnFlagsAndResync) {
  constexpr uint32_t SKIP = tvapi::DGF_SKIP_HEAD_STRIPE, DIRTY = tvapi::DGF_DIRTY, RESCUE = tvapi::DGF_RESCUE,
                     INC = tvapi::DGF_INCONSISTENT;
  enum Op { rescue, online, clean_stop };
  struct Case {
    const char* what;
    Op op;
    uint32_t flags;
    int want_rc;
    uint32_t want_flags;
  };
  // Rescue and forced online both need the INCONSISTENT mark and answer kErrInvalid without it.
  // Forced online removes the mark but leaves DIRTY. A clean stop clears DIRTY only on a group
  // that has not failed, so a failed one still counts as unclean afterwards. Refused calls change
  // nothing.
  const Case cases[] = {
      {"rescue of a failed group", rescue, SKIP | INC | DIRTY, 0, SKIP | INC | DIRTY | RESCUE},
      {"rescue twice", rescue, SKIP | INC | RESCUE, kErrAlready, SKIP | INC | RESCUE},
      {"rescue of a group that has not failed", rescue, SKIP | DIRTY, kErrInvalid, SKIP | DIRTY},
      {"forced online", online, SKIP | INC | DIRTY, 0, SKIP | DIRTY},
      {"forced online, not failed", online, SKIP | DIRTY, kErrInvalid, SKIP | DIRTY},
      {"clean stop", clean_stop, SKIP | DIRTY, 0, SKIP},
      {"clean stop of a failed group keeps its mark", clean_stop, SKIP | INC | DIRTY, 0, SKIP | INC | DIRTY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto dg = group(refs(stubs(3)), Args{});
    // The flags are put in after creation, which would otherwise set DIRTY itself and disturb the
    // starting point.
    DriveGroupTestAccess::flags(*dg) = c.flags;
    int rc = 0;
    switch (c.op) {
      case rescue: rc = dg->enter_rescue(); break;
      case online: rc = dg->force_online(); break;
      case clean_stop: dg->mark_clean_stop(); break;
    }
    EXPECT_EQ(rc, c.want_rc);
    EXPECT_EQ(dg->flags(), c.want_flags);
  }

  // A returning member restarts a running resync; the GPU's position is ignored until the state
  // rule runs again. Another state keeps its position.
  for (const auto st : {tvapi::DGS_RESYNC, tvapi::DGS_INIT}) {
    auto dg = group(refs(stubs(3)), Args{});
    DriveGroupTestAccess::state(*dg) = st;
    DriveGroupTestAccess::sync_pos(*dg) = 700;
    dg->restart_resync_for_returning_member();
    // A position reported now may belong to the run before the restart. Taking 800 would skip the
    // part of the group that the returning member has yet to receive.
    dg->note_sync_progress(800);
    EXPECT_EQ(dg->sync_pos(), st == tvapi::DGS_RESYNC ? 0u : 800u) << dg_state_name(st);
    // Running the state rule clears the restart mark, so the next report, 900, is accepted in both
    // cases.
    dg->update_state();
    dg->note_sync_progress(900);
    EXPECT_EQ(dg->sync_pos(), 900u);
  }
}

TEST_F(Group, CreationResetsOnlyMembersThatAreNotNvmePcie) {
  auto nvme = stubs(2);
  auto scsi = stubs(2, tvapi::PDT_SCSI);
  // The two kinds alternate so that the test sees a decision made for each member, not one taken
  // from the first drive.
  auto dg = group({nvme[0], scsi[0], nvme[1], scsi[1]}, Args{});
  EXPECT_EQ(nvme[0]->resets + nvme[1]->resets, 0);
  EXPECT_EQ(scsi[0]->resets, 1);
  EXPECT_EQ(scsi[1]->resets, 1);
}

TEST_F(Group, GpuRecordCarriesGroupAndMembers) {
  auto drives = stubs(6);
  // Three members get a special trait each: the media flag on 3, forced kernel memory on 4 and a
  // fabric namespace on 5. All three must show up in the type byte of their own entry and nowhere
  // else.
  drives[3]->media = true;
  drives[4]->set_force_kmem(true);
  PhysicalDriveTestAccess::pd_type(*drives[5]) = tvapi::PDT_NVME_FABRIC_NS;
  Args a;
  a.id = 2;
  a.mode = tvapi::DGM_RAID6;
  a.init_type = tvapi::DGIT_FOREGROUND;
  const auto chosen = TarvoDriveGroup::new_group_flags(a.mode, a.init_type, true);
  a.flags = chosen.flags;
  a.sync_pos = chosen.sync_pos;
  a.speed = tvapi::RBS_LOW;
  a.origin = DgOrigin::created;
  // Byte 6 of staged record 2 is filled before the group exists. The group owns only the read-only
  // bit, bit 0, and must leave the others: 0xF0 stays now and becomes 0xF1 once the group is
  // read-only.
  ipc_bytes[1160 + 288 * 2 + 6] = 0xF0;  // bits the group does not own
  auto dg = group(refs(drives), a);
  // The pointer looks straight into the staged record, so the checks further down see what later
  // updates wrote there.
  const uint8_t* r = staged(2);
  EXPECT_EQ(dg->state(), tvapi::DGS_INIT);
  EXPECT_EQ(at<uint16_t>(r, 0), tvapi::DGM_RAID6);
  EXPECT_EQ(at<uint16_t>(r, 2), tvapi::DGS_INIT);
  EXPECT_EQ(r[4], 6);
  EXPECT_EQ(r[5], 0);
  EXPECT_EQ(r[6], 0xF0);
  EXPECT_EQ(r[7], 1);   // zero initialisation
  EXPECT_EQ(r[8], 16);  // whatever the group's speed while zeroing
  EXPECT_EQ(at<uint64_t>(r, 16), 1000u);
  EXPECT_EQ(at<uint64_t>(r, 24), 0u);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    // Entries are 8 bytes from byte 32 on: instance, state, type with the two marker bits 0x80 and
    // 0x40, the packed shift and queue length, then the four-byte namespace ID.
    const uint8_t* e = r + 32 + 8 * i;
    EXPECT_EQ(e[0], i);
    EXPECT_EQ(e[1], tvapi::PDS_ONLINE);
    const uint8_t type = i == 5 ? tvapi::PDT_NVME_FABRIC_NS : tvapi::PDT_NVME_PCI;
    EXPECT_EQ(e[2], type | (i == 3 ? 0x80 : 0) | (i == 4 ? 0x40 : 0));
    EXPECT_EQ(e[3], (9 << 4) | 9);
    EXPECT_EQ(at<uint32_t>(e, 4), 1u);
  }

  // Read-only, the plain speed once zeroing is over, a failed member marked for rebuild.
  DriveGroupTestAccess::flags(*dg) =
      (dg->flags() & ~uint32_t(tvapi::DGF_ZERO_INIT | tvapi::DGF_INIT)) | tvapi::DGF_READONLY;
  DriveGroupTestAccess::sync_pos(*dg) = 555;
  PhysicalDriveTestAccess::flags(*drives[1]) |= tvapi::PDF_ERROR;
  PhysicalDriveTestAccess::state(*drives[1]) = tvapi::PDS_FAILED;
  // Writing the record also brings the group's state up to date: with one of six members failed,
  // RAID6 still has one parity to spare and is partially degraded.
  dg->sync_gpu_record();
  EXPECT_EQ(dg->state(), tvapi::DGS_PARTIALLY_DEGRADED);
  EXPECT_EQ(r[6], 0xF1);
  EXPECT_EQ(r[7], 0);
  EXPECT_EQ(r[8], tvapi::RBS_LOW);
  EXPECT_EQ(at<uint64_t>(r, 24), 555u);
  EXPECT_EQ(r[32 + 8 + 1], tvapi::PDS_FAILED);
  EXPECT_TRUE(drives[1]->flags() & tvapi::PDF_DEGRADED);
  EXPECT_EQ(drives[1]->rebuild_pos(), 0u);

  // A group that is not active shows no members; removal leaves none either.
  for (int i : {0, 2}) {
    // Together with member 1 this makes three failed members, more than the two RAID6 can lose, so
    // the group goes offline.
    PhysicalDriveTestAccess::flags(*drives[i]) |= tvapi::PDF_ERROR;
    PhysicalDriveTestAccess::state(*drives[i]) = tvapi::PDS_FAILED;
  }
  dg->sync_gpu_record();
  EXPECT_EQ(dg->state(), tvapi::DGS_OFFLINE);
  // A member count of zero is what marks a record as inactive, so the other fields may keep old
  // values, as the state does here.
  EXPECT_EQ(r[4], 0);
  EXPECT_EQ(at<uint16_t>(r, 2), tvapi::DGS_PARTIALLY_DEGRADED);  // not rewritten while inactive

  Args b;
  b.id = 1;
  auto other = group(refs(stubs(3)), b);
  EXPECT_EQ(staged(1)[4], 3);
  other->remove();
  EXPECT_EQ(staged(1)[4], 0);
  EXPECT_TRUE(other->members().empty());
}

TEST_F(Group, RemoveRefusedWhileVirtualDrivesRemain) {
  auto drives = stubs(3);
  auto dg = group(refs(drives), Args{});
  // RAID5 of 3 has two data members, so the first free block behind the reserved stripe is 2.
  ASSERT_TRUE(dg->create_vd(vd_config(0, 0, 2, 10)));
  dg->remove();
  EXPECT_TRUE(log.has_line("error DG0: Deleting DG which contains VD"));
  EXPECT_EQ(dg->members().size(), 3u);
  EXPECT_EQ(staged(0)[4], 3);
}

TEST_F(Group, VirtualDrivesAreBookedBackToBack) {
  Args a;
  a.block_num = 375000;
  auto dg = group(refs(stubs(4)), a);
  ASSERT_EQ(dg->used_block_num(), 3u);

  // Refusals leave the counters as they were.
  auto bad_model = vd_config(0, 0, 3, 100);
  // An NVMe model number has 40 bytes, so 41 characters is the shortest name that is too long.
  bad_model.set_model(std::string(41, 'M'));
  auto empty_fw = vd_config(0, 0, 3, 100);
  empty_fw.set_fw_rev("");
  auto long_nqn = vd_config(0, 0, 3, 100);
  long_nqn.set_nqn(std::string(223, 'n'));
  // The last two rows test placement and size: offset 0 lies in the reserved stripe where 3 is
  // expected, and 374998 blocks is one more than the 374997 that are free.
  const tvapi::VirtualDriveConfig refused[] = {bad_model, empty_fw, long_nqn, vd_config(0, 0, 0, 100),
                                               vd_config(0, 0, 3, 374998)};
  for (const auto& c : refused) {
    EXPECT_EQ(dg->create_vd(c), nullptr);
    EXPECT_EQ(dg->used_block_num(), 3u);
    EXPECT_EQ(dg->free_block_num(), 374997u);
  }
  EXPECT_TRUE(log.has_line("error create_vd: Invalid nvme name size"));
  EXPECT_TRUE(log.has_line("error DG0: VD0 block offset 0 != 3"));

  TarvoVirtualDrive* v0 = dg->create_vd(vd_config(0, 0, 3, 100));
  ASSERT_TRUE(v0);
  EXPECT_EQ(v0->vd_key(), 0u);
  // A drive must start exactly where the used space ends: 3 + 100 = 103.
  TarvoVirtualDrive* v1 = dg->create_vd(vd_config(0, 1, 103, 100));
  ASSERT_TRUE(v1);
  // Offset and size would fit here, which leaves the duplicate ID as the only reason to refuse.
  EXPECT_EQ(dg->create_vd(vd_config(0, 1, 203, 5)), nullptr);  // ID taken
  EXPECT_EQ(dg->used_block_num(), 203u);
  EXPECT_EQ(dg->free_block_num(), 374797u);
  EXPECT_EQ(dg->max_vd_id(), 1);

  // A drive covers its first block but not the one behind its last: 103 belongs to VD1 and no
  // longer to VD0, 203 to nobody. Block 1 lies in the reserved stripe.
  const std::pair<uint64_t, TarvoVirtualDrive*> lookups[] = {{150, v1}, {103, v1}, {50, v0}, {3, v0},
                                                             {250, nullptr}, {203, nullptr}, {1, nullptr}};
  for (const auto& [block, want] : lookups) EXPECT_EQ(dg->find_vd_by_offset(block), want) << block;

  EXPECT_EQ(dg->delete_vd(5), -1);
  EXPECT_EQ(dg->stop_vd(5), -1);
  EXPECT_EQ(dg->check_vd(5), -1);
  EXPECT_TRUE(log.has_line("error DG0: Can not remove nonexistent VD5"));
  // Deleting the drive at the end gives its 100 blocks back, so used space falls from 203 to 103
  // and the same offset can be booked again.
  EXPECT_EQ(dg->delete_vd(1), 0);
  EXPECT_EQ(dg->max_vd_id(), 0);
  EXPECT_EQ(dg->used_block_num(), 103u);
  EXPECT_TRUE(log.has_line("info DG0: Delete VD1 end, DG free = " + std::to_string(374897ull * 4096) + " bytes"));
  ASSERT_TRUE(dg->create_vd(vd_config(0, 1, 103, 100)));  // same ID, same place
  EXPECT_EQ(dg->find_vd(1)->block_offset(), 103u);
}

TEST_F(Group, MemberChanges) {
  auto drives = stubs(4);
  Args a;
  a.id = 3;
  auto dg = group({drives[0], drives[1], drives[2]}, a);

  EXPECT_EQ(dg->remove_pd(drives[3]), -2);  // not a member
  // remove_pd returns the index the drive had, or -2 for a drive that is not a member. The members
  // behind it move down, so taking out index 0 next leaves drives[1] at index 0.
  EXPECT_EQ(dg->remove_pd(drives[2]), 2);   // the last index: nothing moves
  EXPECT_EQ(dg->remove_pd(drives[0]), 0);
  ASSERT_EQ(dg->members().size(), 1u);
  EXPECT_EQ(dg->members()[0], drives[1]);
  EXPECT_EQ(drives[0]->dg_id(), -1);

  // set_pd inserts at the index and pushes later members up instead of overwriting them: drives[1]
  // is at index 1 again.
  dg->set_pd(drives[0], 0);  // back at its index, as a rebuilding member
  ASSERT_EQ(dg->members().size(), 2u);
  EXPECT_EQ(dg->members()[0], drives[0]);
  EXPECT_EQ(drives[0]->dg_id(), 3);
  EXPECT_EQ(drives[0]->state(), tvapi::PDS_REBUILD);
  EXPECT_EQ(drives[0]->rebuild_pos(), 0u);

  EXPECT_EQ(dg->replace_pd(drives[2], drives[3]), -2);
  // The replacement takes over the index of the old drive and starts as a rebuilding member, while
  // the old one no longer belongs to a group.
  EXPECT_EQ(dg->replace_pd(drives[1], drives[3]), 0);
  EXPECT_EQ(dg->members()[1], drives[3]);
  EXPECT_EQ(drives[3]->state(), tvapi::PDS_REBUILD);
  EXPECT_EQ(drives[1]->dg_id(), -1);

  EXPECT_EQ(dg->find_pd_by_instance(3), drives[3]);
  EXPECT_EQ(dg->find_pd_by_instance(1), nullptr);

  // With the list emptied behind the group's back, a drive that was a member a moment ago must be
  // reported as not found.
  DriveGroupTestAccess::members(*dg).clear();
  EXPECT_EQ(dg->remove_pd(drives[0]), -2);
}

TEST_F(Group, BackgroundJobEndAndSpeed) {
  auto drives = stubs(3);
  Args a;
  a.flags = tvapi::DGF_SKIP_HEAD_STRIPE | tvapi::DGF_RESYNC | tvapi::DGF_ZERO_INIT;
  a.sync_pos = 50;
  auto dg = group(refs(drives), a);
  drives[1]->join_dg(0, true);
  ASSERT_EQ(drives[1]->state(), tvapi::PDS_REBUILD);

  DriveGroupTestAccess::sync_pos(*dg) = 0;  // a returned member restarts the resync from 0
  // This is the state a returning member leaves behind while the old job is just ending.
  // finish_sync still clears the job flags and turns rebuilding members online, but must keep
  // position 0; writing the all-ones value would drop the new resync.
  DriveGroupTestAccess::sync_restart(*dg) = true;
  dg->finish_sync();
  EXPECT_EQ(dg->sync_pos(), 0u);
  EXPECT_EQ(dg->flags() & (tvapi::DGF_INIT | tvapi::DGF_RESYNC | tvapi::DGF_ZERO_INIT), 0u);
  EXPECT_EQ(drives[1]->state(), tvapi::PDS_ONLINE);
  EXPECT_TRUE(DriveGroupTestAccess::sync_restart(*dg));
  dg->update_state();  // every run of the rule clears the restart mark
  EXPECT_FALSE(DriveGroupTestAccess::sync_restart(*dg));
  dg->finish_sync();
  EXPECT_EQ(dg->sync_pos(), ~0ull);

  // set_rebuild_speed returns true only if the value changed and a job is running that it affects.
  // The state is forced to optimal so that the first calls meet no job.
  DriveGroupTestAccess::state(*dg) = tvapi::DGS_OPTIMAL;
  EXPECT_FALSE(dg->set_rebuild_speed(tvapi::RBS_HIGH));  // unchanged
  EXPECT_FALSE(dg->set_rebuild_speed(tvapi::RBS_LOW));   // changed, nothing running
  EXPECT_EQ(dg->rebuild_speed(), tvapi::RBS_LOW);
  // Byte 13 is cc_policy in working record 0: the records start at byte 8 and the field is 5 bytes
  // in. A running check counts as a job even though the group is optimal.
  ipc_bytes[13] = 1;  // the working copy shows a consistency check
  EXPECT_TRUE(dg->set_rebuild_speed(tvapi::RBS_NORMAL));
  ipc_bytes[13] = 0;
  for (auto s : {tvapi::DGS_RECOVERY, tvapi::DGS_INIT, tvapi::DGS_RESYNC}) {
    DriveGroupTestAccess::state(*dg) = s;
    // The speed flips on each pass, since asking for the current value would return false whatever
    // the state.
    EXPECT_TRUE(dg->set_rebuild_speed(dg->rebuild_speed() == tvapi::RBS_HIGH ? tvapi::RBS_LOW : tvapi::RBS_HIGH));
  }
}

TEST_F(Group, FlushesMembersWithTheirCacheOn) {
  auto drives = stubs(4);
  auto dg = group(refs(drives), Args{});
  drives[0]->vwc = true;
  drives[1]->vwc = true;
  // Drive 1 has its cache on and would be flushed if the group looked at the cache alone; drive 2
  // is the opposite case, in use with its cache off.
  PhysicalDriveTestAccess::state(*drives[1]) = tvapi::PDS_FAILED;  // not in use: left alone
  drives[3]->vwc = true;
  EXPECT_EQ(dg->flush_vwc(), 0);
  EXPECT_EQ(drives[0]->flushes, 1);
  EXPECT_EQ(drives[1]->flushes, 0);
  EXPECT_EQ(drives[2]->flushes, 0);
  EXPECT_EQ(drives[3]->flushes, 1);
  EXPECT_TRUE(log.has_line("info DG0: flush vwc-on PD3"));
  // The group answers -1 when a member's flush fails and does not pass on the drive's own code.
  drives[3]->flush_result = -5;
  EXPECT_EQ(dg->flush_vwc(), -1);
}

TEST_F(Group, IdHashIsStableAndKeepsItsPartsApart) {
  auto dg = group(refs(stubs(4)), Args{});
  const std::string h = dg->id_hash(0, 2621442);
  ASSERT_EQ(h.size(), 16u);
  EXPECT_EQ(h.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(dg->id_hash(0, 2621442), h);
  // A second set of stubs with another group ID gives the same hash, so the serial does not change
  // when a group is numbered differently.
  auto same = group(refs(stubs(4)), Args{.id = 1});
  EXPECT_EQ(same->id_hash(0, 2621442), h);  // the group's ID is not part of it

  // Inputs whose plain concatenation would be the same text give different serials.
  std::set<std::string> seen;
  // Drive 1 with 23 blocks and drive 12 with 3 would both read "123" if simply joined. insert()
  // reports false for a hash already seen, which would reveal such a collision.
  for (const auto& [vd, blocks] : std::vector<std::pair<int, uint64_t>>{{1, 23}, {12, 3}, {0, 2621442}, {1, 2621442}}) {
    EXPECT_TRUE(seen.insert(dg->id_hash(vd, blocks)).second) << vd << "/" << blocks;
  }
  auto a = stubs(2);
  auto b = stubs(2);
  // The same trap between members: "ab" with "c" and "a" with "bc" both join to "abc", so the hash
  // has to keep the drive identities apart.
  PhysicalDriveTestAccess::guid(*a[0]) = "ab";
  PhysicalDriveTestAccess::guid(*a[1]) = "c";
  PhysicalDriveTestAccess::guid(*b[0]) = "a";
  PhysicalDriveTestAccess::guid(*b[1]) = "bc";
  Args r1;
  r1.mode = tvapi::DGM_RAID1;
  EXPECT_NE(group(refs(a), r1)->id_hash(0, 8), group(refs(b), r1)->id_hash(0, 8));
}

TEST_F(Group, DriverRecordsFollowStateAndMembers) {
  auto drives = stubs(4);
  // Instance -1 is packed into the upper 16 bits of the member word, so it appears as 0xFFFF above
  // the MISSING state.
  drives[2]->set_instance(-1);  // not attached
  PhysicalDriveTestAccess::state(*drives[2]) = tvapi::PDS_MISSING;
  Args a;
  a.id = 1;
  a.flags |= tvapi::DGF_READONLY;
  auto dg = group(refs(drives), a);
  ASSERT_EQ(dg->state(), tvapi::DGS_DEGRADED);
  const DgCreateRecord c = dg->dg_create_record();
  EXPECT_EQ(c.dg_id, 1u);
  EXPECT_EQ(c.block_num, 1000u);
  EXPECT_EQ(c.parity_count, 1);
  EXPECT_EQ(c.nr_members, 4);
  EXPECT_EQ(c.state, 2u);
  EXPECT_EQ(c.mode, uint32_t(tvapi::DGM_RAID5));
  // A member word is the instance shifted left by 16 with the drive state in the low half; slots
  // beyond the last member stay zero.
  EXPECT_EQ(c.members[1], (1u << 16) | tvapi::PDS_ONLINE);
  EXPECT_EQ(c.members[2], 0xFFFF0000u | tvapi::PDS_MISSING);
  EXPECT_EQ(c.members[4], 0u);
  const DgResumeRecord r = dg->dg_resume_record();
  EXPECT_EQ(r.readonly, 1u);
  EXPECT_EQ(r.members[3], (3u << 16) | tvapi::PDS_ONLINE);

  // The driver knows four codes: 1 for optimal, 2 for usable but not optimal, 3 for offline or
  // failed, and 4 while an initialisation or resync runs. An unknown state is reported as 2, not
  // as down.
  const std::pair<tvapi::DriveGroupState, uint32_t> codes[] = {
      {tvapi::DGS_OPTIMAL, 1},  {tvapi::DGS_DEGRADED, 2}, {tvapi::DGS_PARTIALLY_DEGRADED, 2},
      {tvapi::DGS_RECOVERY, 2}, {tvapi::DGS_RESCUE, 2},   {tvapi::DGS_UNKNOWN, 2},
      {tvapi::DGS_OFFLINE, 3},  {tvapi::DGS_FAILED, 3},   {tvapi::DGS_INIT, 4},
      {tvapi::DGS_RESYNC, 4}};
  for (const auto& [s, code] : codes) EXPECT_EQ(TarvoDriveGroup::driver_state_code(s), code) << s;
}

}  // namespace
}  // namespace setstest
