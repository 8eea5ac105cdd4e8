/*
 * Reads and rewrites the local MD configuration and works out the state of md arrays, their member
 * drives and whole groups. Changes to the configuration go through an exclusive file lock and a
 * temporary file that replaces the old one. State flows upwards: GetDGState asks GetPDState for
 * each member drive, which finds the NVMe device by its NQN and looks it up in what GetMDInfo
 * gathered from mdadm and sysfs. File and sysfs paths pass through HostPath, so the shared root
 * prefix has to be set before the other functions are called.
 */
#include "internal/mdutil/mdutil.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "plat/platform.h"

namespace mdutil {
namespace {

namespace fs = std::filesystem;

// Kept without a trailing slash, because HostPath simply puts it in front of an absolute path.
std::string g_root_prefix;
void (*g_after_load_hook)() = nullptr;

// Ends with a slash because callers append the bare device name directly.
constexpr std::string_view kSysVirtualBlock = "/sys/devices/virtual/block/";
constexpr std::string_view kMDUUIDLink = "/dev/disk/by-id/md-uuid-";
// More slots than any md array has; a bogus device count from mdadm reads no further.
constexpr int kMaxSlots = 4096;

common::Error plain(std::string message) { return common::Error::plain(std::move(message)); }
common::Error with_code(std::uint32_t code, std::string message) { return common::Error::status(code, std::move(message)); }
std::string errno_text(int e) { return std::strerror(e); }

// The result is a view into the caller's text, so it must not outlive that text. Readfile copies
// it into a string while the stream's temporary string still exists.
std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A file's content with surrounding white space removed; nullopt when it cannot be read.
std::optional<std::string> readfile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::string(trim(ss.str()));
}

// Returns the link text as stored, without resolving a relative target. The callers here need only
// its last element.
std::optional<std::string> read_link(const std::string& path) {
  std::error_code ec;
  fs::path target = fs::read_symlink(path, ec);
  if (ec) return std::nullopt;
  return target.string();
}

// "../../md127" gives "md127", and trailing slashes are dropped first. A lone "/" gives an empty
// string, which is_device_name then rejects.
std::string last_element(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A kernel device name usable as one path element.
bool is_device_name(std::string_view name) { return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos; }

// The whole trimmed text has to be a number. "12x", an empty text and a value too large for 64
// bits all give 0.
std::uint64_t parse_u64_or_zero(std::string_view s) {
  s = trim(s);
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

// KEY=VALUE split at the first "="; nullopt for other lines.
std::optional<std::pair<std::string, std::string>> parseKeyValuePair(std::string_view line) {
  // Only the first "=" splits, so a value may itself contain "=".
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
}

// "/dev/nvme0n1p2" -> "/dev/nvme0n1"; other names stay as they are.
std::string trimPartitionSuffix(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  // Limited to nvme names, since the first "p" in the last path element marks the partition only
  // there. A path such as "/dev/sda1" comes back whole.
  if (path.compare(name_at, 4, "nvme") != 0) return path;
  const auto p = path.find('p', name_at);
  return p == std::string::npos ? path : path.substr(0, p);
}

// `dir` and its missing parents, each made with permissions 0755.
bool make_directories(const fs::path& dir) {
  // Grows one element at a time: for "/var/lock" it makes "/var" and then "/var/lock".
  std::string partial;
  for (const auto& element : dir) {
    if (element == "/") {
      partial = "/";
      continue;
    }
    if (!partial.empty() && partial.back() != '/') partial += '/';
    partial += element.string();
    // EEXIST is normal for parents that are already there, but it is also reported when the name
    // belongs to a plain file. The stat at the end tells the two apart.
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Holds the exclusive MD lock for its lifetime.
class MDLock {
 public:
  // Construction does not report failure by itself: callers have to ask held() and can then read
  // error(). The call waits as long as another holder has the lock.
  MDLock() {
    const std::string path = HostPath(kMDLockPath);
    make_directories(fs::path(path).parent_path());
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      error_ = "cannot open " + path + ": " + errno_text(errno);
      return;
    }
    int rc;
    // A signal can interrupt the wait, which is no failure, so the call is repeated.
    do rc = ::flock(fd_, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      // The message is built before the close, because close may change errno.
      error_ = "cannot lock " + path + ": " + errno_text(errno);
      ::close(fd_);
      // With -1, held() answers false and the destructor does not close the descriptor a second
      // time.
      fd_ = -1;
    }
  }
  ~MDLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the file releases the lock
  }
  // A copy would close the same descriptor twice and release the lock while the other object still
  // counts on it.
  MDLock(const MDLock&) = delete;
  MDLock& operator=(const MDLock&) = delete;

  bool held() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

// One write may take only part of the data, so the loop goes on from the count already written.
// With 10 bytes and a first write of 4, the next call starts at offset 4 and asks for 6.
bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Temporary file beside the configuration, flushed, then renamed over it. The caller holds the lock.
common::Error save_locked(const tvapi::MDConfig& config) {
  // Serialising comes before any file is touched, so a failure here leaves the disk as it was.
  std::string bytes;
  if (!config.SerializeToString(&bytes)) return plain("failed to serialise MD config");
  const std::string path = HostPath(kMDConfigPath);
  const fs::path dir = fs::path(path).parent_path();
  if (!make_directories(dir)) return plain("cannot create " + dir.string() + ": " + errno_text(errno));

  // The temporary file sits in the same directory because rename replaces a file in one step only
  // within one file system. The process ID keeps processes from sharing a name, and O_TRUNC clears
  // a leftover with the same name.
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return plain("cannot create " + tmp + ": " + errno_text(errno));
  common::Error err;
  // The mode given to open is reduced by the umask: with 077 the file would get 0600. The fchmod
  // sets 0644 regardless.
  if (::fchmod(fd, 0644) != 0 || !write_all(fd, bytes)) err = plain("cannot write " + tmp + ": " + errno_text(errno));
  // The content has to reach the disk before the rename. Otherwise a crash could leave the final
  // name pointing at data that was never written.
  if (!err && ::fsync(fd) != 0) err = plain("cannot flush " + tmp + ": " + errno_text(errno));
  // The close runs whether or not an earlier step failed, and its own error counts only when there
  // is none yet, so the first cause is the one reported.
  if (::close(fd) != 0 && !err) err = plain("cannot write " + tmp + ": " + errno_text(errno));
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = plain("cannot replace " + path + ": " + errno_text(errno));
  // Up to this point the old configuration is untouched, so removing the temporary file is all the
  // cleanup needed.
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // The rename itself reaches the disk with the directory.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failure here is not reported, since the new configuration is already in place under its
  // final name.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// Takes the words stored in MD::DeviceState. Most are sysfs member states, but "rebuild" is put
// there by GetMDInfo. The comparison is against the whole text, so a word not listed here gives
// "UNKNOWN".
std::string member_state_word(const std::string& word) {
  if (word.empty()) return "MISSING";
  if (word == "spare") return "HOTSPARE";
  if (word == "faulty" || word == "blocked") return "FAILED";
  if (word == "in_sync" || word == "writemostly") return "ONLINE";
  if (word == "rebuild") return "REBUILD";
  return "UNKNOWN";
}

}  // namespace

// "/tmp/tree/" becomes "/tmp/tree", and "/" becomes the empty prefix, which is the real root. It
// changes a plain global, so it must not run while other threads use these helpers.
void SetRootPrefix(std::string prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  g_root_prefix = std::move(prefix);
}
const std::string& RootPrefix() { return g_root_prefix; }
std::string HostPath(std::string_view path) { return g_root_prefix + std::string(path); }

MDResult<tvapi::MDConfig> LoadMDConfig() {
  MDResult<tvapi::MDConfig> r;
  const std::string path = HostPath(kMDConfigPath);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as empty. If an unreadable file did too, a later load, change and
    // save would replace the real groups with nothing.
    if (errno == ENOENT) {
      r.value.emplace();
    } else {
      r.error = plain("cannot read " + path + ": " + errno_text(errno));
    }
    return r;
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.error = plain("cannot read " + path + ": " + errno_text(errno));
      ::close(fd);
      return r;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Parsed into a local object, so the result holds a value only after the whole file was
  // understood.
  tvapi::MDConfig config;
  if (!config.ParseFromString(bytes)) {
    r.error = plain("cannot parse " + path);
    return r;
  }
  r.value = std::move(config);
  return r;
}

// Locks only for the write. A caller that loads, changes and saves through this function is not
// protected against a change made between its load and this call; DeleteDG therefore holds the
// lock itself.
common::Error SaveMDConfig(const tvapi::MDConfig& config) {
  MDLock lock;
  if (!lock.held()) return plain(lock.error());
  return save_locked(config);
}

common::Error DeleteDG(std::uint32_t dg_id) {
  // Taken before the load and kept until the function returns, so no other holder of the lock can
  // change the file between the read and the save.
  MDLock lock;
  auto loaded = LoadMDConfig();
  if (!loaded.ok()) return with_code(9, "Failed to load MD config");
  if (g_after_load_hook) g_after_load_hook();
  tvapi::MDConfig& config = *loaded.value;
  const auto dg = config.dg_map().find(dg_id);
  // A group that is not there is reported as such, also where the lock cannot be had.
  if (dg == config.dg_map().end()) return with_code(5, "DG" + std::to_string(dg_id) + " not found");
  // Checked only now because loading needs no lock, whereas everything from here on leads to a
  // write.
  if (!lock.held()) return with_code(9, "Failed to lock MD config");
  // The keys of the group's pds are the IDs under which the same drives stand in pd_map. A group
  // with drives 3 and 4 loses entries 3 and 4 there.
  for (const auto& [pd_id, guid] : dg->second.pds()) config.mutable_pd_map()->erase(static_cast<std::uint32_t>(pd_id));
  // Must come after the loop: dg points into dg_map, and erasing the entry invalidates it.
  config.mutable_dg_map()->erase(dg_id);
  // SaveMDConfig must not be used here. It would open the lock file again, and flock treats that
  // as a separate holder, so the process would wait for itself.
  return save_locked(config);
}

MDResult<std::string> GetNvmeDevicePath(const std::string& nqn) {
  MDResult<std::string> r;
  const std::string block = HostPath("/sys/block");
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(block, ec), end; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  if (ec) {
    r.error = plain("cannot list " + block + ": " + ec.message());
    return r;
  }
  // Directory order is arbitrary. Sorting makes the same name win each time when several
  // namespaces share an NQN. The order is by text, so "nvme10n1" comes before "nvme2n1".
  std::sort(names.begin(), names.end());
  // Accepts "nvme0n1" but neither "nvme0n1p1" nor the per-path form "nvme0c0n1", because the
  // digits after "nvme" must be followed by "n" and digits up to the end.
  static const std::regex namespace_name(R"(nvme\d+n\d+$)");
  for (const auto& name : names) {
    if (!std::regex_search(name, namespace_name)) continue;
    const auto subnqn = readfile(block + "/" + name + "/device/subsysnqn");
    if (subnqn && *subnqn == nqn) {
      // Returned without the root prefix, in the same form as the keys of MD::DeviceState, so that
      // GetPDState can look it up there.
      r.value = "/dev/" + name;
      return r;
    }
  }
  r.error = plain("subnqn " + nqn + " not found");
  return r;
}

// Since neither "/" nor "." passes, the UUID appended to the link prefix remains part of a single
// path element. An empty text is refused because it would leave the bare prefix.
bool IsValidMDUUID(std::string_view md_uuid) {
  if (md_uuid.empty()) return false;
  return std::all_of(md_uuid.begin(), md_uuid.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':';
  });
}

std::optional<std::string> GetMDDevicePath(const std::string& md_uuid) {
  if (!IsValidMDUUID(md_uuid)) return std::nullopt;
  const auto target = read_link(HostPath(kMDUUIDLink) + md_uuid);
  if (!target) return std::nullopt;
  // A link to "../../md127" gives "md127" and so "/dev/md127".
  const std::string name = last_element(*target);
  if (!is_device_name(name)) return std::nullopt;
  return "/dev/" + name;
}

MDResult<MD> GetMDInfoByUUID(const std::string& md_uuid) {
  const auto device = GetMDDevicePath(md_uuid);
  if (!device) {
    MDResult<MD> r;
    r.error = plain("failed to get MD id");
    return r;
  }
  return GetMDInfo(*device);
}

// Takes the descriptive fields from mdadm, then members, state and size from sysfs. Unreadable
// member or state files fall back to empty text, but a failed mdadm run or an unreadable size
// fails the whole call.
MDResult<MD> GetMDInfo(const std::string& md_device_path) {
  MDResult<MD> r;
  const std::string name = last_element(md_device_path);
  if (!is_device_name(name)) {
    r.error = plain("failed to get MD info");
    return r;
  }
  const auto run = plat::process().run_captured({"mdadm", "--misc", "--query", "--detail", "-Y", md_device_path});
  if (run.failure != plat::RunFailure::none || run.exit_status != 0) {
    r.error = plain("failed to get MD info");
    return r;
  }
  MD md;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto kv = parseKeyValuePair(line);
    if (!kv) continue;
    const auto& [key, value] = *kv;
    if (key == "MD_LEVEL") {
      md.Level = value;
    } else if (key == "MD_DEVICES") {
      int n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // Text that is not entirely a number gives 0 devices, and the slot loop below then does
      // nothing.
      md.NrDevices = ec == std::errc() && p == value.data() + value.size() ? n : 0;
    } else if (key == "MD_UUID") {
      md.UUID = value;
    } else if (key == "MD_NAME") {
      md.Name = value;
    } else if (key == "MD_METADATA") {
      md.Metadata = value;
    }
  }

  const std::string sys = HostPath(kSysVirtualBlock) + name + "/md/";
  // The clamp also turns a negative count into 0. NrDevices itself keeps the number that mdadm
  // gave.
  const int slots = std::clamp(md.NrDevices, 0, kMaxSlots);
  for (int i = 0; i < slots; ++i) {
    const std::string rd = sys + "rd" + std::to_string(i);
    const auto target = read_link(rd);
    // A slot link reads "dev-<member>"; anything else names no member.
    const std::string link = target ? last_element(*target) : std::string();
    const auto dash = link.find('-');
    // Takes the text between the first dash and the next one or the end: "dev-nvme0n1p2" gives
    // "nvme0n1p2". Without a second dash the computed length is huge, and substr cuts it at the
    // end of the text.
    const std::string member = dash == std::string::npos ? std::string() : link.substr(dash + 1, link.find('-', dash + 1) - dash - 1);
    if (!is_device_name(member)) {
      // The slot is still recorded, so Devices has an entry for each slot examined, but
      // DeviceState gets none.
      md.Devices[i] = "";
      continue;
    }
    md.Devices[i] = "/dev/" + member;
    // The state is filed under the whole drive, because GetNvmeDevicePath returns namespaces
    // without a partition: "/dev/nvme0n1p2" is stored as "/dev/nvme0n1".
    const std::string key = trimPartitionSuffix(md.Devices[i]);
    md.DeviceState[key] = readfile(rd + "/state").value_or("");
    // Any value but "none" overrides the state word just read. A file that cannot be read yields
    // an empty text and therefore also counts as a rebuild.
    if (readfile(rd + "/recovery_start").value_or("") != "none") md.DeviceState[key] = "rebuild";
  }

  const std::string array_state = readfile(sys + "array_state").value_or("");
  const std::string degraded = readfile(sys + "degraded").value_or("");
  const std::string sync_completed = readfile(sys + "sync_completed").value_or("");
  // Tested first, so an inactive array is "OFFLINE" whatever the other two files say.
  if (array_state == "inactive") {
    md.State = "OFFLINE";
  } else if (degraded != "1") {
    md.State = "OPTIMAL";
  } else if (sync_completed == "none") {
    md.State = "DEGRADED";
  } else if (sync_completed == "delayed") {
    md.State = "REBUILD (pending)";
  } else {
    md.State = "REBUILD";
    // The text has the form "done / total". "1000 / 4000" gives SyncPos 1000 and SyncStatus 25.0;
    // the blanks around the slash are trimmed while parsing.
    const auto slash = sync_completed.find('/');
    if (slash != std::string::npos) {
      const std::uint64_t done = parse_u64_or_zero(std::string_view(sync_completed).substr(0, slash));
      const std::uint64_t total = parse_u64_or_zero(std::string_view(sync_completed).substr(slash + 1));
      md.SyncPos = done;
      // A total of 0, which also results from unparsable text, must not become a divisor.
      md.SyncStatus = total == 0 ? 0.0 : static_cast<double>(done) * 100.0 / static_cast<double>(total);
    }
  }

  const auto size = readfile(HostPath(kSysVirtualBlock) + name + "/size");
  std::uint64_t sectors = 0;
  if (!size || std::from_chars(size->data(), size->data() + size->size(), sectors).ec != std::errc()) {
    r.error = plain("failed to get MD size");
    return r;
  }
  // The kernel gives this size in units of 512 bytes whatever the block size of the device:
  // 2097152 sectors are 1073741824 bytes.
  md.Capacity = sectors * 512;
  r.value = std::move(md);
  return r;
}

// Goes through the group's virtual drives and returns the first state that is not "ONLINE". With
// two arrays where the drive is in_sync in one and faulty in the other, the answer is "FAILED". A
// group without virtual drives gives "ONLINE" as soon as the device is found.
std::string GetPDState(const tvapi::MDDriveGroup& dg, const std::string& nqn) {
  const auto device = GetNvmeDevicePath(nqn);
  if (!device.ok()) return "MISSING";
  std::vector<std::int32_t> vd_ids;
  for (const auto& [id, vd] : dg.vds()) vd_ids.push_back(id);
  // Iteration order of a protobuf map is not defined. Sorting fixes which array decides when
  // several are not online.
  std::sort(vd_ids.begin(), vd_ids.end());
  for (const auto id : vd_ids) {
    const auto md = GetMDInfoByUUID(dg.vds().at(id).md_uuid());
    if (!md.ok()) return "MISSING";
    const auto it = md.value->DeviceState.find(*device.value);
    // A drive that is present but not listed as a member of this array is "OFFLINE", unlike one
    // with an empty state word, which is "MISSING".
    const std::string state = it == md.value->DeviceState.end() ? "OFFLINE" : member_state_word(it->second);
    if (state != "ONLINE") return state;
  }
  return "ONLINE";
}

// One rebuilding drive outweighs all others. Otherwise the drives that are not online are counted:
// of three drives, 0 bad give "OPTIMAL", 1 or 2 "DEGRADED" and 3 "OFFLINE". A group without drives
// has none bad and is "OPTIMAL".
std::string GetDGState(const tvapi::MDDriveGroup& dg) {
  std::vector<std::int32_t> pd_ids;
  for (const auto& [id, guid] : dg.pds()) pd_ids.push_back(id);
  std::sort(pd_ids.begin(), pd_ids.end());
  int bad = 0;
  bool rebuilding = false;
  for (const auto id : pd_ids) {
    // The stored NQN is trimmed because GetNvmeDevicePath compares it exactly with sysfs text that
    // was trimmed as well.
    const std::string state = GetPDState(dg, std::string(trim(dg.pds().at(id))));
    if (state == "REBUILD") rebuilding = true;
    if (state != "ONLINE" && state != "REBUILD") ++bad;
  }
  if (rebuilding) return "REBUILD";
  if (bad == 0) return "OPTIMAL";
  if (bad < static_cast<int>(pd_ids.size())) return "DEGRADED";
  return "OFFLINE";
}

namespace testing {
// A null pointer switches the hook off again, since DeleteDG tests it before the call.
void SetAfterLoadHook(void (*hook)()) { g_after_load_hook = hook; }
}  // namespace testing

}  // namespace mdutil
