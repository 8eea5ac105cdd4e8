#pragma once

// The command tree of tarvoctl: commands with aliases, use lines, help texts, flags (local and
// persistent, i.e. inherited by every command below), hooks and the run of one command line.
//
// ---- Adding a command: one file --------------------------------------------------------------
// A verb group lives in client/internal/subcmd/<verb>/<verb>.cc, each noun of it in
// client/internal/subcmd/<verb>/<noun>.cc. Every .cc file under client/ is built into
// tarvoctl_lib, which the program and the tests link whole, so a new file needs no other edit
// (re-run CMake so that it sees the file). A noun file looks like this:
//
//   #include "internal/tvcmd/command.h"
//   #include "internal/tvoutput/output.h"
//
//   namespace {
//   const tvcmd::Registration reg("list", [](tvcmd::Command& cmd) {   // parent path; "" = top level
//     cmd.use = "physical_drive";                  // first word is the name
//     cmd.aliases = {"pd"};
//     cmd.short_help = "List physical drives";
//     cmd.long_help = "List physical drives.";
//     cmd.example = "  tarvoctl list pd --dg-id 0";
//     cmd.flags.add_int32("dg-id", 'd', -1, "List PDs of a DG");
//     cmd.pre_run = [](tvcmd::Command& c, const tvcmd::Args& args) -> common::Error { ... };
//     cmd.run = [](tvcmd::Command& c, const tvcmd::Args& args) -> common::Error {
//       const int32_t dg = c.get_int32("dg-id");   // also finds inherited persistent flags
//       ...
//     };
//   });
//   }  // namespace
//
// The parent path names the parent by its command names from the top ("list", "create"); a
// deeper command would use "verb noun". Children are listed in name order in the help.
//
// ---- What a run does (Execute) ---------------------------------------------------------------
//  1. The command is found from the leading words (names or aliases; flags between them are
//     skipped), the rest of the line is parsed: flags (CLI11) and positional arguments. A flag
//     error goes to the root's flag_error hook, which prints and returns a status-3 error.
//  2. With --help/-h, or on a group without a run step: the command's help on standard output,
//     no error (exit 0).
//  3. The command's `args` rule, where it has one; its error is returned as is (a plain error,
//     so exit 2), and nothing is printed.
//  4. Exactly one persistent pre-run: the nearest found walking from the command to the root.
//  5. pre_run, then run. The first error stops the run and is returned.
// The caller turns the returned error into the exit status (cmd/tarvoctl).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/error.h"
#include "pkg/common/parse.h"

namespace tvcmd {

class Command;
using Args = std::vector<std::string>;
using Hook = std::function<common::Error(Command&, const Args&)>;
using ArgsRule = std::function<common::Error(const Command&, const Args&)>;
// The candidates of a command for the word being typed (`typed`), given the positional arguments
// already on the line before it.
using CompleteHook = std::function<common::Completion(Command&, const Args& args, const std::string& typed)>;

// Part of the text of every error about a flag value that is no valid integer; the entry's flag-
// error hook recognises such errors by it.
inline constexpr const char* kIntegerParseMarker = "integer parse failed";

enum class FlagType { boolean, text, texts, int32, uint32, int64, uint64 };

struct Flag {
  Flag() = default;
  Flag(std::string n, char s, FlagType t, std::string def, std::string h)
      : name(std::move(n)), shorthand(s), type(t), default_text(std::move(def)), help(std::move(h)) {}

  std::string name;       // long name, without "--"
  char shorthand = 0;     // 0: none
  FlagType type = FlagType::text;
  std::string default_text;  // the default as text ("false", "50056", "default")
  std::string help;
  bool hidden = false;
  // After parsing:
  bool changed = false;              // given on the command line
  std::string value;                 // boolean "true"/"false", numbers and texts as given
  std::vector<std::string> values;   // texts: every value, comma-separated pieces split
};

class FlagSet {
 public:
  Flag& add_bool(std::string name, char shorthand, bool def, std::string help);
  Flag& add_text(std::string name, char shorthand, std::string def, std::string help);
  // A list of texts: comma-separated values, the flag may be repeated; values accumulate.
  Flag& add_texts(std::string name, char shorthand, std::vector<std::string> def, std::string help);
  Flag& add_int32(std::string name, char shorthand, int32_t def, std::string help);
  Flag& add_uint32(std::string name, char shorthand, uint32_t def, std::string help);
  Flag& add_int64(std::string name, char shorthand, int64_t def, std::string help);
  Flag& add_uint64(std::string name, char shorthand, uint64_t def, std::string help);

  Flag* find(std::string_view name);
  const Flag* find(std::string_view name) const;
  Flag* find_short(char c);
  std::vector<Flag>& all() { return flags_; }
  const std::vector<Flag>& all() const { return flags_; }
  bool empty() const { return flags_.empty(); }

 private:
  Flag& add(Flag f);
  std::vector<Flag> flags_;
};

class Command {
 public:
  std::string use;         // "physical_drive <PD_ID>..."; the first word is the name
  std::vector<std::string> aliases;
  std::string short_help;
  std::string long_help;
  std::string example;
  bool hidden = false;     // left out of the help listing and of the completion scripts
  bool disable_flags_in_use_line = false;  // no " [flags]" after the use line

