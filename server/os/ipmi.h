#pragma once

// Functions returning int give 0 or a negated service error (common/errors.h) unless their
// comment names another number space.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "plat/errors.h"

// IPMI requests to the baseboard management controller through the WMI class "Microsoft_IPMI"
// (namespace "ROOT\WMI", method "RequestResponse"), over one process-wide connection.
//
// The connection is shared by every thread of the process; ipmi_lock() serialises it. The helpers
// below take it themselves (it is recursive), and ipmi_run_raw_commands and
// ipmi_dell_set_drive_state hold it from the opening of each request to its closing, so that one
// request at a time uses the connection.

// Opens the connection: 0, or -1 (what failed is printed to standard output when `verbose`).
[[nodiscard]] int ipmi_open_ms(bool verbose);

// Sends one request, opening the connection first when it is not open; the connection stays
// open. `rlen` is the response buffer's capacity on entry and the number of data bytes stored on
// return (the copy never goes past the capacity). A non-zero completion code is no failure of
// this function: it is returned in `ccode`. 0, or -1.
[[nodiscard]] int ipmi_cmdraw_ms(std::uint8_t cmd, std::uint8_t netfn, std::uint8_t lun, std::uint8_t sa, std::uint8_t bus,
                   const std::uint8_t* sdata, int slen, std::uint8_t* rdata, int* rlen, std::uint8_t* ccode,
                   bool verbose);

// Closes the connection (nothing when it is not open).
void ipmi_close_ms();

// Whether the connection is open.
bool ipmi_is_open();

// The lock around the process-wide connection.
std::recursive_mutex& ipmi_lock();

// One raw command as the "ipmitool raw" form writes it: network function, command, data bytes.
struct IpmiRawCommand {
  std::uint8_t netfn = 0;
  std::uint8_t cmd = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const IpmiRawCommand&) const = default;
};

// The commands of a text: commands separated by "&" (so "&&" joins two), tokens by blanks; the
// tokens "ipmitool..." and "raw..." are dropped, "0x.." is hexadecimal and other numbers decimal,
// each number taken as one byte (its low eight bits). A token that is not a number is skipped and
// logged. A command with fewer than two numbers is left out.
std::vector<IpmiRawCommand> parse_ipmi_raw_commands(const std::string& text);

// Sends each command of the text in order (logical unit 0, responder address 0x20), each over its
// own connection; failures are logged at debug level and do not stop the next command. Returns 0.
[[nodiscard]] int ipmi_run_raw_commands(const std::string& text);

// Sets the drive-slot state of the drive at bus:device.function on a Dell server (the
// GetSystemInfo server type, the bay and slot of the drive, then SetDriveState). Failures reach
// only the log. Returns 0.
[[nodiscard]] int ipmi_dell_set_drive_state(std::uint8_t bus, std::uint8_t device, std::uint8_t function, std::uint16_t state);

// The remembered Dell server type (0 while unknown); reset only by tests.
std::uint8_t ipmi_dell_server_type();
void ipmi_reset_dell_server_type_for_tests();

// "WBEM_E_FAILED" .. "WBEM_E_CRITICAL_ERROR" for 0x80041001..0x8004100A, else "".
std::string wbem_error_name(plat::HResult hr);
