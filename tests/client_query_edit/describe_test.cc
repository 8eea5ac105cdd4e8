// describe: each noun's printout and JSON document for a small model, the ID checks, the MD paths.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "tarvoapi_public.pb.h"

namespace {

using cqe::ClientTest;

// Adds nothing to the base fixture. The tests put a reply into the fake service, or MD
// configuration and devices into the test machine, then run describe and compare the text with
// lines built by the helpers below. Drive 0 and group 0 are answered by the service here; drives
// 32 and 40 and groups 4, 5, 6 and 8 are looked up locally. After a message is edited, it is
// registered again before the next run.
class Describe : public ClientTest {};

// The label column is 20 wide; a longer label would push the value to the right, not be cut.
std::string label(const std::string& l, const std::string& v) { return fmt::format("{:<20}{}\n", l, v); }
// The empty string padded to 20 gives the indent. An empty value leaves a blank after the equals
// sign, which is part of the expected text.
std::string attr(const std::string& k, const std::string& v) { return fmt::format("{:20}{} = {}\n", "", k, v); }
// Pads the key to 40 and the value to 30, so short values end in blanks that count in the
// comparison. The key "Endurance Group Critical Warning Summary" fills its column exactly. The
// largest counter has 39 digits, overruns the 30 and is printed whole. fmt pads by displayed
// width, so the degree sign counts as one column although it is two bytes.
std::string smart(const std::string& k, const std::string& v) { return fmt::format("{:20}{:<40} : {:<30}\n", "", k, v); }

// The sample drive for the tests of the service's drives; they change single fields of it. Model
// and serial end in blanks that the printout must trim. SMART fields left unset here print as 0.
tvapi::PhysicalDriveDetailInfo drive0() {
  tvapi::PhysicalDriveDetailInfo d;
  d.set_pd_id(0);
  d.set_dg_id(0);
  d.set_slot_id(3);
  d.set_guid("nqn.2014-08.org.nvmexpress:uuid:0001");
  d.set_model("SIMDISK P4510   ");
  d.set_serial("SN0001  ");
  // Sectors count 512 bytes each. Sizes print in decimal units, with one decimal below ten: 3.84
  // TB shows as "3.8 TB", while 480.1 GB shows as "480 GB".
  d.set_sector_num(7501476528ull);  // 3840755982336 bytes
  d.set_devpath("\\\\?\\nvme#0");
  // Shown as "N/A".
  d.set_numa_node(-1);
  d.set_state(tvapi::PDS_ONLINE);
  // Not a line of its own in the printout: it becomes the "locating" attribute.
  d.set_is_locating(true);
  auto* s = d.mutable_smart_log();
  // Given in Celsius; the printout adds 273 for the Kelvin figure, 310 here.
  s->set_temperature(37);
  s->set_available_spare(100);
  s->set_spare_thresh(10);
  s->set_percent_used(3);
  // The counters are 128 bits wide, sent as two 64-bit halves: value = high * 2^64 + low. High 1
  // with low 0 is the smallest value that no longer fits in 64 bits, so it fails if the high half
  // is dropped.
  s->set_data_units_read_high(1);  // 2^64
  s->set_data_units_read_low(0);
  s->set_data_units_written_high(0xFFFFFFFFFFFFFFFFull);  // 2^128 - 1
  s->set_data_units_written_low(0xFFFFFFFFFFFFFFFFull);
  s->set_power_on_hours_low(4242);
  s->set_thermal_temperature_1_transition_count(2);
  return d;
}

TEST_F(Describe, PhysicalDriveWithItsSmartLog) {
  tvapi::PhysicalDriveDescribeReply rep;
  *rep.mutable_physical_drive_detail() = drive0();
  fake.reply<tvapi::PhysicalDriveDescribeRequest, tvapi::PhysicalDriveDescribeReply>("PhysicalDriveDescribe", rep);

  const auto r = run({"describe", "pd", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Describe physical drive successfully.\n");
  // The whole printout is compared, so the order of rows, the padding and the rows that show 0 are
  // all fixed by this text.
  const std::string expected =
      label("PD ID:", "0") + label("DG ID:", "0") + label("Slot ID:", "3") +
      label("GUID:", "nqn.2014-08.org.nvmexpress:uuid:0001") + label("Model:", "SIMDISK P4510") +
      label("Serial:", "SN0001") + label("Capacity:", "3.8 TB") + label("State:", "ONLINE") +
      label("Device Path:", "\\\\?\\nvme#0") + label("Numa Node:", "N/A") + "Attributes:\n" + attr("hotspare", "") +
      attr("locating", "true") + "SMART Log:\n" + smart("Critical Warning", "0") +
      smart("Composite Temperature", "37°C (310 Kelvin)") + smart("Available Spare", "100%") +
      smart("Available Spare Threshold", "10%") + smart("Percentage Used", "3%") +
      smart("Endurance Group Critical Warning Summary", "0") + smart("Data Units Read", "18446744073709551616") +
      smart("Data Units Written", "340282366920938463463374607431768211455") + smart("Host Read Commands", "0") +
      smart("Host Write Commands", "0") + smart("Controller Busy Time", "0") + smart("Power Cycles", "0") +
      smart("Power On Hours", "4242") + smart("Unsafe Shutdown", "0") + smart("Media and Data Integrity Errors", "0") +
      smart("Number of Error Information Log Entries", "0") + smart("Warning Composite Temperature Time", "0") +
      smart("Critical Composite Temperature Time", "0") + smart("Thermal Management T1 Transition Count", "2") +
      smart("Thermal Management T2 Transition Count", "0") + smart("Thermal Management T1 Total Time", "0") +
      smart("Thermal Management T2 Total Time", "0");
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(fake.last_request<tvapi::PhysicalDriveDescribeRequest>("PhysicalDriveDescribe").pd_id(), 0);

  // The JSON document uses the record's own keys, SMART rows included.
  const auto j = run_json({"describe", "pd", "0"});
  EXPECT_EQ(j.status, 0);
  // The order of the keys is checked as well: the slot comes first, unlike in the printout, where
  // it is third.
  EXPECT_NE(j.out.find("        \"SlotId\": 3,\n        \"DgId\": 0,\n        \"PdId\": 0,\n        \"GUID\": "),
            std::string::npos)
      << j.out;
  // JSON doubles each backslash and the C++ literal doubles it again, so the eight at the start
  // stand for the two that begin the path.
  EXPECT_NE(j.out.find("\"DevicePath\": \"\\\\\\\\?\\\\nvme#0\""), std::string::npos) << j.out;
  // An attribute without a value stays in the document as an empty string.
  EXPECT_NE(j.out.find("\"Attributes\": {\n            \"hotspare\": \"\",\n            \"locating\": \"true\"\n"),
            std::string::npos);
  EXPECT_NE(j.out.find("\"SMARTLog\": [\n            {\n                \"Key\": \"Critical Warning\",\n"
                       "                \"Value\": \"0\"\n            },"),
            std::string::npos);
}

// The service forms the Celsius figure in 16 bits; temperatures below 0 °C arrive as its bit pattern.
TEST_F(Describe, CompositeTemperatureReadAsSigned16Bits) {
  // The field is 32 bits wide, and its low 16 bits are read as a signed number. -273 arrives as
  // 0xFFFFFEEF; the low half 0xFEEF is 65263, and 65263 - 65536 is -273 again. 0xFFFF without the
  // upper bits must give -1, so reading all 32 bits as signed would not do.
  const struct {
    uint32_t carried;
    std::string shown;
  } cases[] = {
      {40, "40°C (313 Kelvin)"},
      {static_cast<uint32_t>(int32_t{-273}), "-273°C (0 Kelvin)"},  // 0 K
      {static_cast<uint32_t>(int32_t{-5}), "-5°C (268 Kelvin)"},
      {0xFFFFu, "-1°C (272 Kelvin)"},  // the 16-bit pattern alone
  };
  for (const auto& c : cases) {
    tvapi::PhysicalDriveDescribeReply rep;
    *rep.mutable_physical_drive_detail() = drive0();
    // Overrides the 37 degrees of the sample drive.
    rep.mutable_physical_drive_detail()->mutable_smart_log()->set_temperature(c.carried);
    fake.reply<tvapi::PhysicalDriveDescribeRequest, tvapi::PhysicalDriveDescribeReply>("PhysicalDriveDescribe", rep);
    const auto r = run({"describe", "pd", "0"});
    EXPECT_NE(r.out.find(smart("Composite Temperature", c.shown)), std::string::npos) << c.shown << "\n" << r.out;
  }
}

// The sample drive belongs to group 0. With group 0 as the one being rebuilt its rebuild is in
// progress; with group 1 it is pending. A failed group shows "failed" even though the group
// numbers match. A drive in another state shows no progress although the positions are set, but
// its hotspare value is added.
TEST_F(Describe, DriveStateTexts) {
  struct Case {
    tvapi::PhysicalDriveState state;
    tvapi::DriveGroupState dg_state;
    int32_t rebuilding_dg;
    std::string hotspare;
    std::string shown;
  } cases[] = {
      {tvapi::PDS_REBUILD, tvapi::DGS_RECOVERY, 0, "", "REBUILD (42.50% in-progress)"},
      {tvapi::PDS_REBUILD, tvapi::DGS_RECOVERY, 1, "", "REBUILD (42.50% pending)"},
      {tvapi::PDS_REBUILD, tvapi::DGS_FAILED, 0, "", "REBUILD (42.50% failed)"},
      {tvapi::PDS_UNCONFIGURED_GOOD, tvapi::DGS_UNKNOWN, -1, "global", "UNCONFIGURED_GOOD (HOTSPARE: global)"},
  };
  for (const auto& c : cases) {
    tvapi::PhysicalDriveDescribeReply rep;
    auto& d = *rep.mutable_physical_drive_detail();
    d = drive0();
    d.set_state(c.state);
    d.set_dg_state(c.dg_state);
    d.set_rebuilding_dg_id(c.rebuilding_dg);
    // 425 of 1000 gives the 42.50% in the rows.
    d.set_rebuild_cur_pos(425);
    d.set_rebuild_end_pos(1000);
    d.set_hotspare(c.hotspare);
    fake.reply<tvapi::PhysicalDriveDescribeRequest, tvapi::PhysicalDriveDescribeReply>("PhysicalDriveDescribe", rep);
    const auto r = run({"describe", "pd", "0"});
    EXPECT_NE(r.out.find(label("State:", c.shown)), std::string::npos) << c.shown << "\n" << r.out;
  }
}

// Status 3 stands for a wrong number of arguments or an unreadable ID, and 2 for a drive or group
// that is not there. A virtual drive whose group is missing and an unknown config both give 5. The
// IDs that pass the format check here all belong to the local lookup, which finds no configuration
// entry for them.
TEST_F(Describe, IdChecksAndMdPaths) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"describe", "pd"}, 3, "Describe physical drive failed: Requires exactly 1 argument(s)\n"},
      {{"describe", "pd", "x"}, 3, "Describe physical drive failed: Specified PD ID incorrect format: "},
      // IDs are 32-bit values: negative ones and 2^32 + 1 are refused, not wrapped to another drive.
      {{"describe", "pd", "-1"}, 3, "Describe physical drive failed: Specified PD ID incorrect format: "},
      {{"describe", "pd", "4294967297"}, 3, "Describe physical drive failed: Specified PD ID incorrect format: "},
      {{"describe", "pd", "32"}, 2, "Describe physical drive PD32 failed: PD32 does not exist\n"},
      {{"describe", "dg", "-1"}, 3, "Describe drive group failed: Specified DG ID incorrect format: "},
      {{"describe", "dg", "5"}, 2, "Describe drive group DG5 failed: DG5 does not exist\n"},
      {{"describe", "dg", "8"}, 2, "Describe drive group DG8 failed: DG8 does not exist\n"},
      {{"describe", "vd", "0"}, 3, "Describe virtual drive failed: Requires exactly 2 argument(s)\n"},
      {{"describe", "vd", "0", "y"}, 3, "Describe virtual drive failed: Specified VD ID incorrect format: "},
      {{"describe", "vd", "4", "0"}, 5, "Describe virtual drive failed: DG4 does not exist\n"},
      {{"describe", "config"}, 3, "Describe config failed: Requires at least 1 argument(s)\n"},
      {{"describe", "config", "tarvo"}, 5, "Describe config failed: Unknown config: tarvo\n"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    // A starts-with test: for an ID of the wrong format, the text goes on with the parser's
    // reason.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    // In the printed form the error belongs to stderr; stdout must not repeat it.
    EXPECT_EQ(r.out.find(" does not exist"), std::string::npos);
  }
  // With --format json a missing MD drive or group is an envelope too, as a missing service one is;
  // its error is a plain one (code 2), as for a failed local step.
  for (const auto& [noun, id] : {std::pair{"pd", "32"}, std::pair{"dg", "5"}}) {
    const auto r = run({"describe", noun, id, "--format", "json"});
    EXPECT_EQ(r.status, 2);
    // The noun's first letter selects the prefix: "pd" with 32 gives "PD32 does not exist".
    const std::string missing = std::string(noun[0] == 'p' ? "PD" : "DG") + id + " does not exist";
    EXPECT_EQ(r.out, "{\n    \"ErrorCode\": 2,\n    \"ErrorMessage\": \"" + missing + "\",\n    \"Result\": null\n}\n");
  }
  // Only the liveness pings reached the service.
  for (const auto& call : fake.calls()) EXPECT_EQ(call.method, "Ping");
}

