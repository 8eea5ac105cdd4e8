// The `stop` verb group; its nouns register themselves under "stop" in the files beside this one.

#include "internal/tvcmd/command.h"
#include "internal/tvutils/tvutils.h"

namespace {

const tvcmd::Registration reg("", [](tvcmd::Command& cmd) {
  cmd.use = "stop";
  cmd.short_help = "Stop the current task of a component";
  cmd.long_help = "Stop the current task of a component.";
  cmd.example = "  tarvoctl stop cc current_task";
  cmd.persistent_pre_run = tvutils::CommonCheck;
});

}  // namespace
