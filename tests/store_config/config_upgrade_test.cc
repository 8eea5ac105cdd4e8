/*
 * Writes configuration files in older layouts, or broken ones, into the temporary product root,
 * loads them through the store and checks the message in memory, the file left on disk and the
 * log. Most cases start from old_layout(), which builds one small RAID1 configuration in the shape
 * of a given layout number, and then change the few fields they are about. Upgrading the layout
 * and correcting groups of older program versions are separate steps of a load, so the tests pin
 * one while they exercise the other. Loops reuse one fixture, so each round writes its file again
 * before the load: an earlier load may have rewritten it.
 */
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include "config_test_util.h"
#include "store/config_file.h"
#include "store/program_version.h"

namespace {

namespace fs = std::filesystem;

class ConfigUpgrade : public ::testing::Test, public ConfigFixture {};

// An old configuration as an older program left it: drives in the legacy maps below layout 3,
// one group with three virtual drives of 100, 50 and 25 blocks.
tvapi::TarvoConfig old_layout(uint32_t ver) {
  // Fields the requested layout did not have yet stay unset, so the upgrade has to supply them.
  // Values it does have are chosen to differ from what the upgrade would compute, which makes a
  // kept value distinguishable from a recomputed one.
  tvapi::TarvoConfig c;
  c.set_config_ver(ver);
  c.set_config_epoch(41);
  c.set_tarvo_ver(static_cast<uint64_t>(parse_running_version()));  // no running-version step
  if (ver >= 2) {
    c.set_uuid_low(0x2000000000000123ull);
    c.set_uuid_high(0x2000000000000456ull);
  }
  auto fill_pd = [](tvapi::PhysicalDriveConfig& pd, int id, const std::string& guid) {
    pd.set_pd_id(id);
    pd.set_dg_id(0);
    pd.set_flags(tvapi::PDF_USED);
    pd.set_rebuild_pos(~0ull);
    if (!guid.empty()) pd.set_guid(guid);
  };
  // Below layout 3 the guid is the key of pd_map and the record's own guid stays empty, while
  // pd_id_map leads from the id to that key. From layout 3 on the id is the key and the guid moves
  // into the record.
  for (int id : {0, 1}) {
    const std::string guid = "nqn.old:pd" + std::to_string(id);
    if (ver < 3) {
      fill_pd((*c.mutable_pd_map())[guid], id, "");
      (*c.mutable_pd_id_map())[id] = guid;
    } else {
      fill_pd((*c.mutable_pd_map_v3())[id], id, guid);
      (*c.mutable_pd_map_v3())[id].set_pd_type(tvapi::PDT_NVME_PCI);
      (*c.mutable_pd_map_v3())[id].set_timeout_ms(20000);
    }
  }
  tvapi::DriveGroupConfig& g = (*c.mutable_dg_map())[0];
  g.set_dg_id(0);
  g.set_mode(tvapi::DGM_RAID1);
  g.set_block_num(1000);
  g.set_flags(tvapi::DGF_INIT);
  g.set_sync_pos(5);
  (*g.mutable_physical_drives_map())[0] = "nqn.old:pd0";
  (*g.mutable_physical_drives_map())[1] = "nqn.old:pd1";
  // Laid back to back these sizes give the offsets 0, 100 and 150, the result expected for layout
  // 0.
  const uint64_t sizes[] = {100, 50, 25};
  for (int id = 0; id < 3; ++id) {
    tvapi::VirtualDriveConfig& v = (*g.mutable_virtual_drives_map())[id];
    v.set_dg_id(0);
    v.set_vd_id(id);
    v.set_block_num(sizes[id]);
    // 1000, 1001 and 1002 do not fit the block counts, so an upgrade that wrongly laid the drives
    // out again would show.
    if (ver >= 1) v.set_block_offset(1000 + id);  // offsets the layout already carries
    if (ver >= 2) v.set_cache_dg_vd_id(id == 2 ? 1 : -1);
  }
  // DGF_INIT with sync_pos 5 would lead to DGIT_BACKGROUND if the type were derived again, so
  // FOREGROUND surviving proves that the stored value was kept.
  if (ver >= 3) g.set_init_type(tvapi::DGIT_FOREGROUND);
  return c;
}

TEST_F(ConfigUpgrade, EachOldLayoutIsBroughtToLayoutFour) {
  for (uint32_t ver : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE("layout " + std::to_string(ver));
    const tvapi::TarvoConfig old = old_layout(ver);
    write_bytes(conf_file(), old.SerializeAsString());
    auto store = load();
    ASSERT_TRUE(store);
    const tvapi::TarvoConfig c = parse_file(conf_file());  // the upgrade was saved at once
    EXPECT_EQ(c.config_ver(), 4u);
    // The epoch goes from 41 to 42 whichever layout the file starts from: an upgrade across
    // several layouts still counts as one change.
    EXPECT_EQ(c.config_epoch(), 42u);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(c, store->message()));

    const auto& g = c.dg_map().at(0);
    const auto& vds = g.virtual_drives_map();
    // Offsets: laid out back to back only for layout 0.
    const std::vector<uint64_t> offsets = ver == 0 ? std::vector<uint64_t>{0, 100, 150}
                                                   : std::vector<uint64_t>{1000, 1001, 1002};
    for (int id = 0; id < 3; ++id) EXPECT_EQ(vds.at(id).block_offset(), offsets[id]) << "VD" << id;
    // Stripe-cache links: cleared below layout 2, kept otherwise.
    EXPECT_EQ(vds.at(2).cache_dg_vd_id(), ver < 2 ? -1 : 1);
    EXPECT_EQ(vds.at(0).cache_dg_vd_id(), -1);
    // Identity: new words below layout 2, kept otherwise.
    if (ver < 2) {
      // The fixed words of old_layout() also lie just above 1 << 61, so this bound alone could not
      // tell new words from kept ones; the other branch therefore compares exact values.
      EXPECT_GE(c.uuid_low(), 1ull << 61);
      EXPECT_GE(c.uuid_high(), 1ull << 61);
    } else {
      EXPECT_EQ(c.uuid_low(), 0x2000000000000123ull);
      EXPECT_EQ(c.uuid_high(), 0x2000000000000456ull);
    }
    // Drives: copied from the legacy maps below layout 3, legacy maps left as they were.
    ASSERT_EQ(c.pd_map_v3().size(), 2u);
    // In the legacy maps this guid existed just as a key, so finding it in the record shows that
    // the copy filled it in.
    const auto& pd1 = c.pd_map_v3().at(1);
    EXPECT_EQ(pd1.guid(), "nqn.old:pd1");
    if (ver < 3) {
      EXPECT_EQ(pd1.flags(), tvapi::PDF_USED | tvapi::PDF_NO_METADATA);
      EXPECT_EQ(pd1.timeout_ms(), 120000u);
      EXPECT_EQ(pd1.pd_type(), tvapi::PDT_NVME_PCI);
      EXPECT_EQ(c.pd_map().size(), 2u);
      EXPECT_EQ(c.pd_id_map().size(), 2u);
      EXPECT_EQ(g.init_type(), tvapi::DGIT_BACKGROUND);  // DGF_INIT with sync_pos 5
    } else {
      EXPECT_EQ(pd1.flags(), tvapi::PDF_USED);
      EXPECT_EQ(pd1.timeout_ms(), 20000u);
      EXPECT_EQ(g.init_type(), tvapi::DGIT_FOREGROUND);
    }
    // Object identifiers of their kinds everywhere, all different.
    std::set<uint64_t> ids;
    // The low six bits of an identifier carry the kind of object: 0 for a physical drive, 1 for a
    // group, 2 for a virtual drive.
    for (const auto& [id, pd] : c.pd_map_v3()) {
      EXPECT_EQ(pd.uuid() & 0x3F, 0u);
      ids.insert(pd.uuid());
    }
    EXPECT_EQ(g.uuid() & 0x3F, 1u);
    ids.insert(g.uuid());
    for (const auto& [id, vd] : vds) {
      EXPECT_EQ(vd.uuid() & 0x3F, 2u);
      ids.insert(vd.uuid());
    }
    // Two drives, one group and three virtual drives make six; a duplicate would collapse in the
    // set and lower the count.
    EXPECT_EQ(ids.size(), 6u);
    // An identifier that was never assigned is 0 and would pass the kind check of a physical
    // drive, so zero is ruled out separately.
    EXPECT_EQ(ids.count(0), 0u);
  }
}

