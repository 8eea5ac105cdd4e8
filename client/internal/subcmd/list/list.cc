// The `list` verb group; its nouns register themselves under "list" in the files beside this one.

#include "internal/tvcmd/command.h"
#include "internal/tvutils/tvutils.h"

namespace {

const tvcmd::Registration reg("", [](tvcmd::Command& cmd) {
  cmd.use = "list";
  cmd.aliases = {"l", "ls"};
  cmd.short_help = "List RAID component";
  cmd.long_help = "List RAID component.";
  cmd.example = "  tarvoctl list pd\n  tarvoctl list dg\n  tarvoctl list vd --format json";
  cmd.persistent_pre_run = tvutils::CommonCheck;
});

}  // namespace
