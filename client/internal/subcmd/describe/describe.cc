// The `describe` verb group; its nouns register themselves under "describe" in the files beside this one.

#include "internal/tvcmd/command.h"
#include "internal/tvutils/tvutils.h"

namespace {

const tvcmd::Registration reg("", [](tvcmd::Command& cmd) {
  cmd.use = "describe";
  cmd.aliases = {"desc"};
  cmd.short_help = "Show details of a RAID component";
  cmd.long_help = "Show details of a RAID component.";
  cmd.example = "  tarvoctl describe pd 0\n  tarvoctl describe dg 0\n  tarvoctl describe vd 0 0";
  cmd.persistent_pre_run = tvutils::CommonCheck;
});

}  // namespace
