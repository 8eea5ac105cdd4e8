// The set group: configuration values of a component.
#include "internal/tvcmd/command.h"
#include "internal/tvutils/tvutils.h"

namespace {

const tvcmd::Registration reg("", [](tvcmd::Command& cmd) {
  cmd.use = "set";
  cmd.short_help = "Set the config value of a component";
  cmd.long_help = "Set the config value of a component.";
  cmd.example =
      "  # Check every drive group daily at 02:00, starting on 1 May 2024\n"
      "  tarvoctl set cc schedule_mode daily 2024/05/01 2";
  cmd.persistent_pre_run = tvutils::CommonCheck;
});

}  // namespace
