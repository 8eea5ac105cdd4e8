#include <sys/stat.h>
#include <sys/wait.h>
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

bool identity_word_in_range(uint64_t w) { return w >= (1ull << 61) && w <= (1ull << 62); }

class ConfigStore : public ::testing::Test, public ConfigFixture {};

TEST_F(ConfigStore, FirstStartWritesLayoutFourEpochOneAndIdentity) {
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
  EXPECT_EQ((fs::status(conf_file()).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(log_text().find("Config UUID: " + store->uuid_text()), std::string::npos);

  // An empty file counts as none and is overwritten.
  write_bytes(conf_file(), "");
  auto again = load();
  ASSERT_TRUE(again);
  EXPECT_EQ(parse_file(conf_file()).config_epoch(), 1u);
  EXPECT_NE(again->message().uuid_low(), c.uuid_low());
}

TEST_F(ConfigStore, UuidText) {
  auto store = load();
  ASSERT_TRUE(store);
  store->message().set_uuid_low(1);
  store->message().set_uuid_high(2);
  EXPECT_EQ(store->uuid_text(), "01000000-0000-0000-0200-000000000000");
}

// Every save adds exactly one to the epoch, in the file and in the copy of every eligible drive;
// ineligible drives are never touched.
TEST_F(ConfigStore, EverySaveAddsOneToTheEpochInFileAndDriveCopies) {
  auto store = load();
  ASSERT_TRUE(store);
  std::map<std::string, std::shared_ptr<FileDrive>> drives;
  std::vector<std::shared_ptr<FileDrive>> eligible, skipped;
  for (int id = 0; id < 3; ++id) eligible.push_back(drive(id, id == 2 ? tvapi::PDS_UNCONFIGURED_GOOD : tvapi::PDS_ONLINE));
  eligible.push_back(drive(3, tvapi::PDS_REBUILD));
  skipped.push_back(drive(4, tvapi::PDS_OFFLINE));
  skipped.push_back(drive(5, tvapi::PDS_MISSING));
  skipped.push_back(drive(6, tvapi::PDS_FAILED));
  skipped.push_back(drive(7));
  skipped.back()->info.pd_type = tvapi::PDT_FAKE;
  skipped.push_back(drive(8));
  skipped.back()->info.flags |= tvapi::PDF_NO_METADATA;
  for (auto& d : eligible) drives[d->info.guid] = d;
  for (auto& d : skipped) drives[d->info.guid] = d;

  sys().set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1800000000)));
  const uint64_t before = store->message().config_epoch();
  for (uint64_t n = 1; n <= 2; ++n) {
    ASSERT_EQ(store->save(&drives), 0);
    const uint64_t epoch = before + n;
    EXPECT_EQ(store->message().config_epoch(), epoch);
    EXPECT_EQ(parse_file(conf_file()).config_epoch(), epoch);
    for (auto& d : eligible) {
      EXPECT_EQ(d->check_metadata(epoch, store->message().uuid_high(), store->message().uuid_low()), 0)
          << "PD" << d->info.pd_id;
      const auto h = tvshared::metadata_header_from_bytes(d->read_raw(d->area_offset(), 4096).data());
      EXPECT_EQ(h.time, 1800000000u);
      tvapi::TarvoConfig copy;
      ASSERT_TRUE(copy.ParseFromString(d->read_raw(d->area_offset() + 4096, h.config_size)));
      EXPECT_EQ(copy.config_epoch(), epoch);
    }
  }
  for (auto& d : skipped) EXPECT_EQ(d->io_calls, 0) << "PD" << d->info.pd_id;

  // Without drives only the file is written.
  ASSERT_EQ(store->save(), 0);
  EXPECT_EQ(parse_file(conf_file()).config_epoch(), before + 3);
  EXPECT_EQ(eligible[0]->check_metadata(before + 3, store->message().uuid_high(), store->message().uuid_low()),
            -22);
}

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
  auto& bad = drives.begin()->second;
  bad->fail_writes_from = bad->writes;  // its next write (the header) fails
  EXPECT_EQ(store->save(&drives), -5);
  EXPECT_NE(log_text().find("Failed to write config to metadata"), std::string::npos);
  const uint64_t hi = store->message().uuid_high(), lo = store->message().uuid_low();
  EXPECT_EQ(bad->check_metadata(old_epoch, hi, lo), 0) << "old copy intact and consistent";
  for (auto& [guid, d] : drives) {
    if (d != bad) {
      EXPECT_EQ(d->check_metadata(old_epoch + 1, hi, lo), 0);
    }
  }
}

