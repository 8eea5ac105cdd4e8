#include "raid/sets/dg_cc_link.h"

#include "raid/sets/cc_manager.h"
#include "tarvoapi_public.pb.h"

// The drive groups reach the process-wide consistency-check manager here. Without a manager (a
// group made before the service has one, as in tests of the groups alone) no check runs and there
// is no error mark to clear.

namespace dgcc {

RunningCheck current_check() {
  RunningCheck c;
  const auto m = CCManager::current();
  if (!m) return c;
  c.running = m->task().running();
  c.policy = m->task().policy();
  if (const tvapi::CCSubTask* s = m->current_subtask()) {
    c.dg_id = static_cast<int32_t>(s->dg_id());
    c.cur_pos = s->cur_pos();
  }
  return c;
}

void clear_dg_cc_error(int32_t dg_id) {
  if (dg_id < 0) return;
  if (const auto m = CCManager::current()) m->clear_dg_cc_error(static_cast<uint32_t>(dg_id));
}

}  // namespace dgcc
