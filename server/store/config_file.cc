#include "store/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace {

std::mutex g_hook_mutex;
ConfigWriteHook g_hook;

ConfigWriteHook current_hook() {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  return g_hook;
}

int fsync_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const int rc = ::fsync(fd) == 0 ? 0 : -errno;
  ::close(fd);
  return rc;
}

int write_all(int fd, const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

int read_config_file(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;  // ENOENT for a missing file or folder
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int rc = -errno;
      ::close(fd);
      return rc;
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  out.swap(content);
  return 0;
}

std::string config_temp_path(const std::string& path) { return path + ".tmp"; }

int write_config_file_atomic(const std::string& path, const std::string& data) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  const fs::path dir = target.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return -ec.value();
  }

  const std::string temp = config_temp_path(path);
  // A leftover from an earlier interrupted write is replaced; O_EXCL after unlink keeps a
  // planted link from redirecting the write.
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return -errno;
  int rc = write_all(fd, data);
  if (rc == 0 && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) rc = -errno;  // whatever the umask says
  if (rc == 0 && ::fsync(fd) != 0) rc = -errno;
  if (::close(fd) != 0 && rc == 0) rc = -errno;
  if (rc == 0) {
    if (ConfigWriteHook hook = current_hook()) rc = hook(temp);
  }
  if (rc == 0 && ::rename(temp.c_str(), path.c_str()) != 0) rc = -errno;
  if (rc != 0) {
    ::unlink(temp.c_str());
    return rc;
  }
  // The rename itself is made durable with the folder (where the file system can do that).
  rc = fsync_dir(dir);
  return rc == -EINVAL ? 0 : rc;
}

void set_config_write_hook(ConfigWriteHook hook) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_hook = std::move(hook);
}
