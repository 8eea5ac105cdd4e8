// Stops that reach the server run while the real service core holds its lock: during start-up and
// during a drive create, each held up by a slow answer of the driver's PCI query. In console mode
// (Ctrl+C, or the console closing as the system shuts down) and in service mode the stop is
// carried out: the run ends with 0, the running call gets its true answer, and the service manager
// sees stop pending, then stopped.

#include <atomic>
#include <future>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "core/core_fixture.h"
#include "host/host_state.h"
#include "host/run_server.h"
#include "host/service_control.h"
#include "sim/service_manager_sim.h"
#include "tarvo_test/eventually.h"
#include "tarvo_test/free_port.h"
#include "tarvoapi_public_service.grpc.pb.h"

namespace hosttest {
namespace {

enum class Mode { console, console_end, service };
enum class During { startup, create };

struct StopCase {
  Mode mode;
  During during;
};

class CoreStopTest : public coretest::CoreFixture, public ::testing::WithParamInterface<StopCase> {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    write_config_with_copies(one_group_config(2), 2);
    reset_host_state();
    set_listen_port(tarvo_test::free_port());
    // The machine's clock moves on by itself, except while a slow driver answer has been taken and
    // the stop is not yet sent: the stop then arrives part-way through that answer.
    pump_ = std::thread([this] {
      while (!quit_) {
        if (!held()) clock->advance(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  void TearDown() override {
    released_ = true;
    if (run_.valid() && run_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      // A stop that was lost: end the run with a stop the core agrees to now.
      if (GetParam().mode != Mode::service) {
        services().raise_console_event(plat::kCtrlCEvent);
      } else {
        services().post_control(plat::kServiceControlStop, 0);
      }
      run_.wait_for(std::chrono::seconds(60));
    }
    quit_ = true;
    pump_.join();
    CoreFixture::TearDown();
    reset_host_state();
  }

  sim::ServiceManagerSim& services() {
    return static_cast<sim::ServiceManagerSim&>(*machine().interfaces().service_manager);
  }
  bool fault_taken() {
    auto w = machine().world().snapshot();
    return !w->contains("faults") || (*w)["faults"].empty();
  }
  bool held() { return armed_ && !released_ && fault_taken(); }
  // The driver's PCI query answers 10 s late, once.
  void slow_pci_query() {
    armed_ = true;
    edit_world([](sim::Json& w) {
      w["faults"] = sim::Json::array(
          {{{"call", "miniport.service"}, {"target", "IOCTL_QUERY_PCI_NVME"}, {"delay_ms", 10000}, {"count", 1}}});
    });
  }

  void start(Mode mode) {
    if (mode != Mode::service) {
      set_console_mode(true);
      service_state().store(plat::kServiceStartPending);
      ASSERT_TRUE(services().set_console_ctrl_handler(console_ctrl_handler));
      run_ = std::async(std::launch::async, [] { return run_server(); });
    } else {
      services().set_started_by_manager(std::string(kServiceName));
      run_ = std::async(std::launch::async, [] {
        return int(plat::platform().service_manager->start_dispatcher(kServiceName, service_main));
      });
    }
  }
  void send_stop(Mode mode) {
    if (mode != Mode::service) {
      // The console handler runs on the thread that raises the event.
      const std::uint32_t event = mode == Mode::console ? plat::kCtrlCEvent : plat::kCtrlShutdownEvent;
      stop_ = std::async(std::launch::async, [this, event] { services().raise_console_event(event); });
    } else {
      ASSERT_TRUE(services().post_control(plat::kServiceControlStop, 0));
    }
  }
  std::vector<std::uint32_t> states() {
    std::vector<std::uint32_t> out;
    for (const auto& r : sim::read_status_reports(sim_dir(), kServiceName)) out.push_back(r["state"]);
    return out;
  }

  std::atomic<bool> quit_{false}, armed_{false}, released_{false};
  std::thread pump_;
  std::future<int> run_;
  std::future<void> stop_;
};

TEST_P(CoreStopTest, AStopWhileTheCoreHoldsItsLockIsCarriedOut) {
  const StopCase c = GetParam();
  tarvo_test::LogCapture log;
  std::future<grpc::Status> create;
  tvapi::PhysicalDriveCreateReply reply;
  if (c.during == During::startup) slow_pci_query();
  start(c.mode);
  if (c.during == During::create) {
    ASSERT_TRUE(tarvo_test::eventually([&] { return log.contains("Server listening on"); }));
    slow_pci_query();
    create = std::async(std::launch::async, [&] {
      auto stub = tvapi::TarvoAPIPublic::NewStub(grpc::CreateChannel(
          "127.0.0.1:" + std::to_string(listen_port()), grpc::InsecureChannelCredentials()));
      tvapi::PhysicalDriveCreateRequest req;
      req.add_nvme_devs(controller_nqn(2));
      grpc::ClientContext ctx;
      return stub->PhysicalDriveCreate(&ctx, req, &reply);
    });
  }
  ASSERT_TRUE(tarvo_test::eventually([&] { return held(); })) << "the slow answer was never asked for";
  send_stop(c.mode);
  released_ = true;

  ASSERT_EQ(run_.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the stop was lost";
  EXPECT_EQ(run_.get(), 0);
  EXPECT_TRUE(log.contains("Shutting down..."));
  if (c.during == During::create) {
    const grpc::Status st = create.get();
    EXPECT_TRUE(st.ok()) << st.error_message();
    ASSERT_EQ(reply.pds_size(), 1);
    EXPECT_EQ(reply.pds(0).code(), 0) << reply.pds(0).error_message();
    if (c.mode == Mode::console_end) {
      // The server is shut down only once the running call has made its drive (and answered),
      // not while the call still waits for the driver.
      const std::string text = log.text();
      const auto made = text.find("PD2 created: guid ");
      const auto stopping = text.find("Console control");
      ASSERT_NE(made, std::string::npos);
      ASSERT_NE(stopping, std::string::npos);
      EXPECT_GT(stopping, made) << text;
    }
  }
  if (c.mode == Mode::service) {
    const std::vector<std::uint32_t> serving{2, 4, 3, 1}, never_served{2, 3, 1};
    EXPECT_EQ(states(), c.during == During::create ? serving : never_served);
  }
}

INSTANTIATE_TEST_SUITE_P(Stops, CoreStopTest,
                         ::testing::Values(StopCase{Mode::console, During::startup},
                                           StopCase{Mode::service, During::startup},
                                           StopCase{Mode::console, During::create},
                                           StopCase{Mode::service, During::create},
                                           StopCase{Mode::console_end, During::startup},
                                           StopCase{Mode::console_end, During::create}),
                         [](const auto& info) {
                           const Mode m = info.param.mode;
                           return std::string(m == Mode::console       ? "Console"
                                              : m == Mode::console_end ? "ConsoleEnd"
                                                                       : "Service") +
                                  (info.param.during == During::startup ? "DuringStartUp" : "DuringACreate");
                         });

}  // namespace
}  // namespace hosttest
