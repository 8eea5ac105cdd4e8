#include "fixture.h"

#include <stdlib.h>
#include <time.h>

#include <fstream>

namespace cqe {
namespace fs = std::filesystem;

void ClientTest::SetUp() { set_time_zone("UTC"); }

void ClientTest::TearDown() {}

tvtest::RunResult ClientTest::run(std::vector<std::string> args) {
  args.push_back("--daemon-port");
  args.push_back(fake.port_text());
  return tvtest::RunTarvoctl(args);
}

tvtest::RunResult ClientTest::run_json(std::vector<std::string> args) {
  args.push_back("--format");
  args.push_back("json");
  return run(std::move(args));
}

void ClientTest::set_time_zone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

void ClientTest::write_event_templates(const std::string& json) {
  const fs::path dir = fs::path(tvtest::EnsureClientTestMachine()) / "Corvalspire/l10n";
  fs::create_directories(dir);
  std::ofstream(dir / "en-us.json") << json;
}

void ClientTest::remove_event_templates() {
  std::error_code ec;
  fs::remove(fs::path(tvtest::EnsureClientTestMachine()) / "Corvalspire/l10n/en-us.json", ec);
}

}  // namespace cqe
