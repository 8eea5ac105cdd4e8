/*
 * Reads the whole configuration file into memory and replaces it in one step, making its folder
 * first and leaving the temporary file, flush and rename to write_file.
 */
#include "store/config_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/logger.h"
#include "os/paths.h"
#include "plat/platform.h"

int read_config_file(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;  // ENOENT for a missing file or folder
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is taken before close, which may set errno anew.
      const int rc = -errno;
      ::close(fd);
      return rc;
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The caller's string changes only here, after the last read has succeeded, so a read that fails
  // half-way leaves it as it was.
  out.swap(content);
  return 0;
}

int write_config_file_atomic(const std::string& path, const std::string& data, const ConfigWriteHook& before_rename) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      service_logger()->error("Failed to create the folder {}: {}", dir.string(), ec.message());
      return -static_cast<int>(plat::win_error_from_errno(ec.value()));
    }
  }
  WriteFileOptions options;
  options.mode = 0600;  // the file holds the SED keys
  options.before_rename = before_rename;
  return write_file(path, data, options);
}
