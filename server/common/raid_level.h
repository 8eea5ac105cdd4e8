#pragma once

// What each drive-group mode means in numbers: member counts, parity, data members, capacity and
// the per-member size, written once here so that the store (which sizes a new group), the core
// (which checks a create call) and the drive-group, virtual-drive and consistency-check classes
// all read the same table. Whether a group is optimal, degraded or offline is not here: that is
// the drive-group state rule (raid/sets), one reviewed function of its own.
//
// Header only and free of state; every function is safe from any thread. Modes outside the table
// give nullptr, false, -1 or 0 as each function says.

#include <cstdint>

#include "tarvoapi_public.enums.h"

// How a mode lays its data over the members.
enum class RaidStripe {
  striped,         // RAID0: data striped over every member
  mirrored,        // RAID1: every member holds the whole group
  striped_mirror,  // RAID10: striped over every member, each member also holding its pair's copy
  striped_parity,  // RAID5, RAID6: striped over the data members, parity rotating over all
};

struct RaidLevel {
  tvapi::DriveGroupMode mode;
  int min_members;
  bool even_members;  // the members form mirror pairs: their count must be even
  int parity_count;   // parity members per stripe
  // How many parts of every member's space hold one copy of the data: 2 for the striped mirror,
  // whose members give half of their space to their pair's copy.
  int member_copies;
  bool redundant;  // survives the loss of a member, so it initialises and resynchronises
  bool checks;     // consistency checks apply
  RaidStripe stripe;
};

inline constexpr RaidLevel kRaidLevels[] = {
    {tvapi::DGM_RAID0, 1, false, 0, 1, false, false, RaidStripe::striped},
    {tvapi::DGM_RAID1, 2, false, 0, 1, true, true, RaidStripe::mirrored},
    {tvapi::DGM_RAID10, 2, true, 0, 2, true, true, RaidStripe::striped_mirror},
    {tvapi::DGM_RAID5, 3, false, 1, 1, true, true, RaidStripe::striped_parity},
    {tvapi::DGM_RAID6, 4, false, 2, 1, true, true, RaidStripe::striped_parity},
};

// The entry of `mode`; nullptr for a mode outside the table.
constexpr const RaidLevel* raid_level(int32_t mode) {
  for (const RaidLevel& l : kRaidLevels) {
    if (l.mode == mode) return &l;
  }
  return nullptr;
}

// A mode of the table that keeps no redundant copy (RAID0); false for a mode outside the table.
constexpr bool raid_nonredundant(int32_t mode) {
  const RaidLevel* l = raid_level(mode);
  return l != nullptr && !l->redundant;
}

// Whether a group of `mode` may have `members` members; false for a mode outside the table.
constexpr bool raid_member_count_ok(int32_t mode, uint64_t members) {
  const RaidLevel* l = raid_level(mode);
  return l != nullptr && members >= uint64_t(l->min_members) && (!l->even_members || members % 2 == 0);
}

// Data members of a group of `members` members: the members one stripe's data spans. -1 for a
// mode outside the table; zero or less when the group has too few members.
constexpr int raid_data_members(int32_t mode, int members) {
  const RaidLevel* l = raid_level(mode);
  if (l == nullptr) return -1;
  return l->stripe == RaidStripe::mirrored ? 1 : members - l->parity_count;
}

// Blocks (4096 bytes) of a new group of `members` members whose smallest member has
// `member_sectors` data sectors (512 bytes). 0 for a mode outside the table or too few members.
constexpr uint64_t raid_capacity_blocks(int32_t mode, uint64_t members, uint64_t member_sectors) {
  const RaidLevel* l = raid_level(mode);
  if (l == nullptr || members > uint64_t(INT32_MAX)) return 0;
  const int d = raid_data_members(mode, int(members));
  if (d <= 0) return 0;
  return uint64_t(d) * (member_sectors / 8 / uint64_t(l->member_copies));
}

// Sectors each member gives to a group of `members` members and `block_num` blocks. 0 for a mode
// outside the table or too few members.
constexpr uint64_t raid_member_sectors(int32_t mode, uint64_t members, uint64_t block_num) {
  const RaidLevel* l = raid_level(mode);
  if (l == nullptr || members > uint64_t(INT32_MAX)) return 0;
  const int d = raid_data_members(mode, int(members));
  if (d <= 0) return 0;
  return (uint64_t(l->member_copies) * block_num / uint64_t(d)) * 8;
}