// Background initialization is derived when DGF_INIT is set and sync_pos is not zero; either one
// alone gives the default. Layout 2 is used because old_layout() stores no init_type there, so the
// value must come from the upgrade.
TEST_F(ConfigUpgrade, InitTypeOfLayoutTwoGroups) {
  struct Case { uint32_t flags; uint64_t sync_pos; tvapi::DriveGroupInitType expected; };
  for (const Case& k : {Case{tvapi::DGF_INIT, 5, tvapi::DGIT_BACKGROUND}, Case{tvapi::DGF_INIT, 0, tvapi::DGIT_DEFAULT},
                        Case{0, 5, tvapi::DGIT_DEFAULT}}) {
    tvapi::TarvoConfig c = old_layout(2);
    (*c.mutable_dg_map())[0].set_flags(k.flags);
    (*c.mutable_dg_map())[0].set_sync_pos(k.sync_pos);
    write_bytes(conf_file(), c.SerializeAsString());
    auto store = load();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->message().dg_map().at(0).init_type(), k.expected) << k.flags << "/" << k.sync_pos;
  }
}

// Groups written by programs up to 1.2.2: which ones are marked for a resync. The members' live
// records are those of pd_map_v3.
TEST_F(ConfigUpgrade, RunningVersionCorrectionReadsTheLiveDriveRecords) {
  std::set<std::string> present = {"nqn.old:pd0", "nqn.old:pd1"};
  TarvoConfig::Seams seams;
  // Stands in for the system's view of attached controllers: a guid outside the set counts as
  // missing. The set is captured by reference and must outlive the loads below.
  seams.controller_lookup = [&](const std::string& nqn) { return present.count(nqn) > 0; };

  struct Case {
    const char* name;
    uint64_t tarvo_ver;
    std::function<void(tvapi::TarvoConfig&)> setup;
    uint32_t flags;     // expected group flags
    uint64_t sync_pos;  // expected
    bool not_found_logged = false;
  };
  // Major sits at bit 40, minor at bit 32, patch at bit 16 and the build in the low 16 bits. v122
  // is the highest build of 1.2.2 and v123 is exactly one more, so the two RAID5 cases test both
  // sides of the boundary.
  constexpr uint64_t v120 = 0x10200000000ull, v122 = 0x1020002FFFFull, v123 = 0x10200030000ull;
  // The explicit reference return types matter: with plain deduction the helpers would return
  // copies, and the setups would change nothing in the file.
  auto group = [](tvapi::TarvoConfig& c) -> tvapi::DriveGroupConfig& { return (*c.mutable_dg_map())[0]; };
  auto pd1 = [](tvapi::TarvoConfig& c) -> tvapi::PhysicalDriveConfig& { return (*c.mutable_pd_map_v3())[1]; };
  // A healthy RAID1 group is marked dirty and keeps its position, while a degraded, bad,
  // unrecorded or missing member leaves it unmarked. A RAID5 resync from 1.2.2 starts over at 0;
  // the one from 1.2.3 goes on at 7. RAID0 and rescue groups stay as they are even with version 0.
  const std::vector<Case> cases = {
      {"healthy RAID1 of 1.2.0", v120, [](auto&) {}, tvapi::DGF_DIRTY, 7},
      {"member degraded in its live record", v120,
       [&](auto& c) { pd1(c).set_flags(tvapi::PDF_USED | tvapi::PDF_DEGRADED); }, 0, 7},
      {"member marked bad", v120, [&](auto& c) { pd1(c).set_flags(tvapi::PDF_USED | tvapi::PDF_ERROR); }, 0, 7},
      {"member without drive record", v120, [&](auto& c) { c.mutable_pd_map_v3()->erase(1); }, 0, 7},
      {"member missing from the system", v120,
       [&](auto& c) { (*group(c).mutable_physical_drives_map())[1] = "nqn.old:gone";
                      // The guid changes in the group and in the drive record alike, so the two
                      // still agree and the failed controller lookup is what decides this case.
                      pd1(c).set_guid("nqn.old:gone"); }, 0, 7, true},
      {"RAID5 resync of 1.2.2", v122,
       [&](auto& c) { group(c).set_mode(tvapi::DGM_RAID5); group(c).set_flags(tvapi::DGF_RESYNC); },
       tvapi::DGF_RESYNC, 0},
      {"RAID5 resync of 1.2.3", v123,
       [&](auto& c) { group(c).set_mode(tvapi::DGM_RAID5); group(c).set_flags(tvapi::DGF_RESYNC); },
       tvapi::DGF_RESYNC, 7},
      {"RAID0", 0, [&](auto& c) { group(c).set_mode(tvapi::DGM_RAID0); }, 0, 7},
      {"rescue", 0, [&](auto& c) { group(c).set_flags(tvapi::DGF_RESCUE); }, tvapi::DGF_RESCUE, 7},
  };
  for (const Case& k : cases) {
    // Layout 4 needs no layout upgrade, so differences in the group come from the version
    // correction.
    tvapi::TarvoConfig c = old_layout(4);
    c.set_uuid_low(1);
    c.set_tarvo_ver(k.tarvo_ver);
    group(c).set_flags(0);
    // 7 is a marker: it shows whether the correction kept the position or reset it to 0.
    group(c).set_sync_pos(7);
    // A stale legacy record that says all is well must not be what counts.
    (*c.mutable_pd_map())["nqn.old:pd1"].set_flags(tvapi::PDF_USED);
    // Runs after the common values are set, so a case can override the flags.
    k.setup(c);
    write_bytes(conf_file(), c.SerializeAsString());
    // Without this, the "Not found guid" line of one case would still be in the log when the next
    // one expects none.
    clear_log();
    auto store = load(seams);
    ASSERT_TRUE(store) << k.name;
    const auto& g = store->message().dg_map().at(0);
    EXPECT_EQ(g.flags(), k.flags) << k.name;
    EXPECT_EQ(g.sync_pos(), k.sync_pos) << k.name;
    // The running version is recorded even where the group was left alone, which keeps a later
    // load from applying the correction again.
    EXPECT_EQ(store->message().tarvo_ver(), static_cast<uint64_t>(parse_running_version())) << k.name;
    EXPECT_EQ(log_text().find("Not found guid: nqn.old:gone") != std::string::npos, k.not_found_logged) << k.name;
    EXPECT_EQ(parse_file(conf_file()).dg_map().at(0).flags(), k.flags) << k.name << ": saved";
  }
}

