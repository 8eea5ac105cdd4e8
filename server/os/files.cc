// Whole-file reading and writing and zero-filling, on the host's files (and, for device paths,
// on the platform's DeviceIo).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "common/logger.h"
#include "common/strings.h"
#include "os/paths.h"
#include "plat/platform.h"

namespace {

constexpr std::size_t kPiece = 4096;

int neg(plat::WinError e) { return -static_cast<int>(e); }

// The Windows error of a failed open: a missing folder is "path not found", as Windows tells it.
plat::WinError open_error(const std::string& path, int err) {
  if (err == ENOENT) {
    const std::size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && ::access(path.substr(0, slash).c_str(), F_OK) != 0) {
      return plat::kErrorPathNotFound;
    }
  }
  return plat::win_error_from_errno(err);
}

bool write_all(int fd, const char* data, std::size_t size, int& err) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool is_device_path(const std::string& path) {
  return path.rfind("\\\\.\\", 0) == 0 || path.rfind("\\\\?\\", 0) == 0;
}

int write_zeros_device(const std::string& path, std::uint64_t offset, std::uint64_t length) {
  plat::DeviceIo& io = plat::device_io();
  plat::WinError err = 0;
  plat::OpenArgs args;
  args.access = plat::kGenericWrite;
  args.share = 0;
  args.disposition = plat::kOpenExisting;  // a disk is never created or truncated
  args.flags = plat::kFileAttributeNormal;
  const plat::Handle h = io.open(path, args, err);
  if (h == plat::kInvalidHandle) {
    std::printf("Failed to CreateFile\n");
    std::fflush(stdout);
    return neg(err);
  }
  std::uint64_t pos = 0;
  if (!io.seek(h, static_cast<std::int64_t>(offset), plat::SeekFrom::begin, pos, err)) {
    service_logger()->error("Failed to seek file to {}", offset);
    io.close(h);
    return neg(err);
  }
  const std::vector<std::uint8_t> zeros(kPiece, 0);
  for (std::uint64_t left = length; left > 0;) {
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, kPiece));
    std::uint32_t written = 0;
    if (!io.write(h, std::span<const std::uint8_t>(zeros.data(), n), written, err) || written != n) {
      if (err == 0) err = plat::kErrorWriteFault;
      service_logger()->error("Failed to write file {}: {}", path, err);
      io.close(h);
      return neg(err);
    }
    left -= n;
  }
  if (!io.flush(h, err)) {
    service_logger()->error("Failed to flush file {}: {}", path, err);
    io.close(h);
    return neg(err);
  }
  io.close(h);
  return 0;
}

}  // namespace

int read_file(const std::string& path, std::string& out, bool trim) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const plat::WinError err = open_error(path, errno);
    service_logger()->debug("Failed to open file {}: {}", path, err);
    return neg(err);
  }
  out.clear();
  char buf[kPiece];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const plat::WinError err = plat::win_error_from_errno(errno);
      service_logger()->debug("Failed to read file {}: {}", path, err);
      ::close(fd);
      return neg(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (trim) rtrim(out, " \t\r\n");
  ::close(fd);
  return 0;
}

int write_file(const std::string& path, const std::string& data) { return write_file(path, data, WriteFileOptions{}); }

namespace {

// Removes "<target>.tmp.<pid>.<n>" files of processes that no longer run.
void remove_stale_temporaries(const std::string& target) {
  const std::filesystem::path t(target);
  const std::string prefix = t.filename().string() + ".tmp.";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(t.parent_path().empty() ? "." : t.parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string rest = name.substr(prefix.size());
    const auto dot = rest.find('.');
    if (dot == std::string::npos || dot == 0) continue;
    char* end = nullptr;
    const long pid = std::strtol(rest.c_str(), &end, 10);
    if (end != rest.c_str() + dot || pid <= 0) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // its writer still runs
    std::error_code rm;
    std::filesystem::remove(e.path(), rm);
  }
}

}  // namespace

