// The `update` verb group; its nouns register themselves under "update" in the files beside this one.

#include "internal/tvcmd/command.h"
#include "internal/tvutils/tvutils.h"

namespace {

const tvcmd::Registration reg("", [](tvcmd::Command& cmd) {
  cmd.use = "update";
  cmd.aliases = {"u", "up"};
  cmd.short_help = "Update system config";
  cmd.long_help = "Update system config.";
  cmd.example = "  tarvoctl update mount_dependency";
  cmd.persistent_pre_run = tvutils::CommonCheck;
});

}  // namespace
