#pragma once

// Shared pieces of the configuration-store tests: a temporary product root with a virtual clock
// (the store tests' FakeSystem), a configuration path whose conf folder does not exist yet, drives
// over media files, and group and virtual-drive doubles.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fake_system.h"
#include "file_drive.h"
#include "store/config_store.h"
#include "tarvoapi_private.pb.h"

inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline tvapi::TarvoConfig parse_file(const std::filesystem::path& p) {
  tvapi::TarvoConfig c;
  EXPECT_TRUE(c.ParseFromString(read_bytes(p))) << p;
  return c;
}

class ConfigFixture : public StoreFixture {
 public:
  ConfigFixture() {
    std::filesystem::remove_all(conf_dir());  // a first start has no conf folder
  }
  std::filesystem::path conf_file() const { return conf_dir() / "tarvo.conf"; }
  std::shared_ptr<TarvoConfig> load(TarvoConfig::Seams seams = {}) {
    return TarvoConfig::load(conf_file().string(), std::move(seams));
  }

  // A drive over a media file of 80 MiB (16 MiB of data area).
  std::shared_ptr<FileDrive> drive(int pd_id, tvapi::PhysicalDriveState state = tvapi::PDS_ONLINE) {
    std::filesystem::create_directories(media_dir());
    auto d = std::make_shared<FileDrive>(media_dir() / ("pd" + std::to_string(pd_id) + ".img"), 80ull << 20,
                                         pd_id, "nqn.test:pd" + std::to_string(pd_id));
    d->info.state = state;
    return d;
  }
  std::filesystem::path media_dir() const { return conf_dir().parent_path() / "media"; }
};

class FakeGroup : public ConfigDriveGroup {
 public:
  ConfigGroupInfo info;
  ConfigGroupInfo config_group_info() const override { return info; }
  std::string id_hash(int32_t vd_id, uint64_t vd_blocks) const override {
    return "00000000000000" + std::to_string(vd_id) + std::to_string(vd_blocks % 10);
  }
};

class FakeVd : public ConfigVirtualDrive {
 public:
  ConfigVdInfo info;
  ConfigVdInfo config_vd_info() const override { return info; }
};
