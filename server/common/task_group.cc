#include "common/task_group.h"

#include <cerrno>
#include <exception>
#include <new>
#include <utility>

#include "common/logger.h"
#include "plat/platform.h"

namespace {

int run_task(const TaskGroup::Task& task) {
  try {
    return task();
  } catch (const std::bad_alloc& e) {
    service_logger()->error("TaskGroup: task ran out of memory: {}", e.what());
    return -ENOMEM;
  } catch (const std::exception& e) {
    service_logger()->error("TaskGroup: task raised an exception: {}", e.what());
    return -EIO;
  } catch (...) {
    service_logger()->error("TaskGroup: task raised an unknown exception");
    return -EIO;
  }
}

}  // namespace

// Nobody is left to hear the answer here; a task that must be heard is waited for explicitly.
TaskGroup::~TaskGroup() { (void)wait_all(); }

void TaskGroup::add(Task task) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The list entry exists before the thread starts, so no running thread is ever left unowned.
  Running& running = tasks_.emplace_back();
  try {
    std::promise<int> promise;
    running.result = promise.get_future();
    running.thread = plat::start_thread([promise = std::move(promise), task = std::move(task)]() mutable {
      promise.set_value(run_task(task));
    });
  } catch (...) {
    tasks_.pop_back();
    throw;
  }
}

int TaskGroup::wait_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  int answer = 0;
  for (Running& running : tasks_) {
    const int rc = running.result.get();
    running.thread.join();
    if (rc != 0) answer = rc;
  }
  tasks_.clear();
  return answer;
}
