// restore config on a simulated machine of its own: copies written into the drives' metadata areas
// (by the configuration store onto a drive, or by the test with the shared header code), found,
// skipped, chosen at the prompt or with --auto, and written back as the configuration file.

#include <fcntl.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "file_drive.h"
#include "plat/platform.h"
#include "sim/world_edit.h"
#include "store/config_store.h"
#include "tarvo_test/test_machine.h"
#include "tarvoapi_private.pb.h"
#include "tvshared/metadata_header.h"
#include "tvshared/service_lock.h"
#include "tvtest/client_run.h"
#include "tvtest/fake_service.h"

namespace {

namespace fs = std::filesystem;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kUuidLow = 0x0807060504030201ull, kUuidHigh = 0x100f0e0d0c0b0a09ull;
constexpr const char* kUuidText = "01020304-0506-0708-090a-0b0c0d0e0f10";

std::string closed_port() {
  tvtest::FakeTarvoService gone;
  return gone.port_text();
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

tvapi::TarvoConfig config_with(uint64_t epoch, int pds) {
  tvapi::TarvoConfig c;
  c.set_config_epoch(epoch);
  c.set_uuid_low(kUuidLow);
  c.set_uuid_high(kUuidHigh);
  for (int i = 0; i < pds; ++i) {
    auto& pd = (*c.mutable_pd_map_v3())[i];
    pd.set_pd_id(i);
    pd.set_dg_id(-1);
    pd.set_guid("nqn.2023-06.io.simdisk:nvme:SIM" + std::to_string(i));
  }
  return c;
}

enum class Damage { none, magic, header_crc, config_crc, too_large };

class RestoreTest : public ::testing::Test, protected tarvo_test::TestMachine {
 protected:
  RestoreTest() : TestMachine("tarvo-restore") {}
  void SetUp() override {
    program_files_ = tvtest::EnsureClientTestMachine();
    // A machine with only a small system disk; the tests add their NVMe drives.
    std::ofstream(sim_dir() / "world.json") << R"({"schema": 1, "nvme_controllers": [],
      "disks": [{"id": "sys0", "bus": "sata", "product": "SimBoot SSD", "size_bytes": 134217728,
                 "media": "sys0.img", "disk_number": 0, "system": true}],
      "miniport": {"present": false}})";
    clock_->set_zone({8 * 3600, 8 * 3600, false, "CST"});
    start_machine();
    conf_ = fs::path(program_files_) / "Corvalspire" / "conf" / "tarvo.conf";
    std::error_code ec;
    fs::remove_all(conf_.parent_path(), ec);
    port_ = closed_port();
  }
  void TearDown() override {
    stop_machine();
    std::error_code ec;
    fs::remove_all(conf_.parent_path(), ec);
  }

  // Adds an NVMe drive of that size; returns its controller id (disk number id + 1).
  int64_t add_drive(uint64_t size, const char* driver = sim::kDriverStornvme) {
    int64_t id = -1;
    edit_world([&](sim::Json& w) {
      sim::NvmeControllerSpec spec;
      spec.size_bytes = size;
      spec.driver = driver;
      id = sim::add_nvme_controller(w, spec);
    });
    sizes_[id] = size;
    return id;
  }
  fs::path media(int64_t id) { return machine().world().media_path("nvme" + std::to_string(id) + "n1.img"); }
  uint64_t area(int64_t id) { return *tvshared::restore_area_offset(sizes_[id]); }

  std::string driver_of(int64_t id) {
    auto w = machine().world().snapshot();
    return sim::find_nvme_controller(*w, id)->value("driver", std::string());
  }