int write_file(const std::string& path, const std::string& data, const WriteFileOptions& options) {
  // A symbolic link is kept: its target is the file replaced.
  std::string target = path;
  struct stat st {};
  const bool existed = ::lstat(path.c_str(), &st) == 0;
  if (existed && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    } else {
      // A link to a file not made yet: follow the links by hand to the name they end at.
      std::filesystem::path p(path);
      std::error_code ec;
      for (int hops = 0; hops < 40 && std::filesystem::is_symlink(p, ec); ++hops) {
        const std::filesystem::path next = std::filesystem::read_symlink(p, ec);
        if (ec) break;
        p = next.is_absolute() ? next : p.parent_path() / next;
      }
      target = p.string();
    }
  }
  struct stat old {};
  const bool have_old = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  const mode_t mode = options.mode ? static_cast<mode_t>(*options.mode & 07777)
                                   : (have_old ? (old.st_mode & 07777) : 0644);

  // A name of its own for every write, in the target's own folder (so that the rename stays on
  // one file system and two writers never rename each other's half-written file). Leftovers of
  // writers that died on the way go first.
  remove_stale_temporaries(target);
  static std::atomic<unsigned> counter{0};
  const std::string tmp = target + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    const plat::WinError err = open_error(target, errno);
    service_logger()->error("Failed to open {}: {}", path, err);
    return neg(err);
  }
  int e = 0;
  bool ok = true;
  if (options.mode) {
    // Exactly these permissions, whatever the umask took away.
    if (::fchmod(fd, mode) != 0) {
      e = errno;
      ok = false;
    }
  } else if (have_old) {
    // The new file keeps the old one's permissions.
    (void)::fchmod(fd, mode);
  }
  if (ok && have_old) {
    // ... and its owner, where we may set it.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
      // not ours to give away; the permissions still hold
    }
  }
  ok = ok && write_all(fd, data.data(), data.size(), e);
  if (ok && ::fsync(fd) != 0) {
    e = errno;
    ok = false;
  }
  if (::close(fd) != 0 && ok) {
    e = errno;
    ok = false;
  }
  if (ok && options.before_rename) {
    if (const int rc = options.before_rename(tmp); rc != 0) {
      service_logger()->error("Failed to write file {}: abandoned before the rename ({})", path, rc);
      ::unlink(tmp.c_str());
      return rc;
    }
  }
  if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
    e = errno;
    ok = false;
  }
  if (!ok) {
    const plat::WinError err = plat::win_error_from_errno(e);
    service_logger()->error("Failed to write file {}: {}", path, err);
    ::unlink(tmp.c_str());
    return neg(err);
  }
  // Make the rename itself durable.
  const std::size_t slash = target.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

int write_zeros_at(const std::string& path, std::uint64_t offset, std::uint64_t length) {
  if (is_device_path(path)) return write_zeros_device(path, offset, length);
  // Opened for writing without truncation: only the range named is overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::printf("Failed to CreateFile\n");
    std::fflush(stdout);
    return neg(open_error(path, errno));
  }
  if (offset > static_cast<std::uint64_t>(LLONG_MAX) ||
      ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(-1)) {
    const plat::WinError err = offset > static_cast<std::uint64_t>(LLONG_MAX) ? plat::kErrorInvalidParameter
                                                                              : plat::win_error_from_errno(errno);
    service_logger()->error("Failed to seek file to {}", offset);
    ::close(fd);
    return neg(err);
  }
  const char zeros[kPiece] = {};
  for (std::uint64_t left = length; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece));
    int e = 0;
    if (!write_all(fd, zeros, n, e)) {
      const plat::WinError err = plat::win_error_from_errno(e);
      service_logger()->error("Failed to write file {}: {}", path, err);
      ::close(fd);
      return neg(err);
    }
    left -= n;
  }
  if (::fsync(fd) != 0) {
    const plat::WinError err = plat::win_error_from_errno(errno);
    service_logger()->error("Failed to flush file {}: {}", path, err);
    ::close(fd);
    return neg(err);
  }
  ::close(fd);
  return 0;
}
