#pragma once

// The whole service core on a simulated machine made in code: the default machine (eight NVMe
// bays, the product's miniport, one GPU) on a virtual clock, a product folder of its own with a
// configuration and settings the test writes, and a TarvoService built as the server run builds
// it. Management calls are made on `service` in-process.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/startup.h"
#include "core/service.h"
#include "file_drive.h"
#include "host/private_service.h"
#include "host/public_service.h"
#include "hw/driver/tarvo_handle.h"
#include "hw/drives/nvme_pci_drive.h"
#include "hw/drives/physical_drive.h"
#include "os/paths.h"
#include "raid/gpu/ipc_page.h"
#include "raid/sets/cc_manager.h"
#include "sim/gpu_sim.h"
#include "sim/miniport.h"
#include "store/config_store.h"
#include "store/event_db.h"
#include "store/program_version.h"
#include "store/resource_notifier.h"
#include "tarvo_test/eventually.h"
#include "tarvo_test/log_capture.h"
#include "tarvo_test/test_machine.h"

namespace coretest {

using sim::Json;
using tarvo_test::eventually;

// The policy the RPC call tables give the call `method`.
inline rpc_forward::Policy policy_of(std::string_view method) {
  for (const auto& row : rpc_forward::kPublicCalls) {
    if (row.method == method) return row.policy;
  }
  for (const auto& row : rpc_forward::kPrivateCalls) {
    if (row.method == method) return row.policy;
  }
  ADD_FAILURE() << method << " is in no call table";
  return rpc_forward::Policy::free;
}

// A core method called under the call guard with a policy (see GUARDED).
template <class F>
struct Guarded {
  TarvoService& core;
  rpc_forward::Policy policy;
  F method;
  template <class... A>
  grpc::Status operator()(A&&... args) {
    return rpc_forward::guarded(core, policy, [&] { return method(std::forward<A>(args)...); });
  }
};

// The management call `Name` on the fixture's `service` as the RPC objects make it, under the
// policy of its row in the call tables: GUARDED(DriveGroupList)(nullptr, request, &reply).
#define GUARDED(Name) GUARDED_AS(Name, Name)
// The same for a core method that answers the call `Call` among others.
#define GUARDED_AS(Call, Name)                                                                        \
  (::coretest::Guarded{*service, ::coretest::policy_of(#Call),                                        \
                       [&](auto&&... a_) { return service->Name(std::forward<decltype(a_)>(a_)...); }})

// The kernel driver's state file, which outlives a run, and putting back what a killed run left
// there after an ordered stop has cleaned it.
inline std::filesystem::path driver_state_file(sim::Machine& m) {
  return m.world().media_dir().parent_path() / "driver" / "miniport.json";
}
inline std::string read_whole_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void replace_whole_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p.string() + ".tmp", std::ios::binary) << bytes;
  std::filesystem::rename(p.string() + ".tmp", p);
}

// The order events_after gives the events in.
enum class EventOrder { recorded, sorted };

