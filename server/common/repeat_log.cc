/*
 * Decides which repeated failures to log: with a 60-second period, failures at 0, 10 and 60
 * seconds give true, false, true.
 */
#include "common/repeat_log.h"

bool RepeatLog::failed(TimePoint now, uint64_t& held_back) {
  ++failures_;
  if (failures_ == 1 || now - last_logged_ >= period_) {
    held_back = held_back_;
    held_back_ = 0;
    last_logged_ = now;
    return true;
  }
  ++held_back_;
  held_back = held_back_;
  return false;
}

uint64_t RepeatLog::succeeded() {
  const uint64_t run = failures_;
  failures_ = 0;
  held_back_ = 0;
  return run;
}
