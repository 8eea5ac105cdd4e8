/*
 * Reads fstab, picks the mount points whose device resolves to a tvd name, and brings the systemd
 * drop-ins into line with that list. The work is split over two hooks of one command: pre_run
 * parses and fills the shared result, run then removes stale drop-ins, writes the current ones,
 * reloads systemd and reports. The hooks share state through two function-local statics, so run
 * depends on pre_run having gone first. MountUnitName and MountPointOfUnit translate between paths
 * and unit names and are strict inverses on names in escaped form.
 */
#include "internal/subcmd/update/mount_dependency.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "internal/mdutil/mdutil.h"
#include "internal/tvcmd/command.h"
#include "internal/tvoutput/result.h"
#include "plat/platform.h"
#include "pkg/common/parse.h"

namespace update {
namespace {

namespace fs = std::filesystem;

fs::path host(std::string_view path) { return mdutil::HostPath(path); }

// One line of the fstab format: blank-separated fields, "\040"-style octal escapes in them.
struct FstabEntry {
  std::string device;
  std::string mount_point;
};

std::string unescape_fstab_field(const std::string& f) {
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) {
    // A backslash counts as an escape when three octal digits follow; otherwise it is copied as
    // is. For "\040" the digits give 0<<6 | 4<<3 | 0 = 32, a space.
    if (f[i] == '\\' && i + 3 < f.size() &&
        std::all_of(f.begin() + static_cast<long>(i) + 1, f.begin() + static_cast<long>(i) + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      out += static_cast<char>(((f[i + 1] - '0') << 6) | ((f[i + 2] - '0') << 3) | (f[i + 3] - '0'));
      i += 3;
    } else {
      out += f[i];
    }
  }
  return out;
}

common::Error parse_fstab(const fs::path& path, std::vector<FstabEntry>& entries) {
  std::ifstream in(path);
  if (!in) return common::Error::plain(fmt::format("open {}: {}", kFstabPath, std::strerror(errno ? errno : ENOENT)));
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string w; words >> w;) fields.push_back(w);
    // Blank lines and lines that hold just a comment end up without fields and are no error.
    if (fields.empty()) continue;
    // One malformed line fails the whole parse. pre_run then returns the error, so run is not
    // reached and no drop-in is touched.
    if (fields.size() < 2 || fields.size() > 6) {
      return common::Error::plain(fmt::format("{}: line {}: expected 2 to 6 fields, found {}", kFstabPath, n,
                                              fields.size()));
    }
    // Unescaping comes after the split into words, so an escaped space in a mount point cannot
    // break the field in two.
    entries.push_back({unescape_fstab_field(fields[0]), unescape_fstab_field(fields[1])});
  }
  return {};
}

// pre_run fills the first list, remove_stale_drop_ins the second. The member names are also the
// JSON keys.
struct UpdateMountDependencyResult {
  std::vector<std::string> DependedMountPoints;
  std::vector<std::string> RemovedDependencies;
};

void to_json(tvoutput::Json& j, const UpdateMountDependencyResult& r) {
  // An empty list is written as JSON null, not as [].
  auto list = [](const std::vector<std::string>& v) { return v.empty() ? tvoutput::Json(nullptr) : tvoutput::Json(v); };
  j = tvoutput::Json::object();
  j["DependedMountPoints"] = list(r.DependedMountPoints);
  j["RemovedDependencies"] = list(r.RemovedDependencies);
}

// What the pre-run found, for the run step of the same command line.
UpdateMountDependencyResult& found() {
  static UpdateMountDependencyResult r;
  return r;
}
// Mount points whose drop-in could not be written, with the reason.
std::vector<std::pair<std::string, std::string>>& failed_writes() {
  static std::vector<std::pair<std::string, std::string>> f;
  return f;
}

// Characters that stand for themselves in a unit name. '-' is absent because it separates path
// elements there, so a literal one has to be escaped.
bool is_unit_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
         c == '.';
}

// Writes the file whole: a temporary file beside it, then renamed over it.
std::string write_whole(const fs::path& path, std::string_view content, mode_t mode) {
  // The temporary file is in the target's directory, which keeps the rename within one file
  // system. The result is an empty string on success, else the reason.
  const std::string tmp = path.string() + ".tmp";
  // O_TRUNC clears a leftover from an interrupted run. The umask can reduce the mode given here,
  // hence the fchmod further down.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fmt::format("create {}: {}", tmp, std::strerror(errno));
  const ssize_t n = ::write(fd, content.data(), content.size());
  const int werr = errno;
  // The data is synced before the rename, so the final name does not come to point at content that
  // never reached the disk. errno was saved above because close and unlink may change it.
  if (n != static_cast<ssize_t>(content.size()) || ::fsync(fd) != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fmt::format("write {}: {}", tmp, std::strerror(n < 0 ? werr : EIO));
  }
  ::fchmod(fd, mode);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // The message is built before unlink, which could overwrite errno.
    const std::string e = fmt::format("rename {}: {}", path.string(), std::strerror(errno));
    ::unlink(tmp.c_str());
    return e;
  }
  return {};
}

