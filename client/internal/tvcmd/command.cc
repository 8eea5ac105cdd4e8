/*
 * Keeps a tree of commands with typed flags, prints their help and runs the one that the command
 * line names. Registration objects queue builders during static initialisation, and
 * AddRegisteredCommands must turn them into the tree before Execute can find anything below the
 * root. Execute picks the command by its words, lets CLI11 parse the remaining ones, writes the
 * results into the Flag objects and then calls the command's hooks and its run function. Scalar
 * flag values are held as text, which the typed getters convert back, so whatever is stored has to
 * be in the spelling they read.
 */
#include "internal/tvcmd/command.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <deque>
#include <iostream>
#include <map>
#include <stdexcept>


namespace tvcmd {

// ---- flags ----------------------------------------------------------------------------------

Flag& FlagSet::add(Flag f) {
  // The shorthand is compared only when there is one: 0 means none, and two flags without a
  // shorthand must not count as a clash. The check covers this set alone, not the sets of parent
  // commands.
  if (find(f.name) || (f.shorthand && find_short(f.shorthand)))
    throw std::logic_error("flag defined twice: " + f.name);
  // Starting from the default lets the getters work for a flag that the user never gave.
  f.value = f.default_text;
  flags_.push_back(std::move(f));
  return flags_.back();
}

Flag& FlagSet::add_bool(std::string name, char shorthand, bool def, std::string help) {
  return add({std::move(name), shorthand, FlagType::boolean, def ? "true" : "false", std::move(help)});
}
Flag& FlagSet::add_text(std::string name, char shorthand, std::string def, std::string help) {
  return add({std::move(name), shorthand, FlagType::text, std::move(def), std::move(help)});
}
// The joined text, such as "a,b", serves the help output; get_texts reads the separate list in
// `values`.
Flag& FlagSet::add_texts(std::string name, char shorthand, std::vector<std::string> def, std::string help) {
  Flag f{std::move(name), shorthand, FlagType::texts, fmt::format("{}", fmt::join(def, ",")), std::move(help)};
  f.values = def;
  Flag& added = add(std::move(f));
  added.values = std::move(def);
  return added;
}
Flag& FlagSet::add_int32(std::string name, char shorthand, int32_t def, std::string help) {
  return add({std::move(name), shorthand, FlagType::int32, std::to_string(def), std::move(help)});
}
Flag& FlagSet::add_uint32(std::string name, char shorthand, uint32_t def, std::string help) {
  return add({std::move(name), shorthand, FlagType::uint32, std::to_string(def), std::move(help)});
}
Flag& FlagSet::add_int64(std::string name, char shorthand, int64_t def, std::string help) {
  return add({std::move(name), shorthand, FlagType::int64, std::to_string(def), std::move(help)});
}
Flag& FlagSet::add_uint64(std::string name, char shorthand, uint64_t def, std::string help) {
  return add({std::move(name), shorthand, FlagType::uint64, std::to_string(def), std::move(help)});
}

// A linear search by exact name; null when the set has no such flag.
Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}
const Flag* FlagSet::find(std::string_view name) const { return const_cast<FlagSet*>(this)->find(name); }
Flag* FlagSet::find_short(char c) {
  for (auto& f : flags_)
    if (f.shorthand == c) return &f;
  return nullptr;
}

// ---- command --------------------------------------------------------------------------------

std::string Command::name() const {
  // `use` may carry argument hints after the name: "edit ID" gives "edit". Without a space, find
  // returns npos and substr keeps the whole text.
  const size_t sp = use.find(' ');
  return use.substr(0, sp);
}

// Whole words only: an abbreviation matches only if it is listed as an alias.
bool Command::has_name_or_alias(std::string_view word) const {
  return name() == word || std::find(aliases.begin(), aliases.end(), word) != aliases.end();
}

// Takes ownership and inserts by name, which keeps the children sorted for help output. The
// child's `use` has to be set beforehand, because its position is computed from it. The returned
// reference survives later insertions, since the vector holds pointers and the command itself does
// not move.
Command& Command::add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  auto pos = std::upper_bound(children_.begin(), children_.end(), child->name(),
                              [](const std::string& n, const std::unique_ptr<Command>& c) { return n < c->name(); });
  return **children_.insert(pos, std::move(child));
}

