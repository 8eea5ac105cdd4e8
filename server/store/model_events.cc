/*
 * Passes events to the event database and change notices to the notifier on the calling thread.
 * The sink's shared pointers keep both alive even after their process-wide holders are reset.
 */
#include "store/model_events.h"

#include "store/event_db.h"
#include "store/resource_notifier.h"

namespace {

class StoreEventSink final : public ModelEventSink {
 public:
  StoreEventSink(std::shared_ptr<TarvoEventDB> events, std::shared_ptr<ResourceUpdateNotifier> notifier)
      : events_(std::move(events)), notifier_(std::move(notifier)) {}

  bool record_event(uint64_t code, const std::map<std::string, std::string>& keys) override {
    // True means that a database was there to ask, not that the event was stored: a code log_event
    // does not know (-2) still ends as true.
    if (!events_) return false;
    (void)events_->log_event(code, keys);  // a failed write is logged there
    return true;
  }
  void changed(const std::vector<tvapi::ResourceType>& kinds) override {
    if (notifier_) (void)notifier_->notify(kinds);
  }

 private:
  const std::shared_ptr<TarvoEventDB> events_;
  const std::shared_ptr<ResourceUpdateNotifier> notifier_;
};

}  // namespace

std::shared_ptr<ModelEventSink> make_model_event_sink(std::shared_ptr<TarvoEventDB> events,
                                                      std::shared_ptr<ResourceUpdateNotifier> notifier) {
  return std::make_shared<StoreEventSink>(std::move(events), std::move(notifier));
}
