// The drive-group and virtual-drive calls over a configured machine: eight free NVMe drives in the
// configuration, groups and virtual drives made, edited and deleted through the core.

#include <fstream>
#include <string>
#include <vector>

#include "common/enum_names.h"
#include "core/core_fixture.h"
#include "hw/driver/records.h"
#include "hw/drives/physical_drive.h"
#include "raid/sets/drive_group.h"
#include "store/event_db.h"
#include "tarvo_test/drive_group_access.h"
#include "tvshared/model_limits.h"

namespace coretest {
namespace {

using grpc::StatusCode;

class DgVdModel : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    // The configuration has to be written before start_service, because the tests expect the
    // started service to know these drives already. PD7 is marked there as a hot spare and is
    // therefore refused as a group member.
    write_config_with_copies(free_drives_config(hotspare_pd_), 8);
    ASSERT_EQ(start_service(), 0);
  }

  // The returned status speaks for the request as a whole, while a group that could not be deleted
  // is listed in failed_dgs. Deleting {1, 9} when DG9 does not exist returns OK with one failure,
  // so a test has to look at both.
  grpc::Status delete_dgs(const std::vector<uint32_t>& ids, tvapi::DriveGroupDeleteReply* reply) {
    tvapi::DriveGroupDeleteRequest req;
    for (uint32_t i : ids) req.add_dg_ids(i);
    return with_clock([&] { return GUARDED(DriveGroupDelete)(nullptr, req, reply); });
  }
  // The size is in bytes, and the service rounds it up to whole stripes. With all set, the drive
  // takes whatever is free and the size may be 0.
  grpc::Status create_vd(int dg, uint64_t size, bool all = false, int* vd_id = nullptr) {
    tvapi::VirtualDriveCreateRequest req;
    req.set_dg_id(dg);
    req.set_size(size);
    req.set_all_size(all);
    // Every drive made through this helper asks for a name, which lets the describe check prove
    // that the request's name is not taken over.
    req.set_name("ignored");
    tvapi::VirtualDriveCreateReply reply;
    grpc::Status st = with_clock([&] { return GUARDED(VirtualDriveCreate)(nullptr, req, &reply); });
    // A failed create gives -1, so an ID left from an earlier call cannot pass for a new one.
    if (vd_id) *vd_id = st.ok() ? reply.vd_id() : -1;
    return st;
  }
  // Failures of single drives come back in the reply. A call refused as a whole also leaves
  // failed_vds empty, so a test that expects such a refusal must pass st_out to see it.
  tvapi::VirtualDriveDeleteReply delete_vds(int dg, const std::vector<uint32_t>& vds, bool force = false,
                                            grpc::Status* st_out = nullptr) {
    tvapi::VirtualDriveDeleteRequest req;
    req.set_dg_id(uint32_t(dg));
    for (uint32_t v : vds) req.add_vd_ids(v);
    req.set_force(force);
    tvapi::VirtualDriveDeleteReply reply;
    grpc::Status st = with_clock([&] { return GUARDED(VirtualDriveDelete)(nullptr, req, &reply); });
    if (st_out) *st_out = st;
    return reply;
  }
  // A missing group makes at() throw, which fails the test instead of reading a null pointer. The
  // lookup takes no lock. Call it again after a group is deleted or made anew, and do not keep the
  // reference.
  TarvoDriveGroup& dg(int id) { return *service->dg_map().at(id); }
  // The service keys its drives by guid, so finding one by number needs a walk over the map. Like
  // dg(), this takes no lock, and it throws when no drive has the number.
  TarvoPhysicalDrive& pd(int id) {
    for (const auto& [guid, p] : service->pd_map())
      if (p->pd_id() == id) return *p;
    throw std::runtime_error("no PD");
  }

  int hotspare_pd_ = 7;
};

// Refusals come first and successes after them, because the empty maps checked in between show
// that no refused request left a group behind, in the model or in the configuration.
TEST_F(DgVdModel, CreateRefusalsAndMessagesOfEachMode) {
  const std::string g0 = controller_nqn(0);
  // Modes 0 and 6 are given two and four drives, counts that other modes accept, so it is the mode
  // that is refused there. The last two rows give RAID1 its proper two drives and fail on the
  // drives themselves.
  struct Case {
    int mode;
    std::vector<uint32_t> pds;
    StatusCode code;
    std::string message;
  } cases[] = {
      {tvapi::DGM_RAID0, {}, StatusCode::FAILED_PRECONDITION, "Invalid number of PDs for RAID0: 0"},
      {tvapi::DGM_RAID1, {0}, StatusCode::FAILED_PRECONDITION, "Invalid number of PDs for RAID1: 1"},
      {tvapi::DGM_RAID10, {0, 1, 2}, StatusCode::FAILED_PRECONDITION, "Invalid number of PDs for RAID10: 3"},
      {tvapi::DGM_RAID5, {0, 1}, StatusCode::FAILED_PRECONDITION, "Invalid number of PDs for RAID5: 2"},
      {tvapi::DGM_RAID6, {0, 1, 2}, StatusCode::FAILED_PRECONDITION, "Invalid number of PDs for RAID6: 3"},
      {0, {0, 1}, StatusCode::FAILED_PRECONDITION, "Invalid number of PDs for UNKNOWN: 2"},
      {6, {0, 1, 2, 3}, StatusCode::FAILED_PRECONDITION, "Invalid number of PDs for UNKNOWN: 4"},
      // An unknown drive early in the list is reported before the count rule.
      {tvapi::DGM_RAID1, {20, 0}, StatusCode::NOT_FOUND, "Failed to get PD20 guid"},
      {tvapi::DGM_RAID1, {0, 0}, StatusCode::INVALID_ARGUMENT, "PD0 is listed more than once"},
      {tvapi::DGM_RAID1, {0, 7}, StatusCode::FAILED_PRECONDITION, "PD7 guid " + controller_nqn(7) + " is hotspare"},
  };
  for (const Case& c : cases) {
    grpc::Status st = create_dg(c.mode, c.pds);
    EXPECT_EQ(st.error_code(), c.code) << c.message;
    EXPECT_EQ(st.error_message(), c.message);
  }
  EXPECT_TRUE(service->dg_map().empty());
  EXPECT_TRUE(config->message().dg_map().empty());

  // Accepted counts: RAID10 of two, RAID5 of three; then a member is refused by its state.
  int id = -1;
  ASSERT_TRUE(create_dg(tvapi::DGM_RAID10, {0, 1}, &id).ok());
  EXPECT_EQ(id, 0);
  ASSERT_TRUE(create_dg(tvapi::DGM_RAID5, {2, 3, 4}, &id).ok());
  EXPECT_EQ(id, 1);
  // PD5 is free and PD0 already belongs to DG0, so the refusal comes from the second drive in the
  // list. The message names the drive at fault and its state.
  grpc::Status st = create_dg(tvapi::DGM_RAID1, {5, 0});
  EXPECT_EQ(st.error_code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(), "PD0 guid " + g0 + " not in valid state: online");

  // The new group is in the model, the configuration and the driver; its members are bound.
  EXPECT_EQ(dg(0).members().size(), 2u);
  EXPECT_EQ(pd(0).dg_id(), 0);
  // PD1 is checked here and PD0 in the line before, so both members are covered, one in the saved
  // record and one in the model.
  EXPECT_EQ(config->message().pd_map_v3().at(1).dg_id(), 0);
  EXPECT_EQ(config->message().dg_map().at(1).mode(), tvapi::DGM_RAID5);
  EXPECT_TRUE(mp->has_dg(0) && mp->has_dg(1));
}

