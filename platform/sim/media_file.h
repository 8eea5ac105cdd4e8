#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "sim/device_io_sim.h"

// A DeviceFile over one media file of the world (reads and writes at an offset, length = the
// declared size), for the components that answer disks. Reads past the end return no bytes;
// writes past the declared size fail with kErrorSectorNotFound.
namespace sim {

class MediaFile : public DeviceFile {
 public:
  // Opens the file (it must exist: WorldStore makes every declared media file).
  MediaFile(const std::filesystem::path& path, std::uint64_t size, bool writable);
  ~MediaFile() override;
  bool is_open() const { return fd_ >= 0; }
  int open_error() const { return open_errno_; }

  IoResult read(std::uint64_t offset, std::span<std::uint8_t> buffer) override;
  IoResult write(std::uint64_t offset, std::span<const std::uint8_t> buffer) override;
  IoResult flush() override;
  std::optional<std::uint64_t> length() override { return size_; }

 private:
  int fd_ = -1;
  int open_errno_ = 0;
  std::uint64_t size_;
};

}  // namespace sim