  void pwrite_at(int64_t id, uint64_t offset, const std::string& bytes) {
    const int fd = ::open(media(id).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }

  // Writes a header and copy as the service lays them out, optionally damaged.
  void write_copy(int64_t id, const std::string& copy, uint64_t time, Damage damage = Damage::none,
                  uint64_t uuid_low = kUuidLow) {
    tvshared::MetadataHeader h = tvshared::make_metadata_header(time, uuid_low, kUuidHigh, copy);
    if (damage == Damage::magic) h.magic[0] = 'X';
    if (damage == Damage::header_crc) h.header_crc ^= 1;
    if (damage == Damage::config_crc) {
      h.config_crc ^= 0x10;
      h.header_crc = tvshared::metadata_header_crc(h);
    }
    if (damage == Damage::too_large) {
      h.config_size = 0x200001;
      h.header_crc = tvshared::metadata_header_crc(h);
    }
    pwrite_at(id, area(id), std::string(reinterpret_cast<const char*>(&h), sizeof h));
    // What follows the copy in its last block is not part of it.
    std::string body = copy;
    body.append(4096 - copy.size() % 4096, '\xff');
    pwrite_at(id, area(id) + 4096, body);
  }
  void write_config(int64_t id, const tvapi::TarvoConfig& c, uint64_t time, uint64_t uuid_low = kUuidLow) {
    write_copy(id, c.SerializeAsString(), time, Damage::none, uuid_low);
  }

  tvtest::RunResult restore(std::vector<std::string> extra, const std::string& input = "") {
    std::vector<std::string> args = {"restore", "config", "--daemon-port", port_};
    args.insert(args.end(), extra.begin(), extra.end());
    std::istringstream in(input);
    auto* old = std::cin.rdbuf(in.rdbuf());
    auto r = tvtest::RunTarvoctl(args);
    std::cin.rdbuf(old);
    std::cin.clear();
    return r;
  }

  tvapi::TarvoConfig written() {
    tvapi::TarvoConfig c;
    EXPECT_TRUE(c.ParseFromString(slurp(conf_)));
    return c;
  }

  std::string program_files_;
  fs::path conf_;
  std::map<int64_t, uint64_t> sizes_;
  std::string port_;
  tvtest::NothingListens down_;  // a restore runs only while no service answers
};

TEST_F(RestoreTest, ChosenCopyIsListedAndWrittenAfterConfirmation) {
  const int64_t a = add_drive(256 * kMiB), b = add_drive(300 * kMiB + 1234), c = add_drive(256 * kMiB);
  write_config(a, config_with(5, 1), 100);
  write_config(b, config_with(7, 2), 200);
  write_config(c, config_with(7, 3), 200);
  const auto r = restore({}, "0x1\ny\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Skip \\\\.\\PhysicalDrive0: no config found\n"), std::string::npos) << r.err;
  const std::string expected = std::string("Found the following configs:\n") +
                               "0: Device \\\\.\\PhysicalDrive1, UUID " + kUuidText +
                               ", Epoch 5, Time 1970-01-01 08:01:40 +0800 CST\n"
                               "1: Device \\\\.\\PhysicalDrive2, UUID " + kUuidText +
                               ", Epoch 7, Time 1970-01-01 08:03:20 +0800 CST\n"
                               "2: Device \\\\.\\PhysicalDrive3, UUID " + kUuidText +
                               ", Epoch 7, Time 1970-01-01 08:03:20 +0800 CST\n"
                               "Please select one config to restore (0-2): Restore to " + conf_.string() +
                               " (y/N)?: ";
  EXPECT_EQ(r.out, expected);
  EXPECT_NE(r.err.find("Restore config tarvo.conf successfully.\n"), std::string::npos) << r.err;
  EXPECT_EQ(written().pd_map_v3_size(), 2);
}

TEST_F(RestoreTest, SelectionAndConfirmationAnswers) {
  for (int i = 0; i < 3; ++i) write_config(add_drive(200 * kMiB), config_with(10 + i, i + 1), 100 + i);
  struct Case {
    std::string input;
    int status;
    std::string message;  // in the result line
    int pds;              // written copy's PD count; 0: nothing written
  } cases[] = {
      {"0b10\nY\n", 0, "Restore config tarvo.conf successfully.", 3},
      {"02\ny\n", 0, "successfully.", 3},  // a leading 0 is octal
      {"0o1\ny\n", 0, "successfully.", 2},
      {"7\ny\n", 9, "Invalid selection: 7", 0},
      {"-1\n", 9, "Invalid selection: -1", 0},
      {"abc\n", 9, "Invalid selection: abc", 0},
      {"", 9, "Invalid selection: ", 0},  // the input ends before the selection
      {"1\n\n", 1, "operation canceled", 0},
      {"1\nN\n", 1, "operation canceled", 0},
      {"1\n", 1, "operation canceled", 0},  // the input ends before the answer
      {"1\nyes\n", 9, "Unknown answer: yes", 0},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(conf_, ec);
    const auto r = restore({}, c.input);
    EXPECT_EQ(r.status, c.status) << c.input;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.input << r.err;
    if (c.pds) {
      EXPECT_EQ(written().pd_map_v3_size(), c.pds) << c.input;
    } else {
      EXPECT_FALSE(fs::exists(conf_)) << c.input;
    }
  }
}

