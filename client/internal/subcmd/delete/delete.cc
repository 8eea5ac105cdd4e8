// The `delete` verb group; its nouns register themselves under "delete" in the files beside this one.

#include "internal/tvcmd/command.h"
#include "internal/tvutils/tvutils.h"

namespace {

const tvcmd::Registration reg("", [](tvcmd::Command& cmd) {
  cmd.use = "delete";
  cmd.aliases = {"d", "del"};
  cmd.short_help = "Delete TARVO component";
  cmd.long_help = "Delete RAID component.";
  cmd.example = "  tarvoctl delete vd 0 0\n  tarvoctl delete dg 0\n  tarvoctl delete pd 0-2";
  cmd.persistent_pre_run = tvutils::CommonCheck;
});

}  // namespace
