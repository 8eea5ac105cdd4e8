#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plat/service_manager.h"
#include "sim/faults.h"
#include "sim/world.h"

// The service control manager and event log of the simulated machine, and the console's control
// events on Linux signals.
//
// Files under "<world dir>/service/" (read by tests and tarvo-sim):
//   services.json           installed services: {"<name>": {"display_name", "service_type",
//                           "start_type", "error_control", "binary_path", "preshutdown_timeout_ms"}}
//   <name>.status.jsonl     every status report, one JSON object a line ("state", "exit_code",
//                           "specific_exit_code", "check_point", "wait_hint", "controls", "type")
//   <name>.controls         control requests of tarvo-sim, one "<control> <event type>" a line
//   <name>.pid              the process id of the service started by tarvo-sim
//   eventlog.jsonl          event-log entries ("source", "type", "category", "event_id", "strings")
//
// The dispatcher runs the service only in a process started by the simulated service manager
// (`tarvo-sim service start` sets TARVO_SIM_SERVICE to the service's name; tests call
// set_started_by_manager). Otherwise it fails as Windows does, with
// kErrorFailedServiceControllerConnect. While the service runs, the dispatcher's thread delivers
// the controls posted in process (post_control) and those tarvo-sim appends to the controls file.
//
// Console control: SIGINT is Ctrl+C, SIGHUP closing the terminal, SIGTERM the system's shutdown.
// One thread for the process takes the signals (from a signal descriptor, or from a pipe its
// handler writes to when a thread started before still has them open) and calls the handlers of
// the manager that installed them last, newest first, until one answers true, as Windows does. A
// manager being destroyed waits for a delivery to it that is under way.
//
// Faults (call names): "service.open_manager", "service.create", "service.open", "service.delete",
// "service.preshutdown", "service.register_handler", "service.set_status", "service.report_event",
// "service.module_file_name".
namespace sim {

class ServiceManagerSim : public plat::ServiceManager {
 public:
  ServiceManagerSim(WorldStore& world, Faults& faults);
  ~ServiceManagerSim() override;

  plat::WinError module_file_name(std::size_t max_chars, std::string& out) override;
  plat::WinError open_manager(plat::ScHandle& out) override;
  plat::WinError open_service(plat::ScHandle manager, std::string_view name, plat::ScHandle& out) override;
  plat::WinError create_service(plat::ScHandle manager, const plat::ServiceConfig& config, plat::ScHandle& out) override;
  plat::WinError delete_service(plat::ScHandle service) override;
  plat::WinError close_service_handle(plat::ScHandle handle) override;
  plat::WinError set_preshutdown_timeout(plat::ScHandle service, std::uint32_t timeout_ms) override;
  plat::WinError start_dispatcher(std::string_view name, plat::ServiceMain service_main) override;
  plat::WinError register_control_handler(std::string_view name, plat::ServiceControlHandler handler,
                                          plat::StatusHandle& out) override;
  plat::WinError set_service_status(plat::StatusHandle handle, const plat::ServiceStatus& status) override;
  plat::WinError report_event(std::string_view source, std::uint16_t type, std::uint16_t category,
                              std::uint32_t event_id, const std::vector<std::string>& strings) override;
  bool set_console_ctrl_handler(plat::ConsoleCtrlHandler handler) override;

  // ---- the simulated machine's side ----------------------------------------------------------
  // Whether this process counts as started by the service manager (default: TARVO_SIM_SERVICE set).
  void set_started_by_manager(std::optional<std::string> service_name);
  // Queues a control for the running dispatcher (data: the event record, may be empty). False
  // when no dispatcher of that status handle runs (0: the one running).
  bool post_control(std::uint32_t control, std::uint32_t event_type, std::vector<std::uint8_t> data = {},
                    plat::StatusHandle handle = 0);
  // The status handle of the running service, 0 when none.
  plat::StatusHandle running_status_handle() const;
  // Calls the console handlers with the event as a console would (on the calling thread).
  bool raise_console_event(std::uint32_t ctrl_type);
  // Replaces the program path module_file_name answers (default: /proc/self/exe).
  void set_module_file_name(std::string path);

  std::filesystem::path service_dir() const { return world_.dir() / "service"; }

 private:
  struct Control {
    std::uint32_t control;
    std::uint32_t event_type;
    std::vector<std::uint8_t> data;
  };
  void poll_control_file_locked(const std::string& name, std::uintmax_t& offset);

  WorldStore& world_;
  Faults& faults_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> started_as_;
  std::string module_path_;
  std::map<plat::ScHandle, std::string> handles_;  // open service handles -> service name ("" = manager)
  plat::ScHandle next_handle_ = 0x100;
  // The running service (one per process).
  plat::StatusHandle status_handle_ = 0;
  std::string status_name_;
  plat::ServiceControlHandler handler_;
  bool dispatching_ = false;
  std::deque<Control> controls_;
  // Console handlers, newest last.
  std::vector<plat::ConsoleCtrlHandler> console_handlers_;
};

// ---- helpers shared with tarvo-sim and tests ---------------------------------------------------
// The installed services (services.json), empty when none.
Json read_installed_services(const std::filesystem::path& world_dir);
// Every status report of the service, oldest first.
std::vector<Json> read_status_reports(const std::filesystem::path& world_dir, const std::string& name);
// Every event-log entry, oldest first.
std::vector<Json> read_event_log(const std::filesystem::path& world_dir);
// Appends a control request for the service started by tarvo-sim.
void append_control_request(const std::filesystem::path& world_dir, const std::string& name, std::uint32_t control,
                            std::uint32_t event_type);
// Splits a service command line into its arguments: double quotes group, backslashes are plain.
std::vector<std::string> split_service_command_line(const std::string& command_line);

}  // namespace sim
