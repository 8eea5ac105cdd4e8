#include <sys/stat.h>
#include <sys/wait.h>

#include <mutex>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_test_util.h"
#include "store/config_file.h"
#include "store/program_version.h"
#include "tvshared/metadata_header.h"

namespace {

namespace fs = std::filesystem;

// Both bounds belong to the range: 2^61 to 2^62.
bool identity_word_in_range(uint64_t w) { return w >= (1ull << 61) && w <= (1ull << 62); }

// Joins the test framework's fixture with the helpers for folder, drives, clock and log. Each test
// gets a new object, while every load() within one test works on the same folder.
class ConfigStore : public ::testing::Test, public ConfigFixture {};

// Covers what a start without a configuration leaves on disk, then the file's permissions, then an
// empty file.
TEST_F(ConfigStore, FirstStartWritesLayoutFourEpochOneAndIdentity) {
  // Without this the test would not show that the load itself creates the folder.
  ASSERT_FALSE(fs::exists(conf_dir()));
  auto store = load();
  ASSERT_TRUE(store);
  ASSERT_TRUE(fs::exists(conf_file())) << "the missing conf folder is created";
  const tvapi::TarvoConfig c = parse_file(conf_file());
  EXPECT_EQ(c.config_ver(), 4u);
  EXPECT_EQ(c.config_epoch(), 1u);
  EXPECT_EQ(c.tarvo_ver(), static_cast<uint64_t>(parse_running_version()));
  EXPECT_TRUE(identity_word_in_range(c.uuid_low())) << c.uuid_low();
  EXPECT_TRUE(identity_word_in_range(c.uuid_high())) << c.uuid_high();
  EXPECT_NE(c.uuid_low(), c.uuid_high());
  // The mask keeps the nine permission bits, so this demands exactly 0600: read and write for the
  // owner and nothing for others.
  EXPECT_EQ((fs::status(conf_file()).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(log_text().find("Config UUID: " + store->uuid_text()), std::string::npos);
  // Owner-only also when the file found was not (a restore may have written it).
  fs::permissions(conf_file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::others_read);
  ASSERT_EQ(store->save(), 0);
  EXPECT_EQ((fs::status(conf_file()).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);

  // An empty file counts as none and is overwritten.
  write_bytes(conf_file(), "");
  auto again = load();
  ASSERT_TRUE(again);
  EXPECT_EQ(parse_file(conf_file()).config_epoch(), 1u);
  // Epoch 1 alone could also be the first configuration read back; the different identity shows
  // that a new one was made.
  EXPECT_NE(again->message().uuid_low(), c.uuid_low());
}

TEST_F(ConfigStore, UuidText) {
  auto store = load();
  ASSERT_TRUE(store);
  store->mutable_message().set_uuid_low(1);
  store->mutable_message().set_uuid_high(2);
  // Each word is written lowest byte first, the low word before the high one. 1 gives the bytes 01
  // 00 00 00 00 00 00 00, which fill the first three groups, and 2 gives 02 00 and six more zero
  // bytes, which fill the last two.
  EXPECT_EQ(store->uuid_text(), "01000000-0000-0000-0200-000000000000");
}

// Every save adds exactly one to the epoch, in the file and in the copy of every eligible drive;
// ineligible drives are never touched.
TEST_F(ConfigStore, EverySaveAddsOneToTheEpochInFileAndDriveCopies) {
  auto store = load();
  ASSERT_TRUE(store);
  std::map<std::string, std::shared_ptr<FileDrive>> drives;
  std::vector<std::shared_ptr<FileDrive>> eligible, skipped;
  // IDs 0 and 1 are online and 2 is unconfigured but good; together with the rebuilding drive 3
  // these are the states that receive a copy.
  for (int id = 0; id < 3; ++id) eligible.push_back(drive(id, id == 2 ? tvapi::PDS_UNCONFIGURED_GOOD : tvapi::PDS_ONLINE));
  eligible.push_back(drive(3, tvapi::PDS_REBUILD));
  skipped.push_back(drive(4, tvapi::PDS_OFFLINE));
  skipped.push_back(drive(5, tvapi::PDS_MISSING));
  skipped.push_back(drive(6, tvapi::PDS_FAILED));
  // Drives 7 and 8 keep the default state, in which other tests see drives receive copies, so the
  // type alone or the flag alone must rule them out.
  skipped.push_back(drive(7));
  skipped.back()->info.pd_type = tvapi::PDT_FAKE;
  skipped.push_back(drive(8));
  skipped.back()->info.flags |= tvapi::PDF_NO_METADATA;
  // Eligible and skipped drives go into the same map, so that the choice is left to the store.
  for (auto& d : eligible) drives[d->info.guid] = d;
  for (auto& d : skipped) drives[d->info.guid] = d;

  // A fixed wall clock makes the time stamp in the copy's header predictable.
  sys().set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1800000000)));
  // Two rounds show that the step is one each time: from epoch 1 the saves give 2 and 3.
  const uint64_t before = store->message().config_epoch();
  for (uint64_t n = 1; n <= 2; ++n) {
    ASSERT_EQ(store->save(&drives), 0);
    const uint64_t epoch = before + n;
    EXPECT_EQ(store->message().config_epoch(), epoch);
    EXPECT_EQ(parse_file(conf_file()).config_epoch(), epoch);
    for (auto& d : eligible) {
      // The identity is passed high word first. 0 means that the copy matches this epoch and
      // identity.
      EXPECT_EQ(d->check_metadata(epoch, store->message().uuid_high(), store->message().uuid_low()), 0)
          << "PD" << d->info.pd_id;
      // A copy is a 4096-byte header followed by the serialized configuration, whose length is in
      // the header.
      const auto h = tvshared::metadata_header_from_bytes(d->read_raw(d->area_offset(), 4096).data());
      EXPECT_EQ(h.time, 1800000000u);
      tvapi::TarvoConfig copy;
      ASSERT_TRUE(copy.ParseFromString(d->read_raw(d->area_offset() + 4096, h.config_size)));
      EXPECT_EQ(copy.config_epoch(), epoch);
    }
  }
  // Zero calls, so the store decides from the drive's description without touching the drive.
  for (auto& d : skipped) EXPECT_EQ(d->io_calls, 0) << "PD" << d->info.pd_id;

  // Without drives only the file is written.
  ASSERT_EQ(store->save(), 0);
  // A save without drives advances the epoch too. The file is now at before + 3 while the copies
  // stay at before + 2, so asking a drive for the new epoch gives -22.
  EXPECT_EQ(parse_file(conf_file()).config_epoch(), before + 3);
  EXPECT_EQ(eligible[0]->check_metadata(before + 3, store->message().uuid_high(), store->message().uuid_low()),
            -22);
}

// One failing drive must cost neither its own old copy nor the new copies of the others, and the
// caller must still hear of it.
TEST_F(ConfigStore, FailedHeaderWriteLeavesThatDrivesCopyAndReportsTheSave) {
  auto store = load();
  ASSERT_TRUE(store);
  std::map<std::string, std::shared_ptr<FileDrive>> drives;
  for (int id = 0; id < 3; ++id) {
    auto d = drive(id);
    drives[d->info.guid] = d;
  }
  ASSERT_EQ(store->save(&drives), 0);
  const uint64_t old_epoch = store->message().config_epoch();
  // A reference to the first map entry, the drive with the lowest GUID. The loop below compares
  // against it to tell the failing drive from the rest.
  auto& bad = drives.begin()->second;
  bad->fail_writes_from = bad->writes;  // its next write (the header) fails
  // The drive's error becomes the result of the whole save, although the other two drives take the
  // new copy.
  EXPECT_EQ(store->save(&drives), -5);
  EXPECT_NE(log_text().find("Failed to write config to metadata"), std::string::npos);
  const uint64_t hi = store->message().uuid_high(), lo = store->message().uuid_low();
  // Holds only if the store gives up on this drive at the failed header. Going on to the
  // configuration would put new contents under the old header.
  EXPECT_EQ(bad->check_metadata(old_epoch, hi, lo), 0) << "old copy intact and consistent";
  for (auto& [guid, d] : drives) {
    if (d != bad) {
      EXPECT_EQ(d->check_metadata(old_epoch + 1, hi, lo), 0);
    }
  }
}

// A configuration too large for the drives' region must still reach the file, with its epoch
// advanced, while the drives keep what they had.
TEST_F(ConfigStore, TooLargeConfigurationWritesTheFileButNoDriveCopy) {
  auto store = load();
  ASSERT_TRUE(store);
  auto d = drive(0);
  std::map<std::string, std::shared_ptr<FileDrive>> drives{{d->info.guid, d}};
  ASSERT_EQ(store->save(&drives), 0);
  // Taken after one good save, so an unchanged count later shows that the oversized save began no
  // write at all.
  const int writes = d->writes;
  // The limit is 0x200000 bytes, 2 MiB, of serialized message. At about 4000 bytes a name, the
  // loop passes it after some 520 entries.
  auto& spares = (*store->mutable_message().mutable_hotspares())[-1];
  while (store->message().ByteSizeLong() <= 0x200000) spares.add_pd_guids(std::string(4000, 'g'));
  // -132 reports the refused drive copies only; the checks below show that the file was written
  // all the same.
  EXPECT_EQ(store->save(&drives), -132);
  EXPECT_EQ(d->writes, writes);
  const tvapi::TarvoConfig c = parse_file(conf_file());
  EXPECT_EQ(c.config_epoch(), store->message().config_epoch());
  EXPECT_GT(c.ByteSizeLong(), 0x200000u);
  EXPECT_NE(log_text().find("Failed to write config to metadata"), std::string::npos);

  // With no drive that would take a copy there is nothing to refuse.
  d->info.state = tvapi::PDS_OFFLINE;
  EXPECT_EQ(store->save(&drives), 0);
  EXPECT_EQ(parse_file(conf_file()).config_epoch(), store->message().config_epoch());
  EXPECT_EQ(d->writes, writes);
}

// No temporary file of the configuration is left in the folder.
bool no_temporaries(const fs::path& dir) {
  // Looks at this folder only, not below it, and matches ".tmp" anywhere in a name. The folder
  // must exist, or the iterator throws.
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".tmp") != std::string::npos) return false;
  }
  return true;
}

