// The `edit` verb group; its nouns register themselves under "edit" in the files beside this one.

#include "internal/tvcmd/command.h"
#include "internal/tvutils/tvutils.h"

namespace {

const tvcmd::Registration reg("", [](tvcmd::Command& cmd) {
  cmd.use = "edit";
  cmd.aliases = {"e"};
  cmd.short_help = "Edit a TARVO component settings";
  cmd.long_help = "Edit a TARVO component settings.";
  cmd.example = "  tarvoctl edit dg 0 <Attribute> <Value>\n  tarvoctl edit pd 3 <Attribute> <Value>";
  cmd.persistent_pre_run = tvutils::CommonCheck;
});

}  // namespace
