#pragma once

// Checks shared by the command groups: the liveness check of the service and the common pre-run
// of every verb group, plus the event message templates and small text helpers.

#include <cstdint>
#include <map>
#include <string>

#include "internal/tvcmd/command.h"
#include "pkg/common/error.h"

namespace tvutils {

// True when the service answers a ping within 1 s with the seed XOR the handshake constant.
bool CheckTarvoServer();

// The persistent pre-run of the verb groups: the root pre-run, then the liveness check and the
// output format. Prints what it refuses and returns it (status 9).
common::Error CommonCheck(tvcmd::Command& cmd, const tvcmd::Args& args);

// An event's message templates, from the shipped catalogue.
struct TarvoEvent {
  int64_t code = 0;
  std::string severity;
  std::map<std::string, std::string> messages;  // message version text -> template
};
using TarvoEventMap = std::map<std::string, TarvoEvent>;

// The catalogue keyed by the decimal event code.
common::Error GetEventL10nMap(TarvoEventMap& out);

// Replaces every "${name}" whose name is a key of the map; other placeholders stay as written.
std::string ParseAndReplace(const std::string& text, const std::map<std::string, std::string>& values);

// "N/A" for a negative NUMA node, else its number.
std::string NumaNodeStr(int32_t node);

}  // namespace tvutils
