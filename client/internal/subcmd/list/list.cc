// The list group: one row per component of a kind.
#include "internal/tvcmd/command.h"
#include "internal/tvutils/tvutils.h"

namespace {

// Registers the list group itself under an empty parent name, while the commands that belong to it
// register with "list" as theirs.
const tvcmd::Registration reg("", [](tvcmd::Command& cmd) {
  cmd.use = "list";
  cmd.aliases = {"l", "ls"};
  cmd.short_help = "List RAID component";
  cmd.long_help = "List RAID components.";
  cmd.example =
      "  # List the NVMe drives that can become physical drives\n"
      "  tarvoctl list nd\n"
      "  # List the physical drives of drive group 0\n"
      "  tarvoctl list pd --dg-id 0\n"
      "  # List drive groups 0 and 1\n"
      "  tarvoctl list dg --dg-id 0,1\n"
      "  # List the virtual drives of drive group 0\n"
      "  tarvoctl list vd --dg-id 0\n"
      "  # List the warnings of one day into a file\n"
      "  tarvoctl list ev --severity warning --start-time \"2024-05-01 00:00:00\" --end-time \"2024-05-02 00:00:00\" -o events.txt";
  // Held apart from pre_run, which drive_group, event, nvme_drive and physical_drive each set to
  // check their own arguments.
  cmd.persistent_pre_run = tvutils::CommonCheck;
});

}  // namespace
