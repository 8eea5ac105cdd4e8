#pragma once

// What the describe, list, edit and consistency-check suites share: the fake service, runs of
// tarvoctl against it, a time zone fixed for the test, and an empty MD tree that a test may fill.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "plat/platform.h"
#include "tarvoapi_private.pb.h"
#include "tvtest/client_run.h"
#include "tvtest/fake_service.h"

namespace cqe {

// mdadm's detail query answered from what the test set up.
class FakeMdadm;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // tarvoctl in process, pointed at the fake service.
  tvtest::RunResult run(std::vector<std::string> args);
  // The same with "--format json".
  tvtest::RunResult run_json(std::vector<std::string> args);

  // The zone in which the client shows and reads local times for the rest of the test.
  static void set_time_zone(const char* tz);

  // The MD tree: the configuration file, and an NVMe namespace whose controller has the NQN.
  void write_md_config(const tvapi::MDConfig& config);
  void add_nvme_namespace(const std::string& name, const std::string& subsysnqn);
  // An md array `name` with its UUID link, one member (kernel name and slot state) and its array
  // files, as mdadm and sysfs show it.
  void add_md_array(const std::string& name, const std::string& uuid, const std::string& member,
                    const std::string& member_state, const std::string& degraded, const std::string& sync_completed);

  // The event templates of the catalogue file the client reads.
  void write_event_templates(const std::string& json);
  void remove_event_templates();

  tvtest::FakeTarvoService fake;
  std::filesystem::path md_root;
  std::shared_ptr<FakeMdadm> mdadm;
  std::unique_ptr<plat::ScopedPlatform> platform;
};

}  // namespace cqe
