#include "cmd/tarvoctl/root.h"

#include <fmt/format.h>

#include <csignal>
#include <iostream>

#include "internal/tvapi/client.h"
#include "internal/tvlog/tvlog.h"
#include "internal/tvoutput/output.h"
#include "tvshared/default_port.h"
#include "tvshared/display_text.h"

#ifndef TARVO_VERSION_TEXT
#define TARVO_VERSION_TEXT "2.1.0-1"
#endif
#ifndef TARVO_BUILD_MODE
#define TARVO_BUILD_MODE "release"
#endif

namespace tarvoctl {
namespace {

std::string& command_line() {
  static std::string line;
  return line;
}

// The words of the command line, for the flag-error hook: a parser that failed hands over no value.
std::vector<std::string>& command_words() {
  static std::vector<std::string> words;
  return words;
}

// The value of --format that the command line gives (the last one wins); "" when none.
std::string format_on_command_line(const std::vector<std::string>& words) {
  std::string value;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--") break;
    if (words[i] == "--format" && i + 1 < words.size()) {
      value = words[++i];
    } else if (words[i].rfind("--format=", 0) == 0) {
      value = words[i].substr(9);
    }
  }
  return value;
}

const char* kRootLongHelp = R"(Welcome to Corvalspire Management Tool

Make a RAID5 virtual drive from three NVMe drives:
  1. Take the NVMe drives under management (pick them from the list shown):
       tarvoctl icreate pd
  2. Make a RAID5 drive group of physical drives 0, 1 and 2:
       tarvoctl create dg RAID5 0-2
  3. Make a virtual drive that takes the whole drive group 0:
       tarvoctl create vd 0
  4. See the new virtual drive:
       tarvoctl list vd

Every command ends with the status code of its result: 0 on success, 3 for bad arguments or flags,
9 when the service is not running, and the service's own code when it refuses a call. The system
keeps only the low 8 bits of it, so a batch command that partly failed (1001) ends with 233.)";

}  // namespace

// Defined in version.cc and completion.cc.
void AddVersionCommand(tvcmd::Command& root);
void AddCompletionCommand(tvcmd::Command& root);

void SetCommandLine(std::string line) { command_line() = std::move(line); }

const char* ClientVersion() { return TARVO_VERSION_TEXT; }

std::unique_ptr<tvcmd::Command> BuildRootCommand() {
  auto root = std::make_unique<tvcmd::Command>();
  root->use = "tarvoctl";
  root->long_help = kRootLongHelp;
  root->persistent_pre_run = RootPreRun;
  root->run = [](tvcmd::Command& cmd, const tvcmd::Args&) -> common::Error {
    std::cout << cmd.help_text() << std::flush;
    return {};
  };
  root->flag_error = FlagParseError;
  root->persistent_flags.add_bool("verbosity", 0, false, "output verbosity");
  root->persistent_flags.add_text("format", 0, "default", "output format <default|json>");
  root->persistent_flags.add_int32("daemon-port", 0, tvshared::kDefaultPort, "TARVO Daemon Port");
  AddVersionCommand(*root);
  AddCompletionCommand(*root);
  tvcmd::AddRegisteredCommands(*root);
  return root;
}

bool CheckFirstArg(const tvcmd::Command& root, const std::vector<std::string>& args) {
  if (args.empty()) return true;
  for (const auto& c : root.children())
    if (c->has_name_or_alias(args[0])) return true;
  std::cout << fmt::format("Unknown command {}\n", tvshared::escape_controls(args[0])) << std::flush;
  std::cerr << root.usage_text() << std::flush;
  return false;
}

common::Error RootPreRun(tvcmd::Command& cmd, const tvcmd::Args& args) {
  if (cmd.get_bool("verbosity")) {
    tvlog::SetConsoleLogLvl(tvlog::Level::debug);
    tvlog::SetFileLogLvl(tvlog::Level::debug);
  } else {
    tvlog::SetConsoleLogLvl(tvlog::Level::info);
    tvlog::SetFileLogLvl(std::string_view(TARVO_BUILD_MODE) == "debug" ? tvlog::Level::debug : tvlog::Level::info);
  }
  tvoutput::SetOutputFormat(cmd.get_text("format"));
  // One line per run: control characters of the arguments are escaped as the service's log
  // escapes them, so that no argument starts a line of its own or drives a terminal.
  tvlog::FileInfof("{}", tvshared::escape_controls(command_line()));
  if (tvapi::SetPort(cmd.get_int32("daemon-port"))) {
    tvoutput::PrintGeneralError(cmd, "Invalid TARVO daemon port");
    // The run ends here with status 1.
    return common::Error::status(1, "Invalid TARVO daemon port");
  }
  return {};
}

common::Error FlagParseError(tvcmd::Command& cmd, const common::Error& err) {
  std::string text = err.message();
  if (text.find(tvcmd::kIntegerParseMarker) != std::string::npos) {
    for (const auto* set : {&cmd.flags, &cmd.persistent_flags}) {
      for (const auto& f : set->all()) {
        if (text.find(f.name) != std::string::npos) {
          text = text.substr(0, text.find(':'));
          break;
        }
      }
    }
  }
  // The root pre-run has not run: a --format json on the line still gets its envelope.
  if (format_on_command_line(command_words()) == "json") tvoutput::SetOutputFormat("json");
  tvoutput::OutputCommandResult(cmd, common::Error::plain(text));
  return common::Error::status(tvoutput::kCodeSyntax, text);
}

int Execute(tvcmd::Command& root, const std::vector<std::string>& args) {
  tvcmd::Command* chosen = &root;
  command_words() = args;
  const common::Error err = tvcmd::Execute(root, args, &chosen);
  const tvoutput::CodeMessage cm = tvoutput::ExtractCodeMessage(err);
  if (cm.code == tvoutput::kCodeSyntax) std::cerr << chosen->usage_text() << std::flush;
  return static_cast<int>(cm.code);
}

int Run(int argc, char** argv) {
  // A reader that went away (tarvoctl list | head -1) must not end the run: output failures are
  // ignored.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  command_line() = fmt::format("{}", fmt::join(argv, argv + argc, " "));
  tvlog::New();
  auto root = BuildRootCommand();
  if (!CheckFirstArg(*root, args)) {
    tvlog::Free();
    return 0;
  }
  const int status = tarvoctl::Execute(*root, args);
  tvlog::Free();
  return status;
}

}  // namespace tarvoctl
