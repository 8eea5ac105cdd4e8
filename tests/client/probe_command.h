#pragma once

// A hidden noun "frame_probe" under `list`, registered by the test programs that include this:
// it records the order of its hooks, has flags of the kinds the commands use and makes one
// Version call in its run step through the run step's client.

#include <string>
#include <vector>

namespace probe {

struct Record {
  std::vector<std::string> hooks;  // "pre_run", "run"
  int32_t entries = 0;
  bool all = false;
  bool entries_changed = false;
  std::vector<std::string> ids;
  std::vector<std::string> args;
  int call_status = -1;  // status code of the run step's Version call
};
Record& record();

}  // namespace probe
