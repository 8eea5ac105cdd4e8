#pragma once

// Service control: install, the service's main function, status reports, the control handler,
// console mode's control handler and the event-log entry.

#include <cstdint>
#include <string>
#include <vector>

#include "plat/service_manager.h"

// Creates the service "TarvoServer" for this program. 0, or the Windows error of the failed step
// (logged).
[[nodiscard]] plat::WinError install_service();

// The service's entry, run by the dispatcher.
void service_main(const std::vector<std::string>& args);

// Stores the state and, in service mode, sends the report.
void report_service_status(std::uint32_t state, std::uint32_t exit_code, std::uint32_t wait_hint);

[[nodiscard]] plat::WinError service_control_handler(std::uint32_t control, std::uint32_t event_type, const void* event_data);

bool console_ctrl_handler(std::uint32_t ctrl_type);

// One error entry "<function> failed with <error>" in the event log.
void report_event_log_error(const std::string& function_name, plat::WinError error);

// The stop both handlers use once the core agreed (or there is none): remember the stop for a run
// still starting (state 3) and shut the server down when it exists.
void request_server_stop();

// Waits for a stop that was put off while a call held the service lock (the run calls it before
// it reports "stopped"; the lock is free by then).
void join_deferred_stop();
