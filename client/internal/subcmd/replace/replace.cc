// The `replace` verb group; its nouns register themselves under "replace" in the files beside this one.

#include "internal/tvcmd/command.h"
#include "internal/tvutils/tvutils.h"

namespace {

const tvcmd::Registration reg("", [](tvcmd::Command& cmd) {
  cmd.use = "replace";
  cmd.aliases = {"rep"};
  cmd.short_help = "Replace a RAID component";
  cmd.long_help = "Replace RAID component.";
  cmd.example = "  tarvoctl replace pd 2 /dev/nvme5";
  cmd.persistent_pre_run = tvutils::CommonCheck;
});

}  // namespace
