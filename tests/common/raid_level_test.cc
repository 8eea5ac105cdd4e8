#include "common/raid_level.h"

#include <gtest/gtest.h>

#include "common/enum_names.h"

namespace {

// Every mode over four members of 1,000,000 sectors, and the member counts each accepts.
TEST(RaidLevel, TableOverTheModes) {
  struct Case {
    tvapi::DriveGroupMode mode;
    int min_members;
    bool odd_ok;  // an odd count above the minimum
    int parity;
    int data_of_four;
    uint64_t blocks_of_four;
    bool redundant;
    bool checks;
    RaidStripe stripe;
  };
  const Case cases[] = {
      {tvapi::DGM_RAID0, 1, true, 0, 4, 500000, false, false, RaidStripe::striped},
      {tvapi::DGM_RAID1, 2, true, 0, 1, 125000, true, true, RaidStripe::mirrored},
      {tvapi::DGM_RAID10, 2, false, 0, 4, 250000, true, true, RaidStripe::striped_mirror},
      {tvapi::DGM_RAID5, 3, true, 1, 3, 375000, true, true, RaidStripe::striped_parity},
      {tvapi::DGM_RAID6, 4, true, 2, 2, 250000, true, true, RaidStripe::striped_parity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(raid_mode_name(c.mode));
    const RaidLevel* l = raid_level(c.mode);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->min_members, c.min_members);
    EXPECT_EQ(l->parity_count, c.parity);
    EXPECT_EQ(l->redundant, c.redundant);
    EXPECT_EQ(raid_nonredundant(c.mode), !c.redundant);
    EXPECT_EQ(l->checks, c.checks);
    EXPECT_EQ(l->stripe, c.stripe);

    EXPECT_FALSE(raid_member_count_ok(c.mode, 0));
    EXPECT_FALSE(raid_member_count_ok(c.mode, uint64_t(c.min_members - 1)));
    EXPECT_TRUE(raid_member_count_ok(c.mode, uint64_t(c.min_members)));
    EXPECT_EQ(raid_member_count_ok(c.mode, 5), c.odd_ok);
    EXPECT_TRUE(raid_member_count_ok(c.mode, 6));

    EXPECT_EQ(raid_data_members(c.mode, 4), c.data_of_four);
    EXPECT_EQ(raid_capacity_blocks(c.mode, 4, 1000000), c.blocks_of_four);
    // Each member gives back its whole size (a multiple of the block) to a group of that capacity.
    EXPECT_EQ(raid_member_sectors(c.mode, 4, c.blocks_of_four), 1000000u);
  }
}

TEST(RaidLevel, TooFewMembersAndUnknownModes) {
  // Sizes never go negative with fewer members than the parity needs.
  EXPECT_EQ(raid_capacity_blocks(tvapi::DGM_RAID5, 1, 1000000), 0u);
  EXPECT_EQ(raid_capacity_blocks(tvapi::DGM_RAID6, 1, 1000000), 0u);
  EXPECT_EQ(raid_member_sectors(tvapi::DGM_RAID6, 2, 1000), 0u);
  EXPECT_EQ(raid_member_sectors(tvapi::DGM_RAID0, 0, 1000), 0u);
  // A mirror's capacity is its smallest member's whatever their number.
  EXPECT_EQ(raid_capacity_blocks(tvapi::DGM_RAID1, 3, 8007), 1000u);

  for (int mode : {0, 6, -1}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(raid_level(mode), nullptr);
    EXPECT_FALSE(raid_member_count_ok(mode, 4));
    EXPECT_FALSE(raid_nonredundant(mode));
    EXPECT_EQ(raid_data_members(mode, 4), -1);
    EXPECT_EQ(raid_capacity_blocks(mode, 4, 1000000), 0u);
    EXPECT_EQ(raid_member_sectors(mode, 4, 1000), 0u);
  }
}

}  // namespace
