#include "core/held_events.h"

bool HeldEventSink::record_event(uint64_t code, const std::map<std::string, std::string>& keys) {
  {
    std::lock_guard l(mu_);
    if (mode_ == Mode::dropping) return true;  // not lost: the object was never made
    if (mode_ == Mode::holding) {
      held_.emplace_back(code, keys);
      return true;
    }
  }
  return target_ && target_->record_event(code, keys);
}

void HeldEventSink::changed(const std::vector<tvapi::ResourceType>& kinds) {
  if (target_) target_->changed(kinds);
}

void HeldEventSink::keep() {
  std::vector<std::pair<uint64_t, std::map<std::string, std::string>>> events;
  {
    std::lock_guard l(mu_);
    if (mode_ != Mode::holding) return;
    mode_ = Mode::passing;
    events.swap(held_);
  }
  if (!target_) return;
  // A failed write is logged by the database; the rest are recorded all the same.
  for (const auto& [code, keys] : events) (void)target_->record_event(code, keys);
}

void HeldEventSink::drop() {
  std::lock_guard l(mu_);
  mode_ = Mode::dropping;
  held_.clear();
}
