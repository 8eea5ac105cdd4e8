// The driver state's file and the lock every command takes on it (see StateLock in
// miniport_impl.h): read when another process changed it, rewritten in place when a command did.

#include "sim/miniport_impl.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

namespace sim {

using namespace miniport_detail;

namespace {

void file_lock(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
}

}  // namespace

void Miniport::Impl::open_lock_file_locked() {
  // One descriptor of the lock file per miniport, opened on first use (threads of this process
  // are kept apart by the mutex, other processes by the flock).
  if (lock_fd >= 0) return;
  const auto lock_path = state_dir / "miniport.lock";
  std::error_code ec;
  std::filesystem::create_directories(state_dir, ec);
  lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd < 0) throw WorldError("sim: cannot open lock file " + lock_path.string() + ": " + std::strerror(errno));
}

Miniport::Impl::StateLock::StateLock(Impl& d, Access access) : d_(d), g_(d.mu), access_(access) {
  if (access_ == Access::look && d_.state_current_locked()) return;
  d_.open_lock_file_locked();
  file_lock(d_.lock_fd, access_ == Access::look ? LOCK_SH : LOCK_EX);
  try {
    if (access_ == Access::maps) {
      d_.load_maps_locked();
    } else {
      d_.load_state_locked();
    }
  } catch (...) {
    file_lock(d_.lock_fd, LOCK_UN);
    throw;
  }
  if (access_ == Access::look) file_lock(d_.lock_fd, LOCK_UN);
}

Miniport::Impl::StateLock::~StateLock() {
  if (access_ == Access::look) return;
  if (access_ == Access::change) {
    try {
      d_.save_state_locked();
    } catch (const std::exception& e) {
      report_sim_error(e);
    }
  }
  file_lock(d_.lock_fd, LOCK_UN);
}

namespace {

// The identity of a file's content as stat sees it (all 0 when it is missing).
void key_of(const struct stat& st, std::uint64_t (&key)[4]) {
  key[0] = static_cast<std::uint64_t>(st.st_ino);
  key[1] = static_cast<std::uint64_t>(st.st_size);
  key[2] = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + st.st_mtim.tv_nsec;
  key[3] = static_cast<std::uint64_t>(st.st_ctim.tv_sec) * 1000000000ull + st.st_ctim.tv_nsec;
}

void file_key(const std::filesystem::path& path, std::uint64_t (&key)[4]) {
  struct stat st {};
  std::fill(key, key + 4, 0);
  if (::stat(path.c_str(), &st) == 0) key_of(st, key);
}

}  // namespace

// The state file starts with its write count, `{"writes":N,`, which every writer (all hold the
// lock) raises by one: a file rewritten in place within one tick of the file clock keeps its
// size and times, but not its count.
constexpr std::string_view kWritesPrefix = "{\"writes\":";

int Miniport::Impl::state_file_locked(std::uint64_t ino, bool create) {
  if (state_fd >= 0 && state_fd_ino == ino) return state_fd;
  if (state_fd >= 0) ::close(state_fd);
  // A look holds no file lock, so it never makes the file (a power cycle may just have taken it).
  state_fd = ::open((state_dir / "miniport.json").c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
  struct stat st {};
  state_fd_ino = state_fd >= 0 && ::fstat(state_fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
  return state_fd;
}

std::optional<std::uint64_t> Miniport::Impl::writes_on_file_locked(std::uint64_t ino) {
  const int fd = state_file_locked(ino, false);
  char head[48];
  const ssize_t n = fd >= 0 ? ::pread(fd, head, sizeof(head), 0) : -1;
  if (n <= static_cast<ssize_t>(kWritesPrefix.size())) return std::nullopt;
  const std::string_view h(head, static_cast<std::size_t>(n));
  if (!h.starts_with(kWritesPrefix)) return std::nullopt;
  std::uint64_t v = 0;
  std::size_t i = kWritesPrefix.size();
  for (; i < h.size() && h[i] >= '0' && h[i] <= '9'; ++i) v = v * 10 + static_cast<std::uint64_t>(h[i] - '0');
  if (i == kWritesPrefix.size() || i == h.size() || h[i] != ',') return std::nullopt;
  return v;
}

bool Miniport::Impl::state_current_locked() {
  // The open descriptor is the file of that name while it is still linked: a rewrite is in place,
  // a replacement is renamed over it and a power cycle removes it.
  std::uint64_t key[4];
  struct stat st {};
  if (state_fd >= 0 && ::fstat(state_fd, &st) == 0 && st.st_nlink > 0 && static_cast<std::uint64_t>(st.st_ino) == state_fd_ino) {
    key_of(st, key);
  } else {
    file_key(state_dir / "miniport.json", key);
  }
  if (!std::equal(key, key + 4, state_key)) return false;
  if (key[0] == 0) return state_text.empty();
  return writes_on_file_locked(key[0]) == state_writes;
}

void Miniport::Impl::load_state_locked() {
  if (state_current_locked()) return;
  const auto path = state_dir / "miniport.json";
  std::uint64_t key[4];
  file_key(path, key);
  std::string text;
  if (key[0] != 0) {
    std::ifstream f(path, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  Json j = Json::object();
  if (!text.empty()) {
    j = Json::parse(text, nullptr, false);
    if (j.is_discarded()) {
      report_sim_error(WorldError("sim: driver state " + path.string() + " is not valid JSON; the driver starts afresh"));
      j = Json::object();
    }
  }
  state = DriverState::from_json(j);
  state_writes = j.is_object() && j.contains("writes") && j["writes"].is_number_unsigned() ? j["writes"].get<std::uint64_t>() : 0;
  state_file_size = text.size();
  // The text without its count and padding, as state_text_now writes it.
  text.erase(text.find_last_not_of(' ') + 1);
  if (std::string_view(text).starts_with(kWritesPrefix)) {
    const auto comma = text.find(',');
    text = comma == std::string::npos ? std::string() : "{" + text.substr(comma + 1);
  }
  state_text = text;
  std::copy(key, key + 4, state_key);
  persisted = state;
}

void Miniport::Impl::save_state_locked() {
  // Most commands change nothing the file holds (I/O, maps, queries): nothing to encode or write.
  if (state.same_file_content(persisted)) return;
  const std::string text = state.text(state_text.size());
  if (text == state_text) {
    persisted = state;  // a change that came back to what the file holds
    return;
  }
  // Rewritten in place with one write, padded with blanks to the old length: a process killed
  // mid-command cannot cut one write short, so the file never holds half a state, and no reader
  // looks without the lock. A temporary file renamed over the old one made the file system write
  // it out at once, for every command (a kick resumes every virtual drive, one command each).
  const auto path = state_dir / "miniport.json";
  std::uint64_t key[4];
  file_key(path, key);
  const int fd = state_file_locked(key[0], true);
  if (fd < 0) throw WorldError("sim: cannot write driver state " + path.string() + ": " + std::strerror(errno));
  std::string content(kWritesPrefix);
  content += std::to_string(state_writes + 1);
  content += ',';
  content.append(text, 1, std::string::npos);
  if (content.size() < state_file_size) content.append(state_file_size - content.size(), ' ');
  const ssize_t n = ::pwrite(fd, content.data(), content.size(), 0);
  if (n != static_cast<ssize_t>(content.size())) {
    throw WorldError("sim: cannot write driver state " + path.string() + ": " + std::strerror(n < 0 ? errno : EIO));
  }
  ++state_writes;
  state_file_size = content.size();
  state_text = text;
  file_key(path, state_key);
  persisted = state;
}

}  // namespace sim
