#include "common/logger.h"

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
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

}  // namespace