// A save that stops between writing the new content and putting it in place keeps the old file:
// once as a failure reported to the caller, once as a crash of the process.
TEST_F(ConfigStore, InterruptedSaveKeepsTheOldFile) {
  auto store = load();
  ASSERT_TRUE(store);
  const std::string old_bytes = read_bytes(conf_file());
  // Changed in memory only, so old and new contents can be told apart by whether led_conf is
  // present.
  store->mutable_message().mutable_led_conf()->set_vendor("changed");

  // The hook runs inside the save, before the file is replaced. A nonzero result ends the save and
  // is handed to the caller as it is.
  store->set_write_hook([](const std::string&) { return -28; });
  EXPECT_EQ(store->save(), -28);
  // Without this the hook would also fail the last save of the test.
  store->set_write_hook(nullptr);
  EXPECT_EQ(read_bytes(conf_file()), old_bytes);
  EXPECT_TRUE(no_temporaries(conf_dir()));

  // The child works on its own copy of the store but in the same folder, so what it leaves on disk
  // is what a crashed service would leave.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // _exit() ends the child at once, without destructors or exit handlers, as a crash would. The
    // status tells where it ended: 0 from within the hook, 1 if save() returned.
    store->set_write_hook([](const std::string&) -> int { ::_exit(0); });
    (void)store->save();  // the hook ends the child inside the save
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child stopped inside the save";
  // Only the old contents are checked here. A temporary file may remain after a crash; that none
  // is left is asked again after the next complete save.
  EXPECT_EQ(read_bytes(conf_file()), old_bytes);

  // The next start reads the old file; the next save replaces it whole.
  auto reloaded = load();
  ASSERT_TRUE(reloaded);
  EXPECT_FALSE(reloaded->message().has_led_conf());
  // This is the first store, which still holds the change that neither interrupted attempt put in
  // place.
  ASSERT_EQ(store->save(), 0);
  EXPECT_EQ(parse_file(conf_file()).led_conf().vendor(), "changed");
  EXPECT_TRUE(no_temporaries(conf_dir()));
}

