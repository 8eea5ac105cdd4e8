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
    if (access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  std::string program_files;
  if (plat::system().program_files_dir(program_files) != 0) program_files.clear();
  fs::path root = fs::path(program_files) / "Corvalspire" / "bin" / "tarvo_server";
  if (!root.is_absolute()) root = fs::path("/") / root;
  return root.lexically_normal().string();
}

std::string TarvoServerBin() {
  // Beside the client: the folder of the running program itself, as the kernel names it.
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return TarvoServerBinFor(ec ? std::string() : self.parent_path().string());
}

Error GetFSTABDevName(std::string_view text, std::string& out) {
  fs::path path = text.starts_with("UUID=") ? fs::path("/dev/disk/by-uuid") / std::string(text.substr(5))
                                             : fs::path(std::string(text));
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec) return Error::plain(fmt::format("lstat {}: {}", path.string(), ec.message()));
  if (fs::is_symlink(st)) {
    path = fs::canonical(path, ec);
    if (ec) return Error::plain(fmt::format("readlink {}: {}", std::string(text), ec.message()));
  }
  out = path.filename().string();
  return {};
}

std::string GetStripecacheBackendDev(const std::string& name) {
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
  const fs::path link = fs::path("/sys/dev/block") / fields[4];
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(link, ec)) || ec) return name;
  const fs::path target = fs::canonical(link, ec);
  if (ec) return name;
  return target.filename().string();
}

}  // namespace common
