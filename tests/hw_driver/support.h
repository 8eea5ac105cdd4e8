#pragma once

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "hw/driver/channel.h"
#include "sim/miniport.h"
#include "sim/names.h"
#include "tarvo_test/log_capture.h"
#include "tarvo_test/temp_dir.h"
#include "tarvo_test/test_machine.h"

namespace hwtest {

// A fresh directory, removed afterwards.
using TempDir = tarvo_test::TempDir;

// The service log, line by line ("<level> <message>").
using LogCapture = tarvo_test::LogCapture;

// A simulated machine (default world, virtual clock) installed as the platform, with the
// miniport opened through the service's own open.
class SimMachine : public ::testing::Test, protected tarvo_test::TestMachine {
 protected:
  void SetUp() override {
    start_machine();
    mp = sim::Miniport::of(machine());
    ASSERT_TRUE(mp);
    handle = open_tarvo_handle();
    ASSERT_TRUE(handle);
    log.clear();
  }
  void TearDown() override {
    handle.reset();
    stop_machine();
  }

  // Binds NVMe controller `id` to the product's driver and returns its NQN.
  std::string bind(int id) {
    std::string nqn;
    edit_world([&](sim::Json& w) {
      for (auto& c : w["nvme_controllers"]) {
        if (c["id"] == id) {
          c["driver"] = "tarvo";
          nqn = c["subnqn"];
        }
      }
    });
    return nqn;
  }

  // Interface path of the default machine's system disk.
  std::string system_disk_path() {
    const auto w = machine().world().snapshot();
    return sim::disk_interface_path((*w)["disks"][0]);
  }

  LogCapture log;
  std::shared_ptr<sim::Miniport> mp;
  std::shared_ptr<TarvoHandle> handle;
};

inline uint32_t u32_at(const std::vector<uint8_t>& b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

}  // namespace hwtest