// Runs every lookup by ID against something missing, and expects -2 and an unchanged message each
// time.
TEST_F(ConfigStore, OperationsOnIdsThatDoNotExistReturnNotFoundAndInsertNothing) {
  auto store = load();
  ASSERT_TRUE(store);
  ASSERT_EQ(store->add_pd("nqn.test:pd0", tvapi::PDT_NVME_PCI, 0, 0, 20000, 0, 0), 0);
  FakeGroup group;
  group.info.dg_id = 0;
  auto pd0 = drive(0);
  ASSERT_NE(store->add_dg(tvapi::DGM_RAID0, tvapi::DGIT_DEFAULT, 0, ~0ull, {pd0.get()}), nullptr);
  // The whole message is compared, since a lookup through a protobuf map's operator[] would
  // quietly insert an empty entry.
  const std::string before = store->message().SerializeAsString();

  auto ghost = drive(9);
  FakeGroup ghost_group;
  ghost_group.info.dg_id = 3;
  // Group 0 exists, so only the added member without an entry can make this update fail. It must
  // fail before anything of the group is changed.
  FakeGroup bad_member = group;
  bad_member.info.members.push_back(ghost->config_info());
  // Two ways to miss a virtual drive: group 0 exists but has no drive 5, and group 2 does not
  // exist at all.
  FakeVd ghost_vd;
  ghost_vd.info.dg_id = 0;
  ghost_vd.info.vd_id = 5;
  FakeVd ghost_vd_group;
  ghost_vd_group.info.dg_id = 2;
  ghost_vd_group.info.vd_id = 0;
  std::string guid = "untouched";

  const std::vector<std::pair<const char*, std::function<int()>>> ops = {
      {"update_pd", [&] { return store->update_pd(*ghost); }},
      {"set_pd_backup_slot", [&] { return store->set_pd_backup_slot(*ghost); }},
      {"delete_pd", [&] { return store->delete_pd(9); }},
      {"get_pd_guid", [&] { return store->get_pd_guid(9, guid); }},
      {"update_dg of a missing group", [&] { return store->update_dg(ghost_group); }},
      {"update_dg with a member without entry", [&] { return store->update_dg(bad_member); }},
      {"delete_dg", [&] { return store->delete_dg(3); }},
      {"update_vd of a missing drive", [&] { return store->update_vd(ghost_vd); }},
      {"update_vd of a missing group", [&] { return store->update_vd(ghost_vd_group); }},
      {"delete_vd of a missing drive", [&] { return store->delete_vd(0, 5); }},
      {"delete_vd of a missing group", [&] { return store->delete_vd(2, 0); }},
      {"delete_sed_key", [&] { return store->delete_sed_key("nqn.test:pd0", 0); }},
      {"set_pd_rebuild_member", [&] { return store->set_pd_rebuild_member(9, 0, tvapi::PDF_USED); }},
  };
  // The message is compared after each operation and not just at the end, so a stray insert is
  // pinned to the call that made it.
  for (const auto& [name, op] : ops) {
    EXPECT_EQ(op(), -2) << name;
    EXPECT_EQ(store->message().SerializeAsString(), before) << name;
  }
  EXPECT_EQ(guid, "untouched");
  // The calls that create something report failure as a null pointer. In the second one pd0 is
  // known and only the other member is not; the group is refused as a whole.
  EXPECT_EQ(store->add_vd(ghost_group, 0, 10), nullptr);
  EXPECT_EQ(store->add_dg(tvapi::DGM_RAID1, tvapi::DGIT_DEFAULT, 0, ~0ull, {pd0.get(), ghost.get()}), nullptr);
  EXPECT_EQ(store->message().SerializeAsString(), before);

  // The same operation on an entry that exists.
  ASSERT_EQ(store->set_pd_rebuild_member(0, 2, tvapi::PDF_USED | tvapi::PDF_DEGRADED), 0);
  const tvapi::PhysicalDriveConfig& e = store->message().pd_map_v3().at(0);
  EXPECT_EQ(e.dg_id(), 2);
  EXPECT_EQ(e.flags(), uint32_t(tvapi::PDF_USED | tvapi::PDF_DEGRADED));
  EXPECT_EQ(e.rebuild_pos(), 0u);
}