// Group IDs are handed out from the lowest free number, and a deleted group gives back both its ID
// and its drives.
TEST_F(DgVdModel, LowestFreeGroupIdAndTheFifthGroupRefused) {
  // Each group is a RAID0 of one drive, so four groups use only PD0 to PD3 and leave PD4 to PD6
  // free for the later create.
  for (uint32_t i = 0; i < 4; ++i) {
    int id = -1;
    ASSERT_TRUE(create_dg(tvapi::DGM_RAID0, {i}, &id).ok());
    EXPECT_EQ(id, int(i));
  }
  // With four groups the answer comes before any drive is looked at.
  grpc::Status st = create_dg(tvapi::DGM_RAID0, {30});
  EXPECT_EQ(st.error_code(), StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(st.error_message(), "Only support four DGs currently");

  tvapi::DriveGroupDeleteReply reply;
  // One request mixes a group that exists with one that does not. DG1 must go although DG9 fails,
  // and the call as a whole still returns OK.
  ASSERT_TRUE(delete_dgs({1, 9}, &reply).ok());
  ASSERT_EQ(reply.failed_dgs_size(), 1);
  EXPECT_EQ(reply.failed_dgs(0).error_message(), "DG9 not found");
  EXPECT_EQ(service->dg_map().count(1), 0u);
  EXPECT_EQ(pd(1).state(), tvapi::PDS_UNCONFIGURED_GOOD);
  // A dg_id of -1 in the saved record means the drive belongs to no group. It cannot be 0, since 0
  // is a valid group ID.
  EXPECT_EQ(config->message().pd_map_v3().at(1).dg_id(), -1);

  // The freed member and ID serve a new group at once.
  int id = -1;
  ASSERT_TRUE(create_dg(tvapi::DGM_RAID1, {1, 5}, &id).ok());
  EXPECT_EQ(id, 1);
  tvapi::DriveGroupListRequest lr;
  // The IDs are asked for as 2, 0 and come back as 0, 2, so the reply follows the order of the IDs
  // and not that of the request.
  lr.add_dg_ids(2);
  lr.add_dg_ids(0);
  tvapi::DriveGroupListReply list;
  ASSERT_TRUE(GUARDED(DriveGroupList)(nullptr, lr, &list).ok());
  ASSERT_EQ(list.drive_groups_size(), 2);
  EXPECT_EQ(list.drive_groups(0).dg_id(), 0);
  EXPECT_EQ(list.drive_groups(1).dg_id(), 2);
  EXPECT_EQ(list.drive_groups(0).rebuilding_dg_id(), -1);
  tvapi::DriveGroupListIDReply ids;
  ASSERT_TRUE(GUARDED(DriveGroupListID)(nullptr, tvapi::DriveGroupListIDRequest(), &ids).ok());
  EXPECT_EQ(std::vector<uint32_t>(ids.dg_ids().begin(), ids.dg_ids().end()), (std::vector<uint32_t>{0, 1, 2, 3}));
}

// Deleting a group takes it out of its spares' lists: a spare of that group alone is no spare any
// more, in the model, in the saved file and after a restart, and can join a group at once; a spare
// of two groups keeps serving the other; a global spare is untouched.
TEST_F(DgVdModel, DeletingAGroupEndsTheRoleOfItsOwnSpares) {
  ASSERT_TRUE(create_dg(tvapi::DGM_RAID1, {0, 1}).ok());
  ASSERT_TRUE(create_dg(tvapi::DGM_RAID1, {2, 3}).ok());
  // The three spares cover the three kinds of role: PD4 serves DG0 alone, PD5 serves DG0 and DG1,
  // and PD6 serves every group. Deleting DG0 should touch the first two and leave the third.
  ASSERT_TRUE(pd_edit(4, "hotspare", "0").ok());
  ASSERT_TRUE(pd_edit(5, "hotspare", "0 1").ok());
  ASSERT_TRUE(pd_edit(6, "hotspare", "global").ok());
  // Found in its slot: the drive's record is written while it is a spare.
  ASSERT_TRUE(pd_edit(4, "locating", "start").ok());
  ASSERT_TRUE(pd_edit(4, "locating", "stop").ok());
  tvapi::DriveGroupDeleteReply reply;
  ASSERT_TRUE(delete_dgs({0}, &reply).ok());
  ASSERT_TRUE(reply.failed_dgs().empty());

  const std::string own = controller_nqn(4), shared = controller_nqn(5), global = controller_nqn(6);
  // The same checks run on the live service and again after a restart. The lambda reads the
  // service member anew on each call, so the second run sees the new service. An ASSERT that fails
  // inside returns from the lambda only, and the test goes on.
  auto expect_roles = [&](const char* when) {
    SCOPED_TRACE(when);
    // The drive lookups take no lock of their own, so it is held here for all reads of the model.
    std::lock_guard l(service->service_lock());
    EXPECT_EQ(service->hotspare_text(own), "");
    EXPECT_FALSE(pd(4).flags() & tvapi::PDF_HOTSPARE);
    EXPECT_EQ(service->hotspare_text(shared), "1");
    EXPECT_TRUE(pd(5).flags() & tvapi::PDF_HOTSPARE);
    EXPECT_EQ(service->hotspare_text(global), "global");
    EXPECT_TRUE(pd(6).flags() & tvapi::PDF_HOTSPARE);
    // The file itself is parsed, not the configuration in memory, to prove that the change was
    // saved.
    std::ifstream in(product_dir() / "conf" / "tarvo.conf", std::ios::binary);
    tvapi::TarvoConfig file;
    ASSERT_TRUE(file.ParseFromString(std::string(std::istreambuf_iterator<char>(in), {})));
    // Spares are listed by group ID, with -1 for the global ones. An entry for the deleted DG0 may
    // still be there, but it must hold no guids.
    for (const auto& [key, list] : file.hotspares()) {
      const std::vector<std::string> guids(list.pd_guids().begin(), list.pd_guids().end());
      const std::vector<std::string> want = key == -1  ? std::vector<std::string>{global}
                                            : key == 1 ? std::vector<std::string>{shared}
                                                       : std::vector<std::string>{};
      EXPECT_EQ(guids, want) << "spares of " << key;
    }
    // The locating edits wrote PD4's record while its spare flag was set. Taking the drive out of
    // the spare list alone would leave that flag in the saved record.
    EXPECT_FALSE(file.pd_map_v3().at(4).flags() & tvapi::PDF_HOTSPARE);
  };
  expect_roles("after the delete");

  stop_service();
  shutdown_cleaner().run_all();
  ASSERT_EQ(start_service(), 0);
  expect_roles("after a restart");
  // This create needs both drives to be really free: PD4 would be refused if it were still a
  // spare, and PD0 if it were still bound to the deleted group.
  EXPECT_TRUE(create_dg(tvapi::DGM_RAID1, {4, 0}).ok());
}

// Sizes are counted in blocks of 4096 bytes and rounded up to a stripe, which is one block for
// each data member. With two data members a stripe is 8192 bytes, so every drive here has an even
// number of blocks.
TEST_F(DgVdModel, VirtualDriveSizingLimitAndIdentity) {
  ASSERT_TRUE(create_dg(tvapi::DGM_RAID5, {0, 1, 2}).ok());  // two data members
  const uint64_t free0 = dg(0).free_block_num();

  // A size of 0 without all has a message of its own, with no need part. The other two rows ask
  // for one stripe too many, and their messages give the size as requested, not as rounded: free0
  // * 4096 + 1 is shown with its odd byte.
  struct Refusal {
    uint64_t size;
    bool all;
    std::string message;
  } refusals[] = {
      {0, false, "DG0: No enough size, free = 0"},
      {(free0 + 2) * 4096, false,
       "DG0: No enough size, free = " + std::to_string(free0 * 4096) + ", need = " + std::to_string((free0 + 2) * 4096)},
      // One byte past the free space is a stripe more.
      {free0 * 4096 + 1, false,
       "DG0: No enough size, free = " + std::to_string(free0 * 4096) + ", need = " + std::to_string(free0 * 4096 + 1)},
  };
  for (const Refusal& r : refusals) {
    grpc::Status st = create_vd(0, r.size, r.all);
    EXPECT_EQ(st.error_code(), StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(st.error_message(), r.message);
  }

  // Exactly the free bytes fit and leave nothing free; one byte more is then refused. The drive
  // goes again for what follows.
  int vd = -1;
  // The drive gets exactly free0 blocks, which also shows that the free space is a whole number of
  // stripes, since rounding added nothing.
  ASSERT_TRUE(create_vd(0, free0 * 4096, false, &vd).ok());
  EXPECT_EQ(dg(0).find_vd(vd)->block_num(), free0);
  EXPECT_EQ(dg(0).free_block_num(), 0u);
  grpc::Status full = create_vd(0, 1);
  EXPECT_EQ(full.error_code(), StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(full.error_message(), "DG0: No enough size, free = 0, need = 1");
  ASSERT_TRUE(delete_vds(0, {uint32_t(vd)}).failed_vds().empty());
  EXPECT_EQ(dg(0).free_block_num(), free0);

  // One byte becomes one stripe: 4096 x 2 data members.
  ASSERT_TRUE(create_vd(0, 1, false, &vd).ok());
  EXPECT_EQ(vd, 0);
  EXPECT_EQ(dg(0).find_vd(0)->block_num(), 2u);
  // Drive i asks for i stripes and so gets 2 * i blocks. VD3 therefore has 6 blocks, the number
  // the describe check below relies on. With VD0 this makes eight drives, the most a group takes.
  for (int i = 1; i < 8; ++i) {
    ASSERT_TRUE(create_vd(0, 8192 * uint64_t(i), false, &vd).ok());
    EXPECT_EQ(vd, i);
  }
  // Too many drives and too little space give the same status code, so the message is what shows
  // that the count was the reason.
  grpc::Status st = create_vd(0, 4096);
  EXPECT_EQ(st.error_code(), StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(st.error_message(), "DG0: Exceed max VD number 8");

  // The describe shows the generated identity, never the request's name.
  tvapi::VirtualDriveDescribeRequest dr;
  dr.set_dg_id(0);
  dr.set_vd_id(3);
  tvapi::VirtualDriveDescribeReply desc;
  ASSERT_TRUE(GUARDED(VirtualDriveDescribe)(nullptr, dr, &desc).ok());
  const auto& info = desc.virtual_drive();
  EXPECT_EQ(info.model(), "QVR0001");
  const std::string serial = dg(0).find_vd(3)->serial();
  EXPECT_EQ(serial.size(), 16u);
  // The NQN has a prefix of 26 characters that ends in the colon at index 25, then the model of 7
  // and the serial of 16, 49 in all. That is why substr(26) must equal model and serial together.
  EXPECT_EQ(info.nqn().size(), 26u + 7u + 16u);
  EXPECT_EQ(info.nqn().substr(0, 4), "nqn.");
  EXPECT_EQ(info.nqn()[25], ':');
  EXPECT_EQ(info.nqn().substr(26), "QVR0001" + serial);
  EXPECT_EQ(info.block_num(), 6u);
  EXPECT_TRUE(info.name().empty());
  dr.set_vd_id(9);
  EXPECT_EQ(GUARDED(VirtualDriveDescribe)(nullptr, dr, &desc).error_message(), "DG0/VD9 not found");

  // All the rest, then a full group.
  ASSERT_TRUE(delete_vds(0, {7}).failed_vds().empty());
  ASSERT_TRUE(create_vd(0, 0, true).ok());
  EXPECT_EQ(dg(0).free_block_num(), 0u);
  // The group now has no free block and eight drives again. Either is enough for a refusal with
  // this code, so the message is not compared.
  EXPECT_EQ(create_vd(0, 0, true).error_code(), StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(dg(0).vds().size(), 8u);

  tvapi::VirtualDriveListRequest lr;
  lr.add_vd_ids(0);
  tvapi::VirtualDriveListReply list;
  ASSERT_TRUE(GUARDED(VirtualDriveList)(nullptr, lr, &list).ok());
  ASSERT_EQ(list.virtual_drives_size(), 1);
  EXPECT_EQ(list.virtual_drives(0).block_num(), 2u);
  tvapi::VirtualDriveListIDRequest ir;
  tvapi::VirtualDriveListIDReply ids;
  ASSERT_TRUE(GUARDED(VirtualDriveListID)(nullptr, ir, &ids).ok());
  EXPECT_EQ(ids.vd_ids_size(), 8);
}

// Rounding a size at the top of the 64-bit range up to whole stripes must not wrap around to a
// small drive, whatever the stripe's data-member count.
TEST_F(DgVdModel, SizesNearTheTopOfTheRangeAreRefusedForEveryStripeWidth) {
  // The width of a stripe follows from mode and drive count: a mirror of two has one data member,
  // RAID0 of two has two, RAID5 of four has three and RAID6 of seven has five.
  struct Group {
    int mode;
    std::vector<uint32_t> pds;  // data members: 1, 2, 3, 5
  } groups[] = {
      {tvapi::DGM_RAID1, {0, 1}},
      {tvapi::DGM_RAID0, {0, 1}},
      {tvapi::DGM_RAID5, {0, 1, 2, 3}},
      {tvapi::DGM_RAID6, {0, 1, 2, 3, 4, 5, 6}},
  };
  const uint64_t top = ~0ull;
  for (const Group& g : groups) {
    ASSERT_TRUE(create_dg(g.mode, g.pds).ok()) << g.mode;
    const std::string free = std::to_string(dg(0).free_block_num() * 4096);
    // Rounding up by adding stripe - 1 would wrap for some of these sizes. For one data member,
    // top + 4095 wraps to 4094, which is 0 blocks. The value top - 4095 is 2^64 - 4096: it does
    // not wrap with a 4096-byte stripe, but with 8192 it becomes 4095. The other values lie near
    // the same edge for wider stripes.
    for (uint64_t size : {top, top - 4095, top - 4096, top - 3 * 4096 + 1, top - 5 * 4096}) {
      grpc::Status st = create_vd(0, size);
      EXPECT_EQ(st.error_code(), StatusCode::RESOURCE_EXHAUSTED) << g.mode << " " << size;
      EXPECT_EQ(st.error_message(), "DG0: No enough size, free = " + free + ", need = " + std::to_string(size));
    }
    // No drive may be left, as a group with drives cannot be deleted. The deletion then frees ID
    // 0, and the next width is again tested as DG0, the name the messages expect.
    EXPECT_TRUE(dg(0).vds().empty()) << g.mode;
    tvapi::DriveGroupDeleteReply reply;
    ASSERT_TRUE(delete_dgs({0}, &reply).ok());
    ASSERT_TRUE(reply.failed_dgs().empty());
  }
}

// Drives lie one after another in the group, and only the one with the highest ID may be deleted.
// This keeps the free space in one piece at the end.
TEST_F(DgVdModel, DeleteFromTheLastDriveAndReuseItsBlocksAndId) {
  ASSERT_TRUE(create_dg(tvapi::DGM_RAID1, {0, 1}).ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(create_vd(0, 4096 * 10).ok());
  // The offset and free space are noted before the deletion, to compare with afterwards. Each
  // drive has 10 blocks, since a mirror's stripe is a single block.
  const uint64_t offset2 = dg(0).find_vd(2)->block_offset();
  const uint64_t free_before = dg(0).free_block_num();

  // The IDs are handled in the order given. VD1 is refused because VD2 still follows it, VD2 is
  // then deleted, and VD9 is unknown. VD1 is not tried again once VD2 has gone, so it stays.
  auto reply = delete_vds(0, {1, 2, 9});
  ASSERT_EQ(reply.failed_vds_size(), 2);
  EXPECT_EQ(reply.failed_vds(0).id(), 1u);
  // The codes in the reply are gRPC status numbers: 9 is FAILED_PRECONDITION, and the 5 below is
  // NOT_FOUND.
  EXPECT_EQ(reply.failed_vds(0).code(), 9u);
  EXPECT_EQ(reply.failed_vds(0).error_message(), "Need to delete from last VD2");
  EXPECT_EQ(reply.failed_vds(1).code(), 5u);
  EXPECT_EQ(reply.failed_vds(1).error_message(), "VD9 not found in DG0");
  EXPECT_EQ(dg(0).find_vd(2), nullptr);
  EXPECT_EQ(dg(0).free_block_num(), free_before + 10);
  EXPECT_EQ(config->message().dg_map().at(0).virtual_drives_map().count(2), 0u);

  int vd = -1;
  ASSERT_TRUE(create_vd(0, 4096, false, &vd).ok());
  EXPECT_EQ(vd, 2);
  EXPECT_EQ(dg(0).find_vd(2)->block_offset(), offset2);

  grpc::Status st;
  // An unknown group fails the whole call through its status, unlike an unknown drive, which is an
  // entry in the reply.
  reply = delete_vds(5, {0}, false, &st);
  EXPECT_EQ(st.error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "DG5 not found");

  // The order 2, 1, 0 deletes all; the group then goes.
  tvapi::DriveGroupDeleteReply dreply;
  // The three drives are VD0, VD1 and the new VD2. A group that still holds drives is not deleted,
  // and the reason is an entry in the reply while the status stays OK.
  ASSERT_TRUE(delete_dgs({0}, &dreply).ok());
  ASSERT_EQ(dreply.failed_dgs_size(), 1);
  EXPECT_EQ(dreply.failed_dgs(0).code(), 9u);
  EXPECT_EQ(dreply.failed_dgs(0).error_message(), "DG0 still has 3VD(s)");
  EXPECT_TRUE(delete_vds(0, {2, 1}).failed_vds().empty());
  // One drive left holds the group as well.
  dreply.Clear();
  ASSERT_TRUE(delete_dgs({0}, &dreply).ok());
  ASSERT_EQ(dreply.failed_dgs_size(), 1);
  EXPECT_EQ(dreply.failed_dgs(0).error_message(), "DG0 still has 1VD(s)");
  EXPECT_EQ(service->dg_map().count(0), 1u);
  EXPECT_TRUE(delete_vds(0, {0}).failed_vds().empty());
  dreply.Clear();
  ASSERT_TRUE(delete_dgs({0}, &dreply).ok());
  EXPECT_TRUE(dreply.failed_dgs().empty());
  EXPECT_TRUE(service->dg_map().empty());
  EXPECT_FALSE(mp->has_dg(0));  // destroyed in the driver by the kick
}

// A group whose destruction the driver refused stays there after its deletion. The next group made
// under its ID takes it down first, instead of failing for that ID for good.
TEST_F(DgVdModel, AGroupTheDriverKeptDoesNotBlockItsId) {
  ASSERT_TRUE(create_dg(tvapi::DGM_RAID1, {0, 1}).ok());
  // The refusal by the driver does not show in the deletion's reply: the service drops the group
  // from its model and only the driver still holds it, with PD0 and PD1 as members.
  mp->fail_command(IOCTL_DG_DESTROY, 5, 1);
  tvapi::DriveGroupDeleteReply reply;
  ASSERT_TRUE(delete_dgs({0}, &reply).ok());
  ASSERT_TRUE(reply.failed_dgs().empty());
  ASSERT_TRUE(service->dg_map().empty());
  ASSERT_TRUE(mp->has_dg(0)) << "the driver kept the group";

  // The capture must exist before the create, during which the line about the takedown is logged.
  tarvo_test::LogCapture log;
  int id = -1;
  // Other drives are used than before, so the member checks below can tell the new group from the
  // old one. has_dg(0) alone would be true for either, which is why the log line is checked as
  // well.
  const grpc::Status st = create_dg(tvapi::DGM_RAID1, {2, 3}, &id);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(id, 0);
  EXPECT_TRUE(mp->has_dg(0));
  EXPECT_EQ(dg(0).members().size(), 2u);
  EXPECT_EQ(dg(0).members()[0]->pd_id(), 2);
  EXPECT_EQ(config->message().dg_map().at(0).physical_drives_map().at(0), controller_nqn(2));
  EXPECT_TRUE(log.contains("DG0: taken down in the kernel module")) << log.text();
}

TEST_F(DgVdModel, AFailedDestroyKeepsTheVirtualDrive) {
  ASSERT_TRUE(create_dg(tvapi::DGM_RAID0, {0}).ok());
  ASSERT_TRUE(create_vd(0, 4096 * 4).ok());
  // The drive must be running in the driver, so that its deletion has something to destroy there
  // and meets the prepared refusal.
  ASSERT_TRUE(dg(0).find_vd(0)->started());
  const uint64_t free_before = dg(0).free_block_num();
  mp->fail_command(IOCTL_VD_DESTROY, 5, 1);

  auto reply = delete_vds(0, {0});
  ASSERT_EQ(reply.failed_vds_size(), 1);
  EXPECT_EQ(reply.failed_vds(0).code(), uint32_t(grpc::StatusCode::UNAVAILABLE)) << "not done, not \"done but not saved\"";
  EXPECT_EQ(reply.failed_vds(0).error_message(), "Failed to destroy VD0 in kernel module");
  // All three stay together: the drive in the model, its blocks and its saved record. If the
  // blocks were given back while the driver still used them, the next drive would be laid over
  // this one.
  ASSERT_NE(dg(0).find_vd(0), nullptr);
  EXPECT_EQ(dg(0).free_block_num(), free_before);
  EXPECT_EQ(config->message().dg_map().at(0).virtual_drives_map().count(0), 1u);
  // A new drive is laid after the kept one, under the next ID.
  int vd = -1;
  ASSERT_TRUE(create_vd(0, 4096, false, &vd).ok());
  EXPECT_EQ(vd, 1);
  // VD0 has 4 blocks, 4096 * 4 bytes on a single data member, so the next drive starts 4 blocks
  // further on.
  EXPECT_EQ(dg(0).find_vd(1)->block_offset(), dg(0).find_vd(0)->block_offset() + 4);

  // Once the driver lets it go, the deletion completes.
  EXPECT_TRUE(delete_vds(0, {1, 0}).failed_vds().empty());
  EXPECT_TRUE(dg(0).vds().empty());
}

// A batch call names each ID once and no more than the model can hold (32 drives, 4 groups, 8
// virtual drives a group): a request naming one ID a million times is answered once for it, and a
// longer list is refused as a whole before anything is done.
TEST_F(DgVdModel, BatchCallsNameEachIdOnceAndNoMoreThanTheModelHolds) {
  // One real group with one real drive is needed, so that a refused list which names ID 0 can be
  // shown to have left them alone.
  ASSERT_TRUE(create_dg(tvapi::DGM_RAID0, {0}).ok());
  ASSERT_TRUE(create_vd(0, 4096).ok());
  std::vector<uint32_t> million(1000000, 100);
  std::vector<uint32_t> distinct;
  // The loop runs up to and including the limit, which gives 33 different IDs, 1000 to 1032, one
  // more than allowed.
  for (uint32_t i = 0; i <= uint32_t(tvshared::kMaxPds); ++i) distinct.push_back(1000 + i);

  auto pd_delete = [&](const std::vector<uint32_t>& ids, tvapi::PhysicalDriveDeleteReply& reply) {
    tvapi::PhysicalDriveDeleteRequest req;
    for (uint32_t i : ids) req.add_pd_ids(i);
    return with_clock([&] { return GUARDED(PhysicalDriveDelete)(nullptr, req, &reply); });
  };
  {
    tvapi::PhysicalDriveDeleteReply reply;
    ASSERT_TRUE(pd_delete(million, reply).ok());
    ASSERT_EQ(reply.failed_pds_size(), 1);
    EXPECT_EQ(reply.failed_pds(0).error_message(), "PD100 not in tarvo config");
    tvapi::PhysicalDriveDeleteReply refused;
    const grpc::Status st = pd_delete(distinct, refused);
    EXPECT_EQ(st.error_code(), StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), "The request names more than 32 PDs; at most 32 are allowed");
    EXPECT_EQ(refused.failed_pds_size(), 0);
  }
  {
    tvapi::PhysicalDriveCreateRequest req;
    // The same device name is added 33 times and counts as 33. Repeats are not merged here, as
    // they are for the IDs of the delete calls.
    for (int i = 0; i <= tvshared::kMaxPds; ++i) req.add_nvme_devs("tarvo.fake:x");
    tvapi::PhysicalDriveCreateReply reply;
    const grpc::Status st = with_clock([&] { return GUARDED(PhysicalDriveCreate)(nullptr, req, &reply); });
    EXPECT_EQ(st.error_code(), StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), "The request names 33 devices; at most 32 are allowed");
    EXPECT_EQ(reply.pds_size(), 0);
  }
  {
    tvapi::DriveGroupDeleteReply reply;
    ASSERT_TRUE(delete_dgs(million, &reply).ok());
    ASSERT_EQ(reply.failed_dgs_size(), 1);
    tvapi::DriveGroupDeleteReply refused;
    // Five different IDs are one more than the four groups allowed. DG0 still holds a drive and
    // could not go in any case, so the empty failure list is the stronger proof: a list that was
    // worked through would have reported the unknown groups.
    const grpc::Status st = delete_dgs({9, 8, 7, 6, 0}, &refused);
    EXPECT_EQ(st.error_code(), StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(refused.failed_dgs_size(), 0);
    EXPECT_EQ(service->dg_map().count(0), 1u) << "nothing of a refused list is done";
  }
  {
    const auto reply = delete_vds(0, million);
    ASSERT_EQ(reply.failed_vds_size(), 1);
    EXPECT_EQ(reply.failed_vds(0).error_message(), "VD100 not found in DG0");
    grpc::Status st;
    // Nine IDs are one above the limit of eight. VD0 is the last drive of its group and could be
    // deleted, so finding it afterwards shows that the list was not worked through.
    const auto refused = delete_vds(0, {9, 8, 7, 6, 5, 4, 3, 2, 0}, false, &st);
    EXPECT_EQ(st.error_code(), StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(refused.failed_vds_size(), 0);
    EXPECT_NE(dg(0).find_vd(0), nullptr);
  }
}

TEST_F(DgVdModel, GroupEditValues) {
  ASSERT_TRUE(create_dg(tvapi::DGM_RAID1, {0, 1}).ok());
  auto edit = [&](const std::string& attr, const std::string& val) {
    tvapi::DriveGroupEditRequest req;
    req.set_dg_id(0);
    req.set_attr(attr);
    req.set_val(val);
    return with_clock([&] { return GUARDED(DriveGroupEdit)(nullptr, req, nullptr); });
  };
  // The rows run in order and build on each other: the first sets the speed to low, and the second
  // is refused because of it. Speed values ignore case, so LOW is accepted and Fast is echoed as
  // fast, while attribute names and the other values must match exactly. A valid value can still
  // fail on the state of the group, as on does for rescue_mode.
  struct Case {
    std::string attr, val;
    StatusCode code;
    std::string message;
  } cases[] = {
      {"rebuild_speed", "LOW", StatusCode::OK, ""},
      {"rebuild_speed", "low", StatusCode::FAILED_PRECONDITION, "DriveGroupEdit: rebuild_speed is already low"},
      {"rebuild_speed", "Fast", StatusCode::INVALID_ARGUMENT, "DriveGroupEdit: invalid speed value: fast"},
      {"locating", "Start", StatusCode::INVALID_ARGUMENT, "Unknown value: Start"},
      {"locating", "start", StatusCode::OK, ""},
      {"rescue_mode", "ON", StatusCode::INVALID_ARGUMENT, "Invalid value: ON"},
      {"rescue_mode", "on", StatusCode::FAILED_PRECONDITION, "DG0 is not in failed state"},
      {"marker", "forced_online", StatusCode::FAILED_PRECONDITION, "DG0 is not in failed state"},
      {"marker", "other", StatusCode::INVALID_ARGUMENT, "Unknown value: other"},
      {"Rebuild_speed", "low", StatusCode::INVALID_ARGUMENT, "Unknown attribute: Rebuild_speed"},
  };
  for (const Case& c : cases) {
    grpc::Status st = edit(c.attr, c.val);
    EXPECT_EQ(st.error_code(), c.code) << c.attr << " " << c.val;
    EXPECT_EQ(st.error_message(), c.message);
  }
  EXPECT_EQ(dg(0).rebuild_speed(), tvapi::RBS_LOW);
  EXPECT_EQ(config->message().dg_map().at(0).rebuild_speed(), tvapi::RBS_LOW);
  // Locating a group sets the flag on its member drives. One member is checked in the model and
  // the other in the configuration.
  EXPECT_TRUE(pd(0).flags() & tvapi::PDF_LOCATING);
  EXPECT_TRUE(config->message().pd_map_v3().at(1).flags() & tvapi::PDF_LOCATING);
  ASSERT_TRUE(edit("locating", "stop").ok());
  EXPECT_FALSE(pd(1).flags() & tvapi::PDF_LOCATING);

  tvapi::DriveGroupDescribeRequest dr;
  tvapi::DriveGroupDescribeReply desc;
  ASSERT_TRUE(GUARDED(DriveGroupDescribe)(nullptr, dr, &desc).ok());
  EXPECT_EQ(desc.drive_group().attrs().at("rebuild_speed"), "low");
  EXPECT_FALSE(desc.drive_group().is_rescue_mode_enabled());

  // A failed group: rescue mode once, forced online once.
  {
    // The failed state is set directly in the group's flags, under the lock. The block ends before
    // the edits below, so this thread does not hold the lock while they run.
    std::lock_guard l(service->service_lock());
    DriveGroupTestAccess::flags(dg(0)) |= tvapi::DGF_INCONSISTENT;
  }
  EXPECT_TRUE(edit("rescue_mode", "on").ok());
  EXPECT_EQ(edit("rescue_mode", "on").error_message(), "DG0 is already in rescue mode");
  ASSERT_TRUE(GUARDED(DriveGroupDescribe)(nullptr, dr, &desc).ok());
  EXPECT_TRUE(desc.drive_group().is_rescue_mode_enabled());
  EXPECT_TRUE(edit("marker", "forced_online").ok());
  // Forcing the group online clears the flag in the model and in the configuration. With the flag
  // gone the group no longer counts as failed, so a second attempt is refused.
  EXPECT_FALSE(dg(0).flags() & tvapi::DGF_INCONSISTENT);
  EXPECT_FALSE(config->message().dg_map().at(0).flags() & tvapi::DGF_INCONSISTENT);
  EXPECT_EQ(edit("marker", "forced_online").error_message(), "DG0 is not in failed state");
}

// DG0's drive is the one to be given a cache, and the three drives of DG1 are the candidates,
// sized around the 1 GiB minimum. Each request must fail and leave no link behind.
TEST_F(DgVdModel, StripeCacheRefusals) {
  ASSERT_TRUE(create_dg(tvapi::DGM_RAID1, {0, 1}).ok());
  ASSERT_TRUE(create_dg(tvapi::DGM_RAID0, {2}).ok());
  ASSERT_TRUE(create_vd(0, 4096 * 16).ok());
  ASSERT_TRUE(create_vd(1, 4096 * 16).ok());                // 64 KiB
  ASSERT_TRUE(create_vd(1, 1073741824).ok());               // exactly 1 GiB
  ASSERT_TRUE(create_vd(1, 1073741824 - 4096).ok());        // one block less
  // The disks arrive a little later on the machine's clock.
  std::string own, small, big, smaller;
  // A drive's path reads N/A until its disk has arrived. Each attempt moves the clock on by 200 ms
  // and takes the lock only for the reads, so it is free between attempts. The paths are copied
  // out for use in the table.
  ASSERT_TRUE(eventually([&] {
    clock->advance(std::chrono::milliseconds(200));
    std::lock_guard l(service->service_lock());
    own = dg(0).find_vd(0)->devpath();
    small = dg(1).find_vd(0)->devpath();
    big = dg(1).find_vd(1)->devpath();
    smaller = dg(1).find_vd(2)->devpath();
    return own != "N/A" && small != "N/A" && big != "N/A" && smaller != "N/A";
  }));
  auto edit = [&](int dg_id, int vd_id, const std::string& attr, const std::string& value, bool force = false) {
    tvapi::VirtualDriveEditRequest req;
    req.set_dg_id(dg_id);
    req.set_vd_id(vd_id);
    req.set_attr(attr);
    req.set_value(value);
    req.set_force(force);
    return with_clock([&] { return GUARDED(VirtualDriveEdit)(nullptr, req, nullptr); });
  };
  // The rows go from unknown group, drive and attribute to the rules for the cache itself. The
  // smaller drive has 1073737728 bytes and fails by one block, while the one of exactly 1 GiB
  // passes the size rule and is refused by a later check. Messages are compared letter for letter.
  struct Case {
    int dg, vd;
    std::string attr, value;
    StatusCode code;
    std::string message;
  } cases[] = {
      {2, 0, "stripecache", "none", StatusCode::NOT_FOUND, "DG2 not found"},
      {0, 4, "stripecache", "none", StatusCode::NOT_FOUND, "DG0/VD4 not found"},
      {0, 0, "StripeCache", "none", StatusCode::INVALID_ARGUMENT, "Unknown VD attribute StripeCache"},
      {0, 0, "stripecache", "none", StatusCode::NOT_FOUND, "No stripe cache configured"},
      {0, 0, "stripecache", own, StatusCode::FAILED_PRECONDITION, "Cannot add self as the stripe cache"},
      {0, 0, "stripecache", "/dev/tvd9", StatusCode::FAILED_PRECONDITION,
       "Failed to find the corresponding VD of /dev/tvd9"},
      {0, 0, "stripecache", small, StatusCode::FAILED_PRECONDITION, "sripe cache cannot be smaller than 1 GiB"},
      {0, 0, "stripecache", smaller, StatusCode::FAILED_PRECONDITION, "sripe cache cannot be smaller than 1 GiB"},
      // A drive of another group that passes the size rule: a Windows disk path is no product VD.
      {0, 0, "stripecache", big, StatusCode::FAILED_PRECONDITION, big + " is not a TARVO virtual drive"},
  };
  for (const Case& c : cases) {
    grpc::Status st = edit(c.dg, c.vd, c.attr, c.value);
    EXPECT_EQ(st.error_code(), c.code) << c.message;
    EXPECT_EQ(st.error_message(), c.message);
  }
  // A link would show on both sides, as cache_vd on the drive that uses the cache and as cached_vd
  // on the drive that serves it. In the configuration, -1 stands for no cache.
  EXPECT_EQ(dg(0).find_vd(0)->cache_vd(), nullptr);
  EXPECT_EQ(dg(1).find_vd(1)->cached_vd(), nullptr);
  EXPECT_EQ(config->message().dg_map().at(0).virtual_drives_map().at(0).cache_dg_vd_id(), -1);
}

// The partition tables of each member are cleared: the primary at the start, the backup 64 MiB
// past the data area, never past the device's end.
TEST_F(DgVdModel, CreateClearsBothPartitionTablesOfEachMember) {
  auto w = machine().world().snapshot();
  std::vector<std::string> media;
  std::vector<uint64_t> sizes;
  for (int i = 0; i < 2; ++i) {
    // The test reads and writes the files that back the machine's first two drives directly, so
    // the result does not depend on what the service reports.
    const Json& ns = w->at("nvme_controllers").at(size_t(i)).at("namespaces").at(0);
    media.push_back(machine().world().media_path(ns.at("media").get<std::string>()).string());
    sizes.push_back(ns.at("size_bytes").get<uint64_t>());
  }
  // data_sectors counts 512-byte sectors. 131064 of them are 67104768 bytes, 4096 less than 64
  // MiB, so the backup is the last 4 KiB of the 64 MiB that follow the data area.
  const uint64_t backup0 = (pd(0).data_sectors() + 131064) * 512;
  // The whole 4 KiB must lie on the device. A write past the end would make the backing file grow,
  // and the test would then check a place the drive does not have.
  ASSERT_LE(backup0 + 4096, sizes[0]);
  auto poke = [](const std::string& path, uint64_t off, char c) {
    // Opening for both reading and writing keeps the content of the file; writing alone would
    // empty it.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(off));
    f.put(c);
  };
  auto peek = [](const std::string& path, uint64_t off) {
    std::ifstream f(path, std::ios::binary);
    f.seekg(std::streamoff(off));
    // A failed read would return 0 as well and look like a cleared byte. Writing a marker at the
    // same offset beforehand makes sure that there is a byte to read.
    char c = 0;
    f.get(c);
    return c;
  };
  // A marker that is not zero is put 100 bytes into each area, so a zero found later can only come
  // from the clearing. The offset is worked out again after the create, which relies on
  // data_sectors staying the same when a drive joins a group.
  for (size_t i = 0; i < 2; ++i) {
    poke(media[i], 100, 'P');
    poke(media[i], (pd(int(i)).data_sectors() + 131064) * 512 + 100, 'B');
  }
  ASSERT_TRUE(create_dg(tvapi::DGM_RAID1, {0, 1}).ok());
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(peek(media[i], 100), 0) << i;
    EXPECT_EQ(peek(media[i], (pd(int(i)).data_sectors() + 131064) * 512 + 100), 0) << i;
  }
}

// The driver's refusals: a group it refuses is rolled back in memory; a virtual drive it refuses
// is still created (started again by the next restart handshake) and its event recorded.
TEST_F(DgVdModel, DriverRefusals) {
  tarvo_test::LogCapture log;
  mp->fail_command(IOCTL_DG_CREATE, 5, 1);
  grpc::Status st = create_dg(tvapi::DGM_RAID1, {0, 1});
  EXPECT_EQ(st.error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "Failed to create DG0 in kernel module");
  EXPECT_TRUE(service->dg_map().empty());
  EXPECT_TRUE(config->message().dg_map().empty());
  // The rollback has to release the members too, in the model and in their saved records. The
  // create that follows uses the same drives and gets ID 0, which would fail if anything were left
  // over.
  EXPECT_EQ(pd(0).state(), tvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(config->message().pd_map_v3().at(1).dg_id(), -1);

  int id = -1;
  ASSERT_TRUE(create_dg(tvapi::DGM_RAID1, {0, 1}, &id).ok());
  EXPECT_EQ(id, 0);
  mp->fail_command(IOCTL_VD_CREATE, 5, 1);
  // The private create: with force_clean.
  tvapi::VirtualDriveCreateRequest req;
  req.set_dg_id(0);
  req.set_size(4096);
  tvapi::VirtualDriveCreateReply reply;
  st = with_clock([&] { return GUARDED(VirtualDriveCreate)(nullptr, req, &reply, true); });
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(reply.vd_id(), 0);
  // The drive has its ID and its identity although the driver refused it, since both are given by
  // the service.
  EXPECT_NE(reply.vd_uuid(), 0u);
  EXPECT_FALSE(dg(0).find_vd(0)->started());
  EXPECT_TRUE(log.contains("could not be started in the kernel module"));
  {
    std::lock_guard l(service->service_lock());
    // The drive never started, so there is no disk to clear and no clearing is queued, even with
    // force_clean. Its write cache setting does remain pending.
    EXPECT_EQ(service->vd_clean_pending().count(TarvoService::cache_key(0, 0)), 0u);
    EXPECT_EQ(service->vd_write_cache_pending().count(TarvoService::cache_key(0, 0)), 1u);
  }
  EXPECT_EQ(config->message().dg_map().at(0).virtual_drives_map().count(0), 1u);

  // A private create with force_clean marks the disk for clearing.
  req.set_size(8192);
  // This time the driver accepts the drive. It becomes VD1, because the refused one kept ID 0, and
  // now the clearing is queued.
  ASSERT_TRUE(with_clock([&] { return GUARDED(VirtualDriveCreate)(nullptr, req, &reply, true); }).ok());
  // The lock is held to the end of the test, so a call to the service added below this line must
  // first release it.
  std::lock_guard l(service->service_lock());
  EXPECT_EQ(service->vd_clean_pending().count(TarvoService::cache_key(0, 1)), 1u);
}

}  // namespace
}  // namespace coretest