// A file that cannot be used stops the start with a clear line and stays exactly as it was.
TEST_F(ConfigUpgrade, UnusableFileIsRefusedAndLeftUntouched) {
  const std::string good = old_layout(4).SerializeAsString();
  tvapi::TarvoConfig newer = old_layout(4);
  newer.set_config_ver(5);
  // Removing virtual drive 1 leaves the ids 0 and 2.
  tvapi::TarvoConfig gap = old_layout(1);
  (*gap.mutable_dg_map())[0].mutable_virtual_drives_map()->erase(1);
  // Id 7 points to a guid that has no entry in pd_map, so there is no record to copy.
  tvapi::TarvoConfig orphan = old_layout(2);
  (*orphan.mutable_pd_id_map())[7] = "nqn.old:nowhere";
  std::string bad_utf8 = old_layout(4).SerializeAsString();
  const auto at = bad_utf8.find("nqn.old:pd0");
  ASSERT_NE(at, std::string::npos);
  // The byte 0xff cannot occur in UTF-8. Replacing one byte keeps all lengths valid, so the file
  // fails on the text of a string and not on its structure.
  bad_utf8[at] = '\xff';

  // The truncated file ends four bytes into a drive name, so the length stored before that name
  // promises more than follows.
  const std::vector<std::tuple<const char*, std::string, const char*>> cases = {
      {"garbage", "\x0a\xff\xff\xff\xff\xff not a configuration", "Invalid Tarvo config file: "},
      {"truncated", good.substr(0, good.find("nqn.old:pd1") + 4), "Invalid Tarvo config file: "},
      {"invalid UTF-8", bad_utf8, "Invalid Tarvo config file: "},
      {"layout 5", newer.SerializeAsString(), "Detected config of newer version; abort..."},
      {"layout 1 with a gap in its virtual drives", gap.SerializeAsString(), "Invalid Tarvo config file: "},
      {"layout 2 drive without record", orphan.SerializeAsString(), "Invalid Tarvo config file: "},
  };
  for (const auto& [name, bytes, line] : cases) {
    write_bytes(conf_file(), bytes);
    clear_log();
    EXPECT_FALSE(load()) << name;
    EXPECT_EQ(read_bytes(conf_file()), bytes) << name;
    EXPECT_NE(log_text().find(line), std::string::npos) << name << "\n" << log_text();
    // A leftover temporary file would mean that the load had begun to save before it refused the
    // file.
    EXPECT_FALSE(fs::exists(conf_file().string() + ".tmp")) << name;
  }

  // An unreadable file (here: a folder in its place) is refused as well.
  fs::remove(conf_file());
  // The file must be removed first, since a folder cannot be created under a name that a file
  // holds. A folder cannot be read as a file even by root, unlike a file with its permissions
  // taken away.
  fs::create_directories(conf_file());
  clear_log();
  EXPECT_FALSE(load());
  EXPECT_NE(log_text().find("Failed to open config file "), std::string::npos) << log_text();
}

