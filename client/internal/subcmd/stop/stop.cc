// The stop group: the current task of a component.
#include "internal/tvcmd/command.h"
#include "internal/tvutils/tvutils.h"

namespace {

const tvcmd::Registration reg("", [](tvcmd::Command& cmd) {
  cmd.use = "stop";
  cmd.short_help = "Stop the current task of a component";
  cmd.long_help = "Stop the current task of a component.";
  cmd.example =
      "  # Stop the running consistency check\n"
      "  tarvoctl stop cc current_task";
  cmd.persistent_pre_run = tvutils::CommonCheck;
});

}  // namespace