// First how drive IDs are handed out and run out, then how a group's size follows from its mode
// and its members.
TEST_F(ConfigStore, DriveIdsAndGroupSizes) {
  auto store = load();
  ASSERT_TRUE(store);
  // Leaves a gap at 2 for the next call to fill.
  for (int id : {0, 1, 3}) ASSERT_EQ(store->add_pd("g" + std::to_string(id), tvapi::PDT_NVME_PCI, 0, id, 20000, 0, 0), id);
  // -1 asks for the lowest free ID; with 0, 1 and 3 taken that is 2.
  EXPECT_EQ(store->add_pd("new", tvapi::PDT_NVME_PCI, tvapi::PDF_DBLFWD, -1, 20000, 0, 0), 2);
  const auto& e = store->message().pd_map_v3().at(2);
  EXPECT_EQ(e.dg_id(), -1);
  // All bits set is the position of a drive that was just added, and its group is -1, meaning
  // none.
  EXPECT_EQ(e.rebuild_pos(), ~0ull);
  // The low six bits of a uuid tell the kind of object: 0 for drives here, 1 for groups and 2 for
  // virtual drives in the next test.
  EXPECT_EQ(e.uuid() & 0x3F, 0u);
  EXPECT_NE(e.uuid(), 0u);
  // Only -1 asks for an ID. Another negative number is used as it stands and takes none of the
  // places from 0 to 31.
  EXPECT_EQ(store->add_pd("neg", tvapi::PDT_NVME_PCI, 0, -7, 20000, 0, 0), -7);
  for (int id = 4; id <= 31; ++id)
    ASSERT_EQ(store->add_pd("g" + std::to_string(id), tvapi::PDT_NVME_PCI, 0, id, 20000, 0, 0), id);
  const std::string full = store->message().SerializeAsString();
  // With 0 to 31 all in use the request gives -28 and leaves the message as it was.
  EXPECT_EQ(store->add_pd("one-more", tvapi::PDT_NVME_PCI, 0, -1, 20000, 0, 0), -28);
  EXPECT_EQ(store->message().SerializeAsString(), full);

  // Four members of 1,000,000 sectors.
  std::vector<std::shared_ptr<FileDrive>> members;
  // Plain pointers for add_dg(); `members` owns the drives and has to outlive them.
  std::vector<const ConfigDrive*> views;
  for (int id = 0; id < 4; ++id) {
    members.push_back(drive(id));
    members.back()->info.data_sectors = 1000000;
    // Renamed to the GUIDs under which the entries 0 to 3 were added above.
    members.back()->info.guid = "g" + std::to_string(id);
    views.push_back(members.back().get());
  }
  // Eight sectors make a block, so each member holds 1000000 / 8 = 125000 blocks. RAID0 counts all
  // four members, RAID1 one, RAID10 two, RAID5 three and RAID6 two; RAID5 gives 3 * 125000 =
  // 375000.
  const std::vector<std::pair<tvapi::DriveGroupMode, uint64_t>> sizes = {
      {tvapi::DGM_RAID0, 500000}, {tvapi::DGM_RAID1, 125000}, {tvapi::DGM_RAID10, 250000},
      {tvapi::DGM_RAID5, 375000}, {tvapi::DGM_RAID6, 250000}};
  for (const auto& [mode, blocks] : sizes) {
    const tvapi::DriveGroupConfig* g = store->add_dg(mode, tvapi::DGIT_DEFAULT, 65538, 0, views);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->block_num(), blocks) << mode;
    EXPECT_EQ(g->dg_id(), 0);
    // Slots follow the order in which the members were passed.
    EXPECT_EQ(g->physical_drives_map().at(3), "g3");
    if (mode == tvapi::DGM_RAID5) {
      EXPECT_EQ(g->flags(), 65538u);
      EXPECT_EQ(g->sync_pos(), 0u);
      EXPECT_EQ(g->rebuild_speed(), tvapi::RBS_HIGH);
    }
    // Frees group ID 0, which the next round expects to be given again.
    ASSERT_EQ(store->delete_dg(0), 0);
  }
  // Members of unequal size: every member holds as much as the smallest, wherever it stands.
  for (const std::vector<uint64_t>& order : {std::vector<uint64_t>{1000000, 600000, 1000000, 2000000},
                                             std::vector<uint64_t>{600000, 2000000, 1000000, 1000000}}) {
    // The smallest member stands second in one order and first in the other, so a size taken from
    // a fixed position would fail one of them.
    for (std::size_t i = 0; i < order.size(); ++i) members[i]->info.data_sectors = order[i];
    const tvapi::DriveGroupConfig* g = store->add_dg(tvapi::DGM_RAID5, tvapi::DGIT_DEFAULT, 65538, 0, views);
    ASSERT_NE(g, nullptr);
    // 600000 / 8 = 75000 blocks a member, times three.
    EXPECT_EQ(g->block_num(), 225000u) << "3 data members of 600000 sectors";
    ASSERT_EQ(store->delete_dg(0), 0);
  }
}

