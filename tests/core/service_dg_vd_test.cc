// The drive-group and virtual-drive calls of the service core on the simulated machine: refusals
// that need no drive, the gate, and the lists of an empty model.

#include <string>
#include <vector>

#include "core/core_fixture.h"

namespace coretest {
namespace {

// Requests go straight into the drive-group and virtual-drive handlers, and each answer is checked
// by status code, exact text and reply contents. The first tests run on a started service whose
// model holds no drives or groups, so they reach only refusals and empty lists. One test then
// shuts the service down to show that the gate answers before a handler looks at its request. The
// destroy queue has its own fixture, because it needs a built service but not a started one. The
// base SetUp must run before start_service, and a failed start keeps the test body from running.
class DgVdCalls : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    ASSERT_EQ(start_service(), 0);
  }
};

// IDs are looked up in request order and the first unknown one ends the call, so the text names
// PD3 and never PD4.
TEST_F(DgVdCalls, CreateRefusalsOfEachModeWithoutMembers) {
  // No drive is configured: an unknown PD ID is reported before the count rule is looked at.
  tvapi::DriveGroupCreateRequest req;
  tvapi::DriveGroupCreateReply reply;
  req.set_mode(tvapi::DGM_RAID5);
  req.add_pd_ids(3);
  req.add_pd_ids(4);
  grpc::Status st = GUARDED(DriveGroupCreate)(nullptr, req, &reply);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "Failed to get PD3 guid");

  struct Case {
    int mode;
    const char* name;
  } cases[] = {{1, "RAID0"}, {2, "RAID1"}, {3, "RAID10"}, {4, "RAID5"}, {5, "RAID6"}, {0, "UNKNOWN"}, {6, "UNKNOWN"}};
  // The cast lets 0 and 6 through as modes without a RAID name, and both are reported as UNKNOWN.
  // With mode 4 and no members the text is "Invalid number of PDs for RAID5: 0".
  for (const Case& c : cases) {
    tvapi::DriveGroupCreateRequest empty;
    empty.set_mode(tvapi::DriveGroupMode(c.mode));
    st = GUARDED(DriveGroupCreate)(nullptr, empty, &reply);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << c.mode;
    EXPECT_EQ(st.error_message(), std::string("Invalid number of PDs for ") + c.name + ": 0");
  }
  // One reply object went through all the refusals. Its ID of 0 alone proves little, since 0 is
  // also the field's default and a usable group ID, so the empty map is what shows that nothing
  // was created.
  EXPECT_EQ(reply.dg_id(), 0);
  EXPECT_TRUE(service->dg_map().empty());
}

