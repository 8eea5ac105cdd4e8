#pragma once

// What a drive group asks of the consistency-check manager, in one place: the drive-group code
// calls these and nothing else of it.

#include <cstdint>

namespace dgcc {

// The consistency check as a drive group's GPU record needs it.
struct RunningCheck {
  bool running = false;   // a task runs
  int32_t policy = 0;     // the task's CCPolicy
  int32_t dg_id = -1;     // group of the current sub-task, -1 when there is none
  uint64_t cur_pos = 0;   // position the current sub-task has reached
};

// The process-wide manager's current task.
RunningCheck current_check();

// The group's consistency-check error mark becomes false (the manager's record of it is made
// when missing).
void clear_dg_cc_error(int32_t dg_id);

}  // namespace dgcc