// This file has the current layout and the running program version, so the load has no reason to
// save. The new identity lives in memory until save() writes it.
TEST_F(ConfigUpgrade, LayoutFourWithoutIdentityGetsOneAtTheNextSave) {
  tvapi::TarvoConfig c = old_layout(4);
  c.set_uuid_low(0);
  c.set_uuid_high(0);
  write_bytes(conf_file(), c.SerializeAsString());
  auto store = load();
  ASSERT_TRUE(store);
  EXPECT_GE(store->message().uuid_low(), 1ull << 61);
  EXPECT_EQ(parse_file(conf_file()).uuid_low(), 0u) << "not written before the next save";
  ASSERT_EQ(store->save(), 0);
  EXPECT_EQ(parse_file(conf_file()).uuid_low(), store->message().uuid_low());
}

TEST(ProgramVersion, TextsAndPacking) {
  EXPECT_EQ(parse_version_text("2.0.1-17"), 0x20000010011ll);
  EXPECT_EQ(version_to_string(0x20000010011ull), "2.0.1-17");
  // The build is the number after the last dash, and 70000 is capped at 65535, the most its 16
  // bits can hold.
  EXPECT_EQ(parse_version_text("2.0.1-rc2-70000.gabc"), static_cast<int64_t>(pack_version(2, 0, 1, 65535)));
  // A text without a build part is refused with -1.
  EXPECT_EQ(parse_version_text("2.0.1"), -1);
  EXPECT_EQ(version_to_string(kLastUncorrectedVersion), "1.2.2-65535");
  // old_layout() relies on this: a file stamped with the running version must lie beyond the
  // versions that get corrected.
  EXPECT_GT(parse_running_version(), static_cast<int64_t>(kLastUncorrectedVersion));
  EXPECT_EQ(product_line_name(), "Corvalspire QV");
  // 256 does not fit the major field, and pack_version ends the process, so the check runs in a
  // child process. An exit status keeps just the low eight bits, which turns 999 into 231.
  EXPECT_EXIT(pack_version(256, 0, 0, 0), ::testing::ExitedWithCode(999 & 0xFF), "");
}

}  // namespace

