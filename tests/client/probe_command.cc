/*
 * Registers a command during static initialisation, whose hooks write what they see into one
 * shared record. The pre-run hook can refuse the arguments; the run hook copies flags and
 * arguments before it contacts the service, so they are recorded even if the calls fail. Entries
 * in the hook list pile up until a test resets the record.
 */
#include "probe_command.h"

#include "internal/tvapi/client.h"
#include "internal/tvcmd/command.h"
#include "internal/tvoutput/output.h"
#include "tarvoapi_public.pb.h"

namespace probe {

Record& record() {
  static Record r;
  return r;
}

namespace {

const tvcmd::Registration reg("list", [](tvcmd::Command& cmd) {
  cmd.use = "frame_probe [IDs]...";
  cmd.aliases = {"fp"};
  cmd.hidden = true;
  cmd.short_help = "Probe of the command frame";
  cmd.flags.add_int32("entries", 'n', 0, "number of entries");
  cmd.flags.add_bool("all", 'a', false, "everything");
  cmd.flags.add_texts("ids", 'i', {}, "IDs");
  cmd.pre_run = [](tvcmd::Command& c, const tvcmd::Args& args) -> common::Error {
    record().hooks.push_back("pre_run");
    if (!args.empty() && args[0] == "refuse") return tvoutput::PrintSyntaxError(c, "Refused argument: {}", args[0]);
    return {};
  };
  cmd.run = [](tvcmd::Command& c, const tvcmd::Args& args) -> common::Error {
    record().hooks.push_back("run");
    record().entries = c.get_int32("entries");
    record().entries_changed = c.changed("entries");
    record().all = c.get_bool("all");
    record().ids = c.get_texts("ids");
    record().args = args;
    tvapi::RunStep step;
    common::Error e = tvapi::StartRunStep(step);
    if (!e) {
      tvapi::VersionReply reply;
      e = tvapi::StatusError(step.client->Version(step.deadline, tvapi::VersionRequest(), &reply));
      // A failed first call is tried once more under the same deadline, and only the last outcome
      // is recorded.
      if (!e) e = tvapi::StatusError(step.client->Version(step.deadline, tvapi::VersionRequest(), &reply));
      record().call_status = static_cast<int>(e.code());
    }
    tvoutput::OutputCommandResult(c, e);
    return e;
  };
});

}  // namespace
}  // namespace probe
