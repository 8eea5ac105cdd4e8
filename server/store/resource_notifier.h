#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "tarvoapi_async.enums.h"

// A receiver of merged resource-change messages (the streaming reactor of ListenResourceChange).
//
// The notifier delivers through on_resource_change. A listener overrides either it or on_update
// (the name the streaming reactor uses): on_resource_change hands the message on to on_update
// unless it is overridden itself.
//
// Delivery happens with the notifier's mutex held: the listener must queue the message and return
// at once, and must not call the notifier. Lock order: the notifier's mutex first, then the
// listener's own lock, so a listener never holds its own lock while it adds or removes itself.
class ResourceUpdateListener {
 public:
  virtual void on_resource_change(tvapi::ResourceChangeInfo info);
  virtual void on_update(tvapi::ResourceChangeInfo info);
  virtual ~ResourceUpdateListener() = default;
};

// Collects which kinds of resources changed and hands them, merged, to every listener: each push
// gives every listener at most one message naming each pending kind once, in ascending order.
// One per process (instance()); the service host's notifier thread pushes once a second.
class ResourceUpdateNotifier {
 public:
  // The process-wide notifier, created on first use under a creation lock of its own; registers
  // reset_instance with the shutdown cleaner when it creates one.
  static std::shared_ptr<ResourceUpdateNotifier> instance();
  static void reset_instance();

  ResourceUpdateNotifier() = default;
  ResourceUpdateNotifier(const ResourceUpdateNotifier&) = delete;
  ResourceUpdateNotifier& operator=(const ResourceUpdateNotifier&) = delete;

  // The kinds the notifier accepts: TARVO_PD .. TARVO_CC (0 to 8) and SERVICE_STATUS (10).
  static bool is_known_kind(int kind);

  // Adding twice leaves one entry; removing an absent listener does nothing. Once remove_listener
  // has returned, the listener is never called again and may be destroyed.
  void add_listener(ResourceUpdateListener* listener);
  void remove_listener(ResourceUpdateListener* listener);

  // Marks the kinds as pending. A kind outside the accepted ones is refused here (logged, nothing
  // pending for it) so that it can never break a later push; the accepted kinds of the same call
  // are still marked. 0, or -22 when any kind was refused.
  int notify(const std::vector<tvapi::ResourceType>& kinds);

  // When kinds are pending: one message with every pending kind in ascending order, a copy to each
  // listener in address order, then nothing is pending. Does nothing when none are pending.
  void push_pending();

 private:
  std::set<ResourceUpdateListener*> listeners_;
  std::set<tvapi::ResourceType> pending_;
  std::mutex mutex_;
};