// The records the store writes for drives, groups and virtual drives, and their refreshes from
// the running objects.
TEST_F(ConfigStore, GroupAndVirtualDriveRecords) {
  auto store = load();
  ASSERT_TRUE(store);
  std::vector<std::shared_ptr<FileDrive>> pds;
  std::vector<const ConfigDrive*> views;
  for (int id = 0; id < 3; ++id) {
    pds.push_back(drive(id));
    pds.back()->info.data_sectors = 800;
    ASSERT_EQ(store->add_pd(pds.back()->info.guid, tvapi::PDT_NVME_PCI, 0, id, 20000, 0, 0), id);
    views.push_back(pds.back().get());
  }

  // flags and sync_pos are handed to add_dg() and expected back unchanged, whereas speed is the
  // store's own choice. media goes to a single member.
  struct Case {
    tvapi::DriveGroupMode mode;
    tvapi::DriveGroupInitType init;
    bool media;
    uint32_t flags;
    uint64_t sync_pos;
    tvapi::RebuildSpeed speed;
  };
  const std::vector<Case> cases = {
      {tvapi::DGM_RAID0, tvapi::DGIT_DEFAULT, false, 65536, ~0ull, tvapi::RBS_HIGH},
      {tvapi::DGM_RAID5, tvapi::DGIT_FORCE_CLEAN, false, 65536, ~0ull, tvapi::RBS_HIGH},
      {tvapi::DGM_RAID5, tvapi::DGIT_FOREGROUND, true, 65538, 0, tvapi::RBS_LOW},
  };
  for (const Case& k : cases) {
    pds[1]->info.media_flag = k.media;
    // Set on the running drive only; its stored entry still says otherwise. The checks on entry 0
    // below then show that making a group also refreshes its members' entries.
    pds[0]->info.dg_id = 0;
    pds[0]->info.flags = tvapi::PDF_USED;
    const tvapi::DriveGroupConfig* g = store->add_dg(k.mode, k.init, k.flags, k.sync_pos, views);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->flags(), k.flags) << k.mode << "/" << k.init;
    EXPECT_EQ(g->sync_pos(), k.sync_pos) << k.mode << "/" << k.init;
    EXPECT_EQ(g->rebuild_speed(), k.speed) << k.mode << "/" << k.init;
    EXPECT_EQ(g->init_type(), k.init);
    EXPECT_EQ(g->uuid() & 0x3F, 1u);
    EXPECT_EQ(store->message().pd_map_v3().at(0).flags(), tvapi::PDF_USED) << "member entry refreshed";
    EXPECT_EQ(store->message().pd_map_v3().at(0).dg_id(), 0);
    ASSERT_EQ(store->delete_dg(0), 0);
  }
  ASSERT_NE(store->add_dg(tvapi::DGM_RAID5, tvapi::DGIT_DEFAULT, 65538, 0, views), nullptr);

  // Refresh from the running group: state fields, member list, member drive entries.
  FakeGroup group;
  group.info.dg_id = 0;
  group.info.mode = tvapi::DGM_RAID5;
  group.info.rebuild_speed = tvapi::RBS_NORMAL;
  group.info.sync_pos = 1234;
  group.info.flags = 65546;
  // Drives 1 and 2 are swapped against the order at creation, so slot 1 must change from drive 1
  // to drive 2. That shows the stored member list is replaced, not just added to.
  for (auto& pd : {pds[0], pds[2], pds[1]}) {
    pd->info.dg_id = 0;
    pd->info.flags = tvapi::PDF_USED;
    pd->info.rebuild_pos = 77;
    pd->info.timeout_ms = 30000;
    group.info.members.push_back(pd->config_info());
  }
  ASSERT_EQ(store->update_dg(group), 0);
  // Used down to the end of the test. The reference stays valid because group 0 is not removed
  // again; adding and deleting virtual drives happens inside it.
  const auto& g = store->message().dg_map().at(0);
  EXPECT_EQ(g.rebuild_speed(), tvapi::RBS_NORMAL);
  EXPECT_EQ(g.sync_pos(), 1234u);
  EXPECT_EQ(g.flags(), 65546u);
  EXPECT_EQ(g.physical_drives_map().at(1), pds[2]->info.guid);
  const auto& e2 = store->message().pd_map_v3().at(2);
  EXPECT_EQ(e2.rebuild_pos(), 77u);
  EXPECT_EQ(e2.timeout_ms(), 30000u);
  EXPECT_EQ(e2.dg_id(), 0);

  // New virtual drives take the lowest free ID; the identity is model, serial and a 26-character
  // qualified-name prefix.
  const tvapi::VirtualDriveConfig* v0 = store->add_vd(group, 3, 2621442);
  ASSERT_NE(v0, nullptr);
  EXPECT_EQ(v0->vd_id(), 0);
  EXPECT_EQ(v0->dg_id(), 0);
  EXPECT_EQ(v0->block_offset(), 3u);
  EXPECT_EQ(v0->block_num(), 2621442u);
  EXPECT_EQ(v0->model(), "QVR0001");
  EXPECT_EQ(v0->fw_rev(), "0.01");
  EXPECT_EQ(v0->serial(), group.id_hash(0, 2621442));
  EXPECT_EQ(v0->cache_dg_vd_id(), -1);
  EXPECT_EQ(v0->uuid() & 0x3F, 2u);
  // 26 characters of prefix, the last of them the colon at index 25, then the 7 of the model and
  // the 16 of the serial.
  ASSERT_EQ(v0->nqn().size(), 26u + 7u + 16u);
  EXPECT_EQ(v0->nqn().substr(0, 4), "nqn.");
  EXPECT_EQ(v0->nqn().substr(25), ":QVR0001" + v0->serial());
  // Starts right behind the first one, at 3 + 2621442 = 2621445, and takes ID 1. It stays while ID
  // 0 is deleted, so the next one has to fill the gap.
  ASSERT_NE(store->add_vd(group, 2621445, 10), nullptr);
  ASSERT_EQ(store->delete_vd(0, 0), 0);
  const tvapi::VirtualDriveConfig* again = store->add_vd(group, 3, 8);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->vd_id(), 0);

  FakeVd vd;
  vd.info.dg_id = 0;
  vd.info.vd_id = 1;
  vd.info.cache_dg_id = 2;
  vd.info.cache_vd_id = 3;
  vd.info.exported = true;
  ASSERT_EQ(store->update_vd(vd), 0);
  // The cache's group goes into the upper 16 bits and its virtual drive into the lower: 2 << 16 |
  // 3 is 0x20003.
  EXPECT_EQ(g.virtual_drives_map().at(1).cache_dg_vd_id(), 0x20003);
  EXPECT_TRUE(g.virtual_drives_map().at(1).exported());
  // A pair of -1 is stored as a plain -1, the same value a new virtual drive starts with.
  vd.info.cache_dg_id = vd.info.cache_vd_id = -1;
  ASSERT_EQ(store->update_vd(vd), 0);
  EXPECT_EQ(g.virtual_drives_map().at(1).cache_dg_vd_id(), -1);

  // The slot location word: domain in its top byte, bus, device and function below.
  pds[0]->info.slot_location = 0x0A123456;
  ASSERT_EQ(store->set_pd_backup_slot(*pds[0]), 0);
  EXPECT_EQ(store->message().pd_map_v3().at(0).backup_slot_domain(), 0x0Au);
  EXPECT_EQ(store->message().pd_map_v3().at(0).backup_slot_bdf(), 0x123456u);
}

