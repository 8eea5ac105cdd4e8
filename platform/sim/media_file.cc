#include "sim/media_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace sim {

MediaFile::MediaFile(const std::filesystem::path& path, std::uint64_t size, bool writable) : size_(size) {
  fd_ = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd_ < 0) open_errno_ = errno;
}

MediaFile::~MediaFile() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult MediaFile::read(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  if (fd_ < 0) return IoResult::failure(plat::kErrorInvalidHandle);
  if (offset >= size_) return IoResult::success(0);
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - offset));
  std::size_t done = 0;
  while (done < want) {
    const ssize_t n = ::pread(fd_, buffer.data() + done, want - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoResult::failure(plat::win_error_from_errno(errno));
    }
    if (n == 0) {  // sparse tail not yet extended: reads as zeros
      std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(done), buffer.begin() + static_cast<std::ptrdiff_t>(want), 0);
      done = want;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return IoResult::success(static_cast<std::uint32_t>(done));
}

IoResult MediaFile::write(std::uint64_t offset, std::span<const std::uint8_t> buffer) {
  if (fd_ < 0) return IoResult::failure(plat::kErrorInvalidHandle);
  if (offset > size_ || buffer.size() > size_ - offset) return IoResult::failure(plat::kErrorSectorNotFound);
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::pwrite(fd_, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoResult::failure(plat::win_error_from_errno(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return IoResult::success(static_cast<std::uint32_t>(done));
}

// A flush asks the drive to keep what it was given. The simulated drive's content is the file's
// page cache, which a killed process (the only failure the machine models) does not lose, so
// there is nothing to force out to the host's disk; a flush after every kernel run did that for
// every member.
IoResult MediaFile::flush() {
  if (fd_ < 0) return IoResult::failure(plat::kErrorInvalidHandle);
  return IoResult::success();
}

}  // namespace sim