common::Error pre_run(tvcmd::Command& cmd, const tvcmd::Args& args) {
  // The statics outlive a command line, so results of an earlier run in the same process are
  // dropped first.
  found() = {};
  failed_writes().clear();
  if (!args.empty()) {
    common::Error e = tvoutput::SyntaxError("Requires no argument");
    tvoutput::OutputCommandResult(cmd, e);
    return e;
  }
  std::vector<FstabEntry> entries;
  if (common::Error e = parse_fstab(host(kFstabPath), entries)) {
    tvoutput::OutputCommandResult(cmd, e);
    return e;
  }
  for (const auto& entry : entries) {
    std::string name;
    // An entry whose device gives no name is skipped and does not fail the command.
    if (common::GetFSTABDevName(entry.device, name, mdutil::RootPrefix())) continue;
    // A device-mapper name is replaced by its backend's name, which then goes through the same tvd
    // test as a direct device.
    if (name.starts_with("dm")) name = common::GetStripecacheBackendDev(name, mdutil::RootPrefix());
    if (name.starts_with("tvd")) found().DependedMountPoints.push_back(entry.mount_point);
  }
  return {};
}

void remove_stale_drop_ins(UpdateMountDependencyResult& r) {
  std::error_code ec;
  const fs::path dir = host(kSystemdDir);
  std::vector<fs::path> dirs;
  // The directories are collected before anything is deleted, so the iteration does not run over a
  // changing directory. If the directory cannot be opened, ec is set and the loop does not start.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // ".mount.d" is 8 characters long; a longer name guarantees a non-empty unit once the suffix
    // is cut off.
    if (name.size() > 8 && name.ends_with(".mount.d")) dirs.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the reported removals come out in a stable
  // order.
  std::sort(dirs.begin(), dirs.end());
  for (const auto& d : dirs) {
    const fs::path file = d / "override.conf";
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    std::ostringstream ss;
    ss << in.rdbuf();
    // A drop-in belongs to this command when its content matches exactly. An override.conf that an
    // administrator wrote or edited is left alone.
    if (ss.str() != kDropInContent) continue;
    const std::string unit = d.filename().string();
    const std::optional<std::string> mp = MountPointOfUnit(unit.substr(0, unit.size() - 8));
    if (!mp) continue;
    const auto& depended = r.DependedMountPoints;
    // Unit names are compared, not paths, so "/data/" in fstab still matches the "/data" recovered
    // from "data.mount.d".
    const bool still = std::any_of(depended.begin(), depended.end(),
                                   [&](const std::string& m) { return MountUnitName(m) == MountUnitName(*mp); });
    if (still) continue;
    r.RemovedDependencies.push_back(*mp);
    fs::remove(file, ec);
    fs::remove(d, ec);  // only when nothing else is in it
  }
}

void write_drop_ins(const UpdateMountDependencyResult& r) {
  for (const auto& mp : r.DependedMountPoints) {
    const std::string unit = MountUnitName(mp);
    if (unit.empty()) {
      failed_writes().emplace_back(mp, "not a mount point systemd can name");
      continue;
    }
    const fs::path dir = host(std::string(kSystemdDir) + unit + ".mount.d");
    // An existing directory is fine: it may stem from an earlier run or hold other drop-ins.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      failed_writes().emplace_back(mp, fmt::format("mkdir {}: {}", dir.string(), std::strerror(errno)));
      continue;
    }
    if (std::string e = write_whole(dir / "override.conf", kDropInContent, 0644); !e.empty()) {
      failed_writes().emplace_back(mp, e);
    }
  }
}

bool write_failed(const std::string& mp) {
  const auto& f = failed_writes();
  return std::any_of(f.begin(), f.end(), [&](const auto& p) { return p.first == mp; });
}

// A mount point whose write failed stays in the result, so it is filtered out here; run has
// already printed its reason.
void PrintUpdateMountDependency(const tvcmd::Command& cmd, const UpdateMountDependencyResult& r) {
  for (const auto& mp : r.DependedMountPoints) {
    if (!write_failed(mp)) tvoutput::PrintCommandResult(cmd, {}, "Added mount point: {}", mp);
  }
  for (const auto& mp : r.RemovedDependencies) tvoutput::PrintCommandResult(cmd, {}, "Removed mount point: {}", mp);
}