TEST_F(ConfigStore, TooLargeConfigurationWritesTheFileButNoDriveCopy) {
  auto store = load();
  ASSERT_TRUE(store);
  auto d = drive(0);
  std::map<std::string, std::shared_ptr<FileDrive>> drives{{d->info.guid, d}};
  ASSERT_EQ(store->save(&drives), 0);
  const int writes = d->writes;
  auto& spares = (*store->message().mutable_hotspares())[-1];
  while (store->message().ByteSizeLong() <= 0x200000) spares.add_pd_guids(std::string(4000, 'g'));
  EXPECT_EQ(store->save(&drives), -132);
  EXPECT_EQ(d->writes, writes);
  const tvapi::TarvoConfig c = parse_file(conf_file());
  EXPECT_EQ(c.config_epoch(), store->message().config_epoch());
  EXPECT_GT(c.ByteSizeLong(), 0x200000u);
}

// A save that stops between writing the new content and putting it in place keeps the old file:
// once as a failure reported to the caller, once as a crash of the process.
TEST_F(ConfigStore, InterruptedSaveKeepsTheOldFile) {
  auto store = load();
  ASSERT_TRUE(store);
  const std::string old_bytes = read_bytes(conf_file());
  store->message().mutable_led_conf()->set_vendor("changed");

  set_config_write_hook([](const std::string&) { return -28; });
  EXPECT_EQ(store->save(), -28);
  set_config_write_hook(nullptr);
  EXPECT_EQ(read_bytes(conf_file()), old_bytes);
  EXPECT_FALSE(fs::exists(config_temp_path(conf_file().string())));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    set_config_write_hook([](const std::string&) -> int { ::_exit(0); });
    store->save();
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child stopped inside the save";
  EXPECT_EQ(read_bytes(conf_file()), old_bytes);

  // The next start reads the old file; the next save replaces it whole.
  auto reloaded = load();
  ASSERT_TRUE(reloaded);
  EXPECT_FALSE(reloaded->message().has_led_conf());
  ASSERT_EQ(store->save(), 0);
  EXPECT_EQ(parse_file(conf_file()).led_conf().vendor(), "changed");
  EXPECT_FALSE(fs::exists(config_temp_path(conf_file().string())));
}

TEST_F(ConfigStore, OperationsOnIdsThatDoNotExistReturnNotFoundAndInsertNothing) {
  auto store = load();
  ASSERT_TRUE(store);
  ASSERT_EQ(store->add_pd("nqn.test:pd0", tvapi::PDT_NVME_PCI, 0, 0, 20000, 0, 0), 0);
  FakeGroup group;
  group.info.dg_id = 0;
  auto pd0 = drive(0);
  ASSERT_NE(store->add_dg(tvapi::DGM_RAID0, tvapi::DGIT_DEFAULT, {pd0.get()}), nullptr);
  const std::string before = store->message().SerializeAsString();

  auto ghost = drive(9);
  FakeGroup ghost_group;
  ghost_group.info.dg_id = 3;
  FakeGroup bad_member = group;
  bad_member.info.members.push_back(ghost->config_info());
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
  };
  for (const auto& [name, op] : ops) {
    EXPECT_EQ(op(), -2) << name;
    EXPECT_EQ(store->message().SerializeAsString(), before) << name;
  }
  EXPECT_EQ(guid, "untouched");
  EXPECT_EQ(store->add_vd(ghost_group, 0, 10), nullptr);
  EXPECT_EQ(store->add_dg(tvapi::DGM_RAID1, tvapi::DGIT_DEFAULT, {pd0.get(), ghost.get()}), nullptr);
  EXPECT_EQ(store->message().SerializeAsString(), before);
}

