/*
 * Keeps the newest callback at the front of the list, so taking entries from the front undoes work
 * in reverse: after add(A) and add(B), B runs before A. One mutex guards the entries in all
 * methods.
 */
#include "common/callback_list.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "common/logger.h"

CallbackList::~CallbackList() {
  // A destructor must not throw: a failing callback is logged and the rest still run.
  std::lock_guard<std::mutex> lock(mutex_);
  while (!entries_.empty()) {
    Callback callback = std::move(entries_.front());
    entries_.pop_front();
    try {
      callback();
    } catch (const std::exception& e) {
      service_logger()->error("CallbackList: callback failed while the list was destroyed: {}", e.what());
    } catch (...) {
      service_logger()->error("CallbackList: callback failed while the list was destroyed");
    }
  }
}

void CallbackList::add(Callback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entries_.size() >= entries_.max_size()) throw std::length_error("list too long");
  entries_.push_front(std::move(callback));
}

void CallbackList::run_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  while (!entries_.empty()) {
    Callback callback = std::move(entries_.front());
    // The entry leaves the list before the call, so if it throws, a later run_all() or the
    // destructor goes on with the next older one.
    entries_.pop_front();
    callback();
  }
}

void CallbackList::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

std::size_t CallbackList::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}
