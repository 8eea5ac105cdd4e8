// The `create` verb group; its nouns register themselves under "create" in the files beside this one.

#include "internal/tvcmd/command.h"
#include "internal/tvutils/tvutils.h"

namespace {

const tvcmd::Registration reg("", [](tvcmd::Command& cmd) {
  cmd.use = "create";
  cmd.aliases = {"c", "cre", "crt"};
  cmd.short_help = "Create a RAID component";
  cmd.long_help = "Create a RAID component.";
  cmd.example = "  tarvoctl create pd /dev/nvme0-2\n  tarvoctl create dg RAID5 0-2\n  tarvoctl create vd 0";
  cmd.persistent_pre_run = tvutils::CommonCheck;
});

}  // namespace
