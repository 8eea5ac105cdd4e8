// The edit group: one setting of a drive group, of physical drives or of the SED keys.
#include "internal/tvcmd/command.h"
#include "internal/tvutils/tvutils.h"

namespace {

const tvcmd::Registration reg("", [](tvcmd::Command& cmd) {
  cmd.use = "edit";
  cmd.aliases = {"e"};
  cmd.short_help = "Edit a TARVO component settings";
  cmd.long_help = "Edit a TARVO component setting.";
  cmd.example =
      "  # Set the rebuild speed of drive group 0\n"
      "  tarvoctl edit dg 0 rebuild_speed high\n"
      "  # Make physical drive 3 a hot spare of drive groups 0 and 1\n"
      "  tarvoctl edit pd 3 hotspare 0,1\n"
      "  # Store the SED key of a drive (asked for without echo)\n"
      "  tarvoctl edit config sed nqn.2014-08.org.nvmexpress:uuid:0001";
  cmd.persistent_pre_run = tvutils::CommonCheck;
});

}  // namespace
