#include "fixture.h"

#include <stdlib.h>
#include <time.h>

#include <fstream>

#include "internal/mdutil/mdutil.h"

namespace cqe {
namespace fs = std::filesystem;

void ClientTest::SetUp() {
  set_time_zone("UTC");
  std::string tmpl = (fs::temp_directory_path() / "tarvoctl-md-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  md_root = tmpl;
  mdutil::SetRootPrefix(md_root.string());
}

void ClientTest::TearDown() {
  mdutil::SetRootPrefix("");
  std::error_code ec;
  fs::remove_all(md_root, ec);
}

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

void ClientTest::write_md_config(const tvapi::MDConfig& config) {
  fs::create_directories(md_root / "etc/tarvo");
  std::ofstream out(md_root / "etc/tarvo/tarvo_md.conf", std::ios::binary);
  out << config.SerializeAsString();
}

void ClientTest::add_nvme_namespace(const std::string& name, const std::string& subsysnqn) {
  const fs::path dev = md_root / "sys/block" / name / "device";
  fs::create_directories(dev);
  std::ofstream(dev / "subsysnqn") << subsysnqn << "\n";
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