TEST_F(RestoreTest, AutoTakesTheHighestEpochOfOneSystemAndLeavesTheDrivesOnTheOtherDriver) {
  const int64_t a = add_drive(256 * kMiB, sim::kDriverTarvo), b = add_drive(256 * kMiB, sim::kDriverTarvo),
                c = add_drive(256 * kMiB, sim::kDriverTarvo);
  write_config(a, config_with(7, 1), 100);
  write_config(b, config_with(9, 2), 50);  // newest epoch, older clock
  write_config(c, config_with(9, 3), 60);
  const auto r = restore({"--auto"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(std::string("Automatically selected 2: Device \\\\.\\PhysicalDrive3, UUID ") + kUuidText +
                       ", Epoch 9, Time 1970-01-01 08:01:00 +0800 CST\nRestore to " + conf_.string() + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(written().pd_map_v3_size(), 3);
  for (int64_t id : {a, b, c}) EXPECT_EQ(driver_of(id), sim::kDriverStornvme);
}

// A copy's time is read from the disk: one beyond the calendar (or beyond it once the zone's
// offset is added) is shown as its seconds, not as a made-up date.
TEST_F(RestoreTest, TimesBeyondTheCalendarAreShownAsSeconds) {
  const int64_t a = add_drive(256 * kMiB), b = add_drive(256 * kMiB), c = add_drive(256 * kMiB);
  write_config(a, config_with(7, 1), 0x7fffffffffffffffull);
  write_config(b, config_with(6, 1), 0x8000000000000000ull);
  write_config(c, config_with(5, 1), 100000000000000000ull);
  const auto r = restore({"--auto"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const std::string& line : {
           std::string("0: Device \\\\.\\PhysicalDrive1, UUID ") + kUuidText + ", Epoch 7, Time 9223372036854775807\n",
           std::string("1: Device \\\\.\\PhysicalDrive2, UUID ") + kUuidText + ", Epoch 6, Time -9223372036854775808\n",
           std::string("2: Device \\\\.\\PhysicalDrive3, UUID ") + kUuidText + ", Epoch 5, Time 100000000000000000\n",
       }) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  }
}

TEST_F(RestoreTest, AutoRefusesCopiesOfTwoSystemsAndUndoesTheDriverSwap) {
  const int64_t a = add_drive(256 * kMiB, sim::kDriverTarvo), b = add_drive(256 * kMiB, sim::kDriverTarvo);
  write_config(a, config_with(7, 1), 100);
  write_config(b, config_with(8, 1), 200, 0x99);
  const auto r = restore({"-a"});
  EXPECT_EQ(r.status, 9);
  EXPECT_NE(r.err.find(std::string("Configs of more than one system found (UUID ") + kUuidText +
                       ", 99000000-0000-0000-090a-0b0c0d0e0f10)"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(conf_));
  EXPECT_EQ(driver_of(a), sim::kDriverTarvo);
  EXPECT_EQ(driver_of(b), sim::kDriverTarvo);
}

TEST_F(RestoreTest, DamagedAndUnreadableCopiesAreSkippedWithTheirReasons) {
  const std::string copy = config_with(3, 1).SerializeAsString();
  const int64_t magic = add_drive(200 * kMiB), hcrc = add_drive(200 * kMiB), ccrc = add_drive(200 * kMiB),
                large = add_drive(200 * kMiB), undecodable = add_drive(200 * kMiB), small = add_drive(64 * kMiB - 4096);
  write_copy(magic, copy, 1, Damage::magic);
  write_copy(hcrc, copy, 1, Damage::header_crc);
  write_copy(ccrc, copy, 1, Damage::config_crc);
  write_copy(large, copy, 1, Damage::too_large);
  write_copy(undecodable, std::string("\xff\xff\xff\xff", 4), 1);
  machine().world().update([&](sim::Json& w) {
    (*sim::find_nvme_controller(w, small))["driver"] = sim::kDriverTarvo;
    return true;
  });
  const auto r = restore({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No tarvo.conf found\n");
  const auto h = tvshared::make_metadata_header(1, kUuidLow, kUuidHigh, copy);
  const std::string name = "Skip \\\\.\\PhysicalDrive";
  for (const std::string& line : {
           name + std::to_string(magic + 1) + ": no config found\n",
           name + std::to_string(hcrc + 1) + ": header CRC mismatch (" + std::to_string(h.header_crc) + " != " +
               std::to_string(h.header_crc ^ 1) + ")\n",
           name + std::to_string(ccrc + 1) + ": config CRC mismatch (" + std::to_string(h.config_crc) + " != " +
               std::to_string(h.config_crc ^ 0x10) + ")\n",
           name + std::to_string(large + 1) + ": config size 2097153 exceeds the 2097152-byte config area\n",
           name + std::to_string(undecodable + 1) + ": failed to decode config\n",
           name + std::to_string(small + 1) + ": disk too small for a config copy (131064 blocks of 512 bytes)\n",
       }) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
  }
  // Nothing restored: the drive taken from the product's driver for the scan is handed back.
  EXPECT_EQ(driver_of(small), sim::kDriverTarvo);
}

TEST_F(RestoreTest, RefusedWhileTheServiceAnswersOrWithAnArgument) {
  const int64_t a = add_drive(256 * kMiB, sim::kDriverTarvo);
  write_config(a, config_with(7, 1), 100);
  {
    tvtest::FakeTarvoService fake;
    port_ = fake.port_text();
    const auto r = restore({"--auto"});
    EXPECT_EQ(r.status, 9);
    EXPECT_NE(r.err.find("Please stop the tarvo service before restoring the config, and restart the tarvo service "
                         "after restored the config."),
              std::string::npos);
    EXPECT_EQ(driver_of(a), sim::kDriverTarvo);
  }
  port_ = closed_port();
  const auto r = restore({"extra"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("Requires no argument"), std::string::npos);
  EXPECT_NE(r.err.find("Usage:"), std::string::npos);
  EXPECT_FALSE(fs::exists(conf_));
}

// A service that answers no ping of this restore (another port, or still starting) is known by the
// lock every running service holds; the restore refuses and leaves the drives where they are.
TEST_F(RestoreTest, RefusedWhileAServiceRunsOnAnotherPort) {
  const int64_t a = add_drive(256 * kMiB, sim::kDriverTarvo);
  write_config(a, config_with(7, 1), 100);
  const fs::path log = fs::path(program_files_) / "Corvalspire" / "logs" / "tarvo_server.stdout.log";
  fs::create_directories(log.parent_path());
  const int fd = ::open(log.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(tvshared::take_service_lock(fd));
  auto r = restore({"--auto"});
  EXPECT_EQ(r.status, 9);
  EXPECT_NE(r.err.find("Please stop the tarvo service before restoring the config"), std::string::npos) << r.err;
  EXPECT_EQ(driver_of(a), sim::kDriverTarvo);
  EXPECT_FALSE(fs::exists(conf_));
  ::close(fd);  // the service has gone; its log stays
  r = restore({"--auto"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(conf_));
}

// The whole road: the store saves its configuration onto a drive; the file is lost while the
// service is down; the restore brings back what the store then loads again, unknown fields included,
// and a file it replaces is kept beside it.
TEST_F(RestoreTest, ConfigurationSavedByTheStoreIsRestoredAndLoadsAgain) {
  const int64_t a = add_drive(512 * kMiB);
  fs::create_directories(conf_.parent_path());
  auto store = TarvoConfig::load(conf_.string());
  ASSERT_TRUE(store);
  store->mutable_message() = config_with(41, 4);
  store->mutable_message().set_config_ver(TarvoConfig::kConfigVersion);
  // A field this schema does not know (number 999, a text) must come back unchanged.
  store->message().GetReflection()->MutableUnknownFields(&store->mutable_message())->AddLengthDelimited(999, "future");
  auto drive = std::make_shared<FileDrive>(media(a), sizes_[a], 0, "nqn.2023-06.io.simdisk:nvme:SIM0");
  ASSERT_EQ(store->save_to_drives({drive}), 0);
  const std::string saved = slurp(conf_);
  ASSERT_FALSE(saved.empty());
  ASSERT_EQ(drive->area_offset(), area(a));

  std::ofstream(conf_, std::ios::trunc) << "damaged";
  const auto r = restore({"--auto"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  // The same message (map entries may be encoded in another order), the unknown field included.
  tvapi::TarvoConfig before, after;
  ASSERT_TRUE(before.ParseFromString(saved));
  ASSERT_TRUE(after.ParseFromString(slurp(conf_)));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(before, after));
  EXPECT_EQ(after.config_epoch(), 42u);
  EXPECT_EQ(after.GetReflection()->GetUnknownFields(after).field_count(), 1);
  // The one file is written: no backup of the old one and no temporary file is left in the folder.
  int files = 0;
  for (const auto& e : fs::directory_iterator(conf_.parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
  EXPECT_FALSE(fs::exists(conf_.string() + ".bak"));
  // The service's store takes it as its configuration.
  auto loaded = TarvoConfig::load(conf_.string());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->message().pd_map_v3_size(), 4);
  EXPECT_EQ(loaded->message().uuid_low(), kUuidLow);
}

}  // namespace
