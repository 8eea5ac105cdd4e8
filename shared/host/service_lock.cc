#include "tvshared/service_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace tvshared {

bool take_service_lock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

bool service_lock_held(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int rc;
  while ((rc = ::flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
  }
  const bool held = rc != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // a shared lock taken here goes with the descriptor
  return held;
}

}  // namespace tvshared