// Group 5 has two members, but a device is added for drive 40 alone. That makes drive 40 ONLINE
// with a device path, and the group DEGRADED.
TEST_F(Describe, MdDriveAndGroup) {
  tvapi::MDConfig md;
  auto& pd = (*md.mutable_pd_map())[40];
  pd.set_id(40);
  // The blanks around the name are deliberate: it must be trimmed both for the printout and to
  // match the device added below, whose name has none.
  pd.set_guid("  nqn.2023-06.io.simdisk:nvme:md40 ");
  pd.set_dg_id(5);
  pd.set_model("MDDISK  ");
  pd.set_slot_id("7");
  pd.set_capacity(480103981056ull);
  auto& pd2 = (*md.mutable_pd_map())[41];
  pd2.set_id(41);
  pd2.set_guid("nqn.2023-06.io.simdisk:nvme:md41");
  pd2.set_dg_id(5);
  auto& dg = (*md.mutable_dg_map())[5];
  dg.set_id(5);
  dg.set_mode("raid1");
  // The members are entered as 41, then 40; the printout must list them in ascending order, "[40
  // 41]".
  dg.set_capacity(480103981056ull);
  (*dg.mutable_pds())[41] = pd2.guid();
  (*dg.mutable_pds())[40] = pd.guid();
  write_md_config(md);
  // The NQN ties the namespace to drive 40 and provides /dev/nvme3n1. Drive 41 gets no such entry
  // and counts as missing.
  add_nvme_namespace("nvme3n1", "nqn.2023-06.io.simdisk:nvme:md40");

  auto r = run({"describe", "pd", "40"});
  EXPECT_EQ(r.status, 0) << r.err;
  // An MD drive has less to show than one of the service: the slot prints as -1, the NUMA node
  // stays empty instead of "N/A", and both last headings have no rows.
  EXPECT_EQ(r.out, label("PD ID:", "40") + label("DG ID:", "5") + label("Slot ID:", "-1") +
                       label("GUID:", "nqn.2023-06.io.simdisk:nvme:md40") + label("Model:", "MDDISK") +
                       label("Serial:", "") + label("Capacity:", "480 GB") + label("State:", "ONLINE") +
                       label("Device Path:", "/dev/nvme3n1") + label("Numa Node:", "") + "Attributes:\nSMART Log:\n");

  // One member present, one missing: the group runs degraded.
  r = run({"describe", "dg", "5"});
  EXPECT_EQ(r.status, 0) << r.err;
  // An MD group counts as fully used: free space is 0 and used space equals the capacity.
  EXPECT_EQ(r.out, label("DG ID:", "5") + label("Mode:", "raid1") + label("Capacity:", "480 GB (480103981056 B)") +
                       label("Free Space:", "0 B") + label("Used Space:", "480 GB (480103981056 B)") +
                       label("State:", "DEGRADED") + label("PD IDs:", "[40 41]") + label("Number of VDs:", "0") +
                       "Attributes:\n");
  // Group 5 is found this time, so the message names the virtual drive; compare DG4 in the table
  // of ID checks, where the group itself is missing.
  r = run({"describe", "vd", "5", "0"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "Describe virtual drive failed: VD0 does not exist\n");
}

// The configuration knows the virtual drive by its array UUID, and the array of the test machine
// carries the same UUID. From that match come the device path and the state; size and IDs come
// from the configuration.
TEST_F(Describe, MdVirtualDriveFromItsArray) {
  tvapi::MDConfig md;
  auto& dg = (*md.mutable_dg_map())[6];
  dg.set_id(6);
  dg.set_mode("raid1");
  auto& vd = (*dg.mutable_vds())[2];
  vd.set_id(2);
  vd.set_dg_id(6);
  vd.set_md_uuid("0a1b2c3d:4e5f6071:8293a4b5:c6d7e8f9");
  vd.set_capacity(480000000000ull);
  // Written before the run, since the command reads the group and its virtual drive from there.
  write_md_config(md);
  // Degraded and resyncing: a quarter done.
  add_md_array("md127", vd.md_uuid(), "nvme3n1p1", "in_sync", "1", "250 / 1000");

  auto r = run({"describe", "vd", "6", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  // 250 of 1000 gives 25.00%. The NQN is a fixed prefix followed by the UUID. The model is not
  // stored in the record above, so "TARVO MD" comes from the client.
  EXPECT_EQ(r.out, label("DG ID:", "6") + label("VD ID:", "2") + label("Model:", "TARVO MD") +
                       label("NQN:", "nqn.2022-01.com.tarvoraid:0a1b2c3d:4e5f6071:8293a4b5:c6d7e8f9") +
                       label("DevicePath:", "/dev/md127") + label("Size:", "480 GB (480000000000 B)") +
                       label("State:", "REBUILD (25.00%)") + label("Description:", "") + label("Exported:", "[]"));
}

// One group described three times: resyncing as text, then optimal as JSON with other flags, then
// refused by the service.
TEST_F(Describe, DriveGroup) {
  tvapi::DriveGroupDescribeReply rep;
  auto& g = *rep.mutable_drive_group();
  g.set_dg_id(0);
  g.set_mode(tvapi::DGM_RAID5);
  g.set_state(tvapi::DGS_RESYNC);
  // Blocks count 4096 bytes: 2929687500 * 4096 = 12000000000000.
  g.set_block_num(2929687500ull);  // 12 TB
  // Two blocks are 8192 bytes, shown as 8.2 kB. The used count is the total less these two, and
  // prints as 12 TB again, which is why the exact bytes stand beside it.
  g.set_free_block_num(2);
  g.set_used_block_num(2929687498ull);
  g.add_pd_ids(0);
  g.add_pd_ids(1);
  g.add_pd_ids(2);
  g.set_vd_num(1);
  // 1 of 3 prints as 33.33%, rounded to two decimals.
  g.set_sync_cur_pos(1);
  g.set_sync_end_pos(3);
  // Equal to the group's own ID, which makes the resync "in-progress".
  g.set_rebuilding_dg_id(0);
  // Adds "(cc)" directly after the state name.
  g.set_cc_running(true);
  g.set_is_readonly_mode_enabled(true);
  (*g.mutable_attrs())["rebuild_speed"] = "high";
  (*g.mutable_attrs())["journal"] = "off";
  fake.reply<tvapi::DriveGroupDescribeRequest, tvapi::DriveGroupDescribeReply>("DriveGroupDescribe", rep);

  auto r = run({"describe", "dg", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The attributes print in the order of their keys: journal comes first although it was set last.
  EXPECT_EQ(r.out, label("DG ID:", "0") + label("Mode:", "RAID5 (Read-Only)") +
                       label("Capacity:", "12 TB (12000000000000 B)") + label("Free Space:", "8.2 kB (8192 B)") +
                       label("Used Space:", "12 TB (11999999991808 B)") +
                       label("State:", "RESYNC(cc) (33.33% in-progress)") + label("PD IDs:", "[0 1 2]") +
                       label("Number of VDs:", "1") + "Attributes:\n" + attr("journal", "off") +
                       attr("rebuild_speed", "high"));

  // Read-only mode is still set from above, and the mode must now read "(Rescue)" alone: rescue is
  // shown in preference to read-only.
  g.set_is_rescue_mode_enabled(true);
  // The sync positions are still set too, but an optimal group reports no progress.
  g.set_state(tvapi::DGS_OPTIMAL);
  // The check is still marked as running; with the error flag the mark changes from "(cc)" to
  // "(cc!)".
  g.set_cc_error(true);
  fake.reply<tvapi::DriveGroupDescribeRequest, tvapi::DriveGroupDescribeReply>("DriveGroupDescribe", rep);
  const auto j = run_json({"describe", "dg", "0"});
  // In JSON the sizes are plain byte numbers without units, and the progress has a key of its own,
  // empty here.
  EXPECT_EQ(j.out,
            "{\n"
            "    \"ErrorCode\": 0,\n"
            "    \"ErrorMessage\": \"\",\n"
            "    \"Result\": {\n"
            "        \"DgId\": 0,\n"
            "        \"Mode\": \"RAID5 (Rescue)\",\n"
            "        \"Capacity\": 12000000000000,\n"
            "        \"Free\": 8192,\n"
            "        \"Used\": 11999999991808,\n"
            "        \"State\": \"OPTIMAL(cc!)\",\n"
            "        \"Progress\": \"\",\n"
            "        \"Status\": \"\",\n"
            "        \"PdIds\": [\n"
            "            0,\n"
            "            1,\n"
            "            2\n"
            "        ],\n"
            "        \"NumOfVds\": 1,\n"
            "        \"Attrs\": {\n"
            "            \"journal\": \"off\",\n"
            "            \"rebuild_speed\": \"high\"\n"
            "        }\n"
            "    }\n"
            "}\n");

  // A service refusal passes through with its code and message, and no result.
  fake.fail("DriveGroupDescribe", grpc::StatusCode::NOT_FOUND, "DG 0 not found");
  const auto f = run_json({"describe", "dg", "0"});
  // 5 is the number of NOT_FOUND.
  EXPECT_EQ(f.status, 5);
  EXPECT_EQ(f.err, "Describe drive group failed: DG 0 not found\n");
  EXPECT_EQ(f.out, "{\n    \"ErrorCode\": 5,\n    \"ErrorMessage\": \"DG 0 not found\",\n    \"Result\": null\n}\n");
}

// The same virtual drive is described first without and then with exported targets; only the end
// of the printout changes.
TEST_F(Describe, VirtualDriveWithAndWithoutTargets) {
  tvapi::VirtualDriveDescribeReply rep;
  auto& v = *rep.mutable_virtual_drive();
  v.set_dg_id(0);
  v.set_vd_id(1);
  v.set_model("TARVO VD");
  v.set_nqn("nqn.2022-01.com.tarvoraid:vd01");
  v.set_dev_path("\\\\.\\PhysicalDrive3");
  // 262144 blocks of 4096 bytes are 1073741824 bytes, which in decimal units is 1.1 GB.
  v.set_block_num(262144);  // 1 GiB
  v.set_state(tvapi::DGS_OPTIMAL);
  v.set_description("scratch");
  fake.reply<tvapi::VirtualDriveDescribeRequest, tvapi::VirtualDriveDescribeReply>("VirtualDriveDescribe", rep);

  // Shared by both expectations below.
  const std::string head = label("DG ID:", "0") + label("VD ID:", "1") + label("Model:", "TARVO VD") +
                           label("NQN:", "nqn.2022-01.com.tarvoraid:vd01") +
                           label("DevicePath:", "\\\\.\\PhysicalDrive3") + label("Size:", "1.1 GB (1073741824 B)") +
                           label("State:", "OPTIMAL") + label("Description:", "scratch");
  auto r = run({"describe", "vd", "0", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Without targets the list is a plain "[]" on the label's line, not an empty table.
  EXPECT_EQ(r.out, head + label("Exported:", "[]"));
  const auto req = fake.last_request<tvapi::VirtualDriveDescribeRequest>("VirtualDriveDescribe");
  EXPECT_EQ(req.dg_id(), 0);
  EXPECT_EQ(req.vd_id(), 1);

  auto* t = v.add_exported_targets();
  t->set_port_id(1);
  t->set_trans_type("tcp");
  t->mutable_iface_ip()->set_ip("192.168.1.10");
  t->mutable_iface_ip()->set_interface("eth0");
  t->set_addr_fam("ipv4");
  t->set_srvc_id("4420");
  // Only the port and the transport are set, so the other cells of this row must come out blank.
  auto* t2 = v.add_exported_targets();
  t2->set_port_id(2);
  t2->set_trans_type("rdma");
  fake.reply<tvapi::VirtualDriveDescribeRequest, tvapi::VirtualDriveDescribeReply>("VirtualDriveDescribe", rep);
  r = run({"describe", "vd", "0", "1"});
  EXPECT_EQ(r.out, head +
                       "Exported:\n"
                       "│──────│────────────────│──────────────│───────────│────────────────│────────────│\n"
                       "│ PORT │ TRANSPORT TYPE │ ADDRESS      │ INTERFACE │ ADDRESS FAMILY │ SERVICE ID │\n"
                       "│──────│────────────────│──────────────│───────────│────────────────│────────────│\n"
                       "│    1 │ tcp            │ 192.168.1.10 │ eth0      │ ipv4           │ 4420       │\n"
                       "│    2 │ rdma           │              │           │                │            │\n"
                       "│──────│────────────────│──────────────│───────────│────────────────│────────────│\n");
}

// Builds up one reply step by step: no task, a task that is not running, a running one, and then
// none again.
TEST_F(Describe, ConsistencyCheck) {
  tvapi::CCDescribeReply rep;
  rep.set_schedule_mode(tvapi::CCS_DAILY);
  rep.set_schedule_base_epoch(1714528800);  // 2024-05-01 02:00:00 UTC
  rep.add_excluded_dgs(1);
  rep.add_excluded_dgs(3);
  // No policy prints as an empty value.
  rep.set_cc_policy(tvapi::CCP_NONE);
  // 86400 seconds after the base, so the printed date is the next day at the same hour.
  rep.set_next_schedule_epoch(1714615200);
  fake.reply<tvapi::Void, tvapi::CCDescribeReply>("CCDescribe", rep);
  const std::string head = label("Schedule Mode:", "daily") + label("Schedule Base:", "2024-05-01 02:00:00 +0000 UTC") +
                           label("Excluded DGs:", "[1 3]") + label("Policy:", "") +
                           label("Next Schedule:", "2024-05-02 02:00:00 +0000 UTC");
  auto r = run({"describe", "cc"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, head);

  // A task that is not running adds nothing; a running one lists its groups.
  auto& task = (*rep.mutable_cur_tasks())[0];
  task.set_policy(tvapi::CCP_AUTO_FIX);
  // The four sub-tasks cover the four states. This one has both a start and an end, 1800 seconds
  // apart, and is Completed.
  auto* s0 = task.add_sub_tasks();
  s0->set_dg_id(0);
  s0->set_started_epoch(1714528800);
  s0->set_end_epoch(1714530600);
  // Started without an end: Checking, with 1 of 8 as 12.50%.
  auto* s1 = task.add_sub_tasks();
  s1->set_dg_id(1);
  s1->set_started_epoch(1714530600);
  s1->set_cur_pos(1);
  s1->set_end_pos(8);
  // Without a start time a group is Pending, and both of its times stay empty.
  auto* s2 = task.add_sub_tasks();
  s2->set_dg_id(2);
  // Started without an end like the second one, but the abort mark wins and it shows as Aborted.
  auto* s3 = task.add_sub_tasks();
  s3->set_dg_id(3);
  s3->set_started_epoch(1714530600);
  s3->set_aborted(true);
  fake.reply<tvapi::Void, tvapi::CCDescribeReply>("CCDescribe", rep);
  r = run({"describe", "cc"});
  EXPECT_EQ(r.out, head);

  // task still refers to the entry inside rep, so this changes the reply that is registered next.
  task.set_running(true);
  // Different from the task's own policy, so that mixing up the two would show.
  rep.set_cc_policy(tvapi::CCP_STOP_ON_ERROR);
  fake.reply<tvapi::Void, tvapi::CCDescribeReply>("CCDescribe", rep);
  r = run({"describe", "cc"});
  const std::string pad(20, ' ');
  EXPECT_EQ(r.out, label("Schedule Mode:", "daily") + label("Schedule Base:", "2024-05-01 02:00:00 +0000 UTC") +
                       label("Excluded DGs:", "[1 3]") + label("Policy:", "stop_on_error") +
                       label("Next Schedule:", "2024-05-02 02:00:00 +0000 UTC") + label("Current Task:", "4 DG(s)") +
                       pad + "-DG0: Completed\n" + pad + "\tStart Time: 2024-05-01 02:00:00 +0000 UTC\n" + pad +
                       "\tEnd Time: 2024-05-01 02:30:00 +0000 UTC\n" + pad + "-DG1: Checking (progress: 12.50%)\n" +
                       pad + "\tStart Time: 2024-05-01 02:30:00 +0000 UTC\n" + pad + "\tEnd Time: \n" + pad +
                       "-DG2: Pending\n" + pad + "\tStart Time: \n" + pad + "\tEnd Time: \n" + pad +
                       "-DG3: Aborted\n" + pad + "\tStart Time: 2024-05-01 02:30:00 +0000 UTC\n" + pad +
                       "\tEnd Time: \n");

  const auto j = run_json({"describe", "cc"});
  // The outer policy is written as text; inside the current task it is a number, checked in the
  // next expectation.
  EXPECT_NE(j.out.find("\"Policy\": \"stop_on_error\",\n        \"NextScheduleTime\": 1714615200,\n"
                       "        \"CurrentTask\": {\n            \"Running\": true,\n"),
            std::string::npos)
      << j.out;
  EXPECT_NE(j.out.find("\"Policy\": 2,\n            \"CurIdx\": 0,\n            \"SubTasks\": [\n"), std::string::npos);

  // Removes the task from the map, so task and the sub-task pointers must not be used after this
  // line. JSON then has null in place of the object.
  rep.clear_cur_tasks();
  fake.reply<tvapi::Void, tvapi::CCDescribeReply>("CCDescribe", rep);
  EXPECT_NE(run_json({"describe", "cc"}).out.find("\"CurrentTask\": null\n"), std::string::npos);

  // Times are local: the same epoch in another zone.
  set_time_zone("Asia/Shanghai");
  // The base of 02:00 UTC becomes 10:00 at eight hours ahead.
  r = run({"describe", "cc"});
  EXPECT_NE(r.out.find(label("Schedule Base:", "2024-05-01 10:00:00 +0800 CST")), std::string::npos) << r.out;
}

// The LED definition is described once without and once with the address settings, and the second
// run checks the JSON form too.
TEST_F(Describe, LedDefinitionAsYaml) {
  tvapi::ConfigDescribeReply rep;
  auto& led = *rep.mutable_led_conf();
  led.set_vendor("Simvendor");
  led.set_product("SV-4U");
  // The text "null", not a missing value: the quotes in the YAML keep it a string.
  led.set_enabled_cmd("null");
  led.set_init_all_led(true);
  led.set_slot_id_offset(1);
  // Addresses and domains are two lists matched by position, so they are added in pairs. Each pair
  // prints as one number, four hexadecimal digits of domain and six of address: 1 and 0x3a0000
  // become 0x00013a0000.
  led.add_led_bdf(0x3a0000);
  led.add_led_domain(1);
  led.add_led_bdf(0x3b0100);
  led.add_led_domain(0);
  (*led.mutable_pwr_state())[tvapi::LS_ON] = 1;
  (*led.mutable_pwr_state())[tvapi::LS_BLINK] = 0x12;
  // A normal pattern sets one of its two lights here; the unset one prints as "off".
  led.set_use_conf_pattern(true);
  (*led.mutable_pattern())[tvapi::LP_NORMAL].set_pwr(tvapi::LS_ON);
  (*led.mutable_pattern())[tvapi::LP_FAILURE].set_attn(tvapi::LS_ON);
  (*led.mutable_pattern())[tvapi::LP_REBUILD].set_attn(tvapi::LS_BLINK);
  (*led.mutable_pattern())[tvapi::LP_LOCATE].set_attn(tvapi::LS_BLINK);
  // A special pattern is a sequence of timed steps, printed in the order added: 250 ms on, then
  // 750 ms off. The step for a missing drive sets nothing beyond the unknown type, so it prints
  // with "off" and 0.
  auto& steps = (*led.mutable_special_pattern())[tvapi::LP_HOTSPARE];
  auto* s = steps.add_pattern_steps();
  s->set_type(tvapi::LT_ATTN);
  s->set_stat(tvapi::LS_ON);
  s->set_ms(250);
  s = steps.add_pattern_steps();
  s->set_type(tvapi::LT_ATTN);
  s->set_stat(tvapi::LS_OFF);
  s->set_ms(750);
  (*led.mutable_special_pattern())[tvapi::LP_MISSING].add_pattern_steps()->set_type(tvapi::LT_UNKNOWN);
  fake.reply<tvapi::ConfigDescribeRequest, tvapi::ConfigDescribeReply>("ConfigDescribe", rep);

  const auto r = run({"describe", "config", "led"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(fake.last_request<tvapi::ConfigDescribeRequest>("ConfigDescribe").type(), tvapi::CT_LED);
  // The YAML text goes to stderr, after the success message, and stdout stays empty.
  EXPECT_EQ(r.out, "");
  // led_state stays empty without use_conf_addr; led_reg is never filled.
  EXPECT_EQ(r.err,
            "Describe config successfully.\n"
            "auto_import: false\n"
            "vendor: \"Simvendor\"\n"
            "product: \"SV-4U\"\n"
            "enabled_cmd: \"null\"\n"
            "init_all_led: true\n"
            "slot_id_offset: 1\n"
            "use_conf_addr: false\n"
            "use_conf_pattern: true\n"
            "led_bdf:\n"
            "  - \"0x00013a0000\"\n"
            "  - \"0x00003b0100\"\n"
            "led_reg:\n"
            "  pwr:\n"
            "    addr: \"\"\n"
            "    mask: \"\"\n"
            "  attn:\n"
            "    addr: \"\"\n"
            "    mask: \"\"\n"
            "led_state:\n"
            "  pwr:\n"
            "    off: \"\"\n"
            "    on: \"\"\n"
            "    blink: \"\"\n"
            "  attn:\n"
            "    off: \"\"\n"
            "    on: \"\"\n"
            "    blink: \"\"\n"
            "led_pattern:\n"
            "  normal:\n"
            "    pwr: \"on\"\n"
            "    attn: \"off\"\n"
            "  failure:\n"
            "    pwr: \"off\"\n"
            "    attn: \"on\"\n"
            "  rebuild:\n"
            "    pwr: \"off\"\n"
            "    attn: \"blink\"\n"
            "  locate:\n"
            "    pwr: \"off\"\n"
            "    attn: \"blink\"\n"
            "special_pattern:\n"
            "  hotspare:\n"
            "    - led_type: \"attn\"\n"
            "      stat: \"on\"\n"
            "      ms: 250\n"
            "    - led_type: \"attn\"\n"
            "      stat: \"off\"\n"
            "      ms: 750\n"
            "  missing:\n"
            "    - led_type: \"unknown\"\n"
            "      stat: \"off\"\n"
            "      ms: 0\n");

  // With use_conf_addr the state values show as hexadecimal numbers.
  led.set_use_conf_addr(true);
  fake.reply<tvapi::ConfigDescribeRequest, tvapi::ConfigDescribeReply>("ConfigDescribe", rep);
  const auto a = run({"describe", "config", "led"});
  // Values have at least two digits: 1 becomes 0x01. States without a stored value, such as off
  // here, print as 0x00. The pwr values were already in the first reply, where the flag kept them
  // hidden.
  EXPECT_NE(a.err.find("led_state:\n  pwr:\n    off: \"0x00\"\n    on: \"0x01\"\n    blink: \"0x12\"\n  attn:\n"
                       "    off: \"0x00\"\n"),
            std::string::npos)
      << a.err;
  const auto j = run_json({"describe", "config", "led"});
  // The JSON form joins domain and address in the same way as the YAML.
  EXPECT_NE(j.out.find("\"LedBdf\": [\n            \"0x00013a0000\",\n"), std::string::npos) << j.out;
  EXPECT_NE(j.out.find("\"State\": {\n            \"Pwr\": {\n                \"Off\": \"0x00\",\n"), std::string::npos);
  // The keys of the patterns stay lower-case names such as "hotspare", while the fields of a step
  // are capitalised.
  EXPECT_NE(j.out.find("\"SpecialPattern\": {\n            \"hotspare\": [\n                {\n"
                       "                    \"LedType\": \"attn\",\n"),
            std::string::npos);
}

// The short noun "conf" is accepted as well as "config". Unlike the LED definition, this printout
// goes to stdout.
TEST_F(Describe, SedKeys) {
  tvapi::ConfigDescribeReply rep;
  rep.mutable_sed_reply()->add_guids("nqn.2014-08.org.nvmexpress:uuid:0001");
  rep.mutable_sed_reply()->add_guids("naa.5000c500a1b2c3d4");
  fake.reply<tvapi::ConfigDescribeRequest, tvapi::ConfigDescribeReply>("ConfigDescribe", rep);
  auto r = run({"describe", "conf", "sed"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(fake.last_request<tvapi::ConfigDescribeRequest>("ConfigDescribe").type(), tvapi::CT_SED);
  EXPECT_EQ(r.out,
            "Totally 2 SED keys.\nDevice GUIDs:\n    nqn.2014-08.org.nvmexpress:uuid:0001\n    naa.5000c500a1b2c3d4\n");
  auto j = run_json({"describe", "conf", "sed"});
  EXPECT_NE(j.out.find("\"Result\": {\n        \"guids\": [\n            \"nqn."), std::string::npos) << j.out;

  // A reply without the SED part counts as zero keys: the GUID heading is left out, and JSON has
  // an empty object without the "guids" key.
  fake.reply<tvapi::ConfigDescribeRequest, tvapi::ConfigDescribeReply>("ConfigDescribe", tvapi::ConfigDescribeReply());
  r = run({"describe", "conf", "sed"});
  EXPECT_EQ(r.out, "Totally 0 SED keys.\n");
  j = run_json({"describe", "conf", "sed"});
  EXPECT_NE(j.out.find("\"Result\": {}\n"), std::string::npos) << j.out;
}

// Texts of drives and of stored settings reach the terminal with their control characters escaped:
// nothing a drive or a peer wrote can clear the screen, set the window title or forge a line.
TEST_F(Describe, ControlCharactersOfDriveTextsAreShownEscaped) {
  tvapi::PhysicalDriveDescribeReply rep;
  auto& d = *rep.mutable_physical_drive_detail();
  d = drive0();
  // The bytes c2 9b are the UTF-8 form of U+009B, a control character that some terminals take as
  // the start of an escape sequence. The literal is split there because a hexadecimal escape takes
  // in every hexadecimal digit after it, and the "1" would be swallowed.
  d.set_model("SIM\x1b[2J\x07\xc2\x9b" "1mDISK");
  // Printed raw, this would start a new line that looks like the drive ID.
  d.set_serial("SN\r\nPD ID:              7");
  d.set_devpath("\\\\?\\nvme#0\x1b]0;owned\x07");
  fake.reply<tvapi::PhysicalDriveDescribeRequest, tvapi::PhysicalDriveDescribeReply>("PhysicalDriveDescribe", rep);
  auto r = run({"describe", "pd", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(label("Model:", "SIM\\x1b[2J\\x07\\u009b1mDISK") + label("Serial:", "SN\\r\\nPD ID:              7")),
            std::string::npos)
      << r.out;
  // The path's own backslashes are not doubled, so ordinary Windows device paths stay readable.
  EXPECT_NE(r.out.find(label("Device Path:", "\\\\?\\nvme#0\\x1b]0;owned\\x07")), std::string::npos) << r.out;
  // JSON escapes in its own way and keeps the text as it is.
  r = run_json({"describe", "pd", "0"});
  EXPECT_NE(r.out.find("\"Model\": \"SIM\\u001b[2J\\u0007\xc2\x9b" "1mDISK\""), std::string::npos) << r.out;

  tvapi::ConfigDescribeReply sed;
  // The newline is followed by a copy of the real heading and indent, which printed raw would look
  // like a second list.
  sed.mutable_sed_reply()->add_guids("nqn.a\x1b[2J\x1b]0;title\x07\nDevice GUIDs:\n    nqn.forged");
  fake.reply<tvapi::ConfigDescribeRequest, tvapi::ConfigDescribeReply>("ConfigDescribe", sed);
  r = run({"describe", "conf", "sed"});
  // One key gives one line: the forged heading stays inside it as text.
  EXPECT_EQ(r.out, "Totally 1 SED keys.\nDevice GUIDs:\n    nqn.a\\x1b[2J\\x1b]0;title\\x07\\nDevice GUIDs:\\n    nqn.forged\n");
}

}  // namespace
