#pragma once

// Drive groups and virtual drives on a simulated machine (virtual clock) with a temporary
// program-files folder, so that the state rule's events land in a real event database. Members
// are small stand-in drives whose state, flags and answers a test sets directly, or fake drives
// of the product that take real instance numbers from the simulated driver.

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/enum_names.h"
#include "hw/driver/channel.h"
#include "hw/drives/other_drives.h"
#include "hw/drives/physical_drive.h"
#include "raid/sets/drive_group.h"
#include "sim/clock.h"
#include "sim/machine.h"
#include "sim/miniport.h"
#include "store/event_db.h"
#include "tarvo_test/env_var.h"
#include "tarvo_test/log_capture.h"
#include "tarvo_test/physical_drive_access.h"
#include "tarvo_test/product_machine.h"
#include "tarvo_test/temp_dir.h"
#include "tarvoapi_private.pb.h"
#include "tarvo_test/model_events.h"

namespace setstest {

// A member whose answers the test sets.
class StubDrive : public TarvoPhysicalDrive {
 public:
  StubDrive(const tvapi::PhysicalDriveConfig& c, IPCPage* ipc,
            std::shared_ptr<ModelEventSink> events = tarvo_test::process_event_sink())
      : TarvoPhysicalDrive(nullptr, nullptr, nullptr, nullptr, ipc, std::move(events), c) {}

  void get_doorbell_base(DmaBufDesc& out) override { out = {}; }
  uint32_t get_doorbell_stride() override { return 4; }
  bool get_media_flag() const override { return media; }
  int reset_dev() override {
    ++resets;
    return 0;
  }
  int dealloc_all() override {
    ++deallocs;
    return dealloc_result;
  }
  int get_vwc(bool& enabled) override {
    enabled = vwc;
    return 0;
  }
  int set_vwc(bool) override { return 0; }
  int internal_io(InternalIoRecord& req) override {
    if (req.type == TARVO_IO_FLUSH) ++flushes;
    return flush_result;
  }
  int hotplug() override { return 0; }
  int hotremove() override { return 0; }

  // What attaching gives the stand-in: the instance, and the queue length and block shift of a
  // block drive.
  void attach_as(int32_t instance) {
    instance_ = instance;
    qlen_ = 9;
    lba_shift_ = 9;
  }
  void set_instance(int32_t instance) { instance_ = instance; }
  void set_force_kmem(bool on) { force_kmem_ = on; }

  bool media = false;
  bool vwc = false;
  int dealloc_result = 0;
  int flush_result = 0;
  int deallocs = 0;
  int resets = 0;
  int flushes = 0;
};

using EnvVar = tarvo_test::EnvVar;

// What a test group is made with.
struct Args {
  int id = 0;
  tvapi::DriveGroupMode mode = tvapi::DGM_RAID5;
  uint64_t block_num = 1000;
  uint32_t flags = tvapi::DGF_SKIP_HEAD_STRIPE;
  uint64_t sync_pos = ~0ull;
  tvapi::DriveGroupInitType init_type = tvapi::DGIT_DEFAULT;
  tvapi::RebuildSpeed speed = tvapi::RBS_HIGH;
  DgOrigin origin = DgOrigin::restored;
};

class SetsTest : public ::testing::Test, protected tarvo_test::ProductMachine {
 protected:
  SetsTest() : ProductMachine("tarvo-sets") { start_machine(); }
  ~SetsTest() override { stop_machine(); }

  IPCPage* ipc() { return reinterpret_cast<IPCPage*>(ipc_bytes.data()); }
  const uint8_t* staged(int dg) const { return ipc_bytes.data() + 1160 + 288 * dg; }

  static tvapi::PhysicalDriveConfig pd_config(int pd_id, const std::string& guid,
                                              tvapi::PhysicalDriveType type = tvapi::PDT_NVME_PCI) {
    tvapi::PhysicalDriveConfig c;
    c.set_pd_id(pd_id);
    c.set_dg_id(-1);
    c.set_guid(guid);
    c.set_pd_type(type);
    c.set_rebuild_pos(~0ull);
    c.set_timeout_ms(20000);
    return c;
  }

  // n online stand-in members with instances 0..n-1 and GUIDs "g0".."g<n-1>".
  std::vector<std::shared_ptr<StubDrive>> stubs(int n, tvapi::PhysicalDriveType type = tvapi::PDT_NVME_PCI) {
    std::vector<std::shared_ptr<StubDrive>> out;
    for (int i = 0; i < n; ++i) {
      auto d = std::make_shared<StubDrive>(pd_config(i, "g" + std::to_string(i), type), nullptr);
      d->attach_as(i);
      PhysicalDriveTestAccess::flags(*d) = tvapi::PDF_USED;
      PhysicalDriveTestAccess::state(*d) = tvapi::PDS_ONLINE;
      out.push_back(d);
    }
    return out;
  }
  static std::vector<TarvoDriveGroup::PdRef> refs(const std::vector<std::shared_ptr<StubDrive>>& drives) {
    return {drives.begin(), drives.end()};
  }

  std::shared_ptr<TarvoDriveGroup> group(std::vector<TarvoDriveGroup::PdRef> members, const Args& a) {
    return TarvoDriveGroup::create(a.id, a.mode, a.block_num, std::move(members), ipc(), handle,
                                   tarvo_test::process_event_sink(), a.flags, 77,
                                   a.sync_pos, a.init_type, a.speed, a.origin);
  }

  static tvapi::VirtualDriveConfig vd_config(int dg_id, int vd_id, uint64_t offset, uint64_t blocks,
                                             const std::string& serial = "00112233AABBCCDD") {
    tvapi::VirtualDriveConfig c;
    c.set_dg_id(dg_id);
    c.set_vd_id(vd_id);
    c.set_block_offset(offset);
    c.set_block_num(blocks);
    c.set_model("QVR0001");
    c.set_serial(serial);
    c.set_fw_rev("0.01");
    c.set_nqn("nqn.2024-01.io.tarvo:QVR0001" + serial);
    c.set_uuid(1000 + vd_id);
    return c;
  }

  tarvo_test::LogCapture log;
};

}  // namespace setstest
