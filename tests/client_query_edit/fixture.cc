/*
 * Runs the client against a machine made for the test: a temporary tree of md files, canned mdadm
 * output and the port of `fake`, which run() adds to each command line. SetUp points mdutil and
 * the platform at these, and TearDown takes them away again. The helpers that write files or
 * register answers are meant to be called between SetUp and the run that reads them. Event
 * templates are the exception to the cleanup: they live outside the temporary tree and stay until
 * remove_event_templates is called.
 */
#include "fixture.h"

#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <map>
#include <mutex>

#include "internal/mdutil/mdutil.h"

namespace cqe {
namespace fs = std::filesystem;

// Answers by the last argument alone, so the options between "mdadm" and the device do not matter.
// Another program or an unregistered device gets exit status 1 and no output; nothing is ever
// executed.
class FakeMdadm : public plat::Process {
 public:
  int run_command_line(std::string_view) override { return -1; }
  plat::CapturedRun run_captured(const std::vector<std::string>& argv) override {
    plat::CapturedRun run;
    std::lock_guard lock(mu_);
    // back() is undefined on an empty vector, hence the test before the lookup.
    const auto it = argv.empty() ? answers_.end() : answers_.find(argv.back());
    if (argv.empty() || argv[0] != "mdadm" || it == answers_.end()) {
      run.exit_status = 1;
      return run;
    }
    run.exit_status = 0;
    run.output = it->second;
    return run;
  }
  // The timeout can be ignored because an answer is ready at once.
  plat::CapturedRun run_captured_for(const std::vector<std::string>& argv, std::chrono::milliseconds) override {
    return run_captured(argv);
  }
  void answer(const std::string& device, std::string output) {
    std::lock_guard lock(mu_);
    answers_[device] = std::move(output);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> answers_;
};

void ClientTest::SetUp() {
  // The test's own machine first: the platform below is opened on it, not on a shared default one.
  tvtest::EnsureClientTestMachine();
  set_time_zone("UTC");
  std::string tmpl = (fs::temp_directory_path() / "tarvoctl-md-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  md_root = tmpl;
  mdutil::SetRootPrefix(md_root.string());
  mdadm = std::make_shared<FakeMdadm>();
  // A copy of the current platform with only its process runner exchanged, so everything else
  // behaves as on the test machine.
  auto p = std::make_shared<plat::Platform>(plat::platform());
  p->process = mdadm;
  platform = std::make_unique<plat::ScopedPlatform>(p);
}

void ClientTest::TearDown() {
  platform.reset();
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
  // The variable is process-wide and stays set until the next call; tzset makes the C library take
  // it up.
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

void ClientTest::add_md_array(const std::string& name, const std::string& uuid, const std::string& member,
                              const std::string& member_state, const std::string& degraded,
                              const std::string& sync_completed) {
  fs::create_directories(md_root / "dev/disk/by-id");
  // The relative target stays inside the tree: from dev/disk/by-id, "../../md0" is dev/md0. The
  // link may dangle, but adding the same uuid twice throws.
  fs::create_symlink("../../" + name, md_root / "dev/disk/by-id" / ("md-uuid-" + uuid));
  const fs::path sys = md_root / "sys/devices/virtual/block" / name;
  fs::create_directories(sys / "md" / ("dev-" + member));
  std::ofstream(sys / "md" / ("dev-" + member) / "state") << member_state << "\n";
  std::ofstream(sys / "md" / ("dev-" + member) / "recovery_start") << "none\n";
  fs::create_symlink("dev-" + member, sys / "md/rd0");
  std::ofstream(sys / "md/array_state") << "clean\n";
  std::ofstream(sys / "md/degraded") << degraded << "\n";
  std::ofstream(sys / "md/sync_completed") << sync_completed << "\n";
  // sysfs counts in 512-byte sectors, so this is 480,000,000,000 bytes.
  std::ofstream(sys / "size") << "937500000\n";
  // The device path must equal the last argument of the mdadm call, and the uuid is the one used
  // in the link name above.
  mdadm->answer("/dev/" + name, "MD_LEVEL=raid1\nMD_DEVICES=1\nMD_UUID=" + uuid + "\n");
}

void ClientTest::write_event_templates(const std::string& json) {
  const fs::path dir = fs::path(tvtest::EnsureClientTestMachine()) / "Corvalspire/l10n";
  fs::create_directories(dir);
  std::ofstream(dir / "en-us.json") << json;
}

void ClientTest::remove_event_templates() {
  std::error_code ec;
  // A file that is already gone is no error, so this can be called without a template in place.
  fs::remove(fs::path(tvtest::EnsureClientTestMachine()) / "Corvalspire/l10n/en-us.json", ec);
}

}  // namespace cqe