common::Error run(tvcmd::Command& cmd, const tvcmd::Args&) {
  UpdateMountDependencyResult& r = found();
  remove_stale_drop_ins(r);
  write_drop_ins(r);
  for (const auto& [mp, why] : failed_writes()) {
    tvoutput::PrintCommandResult(cmd, common::Error::plain(why), "Add mount point: {}", mp);
  }
  common::Error err;
  // The reload follows both the removals and the writes, so systemd picks up the final state. It
  // runs even when some writes failed, for the sake of those that succeeded.
  const plat::CapturedRun reload = plat::process().run_captured({"systemctl", "daemon-reload"});
  if (reload.failure != plat::RunFailure::none) {
    err = common::Error::plain(fmt::format("systemctl daemon-reload: cannot run: Windows error {}", reload.error));
  } else if (reload.exit_status != 0) {
    err = common::Error::plain(reload.exit_status < 0 ? "systemctl daemon-reload: ended by a signal"
                                                      : fmt::format("systemctl daemon-reload: exit status {}",
                                                                    reload.exit_status));
  } else if (!failed_writes().empty()) {
    // A reload failure takes precedence in the returned error; failed writes determine it when the
    // reload went well.
    std::vector<std::string> names;
    for (const auto& f : failed_writes()) names.push_back(f.first);
    err = common::Error::plain(fmt::format("failed to add mount points: {}", fmt::join(names, ", ")));
  }
  tvoutput::OutputCommandResult(cmd, err, r, PrintUpdateMountDependency);
  return err;
}

// Being placed under "update", the command inherits that group's persistent pre-run, which comes
// before pre_run.
const tvcmd::Registration reg("update", [](tvcmd::Command& cmd) {
  cmd.use = "mount_dependency";
  cmd.short_help = "Update mount dependency systemd config files";
  cmd.long_help = "Update mount dependency systemd config files";
  cmd.example = "  tarvoctl update mount_dependency";
  cmd.pre_run = pre_run;
  cmd.run = run;
});

}  // namespace

std::string MountUnitName(std::string_view mount_point) {
  if (mount_point.empty() || mount_point.front() != '/') return {};
  std::vector<std::string_view> parts;
  for (size_t pos = 0; pos <= mount_point.size();) {
    size_t next = mount_point.find('/', pos);
    if (next == std::string_view::npos) next = mount_point.size();
    const std::string_view part = mount_point.substr(pos, next - pos);
    if (part == "." || part == "..") return {};
    // Empty parts come from leading, trailing or doubled slashes and are dropped, so "//srv/" and
    // "/srv" both give "srv".
    if (!part.empty()) parts.push_back(part);
    pos = next + 1;
  }
  if (parts.empty()) return "-";
  std::string unit;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) unit += '-';
    for (size_t k = 0; k < parts[i].size(); ++k) {
      const char c = parts[i][k];
      // A dot is escaped just at the very start of the name: "/.a/.b" gives "\x2ea-.b".
      if (is_unit_char(c) && !(c == '.' && i == 0 && k == 0)) {
        unit += c;
      } else {
        // The cast keeps bytes above 0x7f from being formatted as negative numbers; the UTF-8
        // bytes of "é" become "\xc3\xa9".
        unit += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
      }
    }
  }
  return unit;
}

// Decodes first, then re-encodes and compares, which rejects names that decode but are not
// canonical: "a--b" becomes "/a//b", whose unit name is "a-b", so there is no result.
std::optional<std::string> MountPointOfUnit(std::string_view unit) {
  if (unit.empty()) return std::nullopt;
  if (unit == "-") return std::string("/");
  std::string path = "/";
  for (size_t i = 0; i < unit.size(); ++i) {
    const char c = unit[i];
    if (c == '-') {
      path += '/';
    } else if (c == '\\') {
      if (i + 3 >= unit.size()) return std::nullopt;
      if (unit[i + 1] != 'x' || !std::isxdigit(static_cast<unsigned char>(unit[i + 2])) ||
          !std::isxdigit(static_cast<unsigned char>(unit[i + 3]))) {
        return std::nullopt;
      }
      // Both digits were checked above, so stoi cannot throw; "2d" gives 45, a '-'.
      path += static_cast<char>(std::stoi(std::string(unit.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else if (is_unit_char(c)) {
      path += c;
    } else {
      return std::nullopt;
    }
  }
  // Only a name in the escaped form maps back: it must escape to itself.
  if (MountUnitName(path) != unit) return std::nullopt;
  return path;
}

}  // namespace update
