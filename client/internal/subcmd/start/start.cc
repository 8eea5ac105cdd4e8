// The `start` verb group; its nouns register themselves under "start" in the files beside this one.

#include "internal/tvcmd/command.h"
#include "internal/tvutils/tvutils.h"

namespace {

const tvcmd::Registration reg("", [](tvcmd::Command& cmd) {
  cmd.use = "start";
  cmd.short_help = "Start a task of a component";
  cmd.long_help = "Start a task of a component.";
  cmd.example = "  tarvoctl start cc manual_task";
  cmd.persistent_pre_run = tvutils::CommonCheck;
});

}  // namespace
