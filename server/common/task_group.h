#pragma once

#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>

// A batch of independent jobs, one thread each, with one integer result.
//
// Every task returns 0 for success or a negated error number. wait_all() waits for and joins every
// task in the order they were added and answers the result of the last one in that order that
// is non-zero, or 0. A task that raises an exception counts as a failed task (-ENOMEM for an
// allocation failure, -EIO for anything else); the exception never leaves the task's thread.
//
// The group does not guard state its tasks share: the caller hands them a mutex of its own.
class TaskGroup {
 public:
  using Task = std::function<int()>;

  TaskGroup() = default;
  // Waits for tasks that were never waited for, so no running thread is left behind.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts the task on a thread of its own at once. A thread that cannot be started raises
  // std::system_error; tasks started before keep running and are waited for by wait_all().
  void add(Task task);

  // Waits for every task and joins its thread, in the order they were added, whatever the others
  // returned; then forgets them, so the group can be reused. Holds the group's mutex meanwhile.
  // 0, or the last non-zero answer of a task.
  [[nodiscard]] int wait_all();

 private:
  struct Running {
    std::future<int> result;
    std::thread thread;
  };

  std::mutex mutex_;
  std::list<Running> tasks_;
};
