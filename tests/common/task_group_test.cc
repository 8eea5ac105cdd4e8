#include "common/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plat/platform.h"

namespace {

constexpr int kThrowRuntime = 1000;
constexpr int kThrowBadAlloc = 1001;
constexpr int kThrowOther = 1002;

struct GroupCase {
  const char* name;
  std::vector<int> results;  // what each task returns, or one of the kThrow* markers
  int expected;
};

class TaskGroupTable : public ::testing::TestWithParam<GroupCase> {};

TEST_P(TaskGroupTable, AnswersLastNonZeroAfterEveryTaskEnded) {
  const GroupCase& c = GetParam();
  TaskGroup group;
  std::atomic<int> finished{0};
  for (std::size_t i = 0; i < c.results.size(); ++i) {
    const int r = c.results[i];
    // Earlier tasks take longer, so the answer cannot depend on which task ends first.
    const auto delay = std::chrono::milliseconds(2 * (c.results.size() - i));
    group.add([r, delay, &finished]() -> int {
      std::this_thread::sleep_for(delay);
      ++finished;
      if (r == kThrowRuntime) throw std::runtime_error("task failed");
      if (r == kThrowBadAlloc) throw std::bad_alloc();
      if (r == kThrowOther) throw 42;
      return r;
    });
  }
  EXPECT_EQ(group.wait_all(), c.expected);
  EXPECT_EQ(finished.load(), static_cast<int>(c.results.size()));
  // The group forgot its tasks and can be used again.
  group.add([] { return -16; });
  EXPECT_EQ(group.wait_all(), -16);
  EXPECT_EQ(group.wait_all(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TaskGroupTable,
    ::testing::Values(GroupCase{"Empty", {}, 0},
                      GroupCase{"AllZero", {0, 0, 0}, 0},
                      GroupCase{"LastFailureWins", {0, -5, 0, -22}, -22},
                      GroupCase{"FailureBeforeSuccess", {-5, 0}, -5},
                      GroupCase{"ExceptionIsIoError", {0, kThrowRuntime, 0}, -EIO},
                      GroupCase{"BadAllocIsNoMemory", {-22, kThrowBadAlloc}, -ENOMEM},
                      GroupCase{"UnknownExceptionIsIoError", {kThrowOther}, -EIO},
                      GroupCase{"LaterResultAfterException", {kThrowRuntime, -19}, -19}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TaskGroup, TasksRunInParallel) {
  // Every task waits until all have started; run one after another they would time out.
  constexpr int kTasks = 8;
  std::mutex mutex;
  std::condition_variable cv;
  int started = 0;
  TaskGroup group;
  for (int i = 0; i < kTasks; ++i) {
    group.add([&]() -> int {
      std::unique_lock<std::mutex> lock(mutex);
      ++started;
      cv.notify_all();
      return cv.wait_for(lock, std::chrono::seconds(10), [&] { return started == kTasks; }) ? 0 : -110;
    });
  }
  EXPECT_EQ(group.wait_all(), 0);
}

TEST(TaskGroup, DroppedGroupJoinsItsTasks) {
  std::atomic<bool> done{false};
  {
    TaskGroup group;
    group.add([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      done = true;
      return 0;
    });
  }
  EXPECT_TRUE(done.load());
}

// A task runs on the platform current when it was added, also when the platform is swapped
// before it gets to look.
TEST(TaskGroup, TasksHoldTheirStartersPlatform) {
  auto first = std::make_shared<plat::Platform>();
  plat::ScopedPlatform on_first(first);
  std::promise<void> swapped;
  auto go = swapped.get_future().share();
  const plat::Platform* seen = nullptr;
  TaskGroup group;
  group.add([&] {
    go.wait();
    seen = &plat::platform();
    return 0;
  });
  plat::set_platform(std::make_shared<plat::Platform>());
  swapped.set_value();
  EXPECT_EQ(group.wait_all(), 0);
  EXPECT_EQ(seen, first.get());
}

}  // namespace
