// The start group: a task of a component.
#include "internal/tvcmd/command.h"
#include "internal/tvutils/tvutils.h"

namespace {

const tvcmd::Registration reg("", [](tvcmd::Command& cmd) {
  cmd.use = "start";
  cmd.short_help = "Start a task of a component";
  cmd.long_help = "Start a task of a component.";
  cmd.example =
      "  # Check drive groups 0 and 1 now, repairing what the check finds\n"
      "  tarvoctl start cc manual_task 0-1 --policy auto_fix";
  cmd.persistent_pre_run = tvutils::CommonCheck;
});

}  // namespace
