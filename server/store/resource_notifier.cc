/*
 * Gathers the kinds of resources that changed and delivers them in batches: notify only adds to a
 * pending set, and push_pending later turns that set into one message for the listeners. One mutex
 * guards the set and the listeners and stays held during delivery. The process-wide object sits in
 * a holder with a separate creation lock.
 */
#include "store/resource_notifier.h"

#include "common/logger.h"
#include "common/startup.h"
#include "tarvoapi_async.pb.h"

namespace {

// Never destroyed (see common/startup.h).
std::mutex& g_creation_mutex = *new std::mutex;  // the notifier's own creation lock, not the start-up lock
std::shared_ptr<ResourceUpdateNotifier>& g_holder = *new std::shared_ptr<ResourceUpdateNotifier>;

}  // namespace

void ResourceUpdateListener::on_resource_change(tvapi::ResourceChangeInfo info) { on_update(std::move(info)); }

// A listener that overrides neither function ends here, and its message is dropped.
void ResourceUpdateListener::on_update(tvapi::ResourceChangeInfo info) { (void)info; }

std::shared_ptr<ResourceUpdateNotifier> ResourceUpdateNotifier::instance() {
  std::shared_ptr<ResourceUpdateNotifier> made;
  {
    std::lock_guard<std::mutex> lock(g_creation_mutex);
    if (g_holder) return g_holder;
    // The local reference outlives the lock, so a reset that empties the holder before the return
    // cannot leave the caller with null.
    made = g_holder = std::make_shared<ResourceUpdateNotifier>();
  }
  // Outside the creation lock: the cleaner's run holds its mutex while the reset takes that lock.
  shutdown_cleaner().add([] { ResourceUpdateNotifier::reset_instance(); });
  return made;
}

void ResourceUpdateNotifier::reset_instance() {
  // Declared before the guard, so it is released after the unlock: if this was the last reference,
  // the notifier is destroyed outside the creation lock.
  std::shared_ptr<ResourceUpdateNotifier> dropped;
  std::lock_guard<std::mutex> lock(g_creation_mutex);
  dropped.swap(g_holder);
}

bool ResourceUpdateNotifier::is_known_kind(int kind) {
  switch (kind) {
    case tvapi::TARVO_PD:
    case tvapi::TARVO_DG:
    case tvapi::TARVO_VD:
    case tvapi::TARVO_CX:
    case tvapi::TARVO_ET:
    case tvapi::TARVO_RT:
    case tvapi::TARVO_ND:
    case tvapi::TARVO_SD:
    case tvapi::TARVO_CC:
    case tvapi::SERVICE_STATUS:
      return true;
    default:
      return false;
  }
}

void ResourceUpdateNotifier::add_listener(ResourceUpdateListener* listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_.insert(listener);
  service_logger()->debug("[ResourceUpdateNotifier] Listener added.");
}

void ResourceUpdateNotifier::remove_listener(ResourceUpdateListener* listener) {
  // Waits out a push in progress, because push_pending holds this mutex while it calls the
  // listeners.
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_.erase(listener);
  service_logger()->debug("[ResourceUpdateNotifier] Listener removed.");
}

int ResourceUpdateNotifier::notify(const std::vector<tvapi::ResourceType>& kinds) {
  int rc = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  for (tvapi::ResourceType kind : kinds) {
    if (!is_known_kind(kind)) {
      service_logger()->error("[ResourceUpdateNotifier] Unknown ResourceType {} refused.", static_cast<int>(kind));
      rc = -22;
      continue;
    }
    pending_.insert(kind);
  }
  return rc;
}

void ResourceUpdateNotifier::push_pending() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_.empty()) return;
  tvapi::ResourceChangeInfo info;
  for (tvapi::ResourceType kind : pending_) info.add_types(kind);
  for (ResourceUpdateListener* listener : listeners_) listener->on_resource_change(info);
  // Cleared even when no listener is registered, so a listener added later does not hear of
  // earlier changes.
  pending_.clear();
}
