#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "common/logger.h"
#include "os/discovery.h"
#include "sim/disk_devices.h"
#include "sim/names.h"
#include "sim/world_edit.h"
#include "tarvo_test/log_capture.h"
#include "tarvo_test/test_machine.h"

namespace hwtest {

using sim::Json;
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// The service log of one test, at every level ("<level> <message>" per line).
using LogCapture = tarvo_test::LogCapture;

// A small machine: the system disk "sys0" (SATA, naa.5000c5005a170001, disk 0) holding the
// Windows volume C:, the product's miniport, no NVMe controller; add them with add_nvme.
inline Json small_world() {
  Json w = sim::default_world();
  w["nvme_controllers"] = Json::array();
  w["disks"][0]["size_bytes"] = kGiB;
  w["volumes"][0]["extents"][0]["length"] = kGiB - 1048576;
  return w;
}

// A SAS disk of world "disks": one GiB with its media file "<id>.img", serial number `id`.
inline Json sas_disk(const std::string& id, int disk_number, const std::string& wwid,
                     const std::string& product = "ST1200") {
  return {{"id", id},         {"bus", "sas"},           {"vendor", "SEAGATE"},        {"product", product},
          {"serial", id},     {"wwid", wwid},           {"size_bytes", kGiB},         {"media", id + ".img"},
          {"disk_number", disk_number},                 {"pci", {{"bus", 0x30}}}};
}

inline std::int64_t add_nvme(Json& w, sim::NvmeControllerSpec spec = {}) {
  if (spec.size_bytes == 384 * kGiB) spec.size_bytes = kGiB;
  return sim::add_nvme_controller(w, spec);
}

// A simulated machine in a fresh directory on a virtual clock, installed as the process-wide
// platform.
class SimWorld : protected tarvo_test::TestMachine {
 public:
  explicit SimWorld(const Json& world) : TestMachine("tarvo-hw") {
    write_world(world);
    reset_system_disk_ids();
    start_machine();
  }
  ~SimWorld() {
    stop_machine();
    reset_system_disk_ids();
  }

  using TestMachine::machine;
  Json world() { return *machine().world().snapshot(); }
  void edit(const std::function<void(Json&)>& change) { edit_world(change); }
  std::vector<std::string> commands() { return machine().process().recorded_commands(); }
  std::filesystem::path media(const std::string& name) { return machine().world().media_path(name); }

  const Json& ctrl(std::int64_t id) {
    last_ = world();
    return *sim::find_nvme_controller(last_, id);
  }
  std::string ctrl_path(std::int64_t id) { return sim::nvme_ctrl_interface_path(ctrl(id)); }
  std::string disk_path(std::int64_t id) { return sim::nvme_disk_interface_path(ctrl(id)); }
  std::string nqn(std::int64_t id) { return ctrl(id)["subnqn"].get<std::string>(); }
  std::string sys_disk_path() {
    last_ = world();
    return sim::disk_interface_path(last_["disks"][0]);
  }
  // The disk of world "disks" with this "id" (null when there is none), and its interface path.
  Json named_disk(const std::string& id) {
    const Json w = world();
    for (const auto& d : w["disks"]) {
      if (d.value("id", std::string()) == id) return d;
    }
    return nullptr;
  }
  std::string named_disk_path(const std::string& id) {
    const Json d = named_disk(id);
    return d.is_null() ? std::string() : sim::disk_interface_path(d);
  }

 private:
  Json last_;
};

// A test on the machine that `MakeWorld` builds, with the service log captured from before the
// machine starts.
template <Json (*MakeWorld)()>
class SimTest : public ::testing::Test {
 protected:
  SimTest() : sim_(MakeWorld()) {}
  // The interface path of the disk of world "disks" with this "id".
  std::string disk(const std::string& id) { return sim_.named_disk_path(id); }

  LogCapture log_;
  SimWorld sim_;
};

}  // namespace hwtest
