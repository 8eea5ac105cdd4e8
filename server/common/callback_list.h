#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>

// A locked list of parameterless callbacks that runs newest first.
//
// Used to collect undo steps while something is built up: the process-wide shutdown cleaner, the
// server run's undo list, the service core's undo list and start-up's rollback list. Whatever is
// still in the list when it is destroyed runs then, newest first.
//
// The list's mutex is held while the callbacks run: a callback must neither add to nor run the
// list that is running it.
class CallbackList {
 public:
  using Callback = std::function<void()>;

  CallbackList() = default;
  ~CallbackList();
  CallbackList(const CallbackList&) = delete;
  CallbackList& operator=(const CallbackList&) = delete;

  // Inserts a copy of the callback at the front: entries added later run earlier. A list at its
  // maximum size raises std::length_error("list too long").
  void add(Callback callback);

  // Calls every entry, newest first, and leaves the list empty. Each entry is taken out of the list
  // before it is called, so it runs at most once. An empty entry raises std::bad_function_call.
  // An exception from a callback propagates with the mutex released; the entries not yet called
  // stay in the list.
  void run_all();

  // Removes every entry without calling it (disarms a rollback once the work has succeeded).
  void clear();

  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::list<Callback> entries_;
};
