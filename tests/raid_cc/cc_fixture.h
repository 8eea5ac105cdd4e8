#pragma once

// The consistency-check manager over a configuration store, an event database and a notifier of
// its own, on the simulated machine (virtual clock, GPU device), with drive groups played by
// small fakes.

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <memory>
#include <vector>

#include "common/startup.h"
#include "gpu_fixture.h"
#include "raid/gpu/gpu_image.h"
#include "raid/sets/cc_manager.h"
#include "store/config_store.h"
#include "store/event_catalogue.h"
#include "store/event_db.h"
#include "store/resource_notifier.h"
#include "tarvoapi_async.pb.h"
#include "tarvoapi_private.pb.h"

namespace cctest {

// A drive group as the manager sees it.
struct FakeGroup final : CCGroup {
  struct Vd {
    int32_t id;
    uint64_t offset, blocks;
  };
  int32_t mode = tvapi::DGM_RAID1;
  int32_t state = tvapi::DGS_OPTIMAL;
  uint64_t end_pos = 8000;
  int data = 1;
  std::vector<Vd> vds;

  int32_t cc_mode() const override { return mode; }
  int32_t cc_state() const override { return state; }
  uint64_t cc_end_pos() const override { return end_pos; }
  int cc_data_members() const override { return data; }
  std::optional<VdAt> cc_vd_at(uint64_t block) const override {
    for (const auto& v : vds)
      if (block >= v.offset && block < v.offset + v.blocks) return VdAt{v.id, v.offset};
    return std::nullopt;
  }
};

// Collects the kinds the notifier hands on.
struct KindsSeen : ResourceUpdateListener {
  std::vector<int> kinds;
  void on_resource_change(tvapi::ResourceChangeInfo info) override {
    for (int k : info.types()) kinds.push_back(k);
  }
};

// A GPU event word.
inline uint64_t ev(uint64_t code, uint64_t pos) { return code << 56 | pos; }

class CcFixture : public gputest::GpuFixture {
 protected:
  // The process-wide stores keep their files in a program-files folder of the test's own.
  CcFixture() : GpuFixture(ProductRoot::yes) {}
  void SetUp() override {
    GpuFixture::SetUp();
    if (HasFatalFailure()) return;
    clock->set_mode(sim::VirtualClock::Mode::manual);
    set_local_time(2025, 4, 9, 10, 0);  // a Wednesday
    store = std::make_shared<TarvoConfig>();
    notifier = std::make_shared<ResourceUpdateNotifier>();
    notifier->add_listener(&seen);
    EventCatalogue cat;
    std::string err;
    ASSERT_EQ(parse_event_catalogue(builtin_event_catalogue_json(), cat, err), 0) << err;
    db = TarvoEventDB::open((root() / "event.db").string(), std::move(cat));
    ASSERT_TRUE(db);
    own_page = std::make_unique<IPCPage>();
    own_page->reset();
  }
  void TearDown() override {
    mgr.reset();
    if (notifier) notifier->remove_listener(&seen);
    shutdown_cleaner().run_all();
    GpuFixture::TearDown();
  }

  // The wall clock at a local time of the fixed zone (UTC-5, no daylight saving).
  void set_local_time(int y, int mon, int d, int h, int min, int s = 0) {
    clock->set_zone({-5 * 3600, -5 * 3600, false, "EST"});
    clock->set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(local_epoch(y, mon, d, h, min, s))));
  }
  static int64_t local_epoch(int y, int mon, int d, int h, int min, int s = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = min;
    tm.tm_sec = s;
    return static_cast<int64_t>(timegm(&tm)) + 5 * 3600;
  }
  int64_t now() { return plat::system().unix_seconds(); }

  CCManager& make_manager() {
    mgr = std::make_unique<CCManager>(store, notifier, db);
    return *mgr;
  }
  void make_gpu() {
    gpu = GPUDevice::create(handle, 0);
    ASSERT_TRUE(gpu);
  }

  CCGroupMap view() const {
    CCGroupMap m;
    for (const auto& [id, g] : groups) m[id] = &g;
    return m;
  }
  bool tick() { return mgr->tick(view(), *own_page, gpu); }

  // The GPU working on group g's check at the position.
  void gpu_at(int g, uint64_t pos, uint64_t end) {
    own_page->dg_work[g].cc_policy = mgr ? uint8_t(mgr->task().policy()) : uint8_t(1);
    own_page->set_job_dg(int16_t(g));
    ipc_store(own_page->job_pos, pos);
    ipc_store(own_page->job_end, end);
  }
  // Events in the GPU's list, announced by the pending flag.
  void put_events(const std::vector<uint64_t>& events) {
    auto& c = plat::cuda();
    const uint32_t n = uint32_t(events.size());
    ASSERT_EQ(c.memcpy_to_symbol(&gpu_vars::cc_event_list, events.data(), events.size() * 8, 0,
                                 plat::CudaMemcpyKind::host_to_device), 0);
    ASSERT_EQ(c.memcpy_to_symbol(&gpu_vars::cc_event_nr, &n, 4, 0, plat::CudaMemcpyKind::host_to_device), 0);
    own_page->set_cc_events_pending(1);
  }
  uint32_t gpu_event_count() {
    uint32_t n = 0;
    std::memcpy(&n, gpu_sim->symbol_view("cc_event_nr"), 4);
    return n;
  }

  std::vector<EventRecord> events() {
    std::vector<EventRecord> out;
    EXPECT_EQ(db->list_events(0, uint64_t(INT64_MAX), 0, out), 0);
    return out;
  }
  std::vector<int> codes() {
    std::vector<int> out;
    for (const auto& e : events()) out.push_back(e.event_type);
    return out;
  }
  const tvapi::CCConfig& conf() const { return store->message().cc_conf(); }

  std::shared_ptr<TarvoConfig> store;
  std::shared_ptr<ResourceUpdateNotifier> notifier;
  std::shared_ptr<TarvoEventDB> db;
  std::unique_ptr<CCManager> mgr;
  std::unique_ptr<IPCPage> own_page;
  std::map<int32_t, FakeGroup> groups;
  KindsSeen seen;
};

}  // namespace cctest
