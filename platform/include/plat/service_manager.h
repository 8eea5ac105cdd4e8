#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/errors.h"

// ServiceManager: the service control manager and the event log as the service host uses them
// (install and removal, the dispatcher, the control handler, status reports, one event-log entry),
// and the console's control handler of console mode. Every call returns the Windows error number
// the real call would leave (0 on success).
namespace plat {

// A handle of the service control manager or of one service; 0 is none.
using ScHandle = std::uint64_t;
// The status handle returned when a control handler is registered; 0 is none.
using StatusHandle = std::uint64_t;

inline constexpr WinError kErrorInvalidServiceControl = 1052;
inline constexpr WinError kErrorServiceAlreadyRunning = 1056;
inline constexpr WinError kErrorServiceDoesNotExist = 1060;
inline constexpr WinError kErrorFailedServiceControllerConnect = 1063;
inline constexpr WinError kErrorServiceMarkedForDelete = 1072;
inline constexpr WinError kErrorServiceExists = 1073;

// Service states.
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;

// Controls delivered to the handler.
inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceControlDeviceEvent = 11;
inline constexpr std::uint32_t kServiceControlPowerEvent = 13;
inline constexpr std::uint32_t kServiceControlPreshutdown = 15;

// Accepted-control bits.
inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptPowerEvent = 0x40;
inline constexpr std::uint32_t kAcceptPreshutdown = 0x100;

inline constexpr std::uint32_t kServiceWin32OwnProcess = 16;
inline constexpr std::uint32_t kServiceDemandStart = 3;
inline constexpr std::uint32_t kServiceErrorNormal = 1;

// Event-log entry types.
inline constexpr std::uint16_t kEventlogErrorType = 1;

// Console control events.
inline constexpr std::uint32_t kCtrlCEvent = 0;
inline constexpr std::uint32_t kCtrlBreakEvent = 1;
inline constexpr std::uint32_t kCtrlCloseEvent = 2;
inline constexpr std::uint32_t kCtrlLogoffEvent = 5;
inline constexpr std::uint32_t kCtrlShutdownEvent = 6;

struct ServiceStatus {
  std::uint32_t service_type = 0;
  std::uint32_t current_state = 0;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;
};

struct ServiceConfig {
  std::string name;
  std::string display_name;
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t start_type = kServiceDemandStart;
  std::uint32_t error_control = kServiceErrorNormal;
  std::string binary_path;  // the service's command line
};

// The extended control handler: control code, event type, event data (a device-notification
// record for device events, else null). Returns the Windows error number of the control.
using ServiceControlHandler = std::function<WinError(std::uint32_t control, std::uint32_t event_type, const void* event_data)>;
// The service's main function, run by the dispatcher on a thread of its own.
using ServiceMain = std::function<void(const std::vector<std::string>& args)>;
// The console control handler: true when the event was handled.
using ConsoleCtrlHandler = std::function<bool(std::uint32_t ctrl_type)>;

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // GetModuleFileName of the running program: its full path. kErrorInsufficientBuffer when the
  // path does not fit `max_chars` characters (the terminator included).
  virtual WinError module_file_name(std::size_t max_chars, std::string& out) = 0;

  // OpenSCManager (full access), OpenService, CreateService, DeleteService, CloseServiceHandle.
  virtual WinError open_manager(ScHandle& out) = 0;
  virtual WinError open_service(ScHandle manager, std::string_view name, ScHandle& out) = 0;
  virtual WinError create_service(ScHandle manager, const ServiceConfig& config, ScHandle& out) = 0;
  virtual WinError delete_service(ScHandle service) = 0;
  virtual WinError close_service_handle(ScHandle handle) = 0;
  // ChangeServiceConfig2 with the pre-shutdown time-out.
  virtual WinError set_preshutdown_timeout(ScHandle service, std::uint32_t timeout_ms) = 0;

  // StartServiceCtrlDispatcher with one table entry. Runs `service_main` and delivers the
  // controls to the registered handler on the calling thread until the service has reported
  // "stopped" and its main function has returned. Fails at once with
  // kErrorFailedServiceControllerConnect when the process was not started by the service manager.
  virtual WinError start_dispatcher(std::string_view name, ServiceMain service_main) = 0;
  // RegisterServiceCtrlHandlerEx (no context).
  virtual WinError register_control_handler(std::string_view name, ServiceControlHandler handler,
                                            StatusHandle& out) = 0;
  // SetServiceStatus.
  virtual WinError set_service_status(StatusHandle handle, const ServiceStatus& status) = 0;

  // RegisterEventSource on the local machine, ReportEvent, DeregisterEventSource: one entry.
  virtual WinError report_event(std::string_view source, std::uint16_t type, std::uint16_t category,
                                std::uint32_t event_id, const std::vector<std::string>& strings) = 0;

  // SetConsoleCtrlHandler (add). False when the handler cannot be installed.
  virtual bool set_console_ctrl_handler(ConsoleCtrlHandler handler) = 0;
};

}  // namespace plat
