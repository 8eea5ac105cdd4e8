#pragma once

// Result records of a command and their output: the JSON conversion of a record (keys in field
// order) and the output step that takes one. A command that prints no record includes output.h only.

#include <nlohmann/json.hpp>

#include "internal/tvoutput/output.h"

namespace tvoutput {

// Defines to_json for a result record, its keys the field names in field order:
//   struct VersionResult { std::string TarvoCtlVersion; ... };
//   TVOUTPUT_RESULT_FIELDS(VersionResult, TarvoCtlVersion, TarvoServerVersion, TarvoKernelDriverVersion)
// (at namespace scope, beside the record).
#define TVOUTPUT_RESULT_FIELDS(Type, ...)                                          \
  [[maybe_unused]] inline void to_json(::tvoutput::Json& nlohmann_json_j, const Type& nlohmann_json_t) { \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(NLOHMANN_JSON_TO, __VA_ARGS__))               \
  }

TVOUTPUT_RESULT_FIELDS(FailedIdStatus, Id, ErrorCode, ErrorMessage)

// A result record R (with to_json, keys in field order) and a printer void(const Command&, const R&).
template <class R, class P>
void OutputCommandResult(const tvcmd::Command& cmd, const common::Error& err, const R& result, P printer) {
  const Json j = result;
  OutputCommandResultJson(cmd, err, &j, [&](const tvcmd::Command& c) { printer(c, result); });
}

}  // namespace tvoutput
