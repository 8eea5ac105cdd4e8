// The `restore` verb group; its nouns register themselves under "restore" in the files beside this one.

#include "internal/tvcmd/command.h"

namespace {

const tvcmd::Registration reg("", [](tvcmd::Command& cmd) {
  cmd.use = "restore";
  cmd.aliases = {"re"};
  cmd.short_help = "Restore a RAID component";
  cmd.long_help = "Restore a RAID component.";
  cmd.example = "  tarvoctl restore config";
  // Only the root pre-run: the service may be down.
});

}  // namespace