Command* Command::find_child(std::string_view word) const {
  for (const auto& c : children_)
    if (c->has_name_or_alias(word)) return c.get();
  return nullptr;
}

// Built from the root down, for example "tarvoctl update mount_dependency".
std::string Command::command_path() const {
  return parent_ ? parent_->command_path() + " " + name() : name();
}

Command& Command::root() { return parent_ ? parent_->root() : *this; }

// The nearest definition wins: the command's own flags, then its own persistent flags, then those
// of each ancestor up to the root.
Flag* Command::lookup_flag(std::string_view name) {
  if (Flag* f = flags.find(name)) return f;
  for (Command* c = this; c; c = c->parent_)
    if (Flag* f = c->persistent_flags.find(name)) return f;
  return nullptr;
}
const Flag* Command::lookup_flag(std::string_view name) const { return const_cast<Command*>(this)->lookup_flag(name); }

namespace {

// A wrong name or type is a mistake in the calling code, so it throws; bad user input is reported
// as a common::Error by parse_flags instead.
const Flag& must(const Flag* f, std::string_view name, FlagType type) {
  if (!f) throw std::logic_error("no such flag: " + std::string(name));
  if (f->type != type) throw std::logic_error("flag of another type: " + std::string(name));
  return *f;
}

// Does no error reporting, because the text is either a default made by std::to_string or the
// canonical form stored by parse_flags. Text that is no number, or one out of range, would give 0.
template <class T>
T to_number(const std::string& s) {
  T v{};
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

// Compares with the exact spelling that add_bool and parse_flags write.
bool Command::get_bool(std::string_view n) const { return must(lookup_flag(n), n, FlagType::boolean).value == "true"; }
std::string Command::get_text(std::string_view n) const { return must(lookup_flag(n), n, FlagType::text).value; }
std::vector<std::string> Command::get_texts(std::string_view n) const {
  return must(lookup_flag(n), n, FlagType::texts).values;
}
int32_t Command::get_int32(std::string_view n) const { return to_number<int32_t>(must(lookup_flag(n), n, FlagType::int32).value); }
uint32_t Command::get_uint32(std::string_view n) const { return to_number<uint32_t>(must(lookup_flag(n), n, FlagType::uint32).value); }
int64_t Command::get_int64(std::string_view n) const { return to_number<int64_t>(must(lookup_flag(n), n, FlagType::int64).value); }
uint64_t Command::get_uint64(std::string_view n) const { return to_number<uint64_t>(must(lookup_flag(n), n, FlagType::uint64).value); }
// True when the flag was on the command line, even if the given value equals the default.
bool Command::changed(std::string_view n) const {
  const Flag* f = lookup_flag(n);
  if (!f) throw std::logic_error("no such flag: " + std::string(n));
  return f->changed;
}

// Covers the same flags that lookup_flag searches, in the same order. The pointers are mutable
// because parse_flags writes the parsed values through them.
std::vector<Flag*> Command::flags_in_scope() {
  std::vector<Flag*> out;
  for (auto& f : flags.all()) out.push_back(&f);
  for (Command* c = this; c; c = c->parent_)
    for (auto& f : c->persistent_flags.all()) out.push_back(&f);
  return out;
}

// Includes the command's own persistent flags; inherited_flags starts at the parent, so the two
// lists split the scope without overlap and fill separate help sections.
std::vector<const Flag*> Command::local_flags() const {
  std::vector<const Flag*> out;
  for (const auto& f : flags.all()) out.push_back(&f);
  for (const auto& f : persistent_flags.all()) out.push_back(&f);
  return out;
}

std::vector<const Flag*> Command::inherited_flags() const {
  std::vector<const Flag*> out;
  for (const Command* c = parent_; c; c = c->parent_)
    for (const auto& f : c->persistent_flags.all()) out.push_back(&f);
  return out;
}

// ---- help -----------------------------------------------------------------------------------
namespace {

// The word shown after a flag in the help and in integer errors. It is empty for booleans, which
// take no following word.
const char* type_word(FlagType t) {
  switch (t) {
    case FlagType::boolean: return "";
    case FlagType::text: return "string";
    case FlagType::texts: return "strings";
    case FlagType::int32: return "int32";
    case FlagType::uint32: return "uint32";
    case FlagType::int64: return "int";
    case FlagType::uint64: return "uint";
  }
  return "";
}

// Defaults that amount to nothing (false, empty text, 0) are left out. A text default x appears as
// (default "x"), a list default as (default [a,b]).
std::string default_note(const Flag& f) {
  switch (f.type) {
    case FlagType::boolean: return f.default_text == "true" ? " (default true)" : "";
    case FlagType::text: return f.default_text.empty() ? "" : fmt::format(" (default \"{}\")", f.default_text);
    case FlagType::texts: return f.default_text.empty() ? "" : fmt::format(" (default [{}])", f.default_text);
    default: return f.default_text == "0" ? "" : fmt::format(" (default {})", f.default_text);
  }
}

// Needs two passes, since the help column starts three spaces after the longest left part. With "
// -p, --port int32" (18 characters) as the longest, "  -h, --help" (12) gets 18 - 12 + 3 = 9
// spaces. The list is taken by value, so sorting leaves the caller's order alone.
std::string flag_usages(std::vector<const Flag*> list) {
  std::stable_sort(list.begin(), list.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const Flag* f : list) {
    // Skipped before the width is measured, so a long hidden name does not widen the column.
    if (f->hidden) continue;
    // Both forms put six characters before the dashes of the long name, which lines the names up.
    std::string left = f->shorthand ? fmt::format("  -{}, --{}", f->shorthand, f->name) : fmt::format("      --{}", f->name);
    if (f->type != FlagType::boolean) left += std::string(" ") + type_word(f->type);
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), f->help + default_note(*f));
  }
  std::string out;
  for (auto& [left, right] : lines) out += left + std::string(width - left.size() + 3, ' ') + right + "\n";
  return out;
}

bool has_visible_children(const Command& c) {
  return std::any_of(c.children().begin(), c.children().end(), [](const auto& ch) { return !ch->hidden; });
}

std::string trim_trailing(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
  return s;
}

}  // namespace

