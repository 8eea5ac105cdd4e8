// The describe group: details of one component.
#include "internal/tvcmd/command.h"
#include "internal/tvutils/tvutils.h"

namespace {

// The drive_group, physical_drive and consistency_check registrations pass "describe" as their
// first argument, matching the use string set here, so a rename has to cover them too.
const tvcmd::Registration reg("", [](tvcmd::Command& cmd) {
  cmd.use = "describe";
  cmd.aliases = {"desc"};
  cmd.short_help = "Show details of a RAID component";
  cmd.long_help = "Show details of a RAID component.";
  cmd.example =
      "  # Describe drive group 0\n"
      "  tarvoctl describe dg 0\n"
      "  # Describe physical drive 1\n"
      "  tarvoctl describe pd 1\n"
      "  # Describe the LED configuration\n"
      "  tarvoctl describe config led\n"
      "  # Describe virtual drive 0 of drive group 0\n"
      "  tarvoctl describe vd 0 0\n"
      "  # Describe the consistency check settings and the running check\n"
      "  tarvoctl describe cc";
  // Set once on the group; the subcommands set only pre_run or run themselves.
  cmd.persistent_pre_run = tvutils::CommonCheck;
});

}  // namespace
