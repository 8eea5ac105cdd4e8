// The `completion` command, which writes a shell's completion script, and the hidden command that
// the scripts run on every completion request.

#include <iostream>

#include "cmd/tarvoctl/root.h"
#include "internal/tvapi/client.h"

namespace tarvoctl {
namespace {

const char* kCompletionLongHelp = R"(Generate the completion script of tarvoctl for a shell.

Bash:
  $ source <(tarvoctl completion bash)
  To load it for every session, write it once into the completion folder:
  $ tarvoctl completion bash > /etc/bash_completion.d/tarvoctl

Zsh:
  If completion is not yet enabled in your shell, enable it once:
  $ echo "autoload -U compinit; compinit" >> ~/.zshrc
  Then write the script into a folder of your fpath:
  $ tarvoctl completion zsh > "${fpath[1]}/_tarvoctl"
  and start a new shell.

Fish:
  $ tarvoctl completion fish | source
  To load it for every session:
  $ tarvoctl completion fish > ~/.config/fish/completions/tarvoctl.fish)";

}  // namespace

void AddCompletionCommand(tvcmd::Command& root) {
  auto cmd = std::make_unique<tvcmd::Command>();
  cmd->use = "completion [bash|zsh|fish]";
  cmd->short_help = "Generate completion script";
  cmd->long_help = kCompletionLongHelp;
  cmd->disable_flags_in_use_line = true;
  cmd->args = [](const tvcmd::Command&, const tvcmd::Args& args) -> common::Error {
    if (args.size() != 1) return common::Error::plain("accepts 1 arg(s), received " + std::to_string(args.size()));
    if (args[0] != "bash" && args[0] != "zsh" && args[0] != "fish")
      return common::Error::plain("invalid argument \"" + args[0] + "\" for \"tarvoctl completion\"");
    return {};
  };
  cmd->run = [](tvcmd::Command& c, const tvcmd::Args& args) -> common::Error {
    std::cout << tvcmd::CompletionScript(c.root(), args[0]) << std::flush;
    return {};
  };
  root.add(std::move(cmd));

  // "__complete <words before the typed one>... <typed>": the candidates and the directive, as the
  // scripts read them. It prints nothing else and always ends with status 0; the words are taken
  // as they are (no flag of this command), and no pre-run runs: the service is asked only by the
  // completion hook of the command on the line, at the port that the line names.
  auto complete = std::make_unique<tvcmd::Command>();
  complete->use = tvcmd::kCompleteCommand;
  complete->hidden = true;
  complete->disable_flag_parsing = true;
  complete->persistent_pre_run = [](tvcmd::Command&, const tvcmd::Args&) { return common::Error(); };
  complete->run = [](tvcmd::Command& c, const tvcmd::Args& args) -> common::Error {
    const tvcmd::Args words(args.begin(), args.empty() ? args.end() : args.end() - 1);
    const std::string typed = args.empty() ? "" : args.back();
    const auto reply = tvcmd::Complete(c.root(), words, typed, [](tvcmd::Command& line_cmd) {
      return !tvapi::SetPort(line_cmd.get_int32("daemon-port"));
    });
    std::cout << tvcmd::FormatCompletionReply(reply) << std::flush;
    return {};
  };
  root.add(std::move(complete));
}

}  // namespace tarvoctl
