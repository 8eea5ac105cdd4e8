// edit config sed: store SED keys of drives, typed at a prompt without echo or read from a key file.
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "internal/subcmd/describe/text_rules.h"
#include "internal/subcmd/edit/sed_key.h"
#include "internal/tvapi/client.h"
#include "internal/tvcmd/command.h"
#include "internal/tvoutput/output.h"
#include "internal/tvprompt/prompt.h"
#include "pkg/common/parse.h"
#include "tarvoapi_public.pb.h"
#include "tvshared/display_text.h"
#include "tvshared/sed_key.h"

namespace edit {
namespace {

std::string trim_blanks(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

void set_key(tvapi::SedConfig& conf, const std::string& guid, const std::string& key) {
  tvapi::SedKey k;
  (*k.mutable_range_key())[0] = key;
  (*conf.mutable_key_map())[guid] = std::move(k);
}

}  // namespace

common::Error ReadSedKey(const std::string& file_name, tvapi::SedConfig& conf) {
  // Opened without waiting for a writer (a FIFO), and looked at before anything is read.
  const int fd = ::open(file_name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return common::Error::plain(fmt::format("open {}: {}", file_name, std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return common::Error::plain(fmt::format("stat {}: {}", file_name, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return common::Error::plain(fmt::format("{} is not a regular file", file_name));
  if (static_cast<uint64_t>(st.st_size) > kMaxSedKeyFileSize)
    return common::Error::plain(fmt::format("{} is larger than {} bytes", file_name, kMaxSedKeyFileSize));
  // A file that grows while it is read (or one whose size the system does not tell) stops at the
  // limit all the same.
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::Error::plain(fmt::format("read {}: {}", file_name, std::strerror(errno)));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxSedKeyFileSize)
      return common::Error::plain(fmt::format("{} is larger than {} bytes", file_name, kMaxSedKeyFileSize));
  }
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = trim_blanks(line);
    if (line.empty()) continue;
    // Keys may hold blanks; only the blanks around the GUID and the key are dropped. The line itself
    // is never shown, as it holds a key.
    const size_t comma = line.find(',');
    if (comma == std::string::npos || line.find(',', comma + 1) != std::string::npos)
      return common::Error::plain(fmt::format("Invalid format in file {}, line {}", file_name, number));
    const std::string guid = trim_blanks(line.substr(0, comma));
    const std::string key = trim_blanks(line.substr(comma + 1));
    if (!common::IsValidGUID(guid))
      return common::Error::plain(fmt::format("Invalid GUID: {}", tvshared::escape_controls(guid)));
    if (!tvshared::sed_key_usable(key))
      return common::Error::plain(fmt::format("Empty key in file {}, line {}", file_name, number));
    set_key(conf, guid, key);
  }
  return {};
}

namespace {

tvapi::ConfigEditRequest g_request;

common::Error pre_run(tvcmd::Command& cmd, const tvcmd::Args& args) {
  g_request = tvapi::ConfigEditRequest();
  if (std::string m = common::MinArgs(args, 1); !m.empty())
    return describe::report(cmd, tvoutput::SyntaxError("{}", m));
  if (args[0] != "sed") return describe::report(cmd, tvoutput::NonExistError("Unknown config:  {}", tvshared::escape_controls(args[0])));
  if (std::string m = common::MinArgs(args, 2); !m.empty())
    return describe::report(cmd, tvoutput::SyntaxError("{}", m));
  g_request.set_type(tvapi::CT_SED);
  tvapi::SedConfig& conf = *g_request.mutable_sed_conf();
  if (args[1] == "file") {
    if (std::string m = common::ExactArgs(args, 3); !m.empty())
      return describe::report(cmd, tvoutput::SyntaxError("{}", m));
    if (common::Error e = ReadSedKey(args[2], conf))
      return describe::report(cmd, tvoutput::SyntaxError("{}: {}", e.message(), args[2]));
    return {};
  }
  if (std::string m = common::ExactArgs(args, 2); !m.empty())
    return describe::report(cmd, tvoutput::SyntaxError("{}", m));
  // The refused text is shown escaped: it may hold what a terminal would act on.
  if (!common::IsValidGUID(args[1]))
    return describe::report(cmd, tvoutput::GeneralError("Invalid GUID: {}", tvshared::escape_controls(args[1])));
  std::cout << "Enter Key: " << std::flush;
  std::string key;
  // Not echoed; Ctrl+C there puts the terminal back and is a read failure like the end of input.
  if (tvprompt::ReadLine(key, false)) return describe::report(cmd, tvoutput::SyntaxError("Failed to read key"));
  // A drive locked with an empty key could not be unlocked again.
  if (!tvshared::sed_key_usable(key)) return describe::report(cmd, tvoutput::SyntaxError("Empty key"));
  set_key(conf, args[1], key);
  return {};
}

common::Error run(tvcmd::Command& cmd, const tvcmd::Args&) {
  tvapi::RunStep step;
  tvapi::ConfigEditReply reply;
  common::Error e = tvapi::StartRunStep(step);
  if (!e) e = tvapi::StatusError(step.client->ConfigEdit(step.deadline, g_request, &reply));
  g_request.Clear();  // the keys are not kept beyond the call
  return describe::report(cmd, e);
}

const tvcmd::Registration reg("edit", [](tvcmd::Command& cmd) {
  cmd.use = "config <config_name> <value>";
  cmd.aliases = {"conf"};
  cmd.short_help = "Edit a global config";
  cmd.long_help = "Edit a global config.";
  cmd.example =
      "  # Store the SED key of one drive; the key is asked for and not echoed\n"
      "  tarvoctl edit config sed nqn.2014-08.org.nvmexpress:uuid:0001\n"
      "  # Store the SED keys listed in a key file\n"
      "  tarvoctl edit config sed file keys.txt\n"
      "\n"
      "Key file: one drive per line, its NQN or WWID, a comma and its key:\n"
      "  <NQN1/WWID1>, <KEY1>\n"
      "  <NQN2/WWID2>, <KEY2>";
  cmd.pre_run = pre_run;
  cmd.run = run;
});

}  // namespace
}  // namespace edit
