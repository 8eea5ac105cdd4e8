// list: each noun's table and JSON rows for a small model, filters, sorts, MD rows, and the event
// lines with --output.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixture.h"
#include "tarvoapi_public.pb.h"

namespace {

namespace fs = std::filesystem;
using cqe::ClientTest;

// Runs tarvoctl's list commands in process against a fake service and pins stdout, stderr and exit
// status, mostly as exact text. A test first stores a canned reply and, where MD rows matter,
// writes an MD configuration; it then runs the command and may read back the request the fake
// received. The fake returns its reply whatever the request asks, so filters left to the service
// are checked in the request and filters done by the client in the rows. Replies, call counts and
// the MD tree last for the whole test, so later steps build on earlier ones and count calls as
// differences. Event tests add templates and a scratch directory to the same fixture.
class List : public ClientTest {};

// Reads in binary mode so that the comparison sees the bytes as written. A file that cannot be
// opened gives an empty string, so the caller's comparison fails instead of this throwing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The drives are added in the order 2, 1, 0, so the sorted output cannot come from the reply's own
// order. Drive 0 is bound and must not appear; the other two show that trailing blanks are trimmed
// and that a NUMA node of -1 prints as N/A.
TEST_F(List, NVMeDrives) {
  tvapi::NVMeDriveListReply rep;
  auto add = [&](const char* path, const char* nqn, bool bound, int numa) {
    auto* d = rep.add_nvme_drives();
    d->set_dev_path(path);
    d->set_nqn(nqn);
    d->set_model("SIMDISK P4510  ");
    d->set_serial("SN  ");
    d->set_nsid(1);
    // The table rounds this in decimal units, 3840755982336 bytes to 3.8 TB, while JSON gives the
    // full number.
    d->set_capacity(3840755982336ull);
    d->set_binded(bound);
    d->set_numa_node(numa);
    d->set_address("0000:3a:00.0");
  };
  add("\\\\?\\nvme#2", "nqn.2023-06.io.simdisk:nvme:SN2  ", false, -1);
  add("\\\\?\\nvme#1", "nqn.2023-06.io.simdisk:nvme:SN1", false, 0);
  add("\\\\?\\nvme#0", "nqn.2023-06.io.simdisk:nvme:SN0", true, 0);
  fake.reply<tvapi::NVMeDriveListRequest, tvapi::NVMeDriveListReply>("NVMeDriveList", rep);

  auto r = run({"list", "nd"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "List nvme drive successfully.\n");
  EXPECT_EQ(r.out,
            "│─────────────│───────────────│─────────────────────────────────│──────│──────────│───────────│──────────────│\n"
            "│ DEVICE PATH │ MODEL         │ NQN/WWID                        │ NSID │ CAPACITY │ NUMA NODE │ ADDRESS      │\n"
            "│─────────────│───────────────│─────────────────────────────────│──────│──────────│───────────│──────────────│\n"
            "│ \\\\?\\nvme#1  │ SIMDISK P4510 │ nqn.2023-06.io.simdisk:nvme:SN1 │    1 │ 3.8 TB   │ 0         │ 0000:3a:00.0 │\n"
            "│ \\\\?\\nvme#2  │ SIMDISK P4510 │ nqn.2023-06.io.simdisk:nvme:SN2 │    1 │ 3.8 TB   │ N/A       │ 0000:3a:00.0 │\n"
            "│─────────────│───────────────│─────────────────────────────────│──────│──────────│───────────│──────────────│\n");
  // Node 0 keeps only nvme#1: nvme#2 has node -1, and nvme#0 is on node 0 but bound. In JSON the
  // node is a string, whereas the namespace ID and the capacity are numbers.
  r = run_json({"list", "nd", "-n", "0"});
  EXPECT_EQ(r.out,
            "{\n    \"ErrorCode\": 0,\n    \"ErrorMessage\": \"\",\n    \"Result\": [\n        {\n"
            "            \"DevPath\": \"\\\\\\\\?\\\\nvme#1\",\n            \"Model\": \"SIMDISK P4510\",\n"
            "            \"Serial\": \"SN\",\n            \"NQN\": \"nqn.2023-06.io.simdisk:nvme:SN1\",\n"
            "            \"Nsid\": 1,\n            \"Capacity\": 3840755982336,\n            \"Numa\": \"0\",\n"
            "            \"Address\": \"0000:3a:00.0\"\n        }\n    ]\n}\n");
  // A filter that matches nothing is still a success. The notice goes to stderr and stdout stays
  // empty, without even a table header.
  r = run({"list", "nd", "--numa-node", "3"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "List nvme drive successfully.\nNo NVMe drives can be listed\n");
  r = run({"list", "nd", "extra"});
  EXPECT_EQ(r.status, 3);
  // rfind with position 0 can match only at the start, so this is a prefix test; text after the
  // first line is left open.
  EXPECT_EQ(r.err.rfind("List nvme drive failed: Requires no argument\n", 0), 0u);
}

// Three drives in the order 2, 0, 1, so that sorting by ID shows. Between them they cover an
// online member, a free hot spare that is being located, and a member under rebuild. Tests rely on
// these exact IDs, groups and NUMA nodes, so a change here moves the expected tables and the
// filter cases together.
tvapi::PhysicalDriveListReply service_drives() {
  tvapi::PhysicalDriveListReply rep;
  auto* a = rep.add_physical_drives();
  a->set_pd_id(2);
  a->set_dg_id(0);
  a->set_slot_id(1);
  a->set_guid("nqn.2014-08.org.nvmexpress:uuid:0002");
  a->set_model("SIMDISK  ");
  // Drive sizes count 512-byte sectors: 937703088 * 512 = 480103981056 bytes, shown as 480 GB. The
  // 1000 sectors of drive 0 give 512000 bytes, shown as 512 kB.
  a->set_sector_num(937703088);  // 480 GB
  a->set_devpath("\\\\?\\nvme#2");
  a->set_state(tvapi::PDS_ONLINE);
  a->set_numa_node(0);
  auto* b = rep.add_physical_drives();
  b->set_pd_id(0);
  // A group or slot of -1 means none and prints as N/A.
  b->set_dg_id(-1);
  b->set_slot_id(-1);
  b->set_guid("naa.5000c500a1b2c3d4");
  b->set_model("SIMSAS");
  b->set_sector_num(1000);
  b->set_state(tvapi::PDS_UNCONFIGURED_GOOD);
  b->set_hotspare("global");
  b->set_numa_node(1);
  // Only this drive is being located, which makes it the single match for the -l filter. The flag
  // leaves no mark in the STATE column.
  b->set_is_locating(true);
  auto* c = rep.add_physical_drives();
  c->set_pd_id(1);
  c->set_dg_id(0);
  c->set_slot_id(0);
  c->set_guid("nqn.2014-08.org.nvmexpress:uuid:0001");
  c->set_model("SIMDISK");
  c->set_sector_num(937703088);
  c->set_state(tvapi::PDS_REBUILD);
  c->set_dg_state(tvapi::DGS_RECOVERY);
  c->set_rebuilding_dg_id(0);
  // Position 1 of 4 is what the table prints as 25.00% in-progress.
  c->set_rebuild_cur_pos(1);
  c->set_rebuild_end_pos(4);
  c->set_numa_node(-1);
  return rep;
}

// One MD group, 5, with one member drive, 40, and one virtual drive, 0. These IDs do not occur in
// the service's replies, so a row with drive 40 or group 5 can only have come from this
// configuration.
tvapi::MDConfig md_model() {
  tvapi::MDConfig md;
  auto& pd = (*md.mutable_pd_map())[40];
  pd.set_id(40);
  // Must equal the NQN given to add_nvme_namespace: that match is how the client gets from the
  // configured drive to /dev/nvme7n1.
  pd.set_guid("nqn.2023-06.io.simdisk:nvme:md40");
  pd.set_dg_id(5);
  pd.set_model("MDDISK");
  pd.set_slot_id("9");
  pd.set_capacity(480103981056ull);
  auto& dg = (*md.mutable_dg_map())[5];
  dg.set_id(5);
  dg.set_mode("raid1");
  dg.set_capacity(480103981056ull);
  (*dg.mutable_pds())[40] = pd.guid();
  auto& vd = (*dg.mutable_vds())[0];
  vd.set_id(0);
  vd.set_dg_id(5);
  // Ties the virtual drive to its array: the test that adds md127 passes the same UUID. Without an
  // array of that UUID the drive lists as OFFLINE with no device path.
  vd.set_md_uuid("0a1b2c3d:4e5f6071:8293a4b5:c6d7e8f9");
  vd.set_capacity(480000000000ull);
  return md;
}

// Rows from the service and from the MD configuration must end up in one table ordered by ID. The
// namespace is present but no array is set up, so drive 40 gets a device path and still no usable
// member state. Its NUMA cell is blank, unlike the N/A of drive 1, whose node is -1.
TEST_F(List, PhysicalDrivesWithMdMembers) {
  fake.reply<tvapi::PhysicalDriveListRequest, tvapi::PhysicalDriveListReply>("PhysicalDriveList", service_drives());
  write_md_config(md_model());
  add_nvme_namespace("nvme7n1", "nqn.2023-06.io.simdisk:nvme:md40");

  auto r = run({"list", "pd"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The member of the MD group is present but its array cannot be read: MISSING.
  EXPECT_EQ(r.out,
            "│───────────│───────│──────────────│──────────────────────────────────────│─────────│──────────│─────────│───────────│──────────────────────────────────────│\n"
            "│ PD ID (4) │ DG ID │ DEVICE PATH  │ NQN/WWID                             │ MODEL   │ CAPACITY │ SLOT ID │ NUMA NODE │ STATE                                │\n"
            "│───────────│───────│──────────────│──────────────────────────────────────│─────────│──────────│─────────│───────────│──────────────────────────────────────│\n"
            "│         0 │ N/A   │              │ naa.5000c500a1b2c3d4                 │ SIMSAS  │ 512 kB   │ N/A     │ 1         │ UNCONFIGURED_GOOD (HOTSPARE: global) │\n"
            "│         1 │ 0     │              │ nqn.2014-08.org.nvmexpress:uuid:0001 │ SIMDISK │ 480 GB   │ 0       │ N/A       │ REBUILD (25.00% in-progress)         │\n"
            "│         2 │ 0     │ \\\\?\\nvme#2   │ nqn.2014-08.org.nvmexpress:uuid:0002 │ SIMDISK │ 480 GB   │ 1       │ 0         │ ONLINE                               │\n"
            "│        40 │ 5     │ /dev/nvme7n1 │ nqn.2023-06.io.simdisk:nvme:md40     │ MDDISK  │ 480 GB   │ 9       │           │ MISSING                              │\n"
            "│───────────│───────│──────────────│──────────────────────────────────────│─────────│──────────│─────────│───────────│──────────────────────────────────────│\n");
  const auto req = fake.last_request<tvapi::PhysicalDriveListRequest>("PhysicalDriveList");
  // Without options the request carries no group (-1) and asks for all drives, not just free ones.
  EXPECT_EQ(req.dg_id(), -1);
  EXPECT_TRUE(req.all());
  EXPECT_FALSE(req.free());
}

// A drive's own texts are shown in the table with their control characters escaped.
TEST_F(List, ControlCharactersOfDriveTextsAreShownEscaped) {
  tvapi::PhysicalDriveListReply rep;
  auto* a = rep.add_physical_drives();
  a->set_pd_id(2);
  a->set_dg_id(-1);
  a->set_slot_id(-1);
  a->set_guid("nqn.x");
  a->set_model("A\x1b[2J\x07\xc2\x9b" "B");
  // A tab has its own short form, \t, and is not written as a hex escape.
  a->set_devpath("p\tq");
  a->set_state(tvapi::PDS_ONLINE);
  fake.reply<tvapi::PhysicalDriveListRequest, tvapi::PhysicalDriveListReply>("PhysicalDriveList", rep);
  const auto r = run({"list", "pd"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "│───────│───────│─────────────│──────────│─────────────────────│──────────│─────────│───────────│────────│\n"
            "│ PD ID │ DG ID │ DEVICE PATH │ NQN/WWID │ MODEL               │ CAPACITY │ SLOT ID │ NUMA NODE │ STATE  │\n"
            "│───────│───────│─────────────│──────────│─────────────────────│──────────│─────────│───────────│────────│\n"
            "│     2 │ N/A   │ p\\tq        │ nqn.x    │ A\\x1b[2J\\x07\\u009bB │ 0 B      │ N/A     │ 0         │ ONLINE │\n"
            "│───────│───────│─────────────│──────────│─────────────────────│──────────│─────────│───────────│────────│\n");
}

// Each case checks three things: the exit status, the drives listed and the number of service
// calls. The count matters because a request for MD group 5, or for the unknown group 6, has to be
// settled from the configuration without asking the service.
TEST_F(List, PhysicalDriveFilters) {
  fake.reply<tvapi::PhysicalDriveListRequest, tvapi::PhysicalDriveListReply>("PhysicalDriveList", service_drives());
  write_md_config(md_model());
  // Collects the drive IDs in output order. The search key is 8 characters long, so at + 8 is the
  // first digit; stoi stops at the first character that is no digit, so the rest of the document
  // after the number does no harm.
  const auto ids = [](const std::string& json) {
    std::vector<int> out;
    for (size_t at = 0; (at = json.find("\"PdId\": ", at)) != std::string::npos; at += 8)
      out.push_back(std::stoi(json.substr(at + 8)));
    return out;
  };
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<int> pd_ids;
    int service_calls;
  } cases[] = {
      {{"-l"}, 0, {0}, 1},
      {{"--numa-node", "1"}, 0, {0, 40}, 1},  // the NUMA filter applies to the service's drives
      {{"--free"}, 0, {0, 1, 2}, 1},          // free drives only: no MD members
      {{"--dg-id", "5"}, 0, {40}, 0},
      {{"--dg-id", "0"}, 0, {0, 1, 2}, 1},    // the fake does not filter; no MD member is in DG 0
      {{"--dg-id", "6"}, 5, {}, 0},
      {{"--free", "--dg-id", "0"}, 3, {}, 0},
  };
  for (const auto& c : cases) {
    // The fake's counter runs on through the whole loop, so only the difference belongs to this
    // case.
    const int before = fake.call_count("PhysicalDriveList");
    std::vector<std::string> args = {"list", "pd"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run_json(args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
    // A failed listing has no rows to compare; its messages are checked after the loop.
    if (c.status == 0) {
      EXPECT_EQ(ids(r.out), c.pd_ids) << c.args[0];
    }
    EXPECT_EQ(fake.call_count("PhysicalDriveList") - before, c.service_calls) << c.args[0];
  }
  EXPECT_EQ(run({"list", "pd", "--dg-id", "6"}).err, "List physical drive failed: DG6 not found\n");
  EXPECT_EQ(run({"list", "pd", "-f", "-d", "0"}).err.rfind(
                "List physical drive failed: Cannot specify DG when listing free PDs\n", 0),
            0u);
  // last_request gives the newest request, so a free listing has to run right before it is read.
  // The two failing commands above never reach the service.
  run({"list", "pd", "--free"});
  const auto req = fake.last_request<tvapi::PhysicalDriveListRequest>("PhysicalDriveList");
  EXPECT_EQ(req.dg_id(), -1);
  EXPECT_FALSE(req.all());
  EXPECT_TRUE(req.free());

  // An unreadable MD configuration ends the listing.
  std::ofstream(md_root / "etc/tarvo/tarvo_md.conf") << "not a configuration";
  // This differs from having no configuration at all, with which list pd succeeds and shows just
  // the service's drives.
  const auto r = run({"list", "pd"});
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.err, "List physical drive failed: Failed to load MD config\n");
}

// Group 1 comes before group 0 in the reply, and the MD group 5 has to be sorted in after both.
// The MD row prints its mode as the configuration spells it, raid1, while the service's modes
// print as RAID1 and RAID5.
TEST_F(List, DriveGroups) {
  tvapi::DriveGroupListReply rep;
  auto* g1 = rep.add_drive_groups();
  g1->set_dg_id(1);
  g1->set_mode(tvapi::DGM_RAID1);
  g1->set_state(tvapi::DGS_RECOVERY);
  // Group 1 is in recovery, but the group named as rebuilding is 0 and no positions are set, so
  // its row says pending instead of a percentage.
  g1->set_rebuilding_dg_id(0);
  // Group sizes count 4096-byte blocks, not the 512-byte sectors of physical drives: 117187500 *
  // 4096 = 480000000000 bytes, or 480 GB. In the same way 2929687500 blocks make 12 TB.
  g1->set_block_num(117187500);
  g1->set_used_block_num(117187500);
  g1->set_vd_num(2);
  auto* g0 = rep.add_drive_groups();
  g0->set_dg_id(0);
  g0->set_mode(tvapi::DGM_RAID5);
  g0->set_state(tvapi::DGS_INIT);
  g0->set_sync_cur_pos(1);
  g0->set_sync_end_pos(4);
  g0->set_block_num(2929687500ull);
  g0->set_free_block_num(2929687500ull);
  fake.reply<tvapi::DriveGroupListRequest, tvapi::DriveGroupListReply>("DriveGroupList", rep);
  write_md_config(md_model());

  auto r = run({"list", "dg"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The MD group's only member is absent: OFFLINE.
  EXPECT_EQ(r.out,
            "│───────│───────│────────│──────────│───────│────────│───────────────────────────│\n"
            "│ DG ID │ MODE  │ VD NUM │ CAPACITY │ FREE  │ USED   │ STATE                     │\n"
            "│───────│───────│────────│──────────│───────│────────│───────────────────────────│\n"
            "│     0 │ RAID5 │      0 │ 12 TB    │ 12 TB │ 0 B    │ INIT (25.00% in-progress) │\n"
            "│     1 │ RAID1 │      2 │ 480 GB   │ 0 B   │ 480 GB │ RECOVERY (pending)        │\n"
            "│     5 │ raid1 │      1 │ 480 GB   │ 0 B   │ 480 GB │ OFFLINE                   │\n"
            "│───────│───────│────────│──────────│───────│────────│───────────────────────────│\n");
  EXPECT_TRUE(fake.last_request<tvapi::DriveGroupListRequest>("DriveGroupList").all());

  // Only MD groups asked for: no call, and nothing to list without an MD configuration.
  fs::remove(md_root / "etc/tarvo/tarvo_md.conf");
  // Taken before the two MD-only listings and compared after both, so neither may have called the
  // service.
  const int calls = fake.call_count("DriveGroupList");
  r = run({"list", "dg", "--dg-id", "5"});
  EXPECT_EQ(r.err, "List drive group successfully.\nNo DGs can be listed\n");
  EXPECT_EQ(run_json({"list", "dg", "-d", "5"}).out,
            "{\n    \"ErrorCode\": 0,\n    \"ErrorMessage\": \"\",\n    \"Result\": []\n}\n");
  EXPECT_EQ(fake.call_count("DriveGroupList"), calls);

  // Values accumulate over repeated flags and commas; ranges expand, repeats drop.
  r = run({"list", "dg", "--dg-id", "0-1,3", "-d", "1,2"});
  EXPECT_EQ(r.status, 0);
  const auto req = fake.last_request<tvapi::DriveGroupListRequest>("DriveGroupList");
  // The order is that of first appearance, not numeric: 0-1 gives 0 and 1, then comes 3, then the
  // second flag's 1 is dropped as a repeat and its 2 goes last.
  EXPECT_EQ(std::vector<int>(req.dg_ids().begin(), req.dg_ids().end()), (std::vector<int>{0, 1, 3, 2}));
  EXPECT_FALSE(req.all());
  r = run({"list", "dg", "--dg-id", "x"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err.rfind("List drive group failed: Specified DG ID in incorrect format: x\n", 0), 0u);
}

// Covers the merge of service and MD drives, an MD drive before and after its array becomes
// readable, and which filters reach the service.
TEST_F(List, VirtualDrives) {
  tvapi::VirtualDriveListReply rep;
  auto add = [&](int dg, int vd, bool exported) {
    auto* v = rep.add_virtual_drives();
    v->set_dg_id(dg);
    v->set_vd_id(vd);
    // Counted in 4096-byte blocks: 262144 * 4096 = 1073741824 bytes, which decimal rounding shows
    // as 1.1 GB.
    v->set_block_num(262144);
    v->set_dev_path("\\\\.\\PhysicalDrive" + std::to_string(dg * 10 + vd));
    v->set_state(tvapi::DGS_OPTIMAL);
    v->set_exported(exported);
  };
  // Group 0 gets drive 1 before drive 0 on purpose. A sort that also compared drive IDs, or one
  // that did not keep equal rows in place, could swap them.
  add(1, 0, false);
  add(0, 1, true);
  add(0, 0, false);
  fake.reply<tvapi::VirtualDriveListRequest, tvapi::VirtualDriveListReply>("VirtualDriveList", rep);
  write_md_config(md_model());

  auto r = run({"list", "vd"});
  EXPECT_EQ(r.status, 0) << r.err;
  // By group; within a group the service's order stays. The MD drive's array cannot be read.
  EXPECT_EQ(r.out,
            "│───────────│───────│────────│─────────────────────│─────────│──────────│\n"
            "│ VD ID (4) │ DG ID │ SIZE   │ DEVICE PATH         │ STATE   │ EXPORTED │\n"
            "│───────────│───────│────────│─────────────────────│─────────│──────────│\n"
            "│         1 │     0 │ 1.1 GB │ \\\\.\\PhysicalDrive1  │ OPTIMAL │ Yes      │\n"
            "│         0 │     0 │ 1.1 GB │ \\\\.\\PhysicalDrive0  │ OPTIMAL │ No       │\n"
            "│         0 │     1 │ 1.1 GB │ \\\\.\\PhysicalDrive10 │ OPTIMAL │ No       │\n"
            "│         0 │     5 │ 480 GB │                     │ OFFLINE │ No       │\n"
            "│───────────│───────│────────│─────────────────────│─────────│──────────│\n");

  // Once its array can be read, the MD drive shows the array's state.
  add_md_array("md127", "0a1b2c3d:4e5f6071:8293a4b5:c6d7e8f9", "nvme7n1p1", "in_sync", "1", "delayed");
  // The array is degraded and its sync is "delayed", which reads as a rebuild that has not
  // started: pending, with no percentage. The device path now comes from the array's name, md127.
  r = run({"list", "vd", "--dg-id", "5"});
  EXPECT_NE(r.out.find("│     0 │     5 │ 480 GB │ /dev/md127  │ REBUILD (pending) │ No       │\n"), std::string::npos)
      << r.out;

  run({"list", "vd", "--vd-id", "0-1"});
  auto req = fake.last_request<tvapi::VirtualDriveListRequest>("VirtualDriveList");
  // A drive filter alone leaves the group list empty, yet it is enough to clear the request's all
  // flag.
  EXPECT_EQ(req.dg_ids_size(), 0);
  EXPECT_EQ(std::vector<int>(req.vd_ids().begin(), req.vd_ids().end()), (std::vector<int>{0, 1}));
  EXPECT_FALSE(req.all());

  const int calls = fake.call_count("VirtualDriveList");
  // Group 5 is an MD group and has only drive 0, so drive 1 matches nothing. The result is an
  // empty list with code 0, unlike list pd, where an unknown group is an error.
  r = run_json({"list", "vd", "--dg-id", "5", "--vd-id", "1"});
  EXPECT_EQ(r.out, "{\n    \"ErrorCode\": 0,\n    \"ErrorMessage\": \"\",\n    \"Result\": []\n}\n");
  EXPECT_EQ(fake.call_count("VirtualDriveList"), calls);
  r = run({"list", "vd", "-v", "a"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err.rfind("List virtual drive failed: Specified VD ID in incorrect format: a\n", 0), 0u);
}

// ---- events ----------------------------------------------------------------------------------------

const char* kTemplates = R"({
  "cs.raid.pd.failed": {"code": 10001, "severity": "error", "messages": {"0": "PD ${pd_id} (${guid}) failed."}},
  "cs.raid.dg.created": {"code": 20001, "severity": "info",
                         "messages": {"0": "DG ${dg_id} created", "1": "Drive group ${dg_id} created\nas ${mode}"}}
})";

// Five events out of time order, each for one way of building a line. Event 7 lacks the guid key,
// so its placeholder stays in the text. Event 5 picks message version 1, whose line break becomes
// a space. Event 9 has type 0 and shows its detail key. Event 3 has a type without a template and
// event 4 has no keys, so both messages are empty.
tvapi::EventListReply events() {
  tvapi::EventListReply rep;
  auto add = [&](uint64_t id, uint64_t epoch, int severity, uint64_t type, uint64_t version,
                 std::map<std::string, std::string> keys) {
    auto* e = rep.add_event_list();
    e->set_id(id);
    e->set_epoch(epoch);
    // The cast lets a row carry a number that has no label: 55 comes out as UNKNOWN.
    e->set_severity(static_cast<tvapi::EventSeverity>(severity));
    e->set_event_type(type);
    e->set_message_version(version);
    e->mutable_event_keys()->insert(keys.begin(), keys.end());
  };
  // Shares its epoch with event 5 below, so the ID decides: 5 is printed before 7 although it was
  // added later.
  add(7, 1714528800, 30, 10001, 0, {{"pd_id", "3"}});
  add(5, 1714528800, 10, 20001, 1, {{"dg_id", "0"}, {"mode", "RAID5"}});
  add(9, 1714500000, 20, 0, 0, {{"detail", "manual note"}});
  add(3, 1714600000, 40, 99999, 0, {});
  add(4, 0, 55, 0, 0, {});
  return rep;
}

// What events() must print in UTC, oldest first. A line with an empty message still ends in the
// blank that follows the severity tag.
const char* kEventLines =
    "[1970-01-01 00:00:00 +0000 UTC][UNKNOWN] \n"
    "[2024-04-30 18:00:00 +0000 UTC][WARNING] manual note\n"
    "[2024-05-01 02:00:00 +0000 UTC][INFO] Drive group 0 created as RAID5\n"
    "[2024-05-01 02:00:00 +0000 UTC][ERROR] PD 3 (${guid}) failed.\n"
    "[2024-05-01 21:46:40 +0000 UTC][CRITICAL] \n";

// Gives each event test the templates, the canned events and a private scratch directory. The base
// SetUp runs first because the templates and the fake's replies build on what it prepares;
// TearDown goes the other way round and calls the base last.
class Events : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    write_event_templates(kTemplates);
    fake.reply<tvapi::EventListRequest, tvapi::EventListReply>("EventList", events());
    std::string tmpl = (fs::temp_directory_path() / "tarvoctl-ev-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // mkdtemp replaces the XXXXXX inside tmpl itself, so the path may be copied only after the
    // call.
    dir = tmpl;
  }
  void TearDown() override {
    // With an error code, remove_all reports a failed cleanup here instead of throwing, so the
    // base TearDown still runs.
    std::error_code ec;
    fs::remove_all(dir, ec);
    ClientTest::TearDown();
  }
  fs::path dir;
};

TEST_F(Events, LinesFromTemplatesInLocalTimeOrderedByTimeThenId) {
  auto r = run({"list", "ev"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "List event successfully.\n");
  EXPECT_EQ(r.out, kEventLines);

  // Times are shown in the machine's zone (an epoch of 0 included); the filters are read in UTC.
  set_time_zone("Asia/Shanghai");
  r = run({"list", "ev", "--start-time", "2024-05-01 00:00:00", "--end-time", "2024-05-02 00:00:00"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "[1970-01-01 08:00:00 +0800 CST][UNKNOWN] \n"
            "[2024-05-01 02:00:00 +0800 CST][WARNING] manual note\n"
            "[2024-05-01 10:00:00 +0800 CST][INFO] Drive group 0 created as RAID5\n"
            "[2024-05-01 10:00:00 +0800 CST][ERROR] PD 3 (${guid}) failed.\n"
            "[2024-05-02 05:46:40 +0800 CST][CRITICAL] \n");
  auto req = fake.last_request<tvapi::EventListRequest>("EventList");
  // 1714521600 is 2024-05-01 00:00:00 in UTC. Read as Shanghai time, the same text would give
  // 1714492800, eight hours less, so this catches a filter that follows the display zone. The end
  // is 86400 seconds later.
  EXPECT_EQ(req.starttime(), 1714521600u);
  EXPECT_EQ(req.endtime(), 1714608000u);
  EXPECT_EQ(req.severity(), tvapi::EVS_ALL);

  // Without filters: one year back from now, up to now.
  run({"list", "ev"});
  req = fake.last_request<tvapi::EventListRequest>("EventList");
  // Read after the run, so the request's end cannot be later than this; 60 seconds of slack allow
  // for a slow run.
  const uint64_t now = static_cast<uint64_t>(time(nullptr));
  EXPECT_LE(req.endtime(), now);
  EXPECT_GE(req.endtime() + 60, now);
  // A calendar year has 365 or 366 days depending on whether the span includes a 29 February, so
  // both lengths are accepted.
  EXPECT_GE(req.endtime() - req.starttime(), 365u * 86400);
  EXPECT_LE(req.endtime() - req.starttime(), 366u * 86400);

  // JSON keeps the raw epoch and also puts the whole display line, time and severity included,
  // into Message. The Shanghai zone set above is still in force, hence 08:00 for epoch 0.
  r = run_json({"list", "ev"});
  EXPECT_NE(r.out.find("        {\n            \"Id\": 4,\n            \"Epoch\": 0,\n            \"Severity\": \"UNKNOWN\",\n"
                       "            \"MessageVersion\": 0,\n            \"EventType\": 0,\n"
                       "            \"Message\": \"[1970-01-01 08:00:00 +0800 CST][UNKNOWN] \"\n        },\n"),
            std::string::npos)
      << r.out;

  fake.reply<tvapi::EventListRequest, tvapi::EventListReply>("EventList", tvapi::EventListReply());
  r = run({"list", "ev"});
  EXPECT_EQ(r.err, "List event successfully.\nNo events can be listed\n");
}

// The event has no type, so its detail key is the message. The line break in it becomes a space,
// which keeps one event on one line, while the other control characters are escaped. The literal
// is split before c because c is a hex digit and would be taken into the escape.
TEST_F(Events, MessageControlCharactersAreShownEscaped) {
  tvapi::EventListReply rep;
  auto* e = rep.add_event_list();
  e->set_id(1);
  e->set_epoch(1714528800);
  e->set_severity(tvapi::EVS_INFO);
  (*e->mutable_event_keys())["detail"] = "a\x1b[2J\x07\nb\xc2\x9b" "c";
  fake.reply<tvapi::EventListRequest, tvapi::EventListReply>("EventList", rep);
  const auto r = run({"list", "ev"});
  EXPECT_EQ(r.out, "[2024-05-01 02:00:00 +0000 UTC][INFO] a\\x1b[2J\\x07 b\\u009bc\n");
}

// A severity is matched without regard to case, and both WARN and warning are accepted. The bad
// times are a date without a time, a day February does not have, and hour 24; they must be
// refused, not rolled over into the next day or month. A refused command must not reach the
// service.
TEST_F(Events, SeverityAndTimeChecks) {
  struct Case {
    std::vector<std::string> flags;
    int status;
    tvapi::EventSeverity severity;
    std::string err;
  } cases[] = {
      {{"--severity", "WARN"}, 0, tvapi::EVS_WARN, ""},
      {{"-s", "warning"}, 0, tvapi::EVS_WARN, ""},
      {{"-s", "Info"}, 0, tvapi::EVS_INFO, ""},
      {{"-s", "error"}, 0, tvapi::EVS_ERROR, ""},
      {{"-s", "critical"}, 0, tvapi::EVS_CRITICAL, ""},
      {{"-s", "FATAL"}, 0, tvapi::EVS_FATAL, ""},
      {{"-s", "bogus"}, 3, tvapi::EVS_ALL, "List event failed: Unknown severity: bogus\n"},
      {{"--start-time", "2024-05-01"}, 3, tvapi::EVS_ALL,
       "List event failed: Parsing datetime \"2024-05-01\" as \"yyyy-MM-dd hh:mm:ss\" failed\n"},
      {{"--end-time", "2024-02-30 00:00:00"}, 3, tvapi::EVS_ALL,
       "List event failed: Parsing datetime \"2024-02-30 00:00:00\" as \"yyyy-MM-dd hh:mm:ss\" failed\n"},
      {{"--end-time", "2024-05-01 24:00:00"}, 3, tvapi::EVS_ALL,
       "List event failed: Parsing datetime \"2024-05-01 24:00:00\" as \"yyyy-MM-dd hh:mm:ss\" failed\n"},
  };
  for (const auto& c : cases) {
    const int before = fake.call_count("EventList");
    std::vector<std::string> args = {"list", "ev"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const auto r = run(args);
    EXPECT_EQ(r.status, c.status) << c.flags[1];
    if (c.status == 0) {
      // Only successful cases sent a request. For a refused one last_request would not belong to
      // this case, so its severity entry is not looked at.
      EXPECT_EQ(fake.last_request<tvapi::EventListRequest>("EventList").severity(), c.severity) << c.flags[1];
    } else {
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
      EXPECT_EQ(fake.call_count("EventList"), before);
    }
  }
}

TEST_F(Events, MissingTemplatesEndTheCommandBeforeTheCall) {
  remove_event_templates();
  const auto r = run({"list", "ev"});
  EXPECT_EQ(r.status, 2);
  // "Get Event List failed: " and the error end without a line break; the result line follows.
  EXPECT_EQ(r.err.rfind("Get Event List failed: ", 0), 0u) << r.err;
  // The reason's wording is not fixed here, so it is cut out of the output itself: why is the text
  // after the second prefix, line break included. The whole of stderr is then rebuilt from it,
  // once without the break and once with it.
  const size_t line = r.err.find("List event failed: ");
  // Has to stop the test: adding the prefix length, 19, to npos would wrap round to 18 and cut out
  // unrelated text.
  ASSERT_NE(line, std::string::npos) << r.err;
  const std::string why = r.err.substr(line + std::string("List event failed: ").size());
  EXPECT_EQ(r.err, "Get Event List failed: " + why.substr(0, why.size() - 1) + "List event failed: " + why) << r.err;
  EXPECT_EQ(why.back(), '\n');
  EXPECT_EQ(fake.call_count("EventList"), 0);
}

// The steps share one file, so their order matters: it is created, replaced by the user's own
// text, kept through three failing runs, and at last overwritten with a JSON document.
TEST_F(Events, OutputFileIsWrittenWholeOrLeftAlone) {
  const fs::path file = dir / "events.txt";
  auto r = run({"list", "ev", "-o", file.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "List event successfully.\n");
  EXPECT_EQ(slurp(file), kEventLines);
  // A file that the command creates is readable and writable by its owner only. The mask leaves
  // out bits beyond the ordinary permissions.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // no temporary left

  // A refused command, a failed call and missing templates leave the user's file as it was.
  std::ofstream(file) << "keep me\n";
  r = run({"list", "ev", "-s", "bogus", "-o", file.string()});
  EXPECT_EQ(r.status, 3);
  fake.fail("EventList", grpc::StatusCode::UNAVAILABLE, "server is closing");
  // The exit status is the gRPC code, 14 for UNAVAILABLE. On failure the JSON document goes to
  // stdout even with -o, so the caller still gets the error and the file is not touched.
  r = run_json({"list", "ev", "-o", file.string()});
  EXPECT_EQ(r.status, 14);
  EXPECT_EQ(r.err, "List event failed: server is closing\n");
  EXPECT_EQ(r.out, "{\n    \"ErrorCode\": 14,\n    \"ErrorMessage\": \"server is closing\",\n    \"Result\": null\n}\n");
  remove_event_templates();
  r = run({"list", "ev", "-o", file.string()});
  EXPECT_EQ(r.status, 2);
  // One check covers the three failing runs above, as any of them could have changed the text.
  EXPECT_EQ(slurp(file), "keep me\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // The JSON document goes to the file too; an existing file keeps its mode.
  write_event_templates(kTemplates);
  // Setting a reply ends the failure set up earlier; the templates had to come back as well before
  // a run could succeed.
  fake.reply<tvapi::EventListRequest, tvapi::EventListReply>("EventList", tvapi::EventListReply());
  // Group read differs from the owner-only mode of a new file, so a file that was recreated
  // instead of rewritten would show.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  r = run_json({"list", "ev", "-o", file.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(slurp(file), "{\n    \"ErrorCode\": 0,\n    \"ErrorMessage\": \"\",\n    \"Result\": []\n}\n");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // A path that cannot be written ends the command before the call.
  const int calls = fake.call_count("EventList");
  // Parent directories are not created. The message is checked up to the path, as the system's
  // reason follows it.
  r = run({"list", "ev", "-o", (dir / "no/such/dir/events.txt").string()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("List event failed: open " + (dir / "no/such/dir/events.txt").string() + ": ", 0), 0u)
      << r.err;
  EXPECT_EQ(fake.call_count("EventList"), calls);
}

// The output goes into what the path names, not into a new file put in its place.
TEST_F(Events, OutputFileIsThePathNamed) {
  // A link: the file it names gets the lines, the link stays a link.
  const fs::path target = dir / "target.txt";
  const fs::path link = dir / "link.txt";
  std::ofstream(target) << "old\n";
  fs::create_symlink(target, link);
  auto r = run({"list", "ev", "-o", link.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  // symlink_status looks at the link itself; status would follow it and report the target.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_EQ(slurp(target), kEventLines);

  // A FIFO: its reader gets the lines, and it stays a FIFO. The reader is open before the run (and
  // does not wait), so the lines wait in the pipe.
  const fs::path fifo = dir / "events.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Without O_NONBLOCK this open would wait for a writer, and the writer starts only with the run
  // below, in the same process.
  const int rfd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rfd, 0);
  r = run({"list", "ev", "-o", fifo.string()});
  std::string got;
  char buf[4096];
  // Reading starts after the run, so the lines must fit into the pipe's buffer or the run would
  // block. The loop ends at 0, when the pipe is empty and has no writer, or at -1, when it is
  // empty but still held open.
  for (ssize_t n; (n = ::read(rfd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(rfd);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(got, kEventLines);
  EXPECT_TRUE(fs::is_fifo(fs::status(fifo)));
}

}  // namespace