// These layouts normally keep their identity words, so absent ones have to be created during the
// upgrade and saved with it. Otherwise each start would give the store a new identity.
TEST_F(ConfigUpgrade, OldLayoutWithoutIdentityGetsItOnceAndKeepsIt) {
  for (uint32_t ver : {2u, 3u}) {
    SCOPED_TRACE("layout " + std::to_string(ver));
    tvapi::TarvoConfig c;
    c.set_config_ver(ver);  // nothing else: no identity words
    write_bytes(conf_file(), c.SerializeAsString());
    auto first = load();
    ASSERT_TRUE(first);
    const uint64_t lo = first->message().uuid_low(), hi = first->message().uuid_high();
    EXPECT_TRUE(lo != 0 || hi != 0);
    // The first store is released before the second load, so the words compared below must have
    // come from the file.
    first.reset();
    auto second = load();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->message().uuid_low(), lo);
    EXPECT_EQ(second->message().uuid_high(), hi);
  }
}

TEST_F(ConfigUpgrade, AFailedSaveDuringTheLoadStopsIt) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  const std::vector<Case> cases = {
      {"first start", [] {}},
      {"upgrade", [&] { write_bytes(conf_file(), old_layout(3).SerializeAsString()); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Gives the first start a missing conf folder; in the upgrade case write_bytes() creates it
    // again.
    fs::remove_all(conf_dir());
    k.prepare();
    // A missing file counts as empty text, so the final comparison also shows that a failed first
    // start left no configuration with content behind.
    const std::string before = fs::exists(conf_file()) ? read_bytes(conf_file()) : "";
    TarvoConfig::Seams disk_full;
    // Makes the write fail with a negative code. Both cases reach it within load(): a first start
    // saves its new configuration, an upgrade its converted one.
    disk_full.write_hook = [](const std::string&) { return -112; };
    auto store = load(disk_full);
    EXPECT_FALSE(store);
    EXPECT_NE(log_text().find("the configuration is not loaded"), std::string::npos) << log_text();
    EXPECT_EQ(fs::exists(conf_file()) ? read_bytes(conf_file()) : "", before);
  }
}
