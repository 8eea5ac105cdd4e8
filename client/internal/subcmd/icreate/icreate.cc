// The `icreate` verb group; its nouns register themselves under "icreate" in the files beside this one.

#include "internal/tvcmd/command.h"
#include "internal/tvutils/tvutils.h"

namespace {

const tvcmd::Registration reg("", [](tvcmd::Command& cmd) {
  cmd.use = "icreate";
  cmd.aliases = {"ic", "icre", "icrt"};
  cmd.short_help = "Create a RAID component in interactive mode";
  cmd.long_help = "Create a RAID component in interactive mode.";
  cmd.example = "  tarvoctl icreate pd\n  tarvoctl icreate dg\n  tarvoctl icreate vd";
  cmd.persistent_pre_run = tvutils::CommonCheck;
});

}  // namespace
