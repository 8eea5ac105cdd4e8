#include "common/logger.h"

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "common/startup.h"
#include "tarvo_test/log_capture.h"
#include "tarvo_test/temp_dir.h"

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ServiceLogger, UsableBeforeSetUpAndAfterShutdown) {
  ASSERT_NE(service_logger(), nullptr);
  EXPECT_EQ(service_logger()->name(), "tarvo_server");
  service_logger()->info("test: before set-up");
  shutdown_service_logger();
  ASSERT_NE(service_logger(), nullptr);
  service_logger()->info("test: after shutdown");
}

TEST(ServiceLogger, SetUpWritesDebugToRotatingFileWithCrLf) {
  const tarvo_test::TempDir dir;
  ASSERT_EQ(setup_service_logger(dir.path()), 0);
  auto logger = service_logger();
  EXPECT_EQ(logger->name(), "tarvo_server");
  EXPECT_EQ(spdlog::default_logger().get(), logger.get());
  EXPECT_EQ(logger->level(), spdlog::level::debug);
  EXPECT_EQ(logger->flush_level(), spdlog::level::info);
  logger->trace("PD{}: trace line", 1);
  logger->debug("PD{}: debug line", 2);
  logger->info("PD{}: info line", 3);  // info flushes the file

  const std::string text = read_file(dir / "tarvo_server.log");
  EXPECT_EQ(text.find("trace line"), std::string::npos);
  EXPECT_NE(text.find("[tarvo_server] [debug] PD2: debug line\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[tarvo_server] [info] PD3: info line\r\n"), std::string::npos) << text;

  shutdown_service_logger();
  EXPECT_EQ(spdlog::get("tarvo_server"), nullptr);
}

TEST(ServiceLogger, SetUpWithUnwritableFolderKeepsConsole) {
  EXPECT_EQ(setup_service_logger("/proc/no/such/folder"), -EIO);
  ASSERT_NE(service_logger(), nullptr);
  EXPECT_EQ(service_logger()->sinks().size(), 1u);
  shutdown_service_logger();
}

TEST(BugcheckFailure, LogsNameAndValueAtError) {
  tarvo_test::LogCapture log;
  const int check = 3;
  log_bugcheck_failure("BUGCHECK FAILED: {} : {}", "tarvo_version", &check);
  log_bugcheck_failure("BUGCHECK FAILED: {} : {}", "tarvo_version", nullptr);
  log_bugcheck_failure("BUGCHECK FAILED: {", "tarvo_version", &check);
  EXPECT_EQ(log.text(),
            "error BUGCHECK FAILED: tarvo_version : 3\n"
            "error BUGCHECK FAILED: tarvo_version : (null)\n"
            "error BUGCHECK FAILED: { tarvo_version 3\n");
}

TEST(StartupFacts, LockIsRecursiveAndCleanerStaysUsable) {
  EXPECT_EQ(&startup_lock(), &startup_lock());
  {
    std::lock_guard<std::recursive_mutex> outer(startup_lock());
    std::lock_guard<std::recursive_mutex> inner(startup_lock());  // a store creating another store
    std::thread other([] { EXPECT_FALSE(startup_lock().try_lock()); });
    other.join();
  }

  EXPECT_EQ(&shutdown_cleaner(), &shutdown_cleaner());
  std::string calls;
  shutdown_cleaner().add([&] { calls += "first;"; });
  shutdown_cleaner().add([&] { calls += "second;"; });
  shutdown_cleaner().run_all();
  shutdown_cleaner().add([&] { calls += "again;"; });
  shutdown_cleaner().run_all();
  EXPECT_EQ(calls, "second;first;again;");
}

// A store created (start-up lock, then an add to the cleaner) while the cleaner runs a reset that
// takes the start-up lock: one lock order, so the creation waits for the cleaner to finish.
TEST(StartupFacts, StoreCreatedDuringShutdownWaitsForTheCleaner) {
  std::promise<void> cleaner_running;
  std::atomic<bool> creator_has_startup_lock{false};
  std::atomic<int> resets{0};
  shutdown_cleaner().add([&] {
    cleaner_running.set_value();
    // Give the creator the chance to take the start-up lock (it cannot while the cleaner runs).
    for (int i = 0; i < 50 && !creator_has_startup_lock; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::recursive_mutex> lock(startup_lock());  // a store's reset_instance
    ++resets;
  });
  std::thread creator([&] {
    cleaner_running.get_future().wait();
    std::lock_guard<std::recursive_mutex> lock(startup_lock());  // a store's instance()
    creator_has_startup_lock = true;
    shutdown_cleaner().add([&] { ++resets; });
  });
  auto cleaner = std::async(std::launch::async, [] { shutdown_cleaner().run_all(); });
  // Bounded only so that a deadlock fails the test instead of hanging the suite.
  ASSERT_EQ(cleaner.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "cleaner deadlocked";
  creator.join();
  EXPECT_EQ(resets.load(), 1);
  EXPECT_EQ(shutdown_cleaner().size(), 1u);  // the new store's reset waits for the next run
  shutdown_cleaner().run_all();
  EXPECT_EQ(resets.load(), 2);
}

}  // namespace
