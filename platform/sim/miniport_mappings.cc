// The mapped ranges of the physical-memory arena, kept in a journal of maps and unmaps
// (driver/mappings.log) that is replayed when another process wrote it.

#include "sim/miniport_impl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <fstream>

namespace sim {

using namespace miniport_detail;

namespace {

// One entry of the mapping journal: '+' mapped, '-' unmapped.
struct MapEntry {
  std::uint8_t op;
  std::uint8_t pad[7];
  std::uint64_t host, phys, length;
};
static_assert(sizeof(MapEntry) == 32);

}  // namespace

void Miniport::Impl::load_maps_locked() {
  const auto path = state_dir / "mappings.log";
  struct stat st {};
  // Still the file of that name (linked) and of the length this process left it at: unchanged.
  if (maps_fd >= 0 && ::fstat(maps_fd, &st) == 0 && st.st_nlink > 0 && static_cast<std::uint64_t>(st.st_ino) == maps_ino &&
      static_cast<std::uint64_t>(st.st_size) == maps_size) {
    return;
  }
  if (maps_fd < 0 && maps_ino == 0 && ::stat(path.c_str(), &st) != 0) return;  // still none
  if (maps_fd >= 0) {
    ::close(maps_fd);
    maps_fd = -1;
  }
  maps.clear();
  maps_entries = 0;
  maps_ino = 0;
  maps_size = 0;
  maps_fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (maps_fd < 0) return;  // none (a power cycle took it)
  if (::fstat(maps_fd, &st) == 0) {
    maps_ino = static_cast<std::uint64_t>(st.st_ino);
    maps_size = static_cast<std::uint64_t>(st.st_size);
  }
  std::ifstream f(path, std::ios::binary);
  MapEntry e{};
  while (maps_entries * sizeof(e) + sizeof(e) <= maps_size && f.read(reinterpret_cast<char*>(&e), sizeof(e))) {
    ++maps_entries;
    if (e.op == '+') {
      maps.emplace(e.host, std::pair<std::uint64_t, std::uint64_t>(e.phys, e.length));
      continue;
    }
    auto [b, end] = maps.equal_range(e.host);
    for (auto it = b; it != end; ++it) {
      if (it->second.first == e.phys && it->second.second == e.length) {
        maps.erase(it);
        break;
      }
    }
  }
}

void Miniport::Impl::journal_map_locked(bool mapped, std::uint64_t host, std::uint64_t phys, std::uint64_t length) {
  const auto path = state_dir / "mappings.log";
  // Many maps and unmaps come in a row (the DMA space maps thousands of buffers): one entry is
  // appended each time, and the journal is rewritten with the live mappings when it has grown.
  auto keep = [&](int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      throw WorldError("sim: cannot read driver state " + path.string() + ": " + std::strerror(err));
    }
    if (maps_fd >= 0) ::close(maps_fd);
    maps_fd = fd;
    maps_ino = static_cast<std::uint64_t>(st.st_ino);
    maps_size = static_cast<std::uint64_t>(st.st_size);
  };
  if (maps_entries > 2 * maps.size() + 1024) {
    const auto tmp = state_dir / "mappings.log.tmp";
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      for (const auto& [h, pl] : maps) {
        const MapEntry e{'+', {}, h, pl.first, pl.second};
        f.write(reinterpret_cast<const char*>(&e), sizeof(e));
      }
      if (!f.flush()) throw WorldError("sim: cannot write driver state " + tmp.string());
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      throw WorldError("sim: cannot replace driver state " + path.string() + ": " + std::strerror(errno));
    }
    maps_entries = maps.size();
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0) throw WorldError("sim: cannot open driver state " + path.string() + ": " + std::strerror(errno));
    keep(fd);
    return;
  }
  if (maps_fd < 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw WorldError("sim: cannot open driver state " + path.string() + ": " + std::strerror(errno));
    keep(fd);
  }
  // The exclusive lock is held and the journal was found as this process left it, so the entry
  // lands at the known end.
  const MapEntry e{static_cast<std::uint8_t>(mapped ? '+' : '-'), {}, host, phys, length};
  if (::write(maps_fd, &e, sizeof(e)) != static_cast<ssize_t>(sizeof(e))) {
    const int err = errno;
    ::close(maps_fd);
    maps_fd = -1;
    maps_ino = 0;
    maps_size = 0;
    throw WorldError("sim: cannot write driver state " + path.string() + ": " + std::strerror(err));
  }
  ++maps_entries;
  maps_size += sizeof(e);
}

}  // namespace sim