TEST_F(DgVdCalls, AbsentGroupsAndDrives) {
  {
    tvapi::DriveGroupDescribeRequest req;
    req.set_dg_id(2);
    tvapi::DriveGroupDescribeReply reply;
    grpc::Status st = GUARDED(DriveGroupDescribe)(nullptr, req, &reply);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(st.error_message(), "DG2 not found");
  }
  {
    tvapi::DriveGroupListRequest req;
    tvapi::DriveGroupListReply reply;
    EXPECT_TRUE(GUARDED(DriveGroupList)(nullptr, req, &reply).ok());  // nothing asked, nothing reported
    req.add_dg_ids(1);
    grpc::Status st = GUARDED(DriveGroupList)(nullptr, req, &reply);
    EXPECT_EQ(st.error_message(), "DG1 not found");
    // The request still carries ID 1, which failed just above, so success here shows that the ID
    // is not looked up.
    req.set_all(true);  // all ignores the IDs
    EXPECT_TRUE(GUARDED(DriveGroupList)(nullptr, req, &reply).ok());
    EXPECT_EQ(reply.drive_groups_size(), 0);
  }
  {
    tvapi::DriveGroupDeleteRequest req;
    req.add_dg_ids(1);
    req.add_dg_ids(1);
    tvapi::DriveGroupDeleteReply reply;
    // A missing group does not fail the delete call as a whole: the status is OK and the failure
    // travels in the reply, with 5 being the gRPC number for NOT_FOUND.
    EXPECT_TRUE(GUARDED(DriveGroupDelete)(nullptr, req, &reply).ok());
    ASSERT_EQ(reply.failed_dgs_size(), 1);  // a repeated ID is answered once
    EXPECT_EQ(reply.failed_dgs(0).code(), 5u);
    EXPECT_EQ(reply.failed_dgs(0).error_message(), "DG1 not found");
  }
  {
    tvapi::DriveGroupEditRequest req;
    req.set_dg_id(0);
    req.set_attr("rebuild_speed");
    req.set_val("low");
    // The reply pointer is null, so this refusal has to be reached without writing to it.
    EXPECT_EQ(GUARDED(DriveGroupEdit)(nullptr, req, nullptr).error_message(), "DG0 not found");
  }
  {
    tvapi::VirtualDriveCreateRequest req;
    req.set_dg_id(3);
    req.set_size(4096);
    tvapi::VirtualDriveCreateReply reply;
    grpc::Status st = GUARDED(VirtualDriveCreate)(nullptr, req, &reply);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(st.error_message(), "DG3 not found");
  }
  {
    tvapi::VirtualDriveDeleteRequest req;
    req.set_dg_id(1);
    req.add_vd_ids(0);
    tvapi::VirtualDriveDeleteReply reply;
    // Unlike the group delete, a missing group fails the whole call here, and the drive IDs get no
    // entries of their own in failed_vds.
    grpc::Status st = GUARDED(VirtualDriveDelete)(nullptr, req, &reply);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(st.error_message(), "DG1 not found");
    EXPECT_EQ(reply.failed_vds_size(), 0);
  }
  {
    tvapi::VirtualDriveDescribeRequest req;
    req.set_dg_id(0);
    req.set_vd_id(0);
    tvapi::VirtualDriveDescribeReply reply;
    EXPECT_EQ(GUARDED(VirtualDriveDescribe)(nullptr, req, &reply).error_message(), "DG0 not found");
    tvapi::VirtualDriveListRequest list;
    list.add_dg_ids(1);
    tvapi::VirtualDriveListReply list_reply;
    // Both virtual-drive lists treat an absent group as one with no drives and return OK, where
    // DriveGroupList answers the same ID with an error.
    EXPECT_TRUE(GUARDED(VirtualDriveList)(nullptr, list, &list_reply).ok());
    EXPECT_EQ(list_reply.virtual_drives_size(), 0);
    tvapi::VirtualDriveListIDRequest ids;
    ids.set_dg_id(1);
    tvapi::VirtualDriveListIDReply ids_reply;
    EXPECT_TRUE(GUARDED(VirtualDriveListID)(nullptr, ids, &ids_reply).ok());
    EXPECT_EQ(ids_reply.vd_ids_size(), 0);
    tvapi::VirtualDriveEditRequest edit;
    edit.set_dg_id(0);
    edit.set_attr("stripecache");
    EXPECT_EQ(GUARDED(VirtualDriveEdit)(nullptr, edit, nullptr).error_message(), "DG0 not found");
  }
}

TEST_F(DgVdCalls, ClosedGateAnswersFirst) {
  // Set before the shutdown, which runs on this thread with nothing else here to move the virtual
  // time.
  clock->set_mode(sim::VirtualClock::Mode::auto_advance);
  ASSERT_TRUE(service->shutdown());
  tvapi::DriveGroupCreateRequest create;
  tvapi::DriveGroupCreateReply create_reply;
  // With the gate open this empty request would be refused with FAILED_PRECONDITION for its member
  // count, so UNAVAILABLE shows which check came first.
  EXPECT_EQ(GUARDED(DriveGroupCreate)(nullptr, create, &create_reply).error_code(), grpc::StatusCode::UNAVAILABLE);
  tvapi::VirtualDriveListRequest list;
  tvapi::VirtualDriveListReply list_reply;
  EXPECT_EQ(GUARDED(VirtualDriveList)(nullptr, list, &list_reply).error_message(), TarvoService::kNotActivatedText);
  tvapi::DriveGroupListIDRequest ids;
  tvapi::DriveGroupListIDReply ids_reply;
  EXPECT_EQ(GUARDED(DriveGroupListID)(nullptr, ids, &ids_reply).error_code(), grpc::StatusCode::UNAVAILABLE);
}

// A group deleted while the GPU did not answer stays listed for destruction; creating a group
// under the same ID drops that entry, so the next kick cannot destroy the new group.
class DgDestroyQueue : public CoreFixture {};

TEST_F(DgDestroyQueue, AnIdCreatedAgainDropsItsStaleEntry) {
  make_service();
  // Held across all the queue calls, so the entries cannot change between queueing and taking.
  std::lock_guard l(service->service_lock());
  service->queue_dg_destroy(1, 0x11);
  service->queue_dg_destroy(2, 0x22);
  service->drop_dg_destroy(1);
  // Dropping ID 1 leaves the entry of ID 2 untouched. Taking also empties the queue, which is why
  // the second take finds nothing and no group is handed out twice.
  EXPECT_EQ(service->take_dgs_to_destroy(), (std::vector<std::pair<int, uint64_t>>{{2, 0x22}}));
  EXPECT_TRUE(service->take_dgs_to_destroy().empty());
}

}  // namespace
}  // namespace coretest