// Every section after the first brings its own leading blank line, so an absent section leaves no
// gap.
std::string Command::usage_text() const {
  std::string s = "Usage:";
  if (runnable()) {
    // The whole `use` text goes on this line so that argument hints stay visible, whereas
    // command_path() would give the bare name.
    std::string line = parent_ ? parent_->command_path() + " " + use : use;
    if (!disable_flags_in_use_line && line.find("[flags]") == std::string::npos) line += " [flags]";
    s += "\n  " + line;
  }
  if (has_visible_children(*this) || !runnable()) s += "\n  " + command_path() + " [command]";
  if (!aliases.empty()) s += "\n\nAliases:\n  " + name() + ", " + fmt::format("{}", fmt::join(aliases, ", "));
  if (!example.empty()) s += "\n\nExamples:\n" + trim_trailing(example);
  if (has_visible_children(*this)) {
    // Names are padded to at least 11 characters plus one space: "list" is followed by 11 - 4 + 1
    // = 8 spaces.
    size_t pad = 11;
    for (const auto& c : children_)
      if (!c->hidden) pad = std::max(pad, c->name().size());
    s += "\n\nAvailable Commands:";
    for (const auto& c : children_)
      if (!c->hidden) s += "\n  " + c->name() + std::string(pad - c->name().size() + 1, ' ') + c->short_help;
  }
  std::vector<const Flag*> local = local_flags();
  // parse_flags supplies a help flag when the scope has none, but only for the parse, so it is in
  // no flag set and has to be added for display. The list stores its address, which is why it is a
  // named local.
  const Flag help{"help", 'h', FlagType::boolean, "false", "help for " + name()};
  if (!flags.find("help")) local.push_back(&help);
  s += "\n\nFlags:\n" + trim_trailing(flag_usages(local));
  const auto inherited = inherited_flags();
  if (!inherited.empty()) s += "\n\nGlobal Flags:\n" + trim_trailing(flag_usages(inherited));
  if (has_visible_children(*this))
    s += "\n\nUse \"" + command_path() + " [command] --help\" for more information about a command.";
  return s + "\n";
}