// Follows one key through the store, a drive entry, the file, a reload and its deletion. It may be
// in clear in memory, but neither in the file nor in the log.
TEST_F(ConfigStore, SedKeysAreSealedByTheMachineAndNeverReachTheFileInClear) {
  auto store = load();
  ASSERT_TRUE(store);
  const std::string guid = "nqn.2014-08.org.example:ab";
  const std::string key = "s3cret-Key!";
  ASSERT_EQ(store->set_sed_key(guid, 0, key), 0);
  ASSERT_EQ(store->set_sed_key(guid, 2, "other"), 0);
  EXPECT_EQ(store->get_sed_key(guid, 0), key);
  EXPECT_TRUE(store->has_sed_key(guid, 2));
  // Range 1 lies between two ranges that have keys, so a key is looked up by its exact range.
  EXPECT_FALSE(store->has_sed_key(guid, 1));
  EXPECT_EQ(store->get_sed_key(guid, 1), "");

  // The stored form is sealed: neither the key nor anything the GUID turns back into it.
  const std::string stored = store->message().sed_conf().key_map().at(guid).range_key().at(0);
  // rfind() from position 0 tests whether the text starts with the prefix.
  EXPECT_EQ(stored.rfind(kSedKeySealedPrefix, 0), 0u) << stored;
  std::string xored = stored;
  // Undoes the XOR that earlier programs used, which runs through the GUID from its last character
  // backwards and starts over when the key is longer. Sealing must not be that scheme under a new
  // prefix.
  for (std::size_t i = 0; i < xored.size(); ++i) xored[i] ^= guid[guid.size() - 1 - i % guid.size()];
  EXPECT_EQ(xored.find(key), std::string::npos);

  ASSERT_EQ(store->add_pd(guid, tvapi::PDT_NVME_PCI, 0, -1, 20000, 0, 0), 0);
  // Adding a drive whose GUID has a range-0 key puts that key, in clear, into the drive's entry in
  // memory.
  EXPECT_EQ(store->message().pd_map_v3().at(0).sed_key(), key);
  ASSERT_EQ(store->save(), 0);
  const std::string file = read_bytes(conf_file());
  EXPECT_EQ(file.find(key), std::string::npos);
  // The save leaves the key out of the entry it writes and keeps it in the message, where the
  // running service still needs it.
  EXPECT_EQ(parse_file(conf_file()).pd_map_v3().at(0).sed_key(), "");
  EXPECT_EQ(store->message().pd_map_v3().at(0).sed_key(), key) << "memory keeps it";

  // A clear key found in a stored drive entry gives way to the key store's range-0 key.
  tvapi::TarvoConfig c = parse_file(conf_file());
  (*c.mutable_pd_map_v3())[0].set_sed_key("planted");
  write_bytes(conf_file(), c.SerializeAsString());
  auto reloaded = load();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->message().pd_map_v3().at(0).sed_key(), key);

  EXPECT_EQ(store->set_sed_key(guid, 3, "caf\xc3\xa9"), 0);  // any text: the sealed form is plain text
  EXPECT_EQ(store->get_sed_key(guid, 3), "caf\xc3\xa9");
  EXPECT_EQ(store->delete_sed_key(guid, 3), 0);
  // A key needs a GUID to be filed under; an empty one is refused with -22.
  EXPECT_EQ(store->set_sed_key("", 0, key), -22);

  // Deleting the last key of a GUID removes the GUID.
  EXPECT_EQ(store->delete_sed_key(guid, 2), 0);
  // Range 3 was deleted above, so this removes the last key.
  EXPECT_EQ(store->delete_sed_key(guid, 0), 0);
  EXPECT_FALSE(store->message().sed_conf().key_map().contains(guid));
  EXPECT_EQ(log_text().find(key), std::string::npos) << "no key in the log";
}

