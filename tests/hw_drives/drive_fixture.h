#pragma once

// The drive tests' machine: a small simulated machine (system disk, the product's miniport, NVMe
// controllers and SAS disks as each test adds them) on a virtual clock, the product's folders under
// a temporary program-files folder (so state changes are recorded in a real event database), the
// miniport opened as the service opens it, a control page, and the service log captured.

#include <array>
#include <cctype>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hw/driver/channel.h"
#include "hw/drives/physical_drive.h"
#include "os/discovery.h"
#include "raid/gpu/ipc_page.h"
#include "sim/clock.h"
#include "sim/disk_devices.h"
#include "sim/machine.h"
#include "sim/miniport.h"
#include "sim/names.h"
#include "sim/world_edit.h"
#include "store/event_db.h"
#include "tarvo_test/env_var.h"
#include "tarvo_test/eventually.h"
#include "tarvo_test/log_capture.h"
#include "tarvo_test/product_machine.h"
#include "tarvo_test/temp_dir.h"
#include "tarvoapi_private.pb.h"
#include "tarvo_test/model_events.h"

namespace drivetest {

using sim::Json;
using tarvo_test::eventually;
constexpr std::uint64_t kMiB = 1024ull * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;

// The system disk "sys0" (1 GiB, holding C:) and the miniport; no NVMe controller.
inline Json small_world() {
  Json w = sim::default_world();
  w["nvme_controllers"] = Json::array();
  w["disks"][0]["size_bytes"] = kGiB;
  w["volumes"][0]["extents"][0]["length"] = kGiB - 1048576;
  return w;
}

// A SAS disk of world "disks" with its media file "<id>.img".
inline Json sas_disk(const std::string& id, int disk_number, const std::string& wwid, std::uint64_t size = kGiB) {
  return {{"id", id},     {"bus", "sas"},   {"vendor", "SEAGATE"}, {"product", "ST1200"},
          {"serial", id}, {"wwid", wwid},   {"size_bytes", size},  {"media", id + ".img"},
          {"disk_number", disk_number},     {"pci", {{"bus", 0x30}}}};
}

using EnvVar = tarvo_test::EnvVar;

class DriveTest : public ::testing::Test, protected tarvo_test::ProductMachine {
 protected:
  explicit DriveTest(sim::VirtualClock::Mode mode = sim::VirtualClock::Mode::auto_advance)
      : ProductMachine("tarvo-drives", mode) {}
  ~DriveTest() override {
    stop_machine();
    reset_system_disk_ids();
  }

  // Writes the world and starts the machine on it.
  void start(const Json& world) {
    write_world(world);
    reset_system_disk_ids();
    ASSERT_TRUE(start_machine());
    ipc_bytes.fill(0);
  }

  sim::VirtualClock& clock() { return *clock_; }
  Json world() { return *machine().world().snapshot(); }
  void edit(const std::function<void(Json&)>& change) { edit_world(change); }
  Json ctrl(std::int64_t id) {
    const Json w = world();
    const Json* c = sim::find_nvme_controller(w, id);
    return c ? *c : Json();
  }
  std::string nqn(std::int64_t id) { return ctrl(id)["subnqn"].get<std::string>(); }
  // The WWID of a controller's first namespace: "eui." and its NGUID in upper case.
  std::string ns_wwid(std::int64_t id) {
    std::string g = ctrl(id)["namespaces"][0]["nguid"].get<std::string>();
    for (char& ch : g) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    return "eui." + g;
  }
  std::string disk_path(const std::string& id) {
    const Json w = world();
    for (const auto& d : w["disks"]) {
      if (d.value("id", std::string()) == id) return sim::disk_interface_path(d);
    }
    return {};
  }
  std::string driver_of(std::int64_t id) { return ctrl(id).value("driver", std::string()); }
  std::size_t envelopes(std::uint32_t sub_code) { return mp->envelopes(sub_code).size(); }

  IPCPage* ipc() { return reinterpret_cast<IPCPage*>(ipc_bytes.data()); }
  int32_t mirrored_state(int instance) {
    int32_t v = 0;
    std::memcpy(&v, ipc_bytes.data() + 2328 + 4 * instance, 4);
    return v;
  }
  uint64_t mirrored_rebuild_pos(int instance) {
    uint64_t v = 0;
    std::memcpy(&v, ipc_bytes.data() + 2456 + 8 * instance, 8);
    return v;
  }

  static tvapi::PhysicalDriveConfig config(tvapi::PhysicalDriveType type, const std::string& guid, int pd_id = 0,
                                           uint32_t flags = 0) {
    tvapi::PhysicalDriveConfig c;
    c.set_pd_id(pd_id);
    c.set_dg_id(-1);
    c.set_guid(guid);
    c.set_flags(flags);
    c.set_pd_type(type);
    c.set_rebuild_pos(~0ull);
    c.set_timeout_ms(20000);
    return c;
  }
  std::unique_ptr<TarvoPhysicalDrive> create(const tvapi::PhysicalDriveConfig& c) {
    return create_physical_drive(handle, nullptr, nullptr, nullptr, ipc(), tarvo_test::process_event_sink(), c);
  }

  // The event codes recorded so far, oldest first.
  std::vector<int32_t> event_codes() {
    std::vector<int32_t> codes;
    auto db = TarvoEventDB::instance();
    if (!db) return codes;
    std::vector<EventRecord> rows;
    EXPECT_EQ(db->list_events(0, ~0ull >> 1, 0, rows), 0);
    for (const auto& r : rows) codes.push_back(r.event_type);
    return codes;
  }

  tarvo_test::LogCapture log;
};

}  // namespace drivetest
