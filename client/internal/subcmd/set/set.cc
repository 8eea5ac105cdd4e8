// The `set` verb group; its nouns register themselves under "set" in the files beside this one.

#include "internal/tvcmd/command.h"
#include "internal/tvutils/tvutils.h"

namespace {

const tvcmd::Registration reg("", [](tvcmd::Command& cmd) {
  cmd.use = "set";
  cmd.short_help = "Set the config value of a component";
  cmd.long_help = "Set the config value of a component.";
  cmd.example = "  tarvoctl set cc schedule_mode <Value>";
  cmd.persistent_pre_run = tvutils::CommonCheck;
});

}  // namespace