class CoreFixture : public ::testing::Test, protected tarvo_test::TestMachine {
 protected:
  CoreFixture() : TestMachine("tarvo-test", ProductRoot::yes) {}
  void SetUp() override {
    std::filesystem::create_directories(log_dir());
    clock->set_mode(clock_mode());
    // The clock moves only once no drive's SMART fetch is running. A fetch takes real time while
    // its time-out counts on this clock, which tests move far faster than real time (100 ms a
    // millisecond, or at once while start-up sleeps): a fetch slowed by a loaded machine would be
    // taken for a hung one and its drive for removed. A fetch held up on the clock itself is
    // waited for at most a second of real time at each move.
    clock->set_move_gate([] {
      for (int i = 0; i < 1000 && NVMePCIDrive::smart_fetches_running() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    start_machine();
    gpu_sim = sim::GpuSim::of(machine());
    mp = sim::Miniport::of(machine());
    ASSERT_TRUE(gpu_sim && mp);
  }

  void TearDown() override {
    stop_service();
    shutdown_cleaner().run_all();  // the process-wide stores go
    handle.reset();
    mp.reset();
    gpu_sim.reset();
    stop_machine();
  }

  // The clock after start-up: manual by default, so the worker makes a pass only when the test moves
  // the clock (start-up and shutdown run with the clock moving by itself).
  virtual sim::VirtualClock::Mode clock_mode() const { return sim::VirtualClock::Mode::manual; }

 public:
  using TestMachine::edit_world;
  using TestMachine::machine;
  using TestMachine::product_dir;
  std::filesystem::path log_dir() const { return product_dir() / "logs"; }

  // ---- what the test writes before the service starts ---------------------------------------------
  void write_config(const tvapi::TarvoConfig& conf) {
    std::string bytes;
    ASSERT_TRUE(conf.SerializeToString(&bytes));
    std::ofstream(product_dir() / "conf" / "tarvo.conf", std::ios::binary) << bytes;
  }
  void write_settings(const std::string& global_lines) {
    std::ofstream(product_dir() / "conf" / "tarvoserver.conf") << "[global]\n" << global_lines << "\n";
  }
  // Makes turning hardware-accelerated GPU scheduling on a change of the system (a reboot is due).
  void hags_off_in_registry() {
    edit_world([](Json& w) { w["registry"]["HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers"]["HwSchMode"] = 1; });
  }

  // The configuration as the file holds it.
  tvapi::TarvoConfig file_config() {
    std::ifstream in(product_dir() / "conf" / "tarvo.conf", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    tvapi::TarvoConfig conf;
    EXPECT_TRUE(conf.ParseFromString(bytes));
    return conf;
  }
  // The service's physical drive with this ID, or null.
  TarvoService::PdRef drive(int pd_id) {
    for (const auto& [g, pd] : service->pd_map()) {
      if (pd->pd_id() == pd_id) return pd;
    }
    return nullptr;
  }
  // The subsystem NQN of NVMe controller i of the machine.
  std::string controller_nqn(int i) {
    return machine().world().snapshot()->at("nvme_controllers").at(size_t(i)).at("subnqn").get<std::string>();
  }
  // A configuration of `n` NVMe drives (controllers 0..n-1) in one RAID1 group 0 with one virtual
  // drive of `vd_blocks` blocks.
  tvapi::TarvoConfig one_group_config(int n = 2, uint64_t vd_blocks = 1024) {
    tvapi::TarvoConfig conf;
    conf.set_config_ver(TarvoConfig::kConfigVersion);
    conf.set_tarvo_ver(uint64_t(parse_running_version()));  // written by this program
    conf.set_uuid_low(0x1111);
    conf.set_uuid_high(0x2222);
    tvapi::DriveGroupConfig& dg = (*conf.mutable_dg_map())[0];
    dg.set_dg_id(0);
    dg.set_mode(tvapi::DGM_RAID1);
    dg.set_block_num(1 << 20);
    dg.set_flags(tvapi::DGF_SKIP_HEAD_STRIPE);  // stopped cleanly
    dg.set_rebuild_speed(tvapi::RBS_HIGH);
    dg.set_sync_pos(~0ull);
    dg.set_init_type(tvapi::DGIT_FORCE_CLEAN);
    dg.set_uuid((1000ull << 22) | 1);
    for (int i = 0; i < n; ++i) {
      tvapi::PhysicalDriveConfig& pd = (*conf.mutable_pd_map_v3())[i];
      pd.set_pd_id(i);
      pd.set_dg_id(0);
      pd.set_guid(controller_nqn(i));
      pd.set_flags(tvapi::PDF_USED);
      pd.set_rebuild_pos(~0ull);
      pd.set_pd_type(tvapi::PDT_NVME_PCI);
      pd.set_timeout_ms(20000);
      pd.set_uuid((1000ull << 22) | (uint64_t(i) << 6));
      (*dg.mutable_physical_drives_map())[i] = pd.guid();
    }
    tvapi::VirtualDriveConfig& vd = (*dg.mutable_virtual_drives_map())[0];
    vd.set_dg_id(0);
    vd.set_vd_id(0);
    vd.set_serial("00112233AABBCCDD");
    vd.set_nqn("nqn.2024-01.com.example:uuid:QVR0001" + vd.serial());
    vd.set_model("QVR0001");
    vd.set_fw_rev("0.01");
    vd.set_block_num(vd_blocks);
    vd.set_block_offset(1);  // after the reserved head stripe
    vd.set_cache_dg_vd_id(-1);
    vd.set_uuid((1000ull << 22) | 2);
    return conf;
  }

  // A configuration of eight free NVMe drives (controllers 0..7), the one with ID `hotspare_pd` (if
  // any) a global hot spare.
  tvapi::TarvoConfig free_drives_config(int hotspare_pd = -1) {
    tvapi::TarvoConfig conf;
    conf.set_config_ver(TarvoConfig::kConfigVersion);
    conf.set_uuid_low(0x1111);
    conf.set_uuid_high(0x2222);
    for (int i = 0; i < 8; ++i) {
      tvapi::PhysicalDriveConfig& pd = (*conf.mutable_pd_map_v3())[i];
      pd.set_pd_id(i);
      pd.set_dg_id(-1);
      pd.set_guid(controller_nqn(i));
      pd.set_flags(hotspare_pd == i ? uint32_t(tvapi::PDF_HOTSPARE) : 0u);
      pd.set_rebuild_pos(~0ull);
      pd.set_pd_type(tvapi::PDT_NVME_PCI);
      pd.set_timeout_ms(20000);
      pd.set_uuid((1000ull << 22) | (uint64_t(i) << 6));
    }
    return conf;
  }

  // Writes the configuration and, as a running service would have, its copy into the metadata area
  // of each of the first n NVMe drives.
  void write_config_with_copies(const tvapi::TarvoConfig& conf, int n) {
    write_config(conf);
    auto store = TarvoConfig::load((product_dir() / "conf" / "tarvo.conf").string());
    ASSERT_TRUE(store);
    std::vector<std::shared_ptr<ConfigDrive>> drives;
    auto w = machine().world().snapshot();
    for (int i = 0; i < n; ++i) {
      const Json& ns = w->at("nvme_controllers").at(size_t(i)).at("namespaces").at(0);
      drives.push_back(std::make_shared<FileDrive>(machine().world().media_path(ns.at("media").get<std::string>()),
                                                   ns.at("size_bytes").get<uint64_t>(), i, controller_nqn(i)));
    }
    ASSERT_EQ(store->save_to_drives(drives), 0);
  }

  // ---- the service as the server run builds it -------------------------------------------------------
  void make_service(uint32_t cpu_count = 16) {
    fill_nvme_qp_table_ones();
    handle = open_tarvo_handle();
    ASSERT_TRUE(handle);
    config = TarvoConfig::instance();
    ASSERT_TRUE(config);
    notifier = ResourceUpdateNotifier::instance();
    service = std::make_shared<TarvoService>(handle, config, notifier, TarvoEventDB::instance(), CCManager::instance(),
                                             cpu_count);
  }
  // make_service and init; the result of init.
  int start_service() {
    make_service();
    return init_service();
  }
  int init_service() {
    clock->set_mode(sim::VirtualClock::Mode::auto_advance);
    const int rc = service ? service->init() : -1;
    clock->set_mode(clock_mode());
    return rc;
  }
  void stop_service() {
    if (!service) return;
    clock->set_mode(sim::VirtualClock::Mode::auto_advance);
    // Tear-down: a test that cares how the stop went asks shutdown itself.
    (void)service->shutdown();
    (void)service->stop_threads_forced();
    service.reset();
  }
  // Runs f on a thread of its own while the clock moves in steps of `step`; f's result.
  template <class F>
  auto with_clock(F f, std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
    auto fut = std::async(std::launch::async, f);
    while (fut.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) clock->advance(step);
    return fut.get();
  }
  // One attribute of a physical drive set by PhysicalDriveEdit, the clock moving meanwhile.
  grpc::Status pd_edit(int pd_id, const std::string& attr, const std::string& val) {
    tvapi::PhysicalDriveEditRequest req;
    req.set_pd_id(pd_id);
    req.set_attr(attr);
    req.set_val(val);
    tvapi::PhysicalDriveEditReply reply;
    return with_clock([&] { return GUARDED(PhysicalDriveEdit)(nullptr, req, &reply); });
  }
  // PhysicalDriveReplace of the drive `old_id` by the device `dev`, the clock moving meanwhile.
  grpc::Status pd_replace(int old_id, const std::string& dev) {
    tvapi::PhysicalDriveReplaceRequest req;
    req.set_old_pd_id(old_id);
    req.set_new_dev(dev);
    tvapi::PhysicalDriveReplaceReply reply;
    return with_clock([&] { return GUARDED(PhysicalDriveReplace)(nullptr, req, &reply); });
  }
  // ConfigEdit of the given type, its value filled in by `fill`. Nothing of the call waits on the
  // clock, so the clock stands still (moving it meanwhile could use up the guard's patience for
  // the lock while a worker pass holds it).
  grpc::Status config_edit(tvapi::ConfigType type, const std::function<void(tvapi::ConfigEditRequest&)>& fill) {
    tvapi::ConfigEditRequest req;
    req.set_type(type);
    fill(req);
    tvapi::ConfigEditReply reply;
    return GUARDED(ConfigEdit)(nullptr, req, &reply);
  }
  // DriveGroupCreate of a group of `mode` over the drives `pds`, the clock moving meanwhile; the new
  // group's ID in `id` (-1 on a refusal).
  grpc::Status create_dg(int mode, const std::vector<uint32_t>& pds, int* id = nullptr) {
    tvapi::DriveGroupCreateRequest req;
    req.set_mode(tvapi::DriveGroupMode(mode));
    for (uint32_t p : pds) req.add_pd_ids(p);
    tvapi::DriveGroupCreateReply reply;
    grpc::Status st = with_clock([&] { return GUARDED(DriveGroupCreate)(nullptr, req, &reply); });
    if (id) *id = st.ok() ? reply.dg_id() : -1;
    return st;
  }
  // The stop check while the clock moves. The clock moves only while the service lock is free: a
  // worker pass holds the lock in real time, and a clock moving on meanwhile would use up the
  // check's patience for the lock on a loaded machine.
  bool stop_check() {
    auto fut = std::async(std::launch::async, [&] { return service->prepare_shutdown(); });
    while (fut.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      std::unique_lock free(service->service_lock(), std::try_to_lock);
      if (!free.owns_lock()) continue;
      free.unlock();
      clock->advance(std::chrono::milliseconds(100));
    }
    return fut.get();
  }
  // Moves the clock one second at a time, n times, each time once the worker sleeps again.
  void tick(int n) {
    for (int i = 0; i < n; ++i) {
      clock->wait_for_sleepers(1, std::chrono::milliseconds(1000));
      clock->advance(std::chrono::seconds(1));
    }
  }

  // Moves the clock a second at a time, giving the threads a moment of real time after each step,
  // until `done` holds; a step that lands while the worker is busy is made up by the next one.
  bool tick_until(const std::function<bool()>& done, int steps = 100) {
    for (int i = 0; i < steps && !done(); ++i) {
      clock->advance(std::chrono::seconds(1));
      eventually(done, std::chrono::milliseconds(200));
    }
    return done();
  }

  // The events recorded after the row with this ID, each as "<code> <key>=<value> ...", in the
  // order they were recorded or sorted.
  std::vector<std::string> events_after(uint64_t id, EventOrder order = EventOrder::recorded) {
    std::vector<EventRecord> all;
    EXPECT_EQ(service->event_db()->list_events(0, ~0ull, 0, all), 0);
    std::vector<std::string> out;
    for (const auto& e : all) {
      if (e.id <= id) continue;
      std::string text = std::to_string(e.event_type);
      for (const auto& [k, v] : e.event_keys) text += " " + k + "=" + v;
      out.push_back(text);
    }
    if (order == EventOrder::sorted) std::sort(out.begin(), out.end());
    return out;
  }
  // The ID of the last event recorded; 0 while there is none.
  uint64_t last_event_id() {
    std::vector<EventRecord> all;
    EXPECT_EQ(service->event_db()->list_events(0, ~0ull, 0, all), 0);
    return all.empty() ? 0 : all.back().id;
  }

  IPCPage* page() { return service ? service->ipc_page() : nullptr; }

  // The machine's clock under the name the core tests use.
  std::shared_ptr<sim::VirtualClock>& clock = clock_;
  std::shared_ptr<sim::GpuSim> gpu_sim;
  std::shared_ptr<sim::Miniport> mp;
  std::shared_ptr<TarvoHandle> handle;
  std::shared_ptr<TarvoConfig> config;
  std::shared_ptr<ResourceUpdateNotifier> notifier;
  std::shared_ptr<TarvoService> service;
};

}  // namespace coretest