// Falls back to the short help when there is no long one, and starts straight with the usage when
// both are empty.
std::string Command::help_text() const {
  std::string text = trim_trailing(long_help.empty() ? short_help : long_help);
  std::string s = text.empty() ? "" : text + "\n\n";
  return s + usage_text();
}

// ---- registration ---------------------------------------------------------------------------
namespace {

struct Registered {
  std::string parent_path;
  Builder build;
};

// A function-local static is created on first use, so it exists for Registration objects in other
// source files whatever order their static initialisers run in.
std::vector<Registered>& registry() {
  static std::vector<Registered> r;
  return r;
}

// Runs of spaces separate words and produce no empty ones: " a  b" gives "a" and "b". An empty
// path gives no words, which AddRegisteredCommands takes as the root.
std::vector<std::string> split_words(const std::string& s) {
  std::vector<std::string> words;
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t start = s.find_first_not_of(' ', pos);
    if (start == std::string::npos) break;
    const size_t end = s.find(' ', start);
    words.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    pos = end == std::string::npos ? s.size() : end;
  }
  return words;
}

}  // namespace

// Only queues the builder; it runs later, in AddRegisteredCommands.
Registration::Registration(std::string parent_path, Builder build) {
  registry().push_back({std::move(parent_path), std::move(build)});
}

// Registrations arrive in no dependable order, so they are sorted by the depth of their parent
// path: a group under "" (no words) is built before a command under "update" (one word). A parent
// is therefore in place by the time its children look for it.
void AddRegisteredCommands(Command& root) {
  std::vector<const Registered*> order;
  for (const auto& r : registry()) order.push_back(&r);
  std::stable_sort(order.begin(), order.end(), [](const Registered* a, const Registered* b) {
    return split_words(a->parent_path).size() < split_words(b->parent_path).size();
  });
  for (const Registered* r : order) {
    Command* parent = &root;
    for (const auto& word : split_words(r->parent_path)) {
      Command* next = nullptr;
      // Parent paths are matched by name, not by alias.
      for (const auto& c : parent->children())
        if (c->name() == word) next = c.get();
      if (!next) throw std::logic_error("command registered under an unknown parent: " + r->parent_path);
      parent = next;
    }
    auto cmd = std::make_unique<Command>();
    // The builder has to run before the duplicate check, because the command's name comes from the
    // `use` text it sets.
    r->build(*cmd);
    // The new name is checked against both the names and the aliases of its siblings, as either
    // would capture the word on the command line.
    if (parent->find_child(cmd->name()))
      throw std::logic_error("command registered twice: " + r->parent_path + " " + cmd->name());
    parent->add(std::move(cmd));
  }
}

// ---- running --------------------------------------------------------------------------------
namespace {

// A lone "-" is an ordinary word, while "-5" counts as a flag.
bool is_flag_word(const std::string& w) { return w.size() > 1 && w[0] == '-'; }

// Does the flag named by this word (in the command's scope) take the next word as its value?
bool takes_next_word(Command& cmd, const std::string& w) {
  // In "--port=5" the value is part of the word itself.
  if (w.find('=') != std::string::npos) return false;
  Flag* f = nullptr;
  if (w.rfind("--", 0) == 0) {
    f = cmd.lookup_flag(w.substr(2));
  } else if (w.size() == 2) {
    // Only a two-character word such as "-p" gets here; in "-p5" the value is attached, so the
    // next word is not taken.
    for (Flag* g : cmd.flags_in_scope())
      if (g->shorthand == w[1]) f = g;
  }
  // An unknown flag is said to take nothing; parse_flags reports it later.
  return f && f->type != FlagType::boolean;
}

}  // namespace

// Descends from the root for as long as words name a child, recording their positions. If the root
// has an integer flag "port", the words --port 5 update skip positions 0 and 1 and consume
// position 2. Flags are looked up in the command reached so far, so one written before a
// subcommand's name is judged by the outer command's scope.
Command& FindCommand(Command& root, const Args& args, std::vector<size_t>& consumed) {
  Command* cur = &root;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--") break;
    if (is_flag_word(w)) {
      if (takes_next_word(*cur, w)) ++i;
      continue;
    }
    Command* child = cur->find_child(w);
    // The first word that is no child is a positional argument, and the search ends there: a later
    // word that happens to equal a command name stays an argument.
    if (!child) break;
    cur = child;
    consumed.push_back(i);
  }
  return *cur;
}

