#include "host/service_control.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "common/logger.h"
#include "host/host_state.h"
#include "host/notifications.h"
#include "host/run_server.h"
#include "host/server_parts.h"
#include "plat/platform.h"

namespace {

constexpr std::uint32_t kAcceptedControls = plat::kAcceptStop | plat::kAcceptPowerEvent | plat::kAcceptPreshutdown;
constexpr std::uint32_t kPreshutdownTimeoutMs = 120000;
constexpr std::uint32_t kEventLogErrorId = 0xC0020001u;
// How long a console close, logoff or system shutdown waits for a running call to end before the
// server is shut down anyway: the time the system gives a process at shutdown before it ends it.
constexpr std::chrono::seconds kConsoleEndPatience{20};

plat::ServiceManager& manager() { return *plat::platform().service_manager; }

// One status record per process; the mutex keeps two reports (control handler and run) from
// interleaving and hands out the checkpoints.
std::mutex& status_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::uint32_t g_check_point = 1;

bool is_pending(std::uint32_t state) { return state != plat::kServiceStopped && state != plat::kServiceRunning; }

void send_status_locked(std::uint32_t state, std::uint32_t exit_code, std::uint32_t wait_hint) {
  plat::ServiceStatus s;
  s.service_type = plat::kServiceWin32OwnProcess;
  s.current_state = state;
  s.win32_exit_code = exit_code;
  s.service_specific_exit_code = 0;
  s.wait_hint = state == plat::kServiceRunning ? 0 : wait_hint;
  s.check_point = is_pending(state) ? g_check_point++ : 0;
  s.controls_accepted = state == plat::kServiceStopped ? 0 : kAcceptedControls;
  if (const auto e = manager().set_service_status(status_handle(), s); e != 0) {
    service_logger()->error("SetServiceStatus failed: {}", e);
  }
}

void report_stop_pending(std::uint32_t wait_hint) {
  std::lock_guard g(status_mutex());
  service_state().store(plat::kServiceStopPending);
  if (console_mode() || status_handle() == 0) return;
  send_status_locked(plat::kServiceStopPending, 0, wait_hint);
}

// Where a stop came from: the service manager's stop (stop pending is reported and the device
// notifications go) or Ctrl+C in console mode.
enum class StopFrom { service, console };

void carry_out_stop(StopFrom from) {
  if (from == StopFrom::service) {
    report_stop_pending(120000);
    unregister_device_notifications();
  }
  request_server_stop();
}

void stop_refused(StopFrom from) {
  if (from == StopFrom::console) service_logger()->warn("prepare shutdown failed");
}

// A stop that the core could not check because a call held the service lock waits for the lock
// on a thread of its own (never on the thread that delivers the controls) and is carried out once
// the core agrees. One such stop is enough; more stops meanwhile add nothing.
std::mutex& deferred_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
// Never destroyed: a stop put off after the run has ended must not end the process in the
// thread's destructor.
std::thread& g_deferred_stop = *new std::thread;
bool g_deferred_waiting = false;

void defer_stop(StopFrom from) {
  std::lock_guard g(deferred_mutex());
  if (g_deferred_waiting) return;
  if (g_deferred_stop.joinable()) g_deferred_stop.join();  // one that has ended
  g_deferred_waiting = true;
  g_deferred_stop = plat::start_thread([from] {
    {
      auto core = core_ref();
      if (!core || core->prepare_shutdown(true) == HostCore::StopAnswer::agree) {
        carry_out_stop(from);
      } else {
        stop_refused(from);
      }
    }
    std::lock_guard done(deferred_mutex());
    g_deferred_waiting = false;
  });
}

void handle_stop(StopFrom from) {
  auto core = core_ref();
  switch (core ? core->prepare_shutdown(false) : HostCore::StopAnswer::agree) {
    case HostCore::StopAnswer::agree:
      carry_out_stop(from);
      break;
    case HostCore::StopAnswer::lock_busy:
      defer_stop(from);
      break;
    case HostCore::StopAnswer::refuse:
      stop_refused(from);
      break;
  }
}

}  // namespace

void join_deferred_stop() {
  std::thread waiting;
  {
    std::lock_guard g(deferred_mutex());
    waiting.swap(g_deferred_stop);
  }
  if (waiting.joinable()) waiting.join();
}

plat::WinError install_service() {
  auto log = service_logger();
  std::string path;
  if (const auto e = manager().module_file_name(260, path); e != 0) {
    log->error("Cannot install service: {}", e);
    return e;
  }
  plat::ScHandle scm = 0;
  if (const auto e = manager().open_manager(scm); e != 0) {
    log->error("OpenSCManager failed: {}", e);
    return e;
  }
  plat::ServiceConfig config;
  config.name = kServiceName;
  config.display_name = kServiceName;
  config.binary_path = "\"" + path + "\"";
  plat::ScHandle service = 0;
  const auto e = manager().create_service(scm, config, service);
  if (e != 0) {
    log->error("CreateService failed: {}", e);
  } else {
    log->info("Service installed successfully");
    manager().close_service_handle(service);
  }
  manager().close_service_handle(scm);
  return e;
}