// A key of an earlier program (XORed with the GUID) is read and sealed at the load; a key sealed
// by another machine leaves the drive without a key, and the log says how to give it again.
TEST_F(ConfigStore, SedKeysOfEarlierProgramsAndOfOtherMachines) {
  const std::string guid = "nqn.2014-08.org.example:cd";
  const std::string key = "legacy-key";
  std::string legacy = key;
  // The first byte of the key is combined with the last character of the GUID, the second with the
  // one before it, and so on: 'l' (0x6c) with 'd' (0x64) gives 0x08.
  for (std::size_t i = 0; i < legacy.size(); ++i) legacy[i] ^= guid[guid.size() - 1 - i % guid.size()];
  {
    auto store = load();
    ASSERT_TRUE(store);
    // The drive is added before the old key is in place, so its entry gets the key from the next
    // load and not from here.
    ASSERT_EQ(store->add_pd(guid, tvapi::PDT_NVME_PCI, 0, -1, 20000, 0, 0), 0);
    (*(*store->mutable_message().mutable_sed_conf()->mutable_key_map())[guid].mutable_range_key())[0] = legacy;
    ASSERT_EQ(store->save(), 0);
  }
  auto store = load();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->message().pd_map_v3().at(0).sed_key(), key);
  // The load turned the key in memory; this save puts the sealed form into the file, where the
  // next lines look for it.
  ASSERT_EQ(store->save(), 0);
  const std::string stored = parse_file(conf_file()).sed_conf().key_map().at(guid).range_key().at(0);
  EXPECT_EQ(stored.rfind(kSedKeySealedPrefix, 0), 0u);

  // Another machine: the same file, a machine secret of its own.
  std::filesystem::remove(machine().world().dir() / "machine_secret");
  // The sealed key can no longer be opened, yet the load succeeds: a lost key locks one drive and
  // must not keep the service from starting.
  auto moved = load();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->message().pd_map_v3().at(0).sed_key(), "");
  EXPECT_EQ(moved->get_sed_key(guid, 0), "");
  EXPECT_NE(log_text().find("the drive stays locked until its key is given again with `tarvoctl edit config sed`"),
            std::string::npos)
      << log_text();
  // The new key replaces the unreadable one and is sealed with the secret this machine has now.
  ASSERT_EQ(moved->set_sed_key(guid, 0, key), 0);  // given again
  EXPECT_EQ(moved->get_sed_key(guid, 0), key);
}

