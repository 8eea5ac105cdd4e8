// restore config: with the service stopped, finds the configuration copies in the metadata areas
// of the drives, lets the administrator pick one (or picks it with --auto) and writes it back as
// the service's configuration file.
//
// The NVMe controllers on the product's controller driver are first handed to another driver so
// that their disks can be read; when nothing is restored (cancelled, refused, failed, or no copy
// found) they are handed back, so that the service finds its drives as it left them.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "internal/subcmd/restore/copy_reader.h"
#include "internal/subcmd/restore/windowslib.h"
#include "internal/tvcmd/command.h"
#include "internal/tvoutput/output.h"
#include "internal/tvprompt/prompt.h"
#include "internal/tvutils/tvutils.h"
#include "plat/platform.h"
#include "tarvoapi_private.pb.h"
#include "tvshared/metadata_header.h"
#include "tvshared/service_lock.h"

namespace restore {
namespace {

namespace fs = std::filesystem;

constexpr const char* kConfWindowsPath = "C:\\Program Files\\Corvalspire\\conf\\tarvo.conf";
constexpr const char* kServiceLogWindowsPath = "C:\\Program Files\\Corvalspire\\logs\\tarvo_server.stdout.log";

struct DevInfo {
  int fd = 0;
  std::string name;
};

// What the pre-run found and changed, for the run step of the same command line.
struct RestoreState {
  std::vector<DevInfo> devs;
  std::vector<windowslib::DriverSwap> swaps;
};
RestoreState& state() {
  static RestoreState s;
  return s;
}

std::string conf_path() { return plat::host_path(kConfWindowsPath); }

// Reads one disk's copy; prints why it is skipped and returns nothing when there is none to use.
std::optional<TarvoConfigInfo> scan_disk(const DevInfo& dev) {
  plat::OpenArgs args;
  args.access = plat::kGenericRead;
  args.share = plat::kFileShareRead | plat::kFileShareWrite;
  args.disposition = plat::kOpenExisting;
  plat::WinError err = 0;
  const plat::Handle h = plat::device_io().open(dev.name, args, err);
  if (h == plat::kInvalidHandle) {
    std::cerr << fmt::format("Skip {}: CreateFile() failed: {}\n", dev.name, windowslib::ErrorText(err));
    return std::nullopt;
  }
  struct Closer {
    plat::Handle h;
    ~Closer() { plat::device_io().close(h); }
  } closer{h};

  uint64_t blocks = 0;
  uint32_t block_length = 0;
  if ((err = windowslib::QueryDiskSizeByHandle(h, blocks, block_length)) != 0) {
    std::cerr << fmt::format("Skip {}: QueryDiskSizeByHandle() failed: {}\n", dev.name, windowslib::ErrorText(err));
    return std::nullopt;
  }
  // The area lies 64 MiB before the end of the disk rounded down to 4 KiB, counted in bytes.
  std::optional<uint64_t> offset;
  if (block_length != 0 && blocks <= UINT64_MAX / block_length) {
    offset = tvshared::restore_area_offset(blocks * block_length);
  }
  if (!offset) {
    std::cerr << fmt::format("Skip {}: disk too small for a config copy ({} blocks of {} bytes)\n", dev.name, blocks,
                             block_length);
    return std::nullopt;
  }
  if ((err = windowslib::SeekFile(h, *offset)) != 0) {
    std::cerr << fmt::format("Skip {}: SeekFile() failed: {}\n", dev.name, windowslib::ErrorText(err));
    return std::nullopt;
  }
  return read_config_copy(dev.name, [h](std::string& buffer) { return windowslib::ReadFull(h, buffer); });
}

// An integer as typed, with the base prefixes 0x, 0o (or a leading 0) and 0b.
std::optional<int64_t> parse_selection(const std::string& word) {
  std::string_view s = word;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0 || d >= base) return std::nullopt;
    if (value > (static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return std::nullopt;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

// Writes the file atomically: a temporary file beside it, flushed, renamed over it. Nothing else is
// left in the folder.
common::Error write_conf(const std::string& path, const std::string& bytes) {
  const fs::path target = path;
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return common::Error::plain(fmt::format("mkdir {}: {}", target.parent_path().string(), ec.message()));
  std::string tmpl = target.string() + ".XXXXXX";
  const int fd = mkstemp(tmpl.data());
  if (fd < 0) return common::Error::plain(fmt::format("create {}: {}", tmpl, std::strerror(errno)));
  auto fail = [&](const std::string& what) {
    const std::string text = fmt::format("{} {}: {}", what, tmpl, std::strerror(errno));
    ::close(fd);
    ::unlink(tmpl.c_str());
    return common::Error::plain(text);
  };
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    ::unlink(tmpl.c_str());
    return common::Error::plain(fmt::format("close {}: {}", tmpl, std::strerror(errno)));
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    const std::string text = fmt::format("rename {}: {}", target.string(), std::strerror(errno));
    ::unlink(tmpl.c_str());
    return common::Error::plain(text);
  }
  // The rename itself reaches the disk with the folder.
  if (const int dfd = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// The candidate --auto takes: refused across systems; within one system the highest epoch, then
// the newest copy, then the first found.
common::Error auto_select(const tvcmd::Command& cmd, const std::vector<TarvoConfigInfo>& cands, size_t& chosen) {
  std::vector<std::string> uuids;
  for (const auto& c : cands) {
    if (std::find(uuids.begin(), uuids.end(), c.Uuid) == uuids.end()) uuids.push_back(c.Uuid);
  }
  if (uuids.size() > 1) {
    return tvoutput::PrintGeneralError(
        cmd, "Configs of more than one system found (UUID {}); run without --auto and select one",
        fmt::join(uuids, ", "));
  }
  chosen = 0;
  for (size_t i = 1; i < cands.size(); ++i) {
    const auto& a = cands[i].Config;
    const auto& b = cands[chosen].Config;
    if (a.config_epoch() > b.config_epoch() ||
        (a.config_epoch() == b.config_epoch() && cands[i].Timestamp > cands[chosen].Timestamp)) {
      chosen = i;
    }
  }
  return {};
}

common::Error restore_run(tvcmd::Command& cmd, bool& restored) {
  restored = false;
  std::vector<TarvoConfigInfo> cands;
  for (const auto& dev : state().devs) {
    if (auto info = scan_disk(dev)) cands.push_back(std::move(*info));
  }
  if (cands.empty()) {
    std::cout << "No tarvo.conf found\n";
    return {};
  }
  std::cout << "Found the following configs:\n";
  for (size_t i = 0; i < cands.size(); ++i) std::cout << candidate_line(i, cands[i]);

  const std::string path = conf_path();
  size_t chosen = 0;
  std::string bytes;
  if (cmd.get_bool("auto")) {
    if (common::Error e = auto_select(cmd, cands, chosen)) return e;
    std::cout << "Automatically selected " << candidate_line(chosen, cands[chosen]);
    if (!cands[chosen].Config.SerializeToString(&bytes)) {
      return tvoutput::PrintGeneralError(cmd, "Failed to marshal tarvo config, err = {}", "serialisation failed");
    }
    std::cout << "Restore to " << path << "\n";
  } else {
    std::cout << fmt::format("Please select one config to restore (0-{}): ", cands.size() - 1);
    std::string word;
    // The end of the input is no answer that parses; an interrupt cancels.
    if (common::Error e = tvprompt::ReadWord(word)) {
      if (e.message() == tvprompt::kInterrupted) return tvoutput::PrintOperationCanceled(cmd, "operation canceled");
      word.clear();
    }
    const std::optional<int64_t> n = parse_selection(word);
    if (!n || *n < 0 || *n >= static_cast<int64_t>(cands.size())) {
      return tvoutput::PrintGeneralError(cmd, "Invalid selection: {}", n ? std::to_string(*n) : word);
    }
    chosen = static_cast<size_t>(*n);
    if (!cands[chosen].Config.SerializeToString(&bytes)) {
      return tvoutput::PrintGeneralError(cmd, "Failed to marshal tarvo config, err = {}", "serialisation failed");
    }
    std::cout << "Restore to " << path << " (y/N)?: ";
    std::string answer;
    if (tvprompt::ReadWord(answer) || answer.empty() || answer == "n" || answer == "N") {
      return tvoutput::PrintOperationCanceled(cmd, "operation canceled");
    }
    if (answer != "y" && answer != "Y") return tvoutput::PrintGeneralError(cmd, "Unknown answer: {}", answer);
  }
  if (common::Error e = write_conf(path, bytes)) {
    return tvoutput::PrintGeneralError(cmd, "Failed to export tarvo config, err = {}", e.message());
  }
  restored = true;
  tvoutput::PrintCommandResult(cmd, {}, "tarvo.conf");
  return {};
}

const tvcmd::Registration reg("restore", [](tvcmd::Command& cmd) {
  cmd.use = "config";
  cmd.aliases = {"conf"};
  cmd.short_help = "Restore config file";
  cmd.long_help = "Restore config file";
  cmd.example = "  # Scan all NVMe and SCSI drives and restore the latest config\n  tarvoctl restore config --auto";
  cmd.flags.add_bool("auto", 'a', false, "Automatically selects the latest config");
  cmd.pre_run = [](tvcmd::Command& c, const tvcmd::Args& args) -> common::Error {
    state() = {};
    if (!args.empty()) return tvoutput::PrintSyntaxError(c, "Requires no argument");
    // The ping reaches only a service on the port asked; the lock that every running service
    // holds tells of one on any port, or of one that does not answer yet.
    if (tvutils::CheckTarvoServer() || tvshared::service_lock_held(plat::host_path(kServiceLogWindowsPath))) {
      return tvoutput::PrintGeneralError(c,
                                         "Please stop the tarvo service before restoring the config, and restart the "
                                         "tarvo service after restored the config.");
    }
    state().swaps = windowslib::FindAndUnbindDriver(windowslib::kTarvoNvmeDriverKeyword);
    std::vector<std::string> names;
    if (!windowslib::EnumPhysicalDrives(names)) {
      windowslib::UndoDriverSwaps(state().swaps);
      state() = {};
      return tvoutput::PrintGeneralError(c, "Failed to enumerate devices");
    }
    for (auto& n : names) state().devs.push_back({0, std::move(n)});
    return {};
  };
  cmd.run = [](tvcmd::Command& c, const tvcmd::Args&) -> common::Error {
    bool restored = false;
    common::Error e = restore_run(c, restored);
    // Nothing restored: the controllers go back to the product's driver.
    if (!restored) windowslib::UndoDriverSwaps(state().swaps);
    state() = {};
    return e;
  };
});

}  // namespace
}  // namespace restore
