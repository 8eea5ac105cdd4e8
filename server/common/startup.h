#pragma once

#include <mutex>
#include <string_view>
#include <utility>

#include "common/callback_list.h"

// The process-wide recursive start-up lock. The process-wide stores hold it while they test and fill
// their instance holders; it is recursive so that a store whose creation creates another store can
// take it again on the same thread. Exists from first use until the process ends.
std::recursive_mutex& startup_lock();

// The process-wide shutdown cleaner. A process-wide store adds a callback that resets its instance
// when it is first created; the process entry runs the list, newest first, after the service has
// stopped. Exists from first use until the process ends and stays usable after it has been run.
// It is never run implicitly at process exit.
//
// Lock order: the start-up lock before the cleaner's own mutex, everywhere. A store's instance()
// holds the start-up lock when it adds its reset; running the cleaner takes the start-up lock
// first, so a store created while the cleaner runs waits for it instead of deadlocking with a
// reset that takes the start-up lock.
// It is not a CallbackList to its users, so that no caller can run the list without the lock.
class ShutdownCleaner {
 public:
  void add(CallbackList::Callback callback) { list_.add(std::move(callback)); }
  void run_all();
  void clear() { list_.clear(); }
  std::size_t size() const { return list_.size(); }

 private:
  CallbackList list_;
};
ShutdownCleaner& shutdown_cleaner();

// The one lifetime rule of the process-wide singletons: created on first use by instance(),
// reset by the callback instance() registered with the shutdown cleaner, and their holders (and
// the holders' mutexes) are never destroyed, so a thread still running at exit finds an empty or
// full holder, never a destroyed one.
// Logs `format` with `name` and the value at error level, e.g.
// log_bugcheck_failure("BUGCHECK FAILED: {} : {}", "tarvo_version", &check). A null value is shown
// as "(null)". The caller decides whether the process ends.
void log_bugcheck_failure(std::string_view format, std::string_view name, const int* value);
