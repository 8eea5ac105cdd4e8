// Shell-completion scripts of a command tree for bash, zsh and fish. Each script knows the tree
// as it was when the script was made: the command words (names and aliases) below each command
// and the flags that apply to it. The words typed so far are walked from the top to find the
// command being completed; flags and their values are skipped on the way.

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/tvcmd/command.h"

namespace tvcmd {
namespace {

// A text in single quotes for any of the three shells.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// fish quotes differently: inside single quotes only \\ and \' are special.
std::string fish_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

struct Node {
  const Command* cmd;
  std::string key;  // names from the top joined by blanks; "" for the root
};

void walk(const Command& c, const std::string& key, std::vector<Node>& out) {
  out.push_back({&c, key});
  for (const auto& child : c.children()) {
    if (child->hidden) continue;
    walk(*child, key.empty() ? child->name() : key + " " + child->name(), out);
  }
}

std::vector<Node> nodes_of(const Command& root) {
  std::vector<Node> nodes;
  walk(root, "", nodes);
  return nodes;
}

std::vector<std::string> words_of(const Command& c) {
  std::vector<std::string> words;
  for (const auto& child : c.children()) {
    if (child->hidden) continue;
    words.push_back(child->name());
    for (const auto& a : child->aliases) words.push_back(a);
  }
  return words;
}

std::vector<const Flag*> flags_of(const Command& c) {
  std::vector<const Flag*> flags = c.local_flags();
  for (const Flag* f : c.inherited_flags()) flags.push_back(f);
  return flags;
}

std::vector<std::string> flag_words(const Command& c) {
  std::vector<std::string> words = {"--help", "-h"};
  for (const Flag* f : flags_of(c)) {
    if (f->hidden) continue;
    words.push_back("--" + f->name);
    if (f->shorthand) words.push_back(std::string("-") + f->shorthand);
  }
  return words;
}

// Flags that take the next word as their value, as "--name" and "-x".
std::vector<std::string> valued_flag_words(const std::vector<Node>& nodes) {
  std::vector<std::string> words;
  auto add = [&](const std::string& w) {
    if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
  };
  for (const Node& n : nodes)
    for (const Flag* f : flags_of(*n.cmd)) {
      if (f->type == FlagType::boolean) continue;
      add("--" + f->name);
      if (f->shorthand) add(std::string("-") + f->shorthand);
    }
  return words;
}

std::string join(const std::vector<std::string>& v, const std::string& sep) { return fmt::format("{}", fmt::join(v, sep)); }

// The case labels "parent/word" that lead to each command, for the walk functions.
std::string child_cases(const std::vector<Node>& nodes, const std::string& indent, const std::string& arm_end,
                        const std::function<std::string(const std::string&)>& echo) {
  std::string s;
  for (const Node& n : nodes) {
    for (const auto& child : n.cmd->children()) {
      if (child->hidden) continue;
      const std::string key = n.key.empty() ? child->name() : n.key + " " + child->name();
      std::vector<std::string> labels;
      labels.push_back(quote(n.key + "/" + child->name()));
      for (const auto& a : child->aliases) labels.push_back(quote(n.key + "/" + a));
      s += indent + join(labels, "|") + ") " + echo(key) + " ;;" + arm_end + "\n";
    }
  }
  return s;
}

}  // namespace

std::string BashCompletion(const Command& root) {
  const std::string prog = root.name();
  const std::string fn = "_" + prog;
  const auto nodes = nodes_of(root);
  std::string s = fmt::format("# bash completion for {0}\n# Load with: source <({0} completion bash)\n\n", prog);
  s += fn + "_child() {\n    case \"$1/$2\" in\n";
  s += child_cases(nodes, "        ", "", [](const std::string& key) { return "echo " + quote(key); });
  s += "    esac\n}\n\n";
  s += fn + "() {\n";
  s += "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" cmdpath=\"\" next w i skip=0\n";
  s += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
  s += "        w=\"${COMP_WORDS[i]}\"\n";
  s += "        if ((skip)); then skip=0; continue; fi\n";
  s += "        case \"$w\" in\n";
  const auto valued = valued_flag_words(nodes);
  if (!valued.empty()) {
    std::vector<std::string> q;
    for (const auto& v : valued) q.push_back(quote(v));
    s += "            " + join(q, "|") + ") skip=1; continue ;;\n";
  }
  s += "            -*) continue ;;\n";
  s += "        esac\n";
  s += "        next=\"$(" + fn + "_child \"$cmdpath\" \"$w\")\"\n";
  s += "        [[ -n \"$next\" ]] && cmdpath=\"$next\"\n";
  s += "    done\n";
  s += "    local words flags\n";
  s += "    case \"$cmdpath\" in\n";
  for (const Node& n : nodes) {
    s += "        " + quote(n.key) + ") words=" + quote(join(words_of(*n.cmd), " ")) +
         "; flags=" + quote(join(flag_words(*n.cmd), " ")) + " ;;\n";
  }
  s += "    esac\n";
  s += "    if [[ \"$cur\" == -* ]]; then\n";
  s += "        COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\"))\n";
  s += "    else\n";
  s += "        COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n";
  s += "    fi\n";
  s += "}\n\n";
  s += "complete -o default -F " + fn + " " + prog + "\n";
  return s;
}

std::string ZshCompletion(const Command& root) {
  const std::string prog = root.name();
  const std::string fn = "_" + prog;
  const auto nodes = nodes_of(root);
  std::string s = fmt::format("#compdef {0}\n# zsh completion for {0}\n\n", prog);
  s += fn + "_child() {\n    case \"$1/$2\" in\n";
  s += child_cases(nodes, "        ", "", [](const std::string& key) { return "print -r -- " + quote(key); });
  s += "    esac\n}\n\n";
  s += fn + "() {\n";
  s += "    local cmdpath=\"\" next w i skip=0\n";
  s += "    for ((i = 2; i < CURRENT; i++)); do\n";
  s += "        w=\"${words[i]}\"\n";
  s += "        if ((skip)); then skip=0; continue; fi\n";
  s += "        case \"$w\" in\n";
  const auto valued = valued_flag_words(nodes);
  if (!valued.empty()) {
    std::vector<std::string> q;
    for (const auto& v : valued) q.push_back(quote(v));
    s += "            (" + join(q, "|") + ") skip=1; continue ;;\n";
  }
  s += "            (-*) continue ;;\n";
  s += "        esac\n";
  s += "        next=\"$(" + fn + "_child \"$cmdpath\" \"$w\")\"\n";
  s += "        [[ -n \"$next\" ]] && cmdpath=\"$next\"\n";
  s += "    done\n";
  s += "    local -a cmds flags\n";
  s += "    case \"$cmdpath\" in\n";
  for (const Node& n : nodes) {
    std::vector<std::string> described;
    for (const auto& child : n.cmd->children()) {
      if (child->hidden) continue;
      std::string desc = child->short_help;
      std::string escaped;
      for (char c : desc) {
        if (c == ':') escaped += '\\';
        escaped += c;
      }
      described.push_back(quote(child->name() + ":" + escaped));
      for (const auto& a : child->aliases) described.push_back(quote(a + ":" + escaped));
    }
    std::vector<std::string> fl;
    for (const auto& f : flag_words(*n.cmd)) fl.push_back(quote(f));
    s += "        (" + quote(n.key) + ") cmds=(" + join(described, " ") + "); flags=(" + join(fl, " ") + ") ;;\n";
  }
  s += "    esac\n";
  s += "    if [[ \"${words[CURRENT]}\" == -* ]]; then\n";
  s += "        compadd -a flags\n";
  s += "    elif (( ${#cmds} )); then\n";
  s += "        _describe -t commands 'command' cmds\n";
  s += "    else\n";
  s += "        _files\n";
  s += "    fi\n";
  s += "}\n\n";
  s += "if [[ \"${funcstack[1]}\" == \"" + fn + "\" ]]; then\n";
  s += "    " + fn + " \"$@\"\n";
  s += "else\n";
  s += "    compdef " + fn + " " + prog + "\n";
  s += "fi\n";
  return s;
}

std::string FishCompletion(const Command& root) {
  const std::string prog = root.name();
  const std::string fn = "__" + prog;
  const auto nodes = nodes_of(root);
  std::string s = fmt::format("# fish completion for {0}\n# Load with: {0} completion fish | source\n\n", prog);
  s += "function " + fn + "_child\n    switch \"$argv[1]/$argv[2]\"\n";
  for (const Node& n : nodes) {
    for (const auto& child : n.cmd->children()) {
      if (child->hidden) continue;
      const std::string key = n.key.empty() ? child->name() : n.key + " " + child->name();
      std::vector<std::string> labels = {fish_quote(n.key + "/" + child->name())};
      for (const auto& a : child->aliases) labels.push_back(fish_quote(n.key + "/" + a));
      s += "        case " + join(labels, " ") + "\n            echo " + fish_quote(key) + "\n";
    }
  }
  s += "    end\nend\n\n";
  s += "function " + fn + "_path\n";
  s += "    set -l cmdpath ''\n";
  s += "    set -l skip 0\n";
  s += "    for w in (commandline -opc)[2..-1]\n";
  s += "        if test $skip -eq 1\n            set skip 0\n            continue\n        end\n";
  const auto valued = valued_flag_words(nodes);
  if (!valued.empty()) {
    std::vector<std::string> q;
    for (const auto& v : valued) q.push_back(fish_quote(v));
    s += "        if contains -- $w " + join(q, " ") + "\n            set skip 1\n            continue\n        end\n";
  }
  s += "        if string match -q -- '-*' $w\n            continue\n        end\n";
  s += "        set -l next (" + fn + "_child \"$cmdpath\" $w)\n";
  s += "        if test -n \"$next\"\n            set cmdpath $next\n        end\n";
  s += "    end\n";
  s += "    echo $cmdpath\n";
  s += "end\n\n";
  s += "function " + fn + "_at\n    test (" + fn + "_path) = \"$argv[1]\"\nend\n\n";
  s += "complete -c " + prog + " -f\n";
  for (const Node& n : nodes) {
    const std::string cond = fish_quote(fn + "_at " + quote(n.key));
    for (const auto& child : n.cmd->children()) {
      if (child->hidden) continue;
      s += "complete -c " + prog + " -n " + cond + " -a " + fish_quote(child->name()) + " -d " +
           fish_quote(child->short_help) + "\n";
    }
    s += "complete -c " + prog + " -n " + cond + " -s h -l help -d " + fish_quote("help for " + n.cmd->name()) + "\n";
    for (const Flag* f : flags_of(*n.cmd)) {
      if (f->hidden) continue;
      std::string line = "complete -c " + prog + " -n " + cond;
      if (f->shorthand) line += std::string(" -s ") + f->shorthand;
      line += " -l " + f->name;
      if (f->type != FlagType::boolean) line += " -r";
      line += " -d " + fish_quote(f->help);
      s += line + "\n";
    }
  }
  return s;
}

}  // namespace tvcmd
