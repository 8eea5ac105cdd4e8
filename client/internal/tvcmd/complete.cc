// Completion of a command line: the candidates for the word being typed, found by walking the
// words before it through the tree as a run would, without running anything but the completion
// hook of the command reached.

#include <algorithm>
#include <string>
#include <vector>

#include "internal/tvcmd/command.h"

namespace tvcmd {
namespace {

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

Flag* find_flag(Command& cmd, const std::string& word) {
  if (starts_with(word, "--")) return cmd.lookup_flag(word.substr(2));
  for (Flag* f : cmd.flags_in_scope())
    if (f->shorthand == word[1]) return f;
  return nullptr;
}

// What the words after the command path hold.
struct LineScan {
  Args positionals;
  bool value_pending = false;  // the last word is a flag whose value is the word being typed
  bool bad_value = false;      // a flag value that the run would refuse
};

void set_value(Flag& f, const std::string& value, LineScan& scan) {
  switch (f.type) {
    case FlagType::boolean: return;
    case FlagType::text: f.value = value; break;
    case FlagType::texts: f.values.push_back(value); break;
    default: {
      std::string canonical;
      if (!ParseIntegerValue(f, value, canonical)) {
        scan.bad_value = true;
        return;
      }
      f.value = canonical;
    }
  }
  f.changed = true;
}

// Flags and their values as the run would read them: "--name value", "--name=value", "-x value",
// "-xvalue"; everything after "--" is positional. Unknown flags are passed over.
LineScan scan_line(Command& cmd, const Args& words) {
  LineScan scan;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      scan.positionals.insert(scan.positionals.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      break;
    }
    if (w.size() < 2 || w[0] != '-') {
      scan.positionals.push_back(w);
      continue;
    }
    const bool long_form = starts_with(w, "--");
    const size_t eq = long_form ? w.find('=') : std::string::npos;
    const std::string flag_word = long_form ? w.substr(0, eq) : w.substr(0, 2);
    Flag* f = find_flag(cmd, flag_word);
    if (!f || f->type == FlagType::boolean) continue;
    if (eq != std::string::npos) {
      set_value(*f, w.substr(eq + 1), scan);
    } else if (!long_form && w.size() > 2) {
      set_value(*f, w.substr(2), scan);
    } else if (i + 1 < words.size()) {
      set_value(*f, words[++i], scan);
    } else {
      scan.value_pending = true;
    }
  }
  return scan;
}

void add_if_typed(CompletionReply& reply, const std::string& word, const std::string& typed, const std::string& description) {
  if (starts_with(word, typed)) reply.candidates.push_back({word, description});
}

CompletionReply flag_candidates(Command& cmd, const std::string& typed) {
  CompletionReply reply;
  reply.directive = kCompNoFiles;
  if (!cmd.parent()) return reply;  // the first word must be a command
  if (!cmd.lookup_flag("help")) {
    add_if_typed(reply, "--help", typed, "help for " + cmd.name());
    add_if_typed(reply, "-h", typed, "help for " + cmd.name());
  }
  for (const Flag* f : cmd.flags_in_scope()) {
    if (f->hidden) continue;
    add_if_typed(reply, "--" + f->name, typed, f->help);
    if (f->shorthand) add_if_typed(reply, std::string("-") + f->shorthand, typed, f->help);
  }
  return reply;
}

CompletionReply command_candidates(const Command& cmd, const std::string& typed) {
  CompletionReply reply;
  reply.directive = kCompNoFiles;
  // Names; an alias only where the typed text begins no name of that command (ls, but not l, for
  // list), so that the list stays one entry a command.
  for (const auto& child : cmd.children()) {
    if (child->hidden) continue;
    if (starts_with(child->name(), typed)) {
      reply.candidates.push_back({child->name(), child->short_help});
      continue;
    }
    for (const auto& alias : child->aliases) add_if_typed(reply, alias, typed, child->short_help);
  }
  return reply;
}

bool has_visible_children(const Command& cmd) {
  return std::any_of(cmd.children().begin(), cmd.children().end(), [](const auto& c) { return !c->hidden; });
}

}  // namespace

CompletionReply Complete(Command& root, const Args& words, const std::string& typed, const CompletionGate& gate) {
  std::vector<size_t> consumed;
  Command& cmd = FindCommand(root, words, consumed);
  Args rest;
  for (size_t i = 0; i < words.size(); ++i)
    if (std::find(consumed.begin(), consumed.end(), i) == consumed.end()) rest.push_back(words[i]);
  const LineScan scan = scan_line(cmd, rest);

  // The value of a flag: whatever the shell offers by itself.
  if (scan.value_pending || (starts_with(typed, "--") && typed.find('=') != std::string::npos)) return {};
  if (starts_with(typed, "-")) return flag_candidates(cmd, typed);
  if (scan.positionals.empty() && has_visible_children(cmd)) return command_candidates(cmd, typed);
  if (!cmd.complete) return {};

  CompletionReply reply;
  reply.directive = kCompNoFiles;
  if (scan.bad_value || (gate && !gate(cmd))) return reply;
  const common::Completion c = cmd.complete(cmd, scan.positionals, typed);
  for (const auto& word : c.candidates) reply.candidates.push_back({word, ""});
  reply.directive = c.directive == common::CompDirective::no_space ? kCompNoSpace : kCompNoFiles;
  if (cmd.complete_no_files) reply.directive |= kCompNoFiles;
  return reply;
}

std::string FormatCompletionReply(const CompletionReply& reply) {
  auto printable = [](const std::string& s) {
    return std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  };
  std::string out;
  for (const auto& c : reply.candidates) {
    if (c.word.empty() || !printable(c.word)) continue;
    out += c.word;
    if (!c.description.empty() && printable(c.description)) out += "\t" + c.description;
    out += "\n";
  }
  return out + ":" + std::to_string(reply.directive) + "\n";
}

}  // namespace tvcmd