// Accepts plain decimal text that fits the flag's type and writes it back in normal form, so "007"
// becomes "7". `canonical` is left untouched on failure.
bool ParseIntegerValue(const Flag& f, const std::string& text, std::string& canonical) {
  auto parse = [&](auto v) {
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Requires the whole text to be used: "12x" and "0x10" stop early and fail. A value such as
    // 4294967296 for a uint32 fails through the error code.
    if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return false;
    canonical = std::to_string(v);
    return true;
  };
  switch (f.type) {
    case FlagType::int32: return parse(int32_t{});
    // Reading text[0] is valid even for empty text, where std::string yields the terminating null;
    // parse then rejects it.
    case FlagType::uint32: return text[0] != '-' && parse(uint32_t{});
    case FlagType::int64: return parse(int64_t{});
    case FlagType::uint64: return text[0] != '-' && parse(uint64_t{});
    default: return false;
  }
}

namespace {

std::string flag_title(const Flag& f) {
  return f.shorthand ? fmt::format("-{}, --{}", f.shorthand, f.name) : fmt::format("--{}", f.name);
}

// The parse errors of CLI11 in the words of this tool.
std::string describe_cli_error(const CLI::ParseError& e) {
  const std::string what = e.what();
  // The catch-all positional option takes ordinary words, so what CLI11 still finds unexpected is
  // reported as a flag.
  if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
    const size_t colon = what.find(": ");
    const std::string words = colon == std::string::npos ? what : what.substr(colon + 2);
    return "unknown flag: " + words;
  }
  if (dynamic_cast<const CLI::ConversionError*>(&e)) {
    // "Could not convert: --verbosity = maybe": only boolean flags are converted by CLI11 here.
    const size_t colon = what.find(": ");
    const size_t eq = what.find(" = ");
    // For the message above, the parts are cut around ": " and " = ", giving: invalid argument
    // "maybe" for "--verbosity" flag: not a boolean. A message of another shape falls through to
    // the plain text at the end.
    if (colon != std::string::npos && eq != std::string::npos && eq > colon)
      return fmt::format("invalid argument \"{}\" for \"{}\" flag: not a boolean", what.substr(eq + 3),
                         what.substr(colon + 2, eq - colon - 2));
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
    // Only the option's name, which stands before the first colon, is kept.
    const size_t colon = what.find(':');
    return "flag needs an argument: " + what.substr(0, colon);
  }
  return what;
}

