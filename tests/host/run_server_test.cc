// The server run and service control on the simulated service manager: results and undo order,
// the status sequences of start, stop, interrogate and pre-shutdown, stops during start-up and
// refused stops, console mode's control events.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "host/run_server.h"
#include "host/service_control.h"
#include "host_fixture.h"
#include "plat/platform.h"

namespace hosttest {
namespace {

using Reports = std::vector<sim::Json>;

// state, exit code, check point, wait hint, accepted controls of one report.
std::vector<std::uint32_t> fields(const sim::Json& r) {
  return {r["state"].get<std::uint32_t>(), r["exit_code"].get<std::uint32_t>(), r["check_point"].get<std::uint32_t>(),
          r["wait_hint"].get<std::uint32_t>(), r["controls"].get<std::uint32_t>()};
}

class ServiceModeTest : public HostTest {
 protected:
  // Runs the dispatcher (as the service manager would start the process) on a thread of its own.
  void start_service() {
    services().set_started_by_manager(std::string(kServiceName));
    dispatcher_ = std::async(std::launch::async, [] {
      return plat::platform().service_manager->start_dispatcher(kServiceName, service_main);
    });
  }
  bool wait_running() {
    return eventually([&] { return log_.contains("Server listening on") || dispatcher_done(); });
  }
  bool dispatcher_done() {
    return dispatcher_.valid() && dispatcher_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  plat::WinError finish() {
    EXPECT_EQ(dispatcher_.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return dispatcher_.get();
  }
  std::future<plat::WinError> dispatcher_;
};

TEST_F(ServiceModeTest, StartInterrogateStopReportsInOrder) {
  start_service();
  ASSERT_TRUE(wait_running());
  ASSERT_TRUE(services().post_control(plat::kServiceControlInterrogate, 0));
  ASSERT_TRUE(eventually([&] { return status_reports().size() >= 3; }));
  ASSERT_TRUE(services().post_control(plat::kServiceControlStop, 0));
  EXPECT_EQ(finish(), 0u);

  const Reports r = status_reports();
  ASSERT_EQ(r.size(), 5u);
  // The checkpoint counter is process-wide: each pending report takes the next value.
  const std::uint32_t cp = r[0]["check_point"].get<std::uint32_t>();
  EXPECT_GE(cp, 1u);
  EXPECT_EQ(fields(r[0]), (std::vector<std::uint32_t>{2, 0, cp, 120000, 0x141}));  // start pending
  EXPECT_EQ(fields(r[1]), (std::vector<std::uint32_t>{4, 0, 0, 0, 0x141}));       // running
  EXPECT_EQ(fields(r[2]), (std::vector<std::uint32_t>{4, 0, 0, 0, 0x141}));       // interrogate
  EXPECT_EQ(fields(r[3]), (std::vector<std::uint32_t>{3, 0, cp + 1, 120000, 0x141}));  // stop pending
  EXPECT_EQ(fields(r[4]), (std::vector<std::uint32_t>{1, 0, 0, 0, 0}));           // stopped
  EXPECT_EQ(r[0]["type"], 16);
  EXPECT_TRUE(log_.has_line("debug Service control: 4"));
  EXPECT_EQ(calls_.list(), (std::vector<std::string>{"core.made 15", "async.initialize", "core.init",
                                                     "core.prepare_shutdown", "core.shutdown", "async.shutdown",
                                                     "core.destroyed"}));
  EXPECT_TRUE(log_.contains("Shutting down..."));
  EXPECT_EQ(events().registration_count(), 0);
  // The pre-shutdown time-out was set on the installed... (no install here: the failure is logged)
  EXPECT_TRUE(log_.contains("ChangeServiceConfig2 failed, LastError=1060"));
}

TEST_F(ServiceModeTest, PreshutdownReportsStopPendingTwentyOneTimesASecondApart) {
  start_service();
  ASSERT_TRUE(wait_running());
  const auto before = clock_->elapsed();
  ASSERT_TRUE(services().post_control(plat::kServiceControlPreshutdown, 0));
  EXPECT_EQ(finish(), 0u);
  EXPECT_GE(clock_->elapsed() - before, std::chrono::seconds(20));

  const Reports r = status_reports();
  ASSERT_EQ(r.size(), 2u + 21u + 1u + 1u);
  const std::uint32_t cp = r[0]["check_point"].get<std::uint32_t>();
  for (int i = 0; i < 21; ++i) {
    EXPECT_EQ(fields(r[2 + i]), (std::vector<std::uint32_t>{3, 0, cp + 1 + static_cast<std::uint32_t>(i), 60000, 0x141}))
        << "report " << i;
  }
  EXPECT_EQ(fields(r[23]), (std::vector<std::uint32_t>{3, 0, cp + 22, 120000, 0x141}));  // then as stop
  EXPECT_EQ(fields(r[24]), (std::vector<std::uint32_t>{1, 0, 0, 0, 0}));
}

TEST_F(ServiceModeTest, RefusedStopKeepsServingUntilTheCoreAgrees) {
  may_stop = false;
  start_service();
  ASSERT_TRUE(wait_running());
  ASSERT_TRUE(services().post_control(plat::kServiceControlStop, 0));
  // Controls are handled one after another: the interrogate's report comes once the refused
  // stop has been handled to its end.
  ASSERT_TRUE(services().post_control(plat::kServiceControlInterrogate, 0));
  ASSERT_TRUE(eventually([&] { return status_reports().size() >= 3; }));
  EXPECT_EQ(calls_.list().back(), "core.prepare_shutdown");
  const Reports r = status_reports();
  ASSERT_EQ(r.size(), 3u);      // no report for the refused stop
  EXPECT_EQ(r[2]["state"], 4);  // the interrogate's: still running
  EXPECT_EQ(service_state().load(), plat::kServiceRunning);
  EXPECT_FALSE(dispatcher_done());

  {
    const auto core = core_.lock();
    ASSERT_TRUE(core);
    core->may_stop.store(true);
  }
  ASSERT_TRUE(services().post_control(plat::kServiceControlStop, 0));
  EXPECT_EQ(finish(), 0u);
  EXPECT_EQ(status_reports().back()["state"], 1);
}

TEST_F(ServiceModeTest, StopDuringStartupEndsTheRunWithoutServing) {
  // The stop arrives while the core starts (before the server exists).
  on_init = [] { (void)service_control_handler(plat::kServiceControlStop, 0, nullptr); };  // the run's end shows it
  start_service();
  EXPECT_EQ(finish(), 0u);
  const Reports r = status_reports();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0]["state"], 2);
  EXPECT_EQ(r[1]["state"], 3);
  EXPECT_EQ(r[2]["state"], 1);
  EXPECT_EQ(calls_.list().back(), "core.destroyed");
  EXPECT_TRUE(log_.contains("Shutting down..."));
}

// Failures of the run: result, the exit code reported with "stopped", and what was undone.
struct RunFailure {
  const char* name;
  std::function<void(HostTest&, sim::Json&, const std::filesystem::path& root)> arrange;
  int result;
  std::uint32_t exit_code;
  const char* log_line;
  std::vector<std::string> calls;
};

class RunFailureTest : public ServiceModeTest, public ::testing::WithParamInterface<RunFailure> {};

TEST_P(RunFailureTest, EndsWithItsResultAfterUndoingEveryStep) {
  const RunFailure& f = GetParam();
  sim::Json world = sim::default_world();
  f.arrange(*this, world, product_dir());
  start(world);
  std::promise<int> result;
  server_parts().make_services = [this](const std::shared_ptr<HostCore>& core, auto) {
    return std::make_unique<FakeServices>(calls_, core);
  };
  services().set_started_by_manager(std::string(kServiceName));
  // The run's result, as service_main does not return it: run it directly under the dispatcher.
  dispatcher_ = std::async(std::launch::async, [&result] {
    return plat::platform().service_manager->start_dispatcher(kServiceName, [&result](const auto&) {
      plat::StatusHandle h = 0;
      plat::platform().service_manager->register_control_handler(kServiceName, service_control_handler, h);
      set_status_handle(h);
      report_service_status(plat::kServiceStartPending, 0, 120000);
      result.set_value(run_server());
    });
  });
  EXPECT_EQ(finish(), 0u);
  EXPECT_EQ(result.get_future().get(), f.result);
  const Reports r = status_reports();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(fields(r[1]), (std::vector<std::uint32_t>{1, f.exit_code, 0, 0, 0}));
  EXPECT_TRUE(log_.has_line(f.log_line)) << log_.text();
  EXPECT_EQ(calls_.list(), f.calls);
  EXPECT_EQ(events().registration_count(), 0);
  EXPECT_EQ(core_ref(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Results, RunFailureTest,
    ::testing::Values(
        RunFailure{"NoDriver", [](HostTest&, sim::Json& w, const auto&) { w["miniport"]["present"] = false; }, -19, 55,
                   "error Failed to open tarvo kernel interface", {}},
        RunFailure{"UnloadableConfiguration",
                   [](HostTest&, sim::Json&, const std::filesystem::path& root) {
                     std::filesystem::create_directories(root / "conf");
                     std::ofstream(root / "conf" / "tarvo.conf") << "this is not a configuration";
                   },
                   -9, 6, "error Failed to initialize tarvo config", {}},
        RunFailure{"NotificationRegistration",
                   [](HostTest&, sim::Json& w, const auto&) {
                     w["faults"] = sim::Json::array({{{"call", "device_events.register"}, {"target", "handle"}, {"error", 8}}});
                   },
                   -22, 6, "error Failed to register device interface notify",
                   {"core.made 15", "async.initialize", "core.init", "core.shutdown", "async.shutdown", "core.destroyed"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostTest, CpuCountIsCappedAt128AndAFailedQueryGives128) {
  for (const auto& [cpus, fail, expected] : std::vector<std::tuple<int, bool, std::string>>{
           {200, false, "core.made 128"}, {4, true, "core.made 128"}, {128, false, "core.made 128"}, {7, false, "core.made 7"}}) {
    sim::Json w = sim::default_world();
    w["miniport"]["cpu_count"] = cpus;
    if (fail) w["faults"] = sim::Json::array({{{"call", "miniport.service"}, {"code", 0x4244C}, {"error", 31}}});
    start(w);
    calls_.clear();
    on_init = [] { request_server_stop(); };
    set_console_mode(true);
    service_state().store(plat::kServiceStartPending);
    (void)run_server();  // only the CPU count the core was made with matters here
    ASSERT_FALSE(calls_.list().empty());
    EXPECT_EQ(calls_.list()[0], expected) << cpus << (fail ? " (query fails)" : "");
    on_init = nullptr;
    shutdown_cleaner().run_all();
  }
}

// A port that another program serves ends the run before the driver is opened and before any core
// exists: a second server must not bring up, nor take down, what the running one owns.
TEST_F(HostTest, PortAlreadyServedEndsTheRunBeforeTheDriverAndTheCore) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(listen_port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  set_console_mode(true);
  service_state().store(plat::kServiceStartPending);
  EXPECT_EQ(run_server(), kRunServerFailed);
  ::close(fd);
  EXPECT_EQ(calls_.list(), std::vector<std::string>{});
  EXPECT_TRUE(log_.has_line("error Failed to start server on 127.0.0.1:" + std::to_string(listen_port()) +
                            ": the address cannot be used"))
      << log_.text();
  EXPECT_TRUE(log_.contains("Shutting down..."));
  EXPECT_FALSE(log_.contains("Tarvo Server starting")) << "the driver was opened";

  // Once the port is free again the run starts as usual.
  on_init = [] { request_server_stop(); };
  service_state().store(plat::kServiceStartPending);
  EXPECT_EQ(run_server(), kRunOk);
  EXPECT_EQ(calls_.list().front(), "core.made 15");
}

// ---- console mode ---------------------------------------------------------------------------------
class ConsoleModeTest : public HostTest {
 protected:
  void start_console() {
    set_console_mode(true);
    service_state().store(plat::kServiceStartPending);
    ASSERT_TRUE(services().set_console_ctrl_handler(console_ctrl_handler));
    run_ = std::async(std::launch::async, [] { return run_server(); });
    ASSERT_TRUE(eventually([&] { return log_.contains("Server listening on"); }));
  }
  bool run_done() { return run_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  std::future<int> run_;
};

TEST_F(ConsoleModeTest, CtrlCWithABusyCoreKeepsServingAndASecondOneStops) {
  may_stop = false;
  start_console();
  services().raise_console_event(plat::kCtrlCEvent);
  EXPECT_TRUE(log_.has_line("warning prepare shutdown failed"));
  // The handler has returned: a stop it had asked for would show in the state already.
  EXPECT_NE(service_state().load(), plat::kServiceStopPending);
  EXPECT_FALSE(run_done());
  {
    const auto core = core_.lock();
    ASSERT_TRUE(core);
    core->may_stop.store(true);
  }
  services().raise_console_event(plat::kCtrlCEvent);
  ASSERT_EQ(run_.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(run_.get(), 0);
  EXPECT_TRUE(log_.contains("Shutting down..."));
  EXPECT_TRUE(status_reports().empty());  // console mode reports nothing
}

TEST_F(ConsoleModeTest, ClosingTheConsoleRunsTheOrderedStopEvenWhenTheCoreRefuses) {
  for (auto ev : {plat::kCtrlCloseEvent, plat::kCtrlLogoffEvent, plat::kCtrlShutdownEvent}) {
    may_stop = false;
    calls_.clear();
    start_console();
    services().raise_console_event(ev);
    ASSERT_EQ(run_.wait_for(std::chrono::seconds(30)), std::future_status::ready) << ev;
    EXPECT_EQ(run_.get(), 0);
    const auto c = calls_.list();
    EXPECT_NE(std::find(c.begin(), c.end(), "core.shutdown"), c.end()) << ev;
    shutdown_cleaner().run_all();
    log_.clear();
  }
}

// A signal sent to the process reaches the handlers through the signal thread alone, whichever
// thread the kernel would have picked, and a program started from then on has no signal blocked.
TEST_F(ConsoleModeTest, ATerminateSignalRunsTheOrderedStopAndProgramsStartWithNoSignalBlocked) {
  start_console();
  sigset_t mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
  EXPECT_EQ(sigismember(&mask, SIGTERM), 1) << "routed away from the thread that installed the handler";
  const plat::CapturedRun r = machine().interfaces().process->run_captured({"sh", "-c", "grep SigBlk /proc/self/status"});
  EXPECT_EQ(r.output, "SigBlk:\t0000000000000000\n");
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(run_.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(run_.get(), 0);
  EXPECT_TRUE(log_.contains("Shutting down..."));
}

TEST_F(ConsoleModeTest, NotificationsReachTheCoreThroughTheWindowUntilTheRunEnds) {
  start_console();
  ASSERT_EQ(events().registration_count(), 2);
  EXPECT_EQ(events().deliver_driver_event(7, "nqn.2014-08.org.example:disk1"), 1);
  EXPECT_EQ(events().deliver_power_event(plat::kPbtApmSuspend), 1);
  ASSERT_TRUE(eventually([&] {
    const auto c = calls_.list();
    return std::find(c.begin(), c.end(), "driver_event 7 nqn.2014-08.org.example:disk1") != c.end() &&
           log_.contains("HandlePowerEvent PBT_APMSUSPEND");
  }));
  services().raise_console_event(plat::kCtrlCEvent);
  ASSERT_EQ(run_.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(events().registration_count(), 0);
  EXPECT_EQ(notify_window().load(), 0u);
}

}  // namespace
}  // namespace hosttest
