#include "common/logger.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "common/startup.h"

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CapturedLog : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>(kServiceLoggerName, sink);
    logger->set_level(spdlog::level::debug);
    set_service_logger(logger);
  }
  void TearDown() override { set_service_logger(nullptr); }
  std::ostringstream out_;
};

TEST(ServiceLogger, UsableBeforeSetUpAndAfterShutdown) {
  ASSERT_NE(service_logger(), nullptr);
  EXPECT_EQ(service_logger()->name(), "tarvo_server");
  service_logger()->info("test: before set-up");
  shutdown_service_logger();
  ASSERT_NE(service_logger(), nullptr);
  service_logger()->info("test: after shutdown");
}

TEST(ServiceLogger, SetUpWritesDebugToRotatingFileWithCrLf) {
  const auto dir = std::filesystem::temp_directory_path() / ("tarvo_logger_test." + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  ASSERT_EQ(setup_service_logger(dir), 0);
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
  std::filesystem::remove_all(dir);
}

TEST(ServiceLogger, SetUpWithUnwritableFolderKeepsConsole) {
  EXPECT_EQ(setup_service_logger("/proc/no/such/folder"), -EIO);
  ASSERT_NE(service_logger(), nullptr);
  EXPECT_EQ(service_logger()->sinks().size(), 1u);
  shutdown_service_logger();
}

TEST_F(CapturedLog, BugcheckFailureLogsNameAndValueAtError) {
  const int check = 3;
  log_bugcheck_failure("BUGCHECK FAILED: {} : {}", "tarvo_version", &check);
  log_bugcheck_failure("BUGCHECK FAILED: {} : {}", "tarvo_version", nullptr);
  log_bugcheck_failure("BUGCHECK FAILED: {", "tarvo_version", &check);
  EXPECT_EQ(out_.str(),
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
