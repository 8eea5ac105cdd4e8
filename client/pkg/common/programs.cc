/*
 * Finds the concrete thing behind a name by asking the file system: the service program to run, or
 * the kernel device behind an fstab entry or a device-mapper target. The two device lookups fail
 * differently: the fstab one returns an Error and leaves out untouched, while the stripe-cache one
 * falls back to the name it was given. The root prefix shifts only their file lookups; dmsetup
 * still runs against the real /dev.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "plat/platform.h"
#include "pkg/common/parse.h"

namespace fs = std::filesystem;

namespace common {

std::string TarvoServerBinFor(const std::string& client_dir) {
  if (!client_dir.empty() && fs::path(client_dir).is_absolute()) {
    const fs::path beside = fs::path(client_dir) / "tarvo_server";
    // A file that is present but not executable by this user is passed over, and the installed
    // path below is used instead.
    if (access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  std::string program_files;
  if (plat::program_files_dir(program_files) != 0) program_files.clear();
  fs::path root = fs::path(program_files) / "Corvalspire" / "bin" / "tarvo_server";
  // Without a program files folder the path starts out relative, and this anchors it:
  // Corvalspire/bin/tarvo_server becomes /Corvalspire/bin/tarvo_server.
  if (!root.is_absolute()) root = fs::path("/") / root;
  return root.lexically_normal().string();
}

std::string TarvoServerBin() {
  // Beside the client: the folder of the running program itself, as the kernel names it.
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, the empty folder skips the lookup beside the client.
  return TarvoServerBinFor(ec ? std::string() : self.parent_path().string());
}

namespace {

// An absolute path below the root prefix.
fs::path under_root(const std::string& root, const fs::path& path) {
  if (root.empty()) return path;
  // Joining an absolute path would discard the root, so its leading slash goes first: /tmp/t and
  // /dev/sda give /tmp/t/dev/sda.
  return fs::path(root) / path.relative_path();
}

bool all_digits(std::string_view s) {
  // Refusing empty text is what rejects a bare "dm-" or a field such as "8:".
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool IsDeviceMapperName(std::string_view name) { return name.starts_with("dm-") && all_digits(name.substr(3)); }

Error GetFSTABDevName(std::string_view text, std::string& out) { return GetFSTABDevName(text, out, ""); }

Error GetFSTABDevName(std::string_view text, std::string& out, const std::string& root) {
  const fs::path given = text.starts_with("UUID=") ? fs::path("/dev/disk/by-uuid") / std::string(text.substr(5))
                                                   : fs::path(std::string(text));
  fs::path path = given;
  if (!root.empty()) {
    // Only absolute paths lie in the tree; anything else is no device there.
    if (!given.is_absolute()) return Error::plain(fmt::format("lstat {}: not an absolute path", given.string()));
    path = under_root(root, given);
  }
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec) return Error::plain(fmt::format("lstat {}: {}", given.string(), ec.message()));
  // A path that is no link keeps its own last component; a link such as /dev/mapper/root pointing
  // to ../dm-0 yields dm-0.
  if (fs::is_symlink(st)) {
    path = fs::canonical(path, ec);
    if (ec) return Error::plain(fmt::format("readlink {}: {}", std::string(text), ec.message()));
  }
  out = path.filename().string();
  return {};
}

std::string GetStripecacheBackendDev(const std::string& name) { return GetStripecacheBackendDev(name, ""); }

std::string GetStripecacheBackendDev(const std::string& name, const std::string& root) {
  if (!IsDeviceMapperName(name)) return name;
  const plat::CapturedRun run = plat::process().run_captured({"dmsetup", "table", "/dev/" + name});
  if (run.failure != plat::RunFailure::none || run.exit_status != 0) return name;
  if (run.output.find("stripecache") == std::string::npos) return name;
  std::vector<std::string> fields;
  size_t pos = 0;
  while (pos < run.output.size()) {
    const size_t start = run.output.find_first_not_of(" \t\r\n", pos);
    if (start == std::string::npos) break;
    const size_t end = run.output.find_first_of(" \t\r\n", start);
    fields.push_back(run.output.substr(start, end == std::string::npos ? std::string::npos : end - start));
    pos = end == std::string::npos ? run.output.size() : end;
  }
  if (fields.size() < 5) return name;
  // In "0 2048 stripecache x 8:16" the fields count from zero, so this picks "8:16".
  const std::string& dev = fields[4];
  const size_t colon = dev.find(':');
  if (colon == std::string::npos || !all_digits(std::string_view(dev).substr(0, colon)) ||
      !all_digits(std::string_view(dev).substr(colon + 1))) {
    return name;
  }
  // Digits around the colon mean the field holds no slash or dots, so the joined path stays inside
  // /sys/dev/block. The entry there links to the device's own directory, whose last component is
  // the kernel name.
  const fs::path link = under_root(root, fs::path("/sys/dev/block") / dev);
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(link, ec)) || ec) return name;
  const fs::path target = fs::canonical(link, ec);
  if (ec) return name;
  return target.filename().string();
}

}  // namespace common
