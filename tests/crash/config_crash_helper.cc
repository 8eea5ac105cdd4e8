// Helper of scripts/crash_config.sh.
//   config_crash_helper save <dir> <drives>   saves the configuration of <dir>/tarvo.conf (with a
//       copy on each drive file <dir>/drive<N>.img) over and over until killed; before each save it
//       records the epoch it is about to write in <dir>/saving.
//   config_crash_helper check <dir> <drives>  checks what a kill left: the file holds the last saved
//       or the epoch being saved, each drive copy is whole or refused by its checksums, at least one
//       copy is whole, and the store loads. Exit 0 when sound, 1 with the reason otherwise.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "store/config_store.h"
#include "tarvoapi_private.pb.h"
#include "tvshared/metadata_header.h"

namespace {

constexpr uint64_t kDriveBytes = 4096 + 0x200000;

class FileDrive : public ConfigDrive {
 public:
  FileDrive(std::string path, int id) : path_(std::move(path)), id_(id) {}
  ConfigDriveInfo config_info() const override {
    ConfigDriveInfo i;
    i.pd_id = id_;
    i.guid = "{crash-drive-" + std::to_string(id_) + "}";
    i.pd_type = tvapi::PDT_NVME_PCI;
    i.state = tvapi::PDS_ONLINE;
    i.data_sectors = 1u << 20;
    return i;
  }
  int write_metadata(int region, const void* buffer, uint64_t length) override {
    const auto* r = tvshared::metadata_region(region);
    if (r == nullptr || length > r->length) return -132;
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0) return -errno;
    // Written in small pieces so that a kill can land inside a copy.
    const auto* p = static_cast<const char*>(buffer);
    uint64_t done = 0;
    while (done < length) {
      const uint64_t n = std::min<uint64_t>(512, length - done);
      if (::pwrite(fd, p + done, n, static_cast<off_t>(r->offset + done)) != static_cast<ssize_t>(n)) {
        ::close(fd);
        return -5;
      }
      done += n;
    }
    ::close(fd);
    return 0;
  }

 private:
  std::string path_;
  int id_;
};

std::string drive_path(const std::string& dir, int i) { return dir + "/drive" + std::to_string(i) + ".img"; }

int fail(const std::string& why) {
  std::fprintf(stderr, "crash check: %s\n", why.c_str());
  return 1;
}

int save_forever(const std::string& dir, int drives) {
  if (!std::ifstream(dir + "/saving")) std::ofstream(dir + "/saving") << "0 1\n";  // the first start saves epoch 1
  auto store = TarvoConfig::load(dir + "/tarvo.conf");
  if (!store) return fail("the store does not load before saving");
  std::vector<std::shared_ptr<ConfigDrive>> list;
  for (int i = 0; i < drives; ++i) {
    list.push_back(std::make_shared<FileDrive>(drive_path(dir, i), i));
    if (store->add_pd("{crash-drive-" + std::to_string(i) + "}", tvapi::PDT_NVME_PCI, 0, i, 0, 0, 0) != i)
      return fail("drive " + std::to_string(i) + " has no entry");
  }
  for (;;) {
    {
      // Replaced by rename, so that a kill never leaves it half written.
      std::ofstream(dir + "/saving.tmp", std::ios::trunc)
          << store->message().config_epoch() << " " << store->message().config_epoch() + 1 << "\n";
      std::rename((dir + "/saving.tmp").c_str(), (dir + "/saving").c_str());
    }
    const int rc = store->save_to_drives(list);
    if (rc != 0) return fail("save failed: " + std::to_string(rc));
  }
}

int check(const std::string& dir, int drives) {
  uint64_t before = 0, after = 0;
  {
    std::ifstream in(dir + "/saving");
    in >> before >> after;
  }
  std::string content;
  {
    std::ifstream in(dir + "/tarvo.conf", std::ios::binary);
    if (!in) return before == 0 ? 0 : fail("the configuration file is missing");
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  tvapi::TarvoConfig file;
  if (!file.ParseFromString(content)) return fail("the configuration file does not parse");
  if (file.config_epoch() != before && file.config_epoch() != after)
    return fail("file epoch " + std::to_string(file.config_epoch()) + " is neither " + std::to_string(before) +
                " nor " + std::to_string(after));
  int whole = 0;
  for (int i = 0; i < drives; ++i) {
    const int fd = ::open(drive_path(dir, i).c_str(), O_RDONLY);
    if (fd < 0) continue;  // killed before this drive's first copy
    tvshared::MetadataReader read = [fd](uint64_t off, void* buf, std::size_t len) -> int {
      std::memset(buf, 0, len);
      return ::pread(fd, buf, len, static_cast<off_t>(off)) < 0 ? -5 : 0;
    };
    tvshared::MetadataCopy copy;
    const auto status = tvshared::read_metadata_copy(read, 0, &copy);
    ::close(fd);
    if (status == tvshared::MetadataCopyStatus::ok) {
      tvapi::TarvoConfig c;
      if (!c.ParseFromString(copy.config)) return fail("drive " + std::to_string(i) + ": a whole copy does not parse");
      if (c.config_epoch() > after) return fail("drive " + std::to_string(i) + ": copy from the future");
      ++whole;
    } else if (status != tvshared::MetadataCopyStatus::bad_header_crc &&
               status != tvshared::MetadataCopyStatus::bad_config_crc &&
               status != tvshared::MetadataCopyStatus::bad_magic) {
      return fail("drive " + std::to_string(i) + ": " + tvshared::metadata_copy_status_text(status));
    }
  }
  if (whole == 0 && before > 1) return fail("no drive holds a whole copy");
  if (!TarvoConfig::load(dir + "/tarvo.conf")) return fail("the store does not load");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::off);
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s save|check <dir> <drives>\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1], dir = argv[2];
  const int drives = std::atoi(argv[3]);
  if (mode == "save") return save_forever(dir, drives);
  if (mode == "check") return check(dir, drives);
  return 2;
}
