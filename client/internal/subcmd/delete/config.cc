// `delete config`: the LED settings, or one or all stored SED keys.

#include <iostream>
#include <memory>
#include <string>

#include "internal/subcmd/delete/batch.h"
#include "internal/tvapi/client.h"
#include "pkg/common/parse.h"

namespace del {
namespace {

// Has to be typed back exactly, case included, before all SED keys are deleted.
constexpr const char* kConfirmation = "GNARACPUJAHBKOBJ";
constexpr uint32_t kSedDeleteAll = 1;

// Drops CR and LF at both ends and nothing else: "abc\r\n" and "\nabc" both become "abc", but a
// trailing space stays and makes the confirmation fail. Text made up of line ends alone gives an
// empty string.
std::string strip_line_ends(std::string s) {
  const auto is_end = [](char c) { return c == '\r' || c == '\n'; };
  while (!s.empty() && is_end(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && is_end(s[i])) ++i;
  return s.substr(i);
}

common::Error syntax(tvcmd::Command& cmd, const std::string& message) {
  return tvoutput::OutputError(cmd, common::Error::status(tvoutput::kCodeSyntax, message));
}

// Builds the whole request, so that bad arguments or a refused confirmation end the command before
// run contacts the service.
common::Error pre_run(tvapi::ConfigDeleteRequest& request, tvcmd::Command& cmd, const tvcmd::Args& args) {
  // The request is shared between calls; clearing it keeps a GUID or flag from an earlier parse
  // out of this one.
  request.Clear();
  if (std::string m = common::MinArgs(args, 1); !m.empty()) return syntax(cmd, m);
  if (args[0] == "led") {
    // The count is checked after the name because it depends on it: `led` stands alone, `sed`
    // needs a GUID or `all`.
    if (std::string m = common::ExactArgs(args, 1); !m.empty()) return syntax(cmd, m);
    request.set_type(tvapi::CT_LED);
    return {};
  }
  if (args[0] != "sed") return tvoutput::OutputError(cmd, tvoutput::SyntaxError("Config not found: {}", args[0]));
  if (std::string m = common::ExactArgs(args, 2); !m.empty()) return syntax(cmd, m);
  request.set_type(tvapi::CT_SED);
  tvapi::SedDeleteRequest* sed = request.mutable_sed_req();
  if (args[1] == "all") {
    std::cout << "Do you really want to delete all SED key?\n"
              << "Repeat " << kConfirmation << " to continue: " << std::flush;
    std::string answer;
    // At end of input the answer stays empty and does not match, so a run without a terminal or
    // piped text deletes nothing. getline removes the LF, but a CR before it would remain, hence
    // the stripping below.
    std::getline(std::cin, answer);
    if (strip_line_ends(answer) != kConfirmation)
      return tvoutput::OutputError(cmd, tvoutput::SyntaxError("Input text does not match {}", kConfirmation));
    // Deleting all keys sets the flag and leaves the GUID unset; the other branch sets the GUID
    // and leaves the flag unset.
    sed->set_flags(kSedDeleteAll);
  } else if (common::IsValidGUID(args[1])) {
    sed->set_guid(args[1]);
  } else {
    return tvoutput::OutputError(cmd, tvoutput::SyntaxError("Invalid GUID: {}", args[1]));
  }
  return {};
}

// The outcome is printed whether or not the call failed, and the same error is returned to the
// caller.
common::Error run(const tvapi::ConfigDeleteRequest& request, tvcmd::Command& cmd) {
  tvapi::RunStep step;
  if (common::Error e = tvapi::StartRunStep(step)) return tvoutput::OutputError(cmd, e);
  tvapi::ConfigDeleteReply reply;
  common::Error err = tvapi::StatusError(step.client->ConfigDelete(step.deadline, request, &reply));
  tvoutput::OutputCommandResult(cmd, err);
  return err;
}

const tvcmd::Registration reg("delete", [](tvcmd::Command& cmd) {
  cmd.use = "config <config_name>";
  cmd.aliases = {"conf"};
  cmd.short_help = "Delete a global config";
  cmd.long_help = "Delete a global config";
  cmd.example =
      "  # Delete the SED key of one drive\n"
      "  tarvoctl delete config sed nqn.2014-08.org.nvmexpress:uuid:5a1c2b7e-0d4f-4c1e-9a77-3f0e8b2d6c11\n"
      "  # Delete every SED key\n"
      "  tarvoctl delete config sed all\n"
      "  # Delete the LED settings\n"
      "  tarvoctl delete config led";
  // One request object serves both callbacks: pre_run writes it and run sends it unchanged.
  auto request = std::make_shared<tvapi::ConfigDeleteRequest>();
  cmd.pre_run = [request](tvcmd::Command& c, const tvcmd::Args& args) { return pre_run(*request, c, args); };
  cmd.run = [request](tvcmd::Command& c, const tvcmd::Args&) { return run(*request, c); };
});

}  // namespace
}  // namespace del
