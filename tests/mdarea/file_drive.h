#pragma once

// A physical drive for tests: the metadata-area operations over a sparse media file, with the
// data area ending 64 MiB before the file's end as for the block kinds.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "hw/drives/pd_metadata.h"
#include "tarvoapi_private.pb.h"

class FileDrive : public MetadataAreaDrive {
 public:
  FileDrive(const std::filesystem::path& media, uint64_t size_bytes, int pd_id, std::string guid)
      : media_(media) {
    fd_ = ::open(media.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd_ >= 0 && ::ftruncate(fd_, static_cast<off_t>(size_bytes)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    info.pd_id = pd_id;
    info.guid = std::move(guid);
    info.pd_type = tvapi::PDT_GENERIC_BLK;
    info.state = tvapi::PDS_UNCONFIGURED_GOOD;
    info.timeout_ms = 20000;
    info.data_sectors = (size_bytes / 4096 * 4096 - (64ull << 20)) / 512;
  }
  ~FileDrive() override {
    if (fd_ >= 0) ::close(fd_);
  }

  ConfigDriveInfo config_info() const override { return info; }

  // Reads bytes of the media file directly (what a reader without the drive object sees).
  std::string read_raw(uint64_t offset, uint64_t length) const {
    std::string out(length, '\0');
    if (::pread(fd_, out.data(), length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length))
      out.clear();
    return out;
  }
  uint64_t area_offset() const { return info.data_sectors * 512; }
  const std::filesystem::path& media() const { return media_; }

  ConfigDriveInfo info;
  std::atomic<int> io_calls{0};
  std::atomic<int> writes{0};
  int fail_writes_from = -1;  // the write number (0-based) from which writes fail with -5
  int offline_marks = 0;

 protected:
  int metadata_io(uint32_t type, void* buffer, uint64_t offset, uint64_t length) override {
    ++io_calls;
    if (fd_ < 0) return -5;
    if (type == kIoRead) {
      return ::pread(fd_, buffer, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length) ? 0 : -5;
    }
    const int n = writes++;
    if (fail_writes_from >= 0 && n >= fail_writes_from) return -5;
    return ::pwrite(fd_, buffer, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length) ? 0 : -5;
  }

  void mark_offline() override {
    if (info.flags & tvapi::PDF_DISABLED) return;
    info.rebuild_pos = 0;
    info.flags |= tvapi::PDF_DISABLED;
    info.state = tvapi::PDS_OFFLINE;
    ++offline_marks;
  }

 private:
  std::filesystem::path media_;
  int fd_ = -1;
};
