// The `completion` command: a shell-completion script of the whole command tree.

#include <iostream>

#include "cmd/tarvoctl/root.h"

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
    const tvcmd::Command& top = c.root();
    if (args[0] == "bash")
      std::cout << tvcmd::BashCompletion(top);
    else if (args[0] == "zsh")
      std::cout << tvcmd::ZshCompletion(top);
    else
      std::cout << tvcmd::FishCompletion(top);
    std::cout << std::flush;
    return {};
  };
  root.add(std::move(cmd));
}

}  // namespace tarvoctl