TEST_F(ConfigStore, DriveIdsAndGroupSizes) {
  auto store = load();
  ASSERT_TRUE(store);
  for (int id : {0, 1, 3}) ASSERT_EQ(store->add_pd("g" + std::to_string(id), tvapi::PDT_NVME_PCI, 0, id, 20000, 0, 0), id);
  EXPECT_EQ(store->add_pd("new", tvapi::PDT_NVME_PCI, tvapi::PDF_DBLFWD, -1, 20000, 0, 0), 2);
  const auto& e = store->message().pd_map_v3().at(2);
  EXPECT_EQ(e.dg_id(), -1);
  EXPECT_EQ(e.rebuild_pos(), ~0ull);
  EXPECT_EQ(e.uuid() & 0x3F, 0u);
  EXPECT_NE(e.uuid(), 0u);
  EXPECT_EQ(store->add_pd("neg", tvapi::PDT_NVME_PCI, 0, -7, 20000, 0, 0), -7);
  for (int id = 4; id <= 31; ++id) store->add_pd("g" + std::to_string(id), tvapi::PDT_NVME_PCI, 0, id, 20000, 0, 0);
  const std::string full = store->message().SerializeAsString();
  EXPECT_EQ(store->add_pd("one-more", tvapi::PDT_NVME_PCI, 0, -1, 20000, 0, 0), -28);
  EXPECT_EQ(store->message().SerializeAsString(), full);

  // Four members of 1,000,000 sectors.
  std::vector<std::shared_ptr<FileDrive>> members;
  std::vector<const ConfigDrive*> views;
  for (int id = 0; id < 4; ++id) {
    members.push_back(drive(id));
    members.back()->info.data_sectors = 1000000;
    members.back()->info.guid = "g" + std::to_string(id);
    views.push_back(members.back().get());
  }
  const std::vector<std::pair<tvapi::DriveGroupMode, uint64_t>> sizes = {
      {tvapi::DGM_RAID0, 500000}, {tvapi::DGM_RAID1, 125000}, {tvapi::DGM_RAID10, 250000},
      {tvapi::DGM_RAID5, 375000}, {tvapi::DGM_RAID6, 250000}};
  for (const auto& [mode, blocks] : sizes) {
    const tvapi::DriveGroupConfig* g = store->add_dg(mode, tvapi::DGIT_DEFAULT, views);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->block_num(), blocks) << mode;
    EXPECT_EQ(g->dg_id(), 0);
    EXPECT_EQ(g->physical_drives_map().at(3), "g3");
    if (mode == tvapi::DGM_RAID5) {
      EXPECT_EQ(g->flags(), 65538u);
      EXPECT_EQ(g->sync_pos(), 0u);
      EXPECT_EQ(g->rebuild_speed(), tvapi::RBS_HIGH);
    }
    ASSERT_EQ(store->delete_dg(0), 0);
  }
}

TEST_F(ConfigStore, SedKeysKeepTheirStoredFormAndNeverReachTheFileInClear) {
  auto store = load();
  ASSERT_TRUE(store);
  const std::string guid = "nqn.2014-08.org.example:ab";
  const std::string key = "s3cret-Key!";
  ASSERT_EQ(store->set_sed_key(guid, 0, key), 0);
  ASSERT_EQ(store->set_sed_key(guid, 2, "other"), 0);
  EXPECT_EQ(store->get_sed_key(guid, 0), key);
  EXPECT_TRUE(store->has_sed_key(guid, 2));
  EXPECT_FALSE(store->has_sed_key(guid, 1));
  EXPECT_EQ(store->get_sed_key(guid, 1), "");

  // Stored form: each byte XORed with the GUID's bytes from its last one backwards, cyclically.
  std::string expected = key;
  for (std::size_t i = 0; i < key.size(); ++i) expected[i] = key[i] ^ guid[guid.size() - 1 - i % guid.size()];
  EXPECT_EQ(store->message().sed_conf().key_map().at(guid).range_key().at(0), expected);

  ASSERT_EQ(store->add_pd(guid, tvapi::PDT_NVME_PCI, 0, -1, 20000, 0, 0), 0);
  EXPECT_EQ(store->message().pd_map_v3().at(0).sed_key(), key);
  ASSERT_EQ(store->save(), 0);
  const std::string file = read_bytes(conf_file());
  EXPECT_EQ(file.find(key), std::string::npos);
  EXPECT_EQ(parse_file(conf_file()).pd_map_v3().at(0).sed_key(), "");
  EXPECT_EQ(store->message().pd_map_v3().at(0).sed_key(), key) << "memory keeps it";

  // A clear key found in a stored drive entry gives way to the key store's range-0 key.
  tvapi::TarvoConfig c = parse_file(conf_file());
  (*c.mutable_pd_map_v3())[0].set_sed_key("planted");
  write_bytes(conf_file(), c.SerializeAsString());
  auto reloaded = load();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->message().pd_map_v3().at(0).sed_key(), key);

  // A key whose stored form would not be valid UTF-8 would make the file unreadable: refused.
  EXPECT_EQ(store->set_sed_key(guid, 3, "caf\xc3\xa9"), -22);
  EXPECT_FALSE(store->has_sed_key(guid, 3));
  EXPECT_EQ(store->set_sed_key("", 0, key), -22);

  // Deleting the last key of a GUID removes the GUID.
  EXPECT_EQ(store->delete_sed_key(guid, 2), 0);
  EXPECT_EQ(store->delete_sed_key(guid, 0), 0);
  EXPECT_FALSE(store->message().sed_conf().key_map().contains(guid));
  EXPECT_EQ(log_text().find(key), std::string::npos) << "no key in the log";
}

}  // namespace
