#pragma once

// Output of a command's outcome: one result line on the standard error stream ("Create virtual
// drive successfully." / "... failed: <message>"), then on standard output either the JSON
// envelope (--format json) or the command's own printout. Also the status errors the client
// makes, the per-item result lines of batch commands and the state texts of drives and groups.
//
// Typical run step:
//   tvlist::PhysicalDriveList result = ...;               // a record with to_json (field order)
//   tvoutput::OutputCommandResult(cmd, err, result, print_pd_list);   // (tvoutput/result.h)
//   return err;
// where print_pd_list is void(const tvcmd::Command&, const tvlist::PhysicalDriveList&). A command
// that prints no result record needs only this header, not the JSON library.

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>

#include "internal/tvcmd/command.h"
#include "pkg/common/error.h"

namespace tvapi {
class PhysicalDriveDetailInfo;
class PhysicalDriveInfo;
class DriveGroupInfo;
class DriveGroupAbstract;
}  // namespace tvapi

namespace tvoutput {

using Json = nlohmann::ordered_json;

// One failed item of a batch (the deletes' FailedPdIds, FailedDgIds, FailedVdIds).
struct FailedIdStatus {
  uint32_t Id = 0;
  uint32_t ErrorCode = 0;
  std::string ErrorMessage;
};

// Status codes the client makes itself (the others come from the service unchanged).
inline constexpr uint32_t kCodeCanceled = 1;
inline constexpr uint32_t kCodeUnknown = 2;  // any error without a status code
inline constexpr uint32_t kCodeSyntax = 3;
inline constexpr uint32_t kCodeNonExist = 5;
inline constexpr uint32_t kCodeGeneral = 9;
inline constexpr uint32_t kCodeUnavailable = 14;
inline constexpr uint32_t kCodePartial = 1001;

// ---- the output format (the settings key "format", bound to --format) ------------------------
void SetOutputFormat(std::string format);
const std::string& OutputFormat();

// ---- status errors ---------------------------------------------------------------------------
template <class... A>
common::Error SyntaxError(fmt::format_string<A...> f, A&&... a) {
  return common::Error::status(kCodeSyntax, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
common::Error GeneralError(fmt::format_string<A...> f, A&&... a) {
  return common::Error::status(kCodeGeneral, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
common::Error NonExistError(fmt::format_string<A...> f, A&&... a) {
  return common::Error::status(kCodeNonExist, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
common::Error CommandPartialError(fmt::format_string<A...> f, A&&... a) {
  return common::Error::status(kCodePartial, fmt::format(f, std::forward<A>(a)...));
}

struct CodeMessage {
  uint32_t code = 0;
  std::string message;
};
// (0, "") for no error, (code, message) for a status error, (2, text) for any other error.
CodeMessage ExtractCodeMessage(const common::Error& err);

// ---- verb and noun of a command ----------------------------------------------------------------
// "Create" from the parent's name (each word's first letter upper case), "Tarvoctl" for a top-level
// command; "physical drive" from the command's name (at most three "_" made spaces).
std::string CommandVerb(const tvcmd::Command& cmd);
std::string ComponentType(const tvcmd::Command& cmd);

// ---- the result of a command -------------------------------------------------------------------
// The envelope: {"ErrorCode", "ErrorMessage", "Result"} in that order, four-space indent, with
// <, > and & escaped as \u003c, \u003e, \u0026.
std::string FormatEnvelope(const CodeMessage& cm, const Json* result);

using JsonPrinter = std::function<void(const tvcmd::Command&)>;

// The general form: result may be null (no result); printer may be empty.
void OutputCommandResultJson(const tvcmd::Command& cmd, const common::Error& err, const Json* result,
                             const JsonPrinter& printer);

// No result.
inline void OutputCommandResult(const tvcmd::Command& cmd, const common::Error& err) {
  OutputCommandResultJson(cmd, err, nullptr, {});
}

// A refused check or a failed call: its result line (and envelope), no result; returns err.
inline common::Error OutputError(const tvcmd::Command& cmd, common::Error err) {
  OutputCommandResult(cmd, err);
  return err;
}

// One per-item line: "<Verb> <noun>[ <item>] successfully." or "... failed: <message>" on the
// standard error stream. Returns err unchanged.
common::Error PrintCommandResultText(const tvcmd::Command& cmd, const common::Error& err, const std::string& item);
template <class... A>
common::Error PrintCommandResult(const tvcmd::Command& cmd, const common::Error& err, fmt::format_string<A...> f,
                                 A&&... a) {
  return PrintCommandResultText(cmd, err, fmt::format(f, std::forward<A>(a)...));
}

template <class... A>
common::Error PrintSyntaxError(const tvcmd::Command& cmd, fmt::format_string<A...> f, A&&... a) {
  return PrintCommandResultText(cmd, common::Error::status(kCodeSyntax, fmt::format(f, std::forward<A>(a)...)), "");
}
template <class... A>
common::Error PrintGeneralError(const tvcmd::Command& cmd, fmt::format_string<A...> f, A&&... a) {
  return PrintCommandResultText(cmd, common::Error::status(kCodeGeneral, fmt::format(f, std::forward<A>(a)...)), "");
}
template <class... A>
common::Error PrintOperationCanceled(const tvcmd::Command& cmd, fmt::format_string<A...> f, A&&... a) {
  return PrintCommandResultText(cmd, common::Error::status(kCodeCanceled, fmt::format(f, std::forward<A>(a)...)), "");
}

// ---- state texts ------------------------------------------------------------------------------
// "PDS_UNCONFIGURED_GOOD" -> "UNCONFIGURED_GOOD".
std::string TransformState(std::string_view enum_value_name);

struct StateText {
  std::string state;
  std::string progress;  // "42.50%", empty when none
  std::string status;    // "in-progress", "pending", "failed", empty when none
};
StateText GetPDIState(const tvapi::PhysicalDriveDetailInfo& pd);
StateText GetPDAState(const tvapi::PhysicalDriveInfo& pd);
StateText GetDGIState(const tvapi::DriveGroupInfo& dg);
StateText GetDGAState(const tvapi::DriveGroupAbstract& dg);
// cur / end * 100 as "%2.2f%%"; an end position of 0 gives "0.00%".
std::string ProgressText(uint64_t cur, uint64_t end);

}  // namespace tvoutput