// Parses the flags and positional arguments of `cmd` from `words`. Values land in the flags.
common::Error parse_flags(Command& cmd, const Args& words, bool& help, Args& positionals) {
  CLI::App app;
  // Called without a name, this removes CLI11's built-in help option, so help is handled below
  // like any other boolean flag.
  app.set_help_flag();
  app.allow_extras(false);
  // Keeps words that begin with a slash, such as device paths, as positional arguments.
  app.allow_windows_style_options(false);

  std::vector<Flag*> scope = cmd.flags_in_scope();
  Flag help_flag{"help", 'h', FlagType::boolean, "false", ""};
  // A command or ancestor may define a help flag of its own; a temporary one is added only when
  // none does.
  const bool own_help = !cmd.lookup_flag("help");
  if (own_help) scope.push_back(&help_flag);

  // CLI11 holds references to these variables until parsing is done. A deque does not move its
  // elements when it grows at the end, which a vector would; std::vector<bool> could not supply a
  // bool& at all.
  std::deque<bool> bools;
  std::deque<std::string> texts;
  std::deque<std::vector<std::string>> lists;
  std::vector<std::pair<Flag*, CLI::Option*>> options;
  for (Flag* f : scope) {
    const std::string spec = (f->shorthand ? std::string("-") + f->shorthand + "," : std::string()) + "--" + f->name;
    CLI::Option* opt = nullptr;
    switch (f->type) {
      case FlagType::boolean:
        bools.push_back(false);
        opt = app.add_flag(spec, bools.back());
        break;
      case FlagType::texts:
        lists.emplace_back();
        // Each occurrence takes a single word and splits it at commas, so a list flag followed by
        // "a,b c" gets a and b while c stays positional.
        opt = app.add_option(spec, lists.back())->delimiter(',')->allow_extra_args(false);
        break;
      default:
        texts.emplace_back();
        // When a flag is repeated, its last value counts. Integers are also read as text here, so
        // that ParseIntegerValue sets the rules and this tool words the error.
        opt = app.add_option(spec, texts.back())->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        break;
    }
    options.emplace_back(f, opt);
  }
  app.add_option("args", positionals);

  // This overload of CLI11's parse expects the words in reverse order and takes them from the
  // back.
  std::vector<std::string> reversed(words.rbegin(), words.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return common::Error::plain(describe_cli_error(e));
  }

  // The three indexes replay the order in which the deques were filled. Each option must advance
  // its index even when it was not given, or every later flag of that kind would read its
  // neighbour's value.
  size_t bi = 0, ti = 0, li = 0;
  for (auto& [f, opt] : options) {
    const bool given = opt->count() > 0;
    switch (f->type) {
      case FlagType::boolean: {
        const bool v = bools[bi++];
        if (f == &help_flag) {
          // The temporary flag belongs to no command, so only the output parameter is set.
          help = v;
          continue;
        }
        if (given) f->value = v ? "true" : "false";
        if (f->name == "help") help = v;
        break;
      }
      case FlagType::texts: {
        auto& v = lists[li++];
        // A given list replaces the default entries instead of extending them.
        if (given) f->values = v;
        break;
      }
      case FlagType::text: {
        auto& v = texts[ti++];
        if (given) f->value = v;
        break;
      }
      default: {
        auto& v = texts[ti++];
        if (!given) break;
        std::string canonical;
        if (!ParseIntegerValue(*f, v, canonical))
          return common::Error::plain(fmt::format("invalid argument \"{}\" for \"{}\" flag: {}: \"{}\" is not a valid {}",
                                                  v, flag_title(*f), kIntegerParseMarker, v, type_word(f->type)));
        // Storing the normal form guarantees that to_number can read it back.
        f->value = canonical;
        break;
      }
    }
    f->changed = given;
  }
  return {};
}

}  // namespace

// Runs one command line from lookup to result. The argument check, the persistent hook, the
// pre-run hook and the run function follow in that order, and the first error ends the sequence
// and is returned.
common::Error Execute(Command& root, const Args& args, Command** chosen) {
  std::vector<size_t> consumed;
  Command& cmd = FindCommand(root, args, consumed);
  // Set before parsing, so the caller knows which command was meant even when its flags are wrong.
  if (chosen) *chosen = &cmd;
  Args rest;
  // Command words are dropped by position, not by text, so an argument spelled like a command
  // survives.
  for (size_t i = 0; i < args.size(); ++i)
    if (std::find(consumed.begin(), consumed.end(), i) == consumed.end()) rest.push_back(args[i]);

  bool help = false;
  Args positionals;
  if (cmd.disable_flag_parsing) {
    // Such a command gets its words raw; even "--help" reaches it as an argument.
    positionals = rest;
  } else if (common::Error e = parse_flags(cmd, rest, help, positionals)) {
    if (root.flag_error) return root.flag_error(cmd, e);
    return common::Error::status(3, e.message());
  }
  // Tested before the argument check, so help works without the required arguments. A command that
  // cannot run, such as a pure group, prints its help and counts as success.
  if (help || !cmd.runnable()) {
    std::cout << cmd.help_text() << std::flush;
    return {};
  }
  if (cmd.args)
    if (common::Error e = cmd.args(cmd, positionals)) return e;
  // Only the nearest hook on the way to the root runs: one set on a group replaces the root's for
  // everything below it. It receives the chosen command, not the one that owns the hook.
  for (Command* c = &cmd; c; c = c->parent()) {
    if (c->persistent_pre_run) {
      if (common::Error e = c->persistent_pre_run(cmd, positionals)) return e;
      break;
    }
  }
  if (cmd.pre_run)
    if (common::Error e = cmd.pre_run(cmd, positionals)) return e;
  return cmd.run(cmd, positionals);
}

}  // namespace tvcmd