  Hook persistent_pre_run;  // runs for this command and every command below without its own
  Hook pre_run;
  Hook run;                 // none: a group; running it prints its help
  ArgsRule args;            // positional-argument rule (framework error: exit 2, nothing printed)
  CompleteHook complete;    // shell completion of the positional arguments; none: file names
  bool complete_no_files = false;  // never file names for the arguments, whatever the hook answers
  bool disable_flag_parsing = false;  // every word after the command is a positional argument

  FlagSet flags;             // this command's own flags
  FlagSet persistent_flags;  // inherited by every command below

  // Root only: turns a flag-parse error into the run's error (FlagParseError).
  std::function<common::Error(Command&, const common::Error&)> flag_error;

  Command() = default;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string name() const;
  bool has_name_or_alias(std::string_view word) const;
  Command* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  Command& add(std::unique_ptr<Command> child);
  Command* find_child(std::string_view word) const;
  bool runnable() const { return static_cast<bool>(run); }
  // "tarvoctl list physical_drive"
  std::string command_path() const;
  Command& root();

  // Flag lookups: own flags, own persistent flags, then the ancestors' persistent flags.
  // Asking for a flag that does not exist is a programming error (std::logic_error).
  Flag* lookup_flag(std::string_view name);
  const Flag* lookup_flag(std::string_view name) const;
  bool get_bool(std::string_view name) const;
  std::string get_text(std::string_view name) const;
  std::vector<std::string> get_texts(std::string_view name) const;
  int32_t get_int32(std::string_view name) const;
  uint32_t get_uint32(std::string_view name) const;
  int64_t get_int64(std::string_view name) const;
  uint64_t get_uint64(std::string_view name) const;
  bool changed(std::string_view name) const;

  // Every flag that applies to this command: own, own persistent, inherited persistent.
  std::vector<Flag*> flags_in_scope();
  std::vector<const Flag*> local_flags() const;      // own and own persistent
  std::vector<const Flag*> inherited_flags() const;  // ancestors' persistent

  std::string usage_text() const;  // "Usage:\n  ..." through the end
  std::string help_text() const;   // long help (or short), blank line, usage

 private:
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
};

// ---- registration -----------------------------------------------------------------------------
using Builder = std::function<void(Command&)>;

// Registers a command under the parent path ("" for a top-level command). Made as a namespace-
// scope constant in the command's own file.
struct Registration {
  Registration(std::string parent_path, Builder build);
};

// Adds every registered command to the root, parents before children. Throws std::logic_error
// for a parent path that names no command.
void AddRegisteredCommands(Command& root);

// ---- running ------------------------------------------------------------------------------------
// Finds the command for the arguments (without the program name), parses and runs it (order above).
// `chosen` is set to the command that was run (or whose flags failed).
common::Error Execute(Command& root, const Args& args, Command** chosen = nullptr);

// The command that the leading words name (names or aliases; flags between them and the values of
// the flags that take one are skipped). `consumed` gets the indexes of the command words.
Command& FindCommand(Command& root, const Args& args, std::vector<size_t>& consumed);

// An integer flag's value in its canonical decimal form; false when the text is no value of the
// flag's type (not a whole number, out of its range, a sign on an unsigned flag).
bool ParseIntegerValue(const Flag& f, const std::string& text, std::string& canonical);

// ---- shell completion ---------------------------------------------------------------------------
// The scripts that `tarvoctl completion <shell>` writes hold no knowledge of the tree: on every
// completion request they run the hidden command kCompleteCommand with the words of the line after
// the program name, the word being typed last (possibly empty), and offer what it prints: one
// candidate a line, optionally followed by a tab and a description, then a last line ":<directive>"
// with the bits below (0: the shell may offer file names when there is no candidate).
inline constexpr const char* kCompleteCommand = "__complete";
inline constexpr unsigned kCompNoSpace = 1;  // no blank after the completed word
inline constexpr unsigned kCompNoFiles = 2;  // no file names, only the candidates

struct CompletionCandidate {
  std::string word;
  std::string description;  // may be empty
};
struct CompletionReply {
  std::vector<CompletionCandidate> candidates;
  unsigned directive = 0;
};

// Called before a command's completion hook runs, with the flags found on the line already set;
// false: the hook is not run (no candidates, no file names).
using CompletionGate = std::function<bool(Command&)>;

// What the line offers for the word being typed: `words` are the words before it (without the
// program name). The flags of the command reached when the typed word begins with "-" (none at the
// top: a line must begin with a command); else its command names (aliases where the typed text
// begins no name) while no positional argument is given; else the command's completion hook.
// Hidden commands and flags are never offered; a flag's value is left to the shell.
CompletionReply Complete(Command& root, const Args& words, const std::string& typed, const CompletionGate& gate = {});
// The reply as the scripts read it. Candidates holding a line break, a tab or another control
// character are left out, so a reply is always read as it was meant.
std::string FormatCompletionReply(const CompletionReply& reply);

// The completion script for "bash", "zsh" or "fish" (empty for any other name) of the program
// that `root` names.
std::string CompletionScript(const Command& root, std::string_view shell);

}  // namespace tvcmd
