/*
 * Turns a command and its error into a result line on standard error, then, for a whole command,
 * the envelope or the printout on standard output. Both reporting functions build the line from
 * the same verb and noun helpers. Only the whole-command form reads the process-wide format
 * setting, so that must be set before the first result is reported.
 */
#include "internal/tvoutput/output.h"

#include <cctype>
#include <iostream>
#include <nlohmann/json.hpp>

namespace tvoutput {
namespace {

// A function-local static is built on first use, so the setting works even while other statics are
// still being constructed.
std::string& format_setting() {
  static std::string format = "default";
  return format;
}

}  // namespace

void SetOutputFormat(std::string format) { format_setting() = std::move(format); }
const std::string& OutputFormat() { return format_setting(); }

CodeMessage ExtractCodeMessage(const common::Error& err) {
  if (!err) return {};
  if (err.is_status()) return {err.code(), err.message()};
  return {kCodeUnknown, err.message()};
}

std::string CommandVerb(const tvcmd::Command& cmd) {
  std::string verb = cmd.parent() ? cmd.parent()->name() : cmd.name();
  bool word_start = true;
  for (char& c : verb) {
    // Digits count as word characters and any other character starts a new word, so "foo-bar"
    // gives "Foo-Bar" but "2fa" stays as it is.
    if (std::isalnum(static_cast<unsigned char>(c))) {
      if (word_start) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      word_start = false;
    } else {
      word_start = true;
    }
  }
  return verb;
}

std::string ComponentType(const tvcmd::Command& cmd) {
  std::string noun = cmd.name();
  int replaced = 0;
  for (char& c : noun) {
    // The fourth underscore and later ones stay: "a_b_c_d_e" gives "a b c d_e".
    if (c == '_' && replaced < 3) {
      c = ' ';
      ++replaced;
    }
  }
  return noun;
}

std::string FormatEnvelope(const CodeMessage& cm, const Json* result) {
  Json envelope;
  envelope["ErrorCode"] = cm.code;
  envelope["ErrorMessage"] = cm.message;
  // The key is present even without a result, with null as its value.
  envelope["Result"] = result ? *result : Json(nullptr);
  // With the replace handler, invalid UTF-8 in a message becomes a replacement character; the
  // default handler would throw here.
  const std::string text = envelope.dump(4, ' ', false, Json::error_handler_t::replace);
  // <, > and & only occur inside strings of the dump, where their escapes mean the same.
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out + "\n";
}

void OutputCommandResultJson(const tvcmd::Command& cmd, const common::Error& err, const Json* result,
                             const JsonPrinter& printer) {
  const CodeMessage cm = ExtractCodeMessage(err);
  std::string line = CommandVerb(cmd) + " " + ComponentType(cmd);
  line += cm.code == 0 ? " successfully." : " failed: " + cm.message;
  std::cerr << line << "\n" << std::flush;
  // Any value but exactly "json" selects the printout. Both branches also run after a failure, so
  // a batch can still show the result it has.
  if (OutputFormat() == "json") {
    std::cout << FormatEnvelope(cm, result) << std::flush;
  } else if (result && printer) {
    printer(cmd);
    std::cout << std::flush;
  }
}

common::Error PrintCommandResultText(const tvcmd::Command& cmd, const common::Error& err, const std::string& item) {
  std::string line = CommandVerb(cmd) + " " + ComponentType(cmd);
  if (!item.empty()) line += " " + item;
  line += err ? " failed: " + err.message() : " successfully.";
  std::cerr << line << "\n" << std::flush;
  return err;
}

}  // namespace tvoutput