void report_service_status(std::uint32_t state, std::uint32_t exit_code, std::uint32_t wait_hint) {
  std::lock_guard g(status_mutex());
  service_state().store(state);
  if (console_mode() || status_handle() == 0) return;
  send_status_locked(state, exit_code, wait_hint);
}

void service_main(const std::vector<std::string>&) {
  auto log = service_logger();
  // The pre-shutdown time-out, set on every start.
  {
    plat::ScHandle scm = 0, service = 0;
    plat::WinError e = manager().open_manager(scm);
    if (e == 0) e = manager().open_service(scm, kServiceName, service);
    if (e == 0) e = manager().set_preshutdown_timeout(service, kPreshutdownTimeoutMs);
    if (e != 0) log->error("ChangeServiceConfig2 failed, LastError={}", e);
    if (service != 0) manager().close_service_handle(service);
    if (scm != 0) manager().close_service_handle(scm);
  }
  plat::StatusHandle handle = 0;
  if (const auto e = manager().register_control_handler(kServiceName, service_control_handler, handle); e != 0) {
    log->error("RegisterServiceCtrlHandlerEx failed: {}", e);
    report_event_log_error("RegisterServiceCtrlHandlerEx", e);
    return;
  }
  set_status_handle(handle);
  report_service_status(plat::kServiceStartPending, 0, 120000);
  (void)run_server();  // the run has reported its end with its exit code to the service manager
  set_status_handle(0);
}

void request_server_stop() {
  // A stop during start-up is remembered: run_server moves 2 to 4 only by compare-and-swap.
  service_state().store(plat::kServiceStopPending);
  shutdown_server();
}

plat::WinError service_control_handler(std::uint32_t control, std::uint32_t event_type, const void* event_data) {
  service_logger()->debug("Service control: {}", control);
  switch (control) {
    case plat::kServiceControlInterrogate: {
      std::lock_guard g(status_mutex());
      if (status_handle() != 0 && !console_mode()) send_status_locked(service_state().load(), 0, 60000);
      break;
    }
    case plat::kServiceControlDeviceEvent:
      HandleDeviceEvent(event_type, event_data);
      break;
    case plat::kServiceControlPowerEvent:
      HandlePowerEvent(event_type, event_data);
      break;
    case plat::kServiceControlPreshutdown:
      report_stop_pending(60000);
      for (int i = 0; i < 20; ++i) {
        plat::system().sleep_for(std::chrono::seconds(1));
        report_stop_pending(60000);
      }
      [[fallthrough]];
    case plat::kServiceControlStop:
      handle_stop(StopFrom::service);
      break;
    default:
      break;
  }
  return 0;
}

bool console_ctrl_handler(std::uint32_t ctrl_type) {
  switch (ctrl_type) {
    case plat::kCtrlCEvent:
      handle_stop(StopFrom::console);
      return true;
    case plat::kCtrlCloseEvent:
    case plat::kCtrlLogoffEvent:
    case plat::kCtrlShutdownEvent: {
      // The console goes away or the system shuts down: the process ends in any case, so the
      // drives are taken offline and the configuration saved by the ordered stop rather than
      // lost with an immediate end. A core that refuses is logged and stopped all the same.
      // A call that holds the service lock is let end (and answer) first, as long as the system
      // waits for the process; the server's shutdown would cancel it.
      auto core = core_ref();
      HostCore::StopAnswer answer = core ? core->prepare_shutdown(false) : HostCore::StopAnswer::agree;
      plat::System& sys = plat::system();
      const auto give_up = sys.steady_now() + kConsoleEndPatience;
      while (answer == HostCore::StopAnswer::lock_busy && sys.steady_now() < give_up)
        answer = core->prepare_shutdown(false);
      if (answer != HostCore::StopAnswer::agree) {
        service_logger()->warn("prepare shutdown failed; stopping because the console closes or the system shuts down");
      }
      service_logger()->info("Console control {}: stopping", ctrl_type);
      request_server_stop();
      return true;
    }
    default:
      return true;
  }
}

void report_event_log_error(const std::string& function_name, plat::WinError error) {
  char text[80];
  std::snprintf(text, sizeof text, "%s failed with %d", function_name.c_str(), static_cast<int>(error));
  manager().report_event(kServiceName, plat::kEventlogErrorType, 0, kEventLogErrorId, {kServiceName, text});
}
