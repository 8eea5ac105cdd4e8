// The `create` verb group; its nouns register themselves under "create" in the files beside this one.

#include "internal/tvcmd/command.h"
#include "internal/tvutils/tvutils.h"

namespace {

const tvcmd::Registration reg("", [](tvcmd::Command& cmd) {
  cmd.use = "create";
  cmd.aliases = {"c", "cre", "crt"};
  cmd.short_help = "Create a RAID component";
  cmd.long_help = "Create a RAID component.";
  // Drives by the NQN that `list nd` shows.
  cmd.example =
      "  tarvoctl create pd nqn.2014-08.org.nvmexpress:uuid:1 nqn.2014-08.org.nvmexpress:uuid:2 "
      "nqn.2014-08.org.nvmexpress:uuid:3\n"
      "  tarvoctl create dg RAID5 0-2\n"
      "  tarvoctl create vd 0";
  cmd.persistent_pre_run = tvutils::CommonCheck;
});

}  // namespace