// A drive that records when its copy is written, around the drive's own writes.
class OrderedDrive : public ConfigDrive {
 public:
  // The mutex and the event list belong to the test and are shared by all its drives, which puts
  // their events into one common order.
  OrderedDrive(std::shared_ptr<FileDrive> d, std::mutex& mu, std::vector<std::string>& events)
      : d_(std::move(d)), mu_(mu), events_(events) {}
  // Passed on unchanged, so the store picks this drive just as it would the one inside.
  ConfigDriveInfo config_info() const override { return d_->config_info(); }
  // Notes both ends of the write, also when it fails, and hands the inner drive's result back.
  int write_metadata(int region, const void* buffer, uint64_t length) override {
    note("begin", region);
    const int rc = d_->write_metadata(region, buffer, length);
    note("end", region);
    return rc;
  }

 private:
  void note(const char* what, int region) {
    // Locked because drives may be written from several threads at once.
    std::lock_guard g(mu_);
    events_.push_back(std::string(what) + " PD" + std::to_string(d_->info.pd_id) + " r" + std::to_string(region));
  }
  std::shared_ptr<FileDrive> d_;
  std::mutex& mu_;
  std::vector<std::string>& events_;
};

}  // namespace

TEST_F(ConfigStore, DriveCopiesAreWrittenInTwoWavesSoOneWaveAlwaysHoldsAWholeCopy) {
  auto store = load();
  ASSERT_TRUE(store);
  std::mutex mu;
  std::vector<std::string> events;
  std::vector<std::shared_ptr<FileDrive>> files;
  std::vector<std::shared_ptr<ConfigDrive>> drives;
  for (int id = 0; id < 4; ++id) {
    files.push_back(drive(id));
    drives.push_back(std::make_shared<OrderedDrive>(files.back(), mu, events));
  }
  // Writes the copies directly, without the configuration file, so the event list holds nothing
  // but the drives' writes.
  ASSERT_EQ(store->save_to_drives(drives), 0);
  // Drives 0 and 2 form the first wave; nothing of the second begins before all of it has ended.
  std::size_t last_first_wave_end = 0, first_second_wave_begin = events.size();
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Waves alternate by position: 0 and 2, then 1 and 3. Searching for "PD0" is unambiguous as
    // long as the IDs have one digit.
    const bool first_wave = events[i].find("PD0") != std::string::npos || events[i].find("PD2") != std::string::npos;
    if (first_wave && events[i].rfind("end", 0) == 0) last_first_wave_end = i;
    if (!first_wave && events[i].rfind("begin", 0) == 0) first_second_wave_begin = std::min(first_second_wave_begin, i);
  }
  // With eight events to a wave, the last end of the first is at index 7 and the first beginning
  // of the second at 8.
  EXPECT_LT(last_first_wave_end, first_second_wave_begin);
  // Four drives, two writes each, a beginning and an end for every write.
  EXPECT_EQ(events.size(), 16u);

  // Every drive of the first wave fails: the second keeps its old copy.
  const uint64_t epoch = store->message().config_epoch();
  const uint64_t hi = store->message().uuid_high(), lo = store->message().uuid_low();
  // From here on every write to these two drives fails, beginning with the next.
  for (int id : {0, 2}) files[id]->fail_writes_from = files[id]->writes;
  EXPECT_NE(store->save_to_drives(drives), 0);
  for (int id : {1, 3}) EXPECT_EQ(files[id]->check_metadata(epoch, hi, lo), 0) << "PD" << id;
}

// A save that replaced the path itself would leave a regular file where the link was and the real
// file outdated.
TEST_F(ConfigStore, AConfigurationFileThatIsASymbolicLinkIsSavedThroughIt) {
  const fs::path real_dir = conf_dir().parent_path() / "elsewhere";
  fs::create_directories(real_dir);
  fs::create_directories(conf_dir());
  const fs::path real = real_dir / "tarvo.conf";
  // The target does not exist yet, so the link dangles and the first load finds no configuration.
  fs::create_symlink(real, conf_file());
  auto store = load();  // a first start: the file is written through the link
  ASSERT_TRUE(store);
  store->mutable_message().mutable_led_conf()->set_vendor("linked");
  ASSERT_EQ(store->save(), 0);
  EXPECT_TRUE(fs::is_symlink(conf_file()));
  EXPECT_EQ(parse_file(real).led_conf().vendor(), "linked");
  // Both folders are searched, since a temporary file could lie beside the link or beside its
  // target.
  EXPECT_TRUE(no_temporaries(conf_dir()));
  EXPECT_TRUE(no_temporaries(real_dir));
}
