/*
 * Sends IPMI requests to the management controller through WMI and builds two services on them:
 * running a text of raw commands, and setting a drive's slot state on a Dell server. Both go
 * through send_and_close, which calls ipmi_cmdraw_ms; that opens the connection when needed, runs
 * the WMI method and copies the answer out. One process-wide Connection holds the state, guarded
 * by a recursive lock because these functions call each other while holding it. The detected
 * server type is remembered separately, so later drive requests skip that query.
 */
#include "os/ipmi.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "common/errors.h"
#include "common/logger.h"
#include "common/strings.h"
#include "plat/ipmi.h"
#include "plat/platform.h"

namespace {

constexpr const char* kWmiNamespace = "ROOT\\WMI";
constexpr const char* kIpmiClass = "Microsoft_IPMI";
constexpr const char* kIpmiClassEnum = "microsoft_ipmi";
constexpr const char* kRelPath = "__RelPath";
constexpr const char* kRequestResponse = "RequestResponse";

constexpr std::uint8_t kBmcLun = 0;
constexpr std::uint8_t kBmcAddress = 0x20;

// The process-wide connection.
struct Connection {
  // Taken from the latest open or request call.
  bool verbose = false;
  std::shared_ptr<plat::Platform> platform;  // the platform the connection was opened on
  std::unique_ptr<plat::IpmiConnection> wmi;
  // Relative path of the WMI instance, on which each request's method is executed.
  std::string path;
  // Set once co_initialize has succeeded, which means ipmi_close_ms owes one co_uninitialize.
  bool com = false;
  // Set as the last step of opening, so a true value means that wmi and path are ready for use.
  bool open = false;
};

Connection& conn() {
  static Connection* c = new Connection;  // never destroyed: a request may still run at exit
  return *c;
}

// Stays 0 until a known type is seen. It is atomic because ipmi_dell_server_type reads it without
// taking the lock.
std::atomic<std::uint8_t> g_dell_server_type{0};

// printf to standard output, only when `on`.
__attribute__((format(printf, 2, 3))) void vprint(bool on, const char* fmt, ...) {
  if (!on) return;
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

// Accepts decimal digits, or hexadecimal ones after "0x", and keeps the low eight bits: "300"
// gives 44 and "0x1FF" gives 255. On failure `out` is left alone. A bare "0x" is too short to
// count as hexadecimal and fails at the 'x'.
bool parse_byte_token(const std::string& tok, std::uint8_t& out) {
  const bool hex = tok.size() > 2 && tok[0] == '0' && (tok[1] == 'x' || tok[1] == 'X');
  const std::string digits = hex ? tok.substr(2) : tok;
  if (digits.empty() || digits.size() > 16) return false;
  std::uint64_t v = 0;
  for (char ch : digits) {
    int d;
    if (ch >= '0' && ch <= '9') {
      d = ch - '0';
    } else if (hex && ch >= 'a' && ch <= 'f') {
      d = ch - 'a' + 10;
    } else if (hex && ch >= 'A' && ch <= 'F') {
      d = ch - 'A' + 10;
    } else {
      return false;
    }
    const std::uint64_t base = hex ? 16 : 10;
    // The limit is tested by division before multiplying, since the product itself could wrap
    // around unnoticed.
    if (v > (UINT64_MAX - d) / base) return false;
    v = v * base + d;
  }
  out = static_cast<std::uint8_t>(v & 0xFF);
  return true;
}

// One request on the shared connection with the fixed unit and address, closed afterwards.
// 0 only when the request went through with completion code 0; rlen takes the data length.
int send_and_close(std::uint8_t netfn, std::uint8_t cmd, const std::uint8_t* data, int len, std::uint8_t* resp,
                   int& rlen, std::uint8_t& ccode) {
  // Held across the implicit open, the request and the close, so another thread cannot use or
  // close the connection in between.
  std::lock_guard g(ipmi_lock());
  ccode = 0;
  const int rc = ipmi_cmdraw_ms(cmd, netfn, kBmcLun, kBmcAddress, 0, data, len, resp, &rlen, &ccode, false);
  if (rc < 0 || ccode != 0) service_logger()->debug("Send IPMI raw command failed. rc = {}, ccode = {}", rc, ccode);
  // The close also follows a failed request. When the open itself failed, it has already cleaned
  // up and there is nothing left to close.
  if (ipmi_is_open()) ipmi_close_ms();
  if (rc < 0) return rc;
  // A completion code other than 0 becomes -1 here, although ipmi_cmdraw_ms counts such a request
  // as delivered.
  return ccode == 0 ? 0 : -1;
}

}  // namespace

std::recursive_mutex& ipmi_lock() {
  // Never destroyed, like the connection it guards, so that requests still running at exit can
  // lock it.
  static std::recursive_mutex* m = new std::recursive_mutex;
  return *m;
}

bool ipmi_is_open() {
  std::lock_guard g(ipmi_lock());
  return conn().open;
}

std::string wbem_error_name(plat::HResult hr) {
  static const char* const kNames[] = {"WBEM_E_FAILED",           "WBEM_E_NOT_FOUND",      "WBEM_E_ACCESS_DENIED",
                                       "WBEM_E_PROVIDER_FAILURE", "WBEM_E_TYPE_MISMATCH",  "WBEM_E_OUT_OF_MEMORY",
                                       "WBEM_E_INVALID_CONTEXT",  "WBEM_E_INVALID_PARAMETER", "WBEM_E_NOT_AVAILABLE",
                                       "WBEM_E_CRITICAL_ERROR"};
  // Failure codes are negative as signed values, so the range test needs the unsigned form. For
  // example, 0x80041003 gives index 2, "WBEM_E_ACCESS_DENIED".
  const auto u = static_cast<std::uint32_t>(hr);
  if (u >= 0x80041001u && u <= 0x8004100Au) return kNames[u - 0x80041001u];
  return "";
}

void ipmi_close_ms() {
  std::lock_guard g(ipmi_lock());
  Connection& c = conn();
  c.path.clear();
  // The WMI object has to be released before COM is uninitialised, and the platform is dropped
  // only after that call has gone through it. Each step tolerates a connection that was opened
  // only partly, which ipmi_open_ms relies on in its failure paths.
  c.wmi.reset();
  if (c.com && c.platform && c.platform->ipmi) c.platform->ipmi->co_uninitialize();
  c.com = false;
  c.platform.reset();
  c.open = false;
}

int ipmi_open_ms(bool verbose) {
  std::lock_guard g(ipmi_lock());
  Connection& c = conn();
  // An earlier connection is closed first, so its COM initialisation is paired before a new one
  // begins.
  if (c.open) ipmi_close_ms();
  c.verbose = verbose;
  // The pointer is kept in the connection so that the close reaches the same platform that was
  // initialised here.
  c.platform = plat::platform_ptr();
  plat::Ipmi* ipmi = c.platform->ipmi.get();
  if (!ipmi || ipmi->co_initialize() < 0) {
    vprint(verbose, "ipmi_open_ms: CoInitializeEx error\n");
    // COM was not initialised, so only the platform is dropped and no co_uninitialize may follow.
    c.platform.reset();
    return kErrFailed;
  }
  // From here on, every failure path must run ipmi_close_ms to balance the initialisation.
  c.com = true;
  if (ipmi->create_locator(c.wmi) < 0 || !c.wmi) {
    c.wmi.reset();
    ipmi_close_ms();
    vprint(verbose, "ipmi_open_ms: CreateInstance(WbemLoc) error\n");
    return kErrFailed;
  }
  if (c.wmi->connect_server(kWmiNamespace) < 0) {
    ipmi_close_ms();
    vprint(verbose, "ipmi_open_ms: ConnectServer error\n");
    return kErrFailed;
  }
  if (c.wmi->set_proxy_blanket() < 0) {
    vprint(verbose, "ipmi_open_ms: Cannot SetProxyBlanket\n");
    ipmi_close_ms();
    return kErrFailed;
  }
  if (c.wmi->get_class(kIpmiClass) < 0) {
    ipmi_close_ms();
    vprint(verbose, "ipmi_open_ms: cannot open microsoft_ipmi driver (ipmidrv.sys)\n");
    return kErrFailed;
  }
  if (c.wmi->enumerate_instances(kIpmiClassEnum) < 0) {
    ipmi_close_ms();
    vprint(verbose, "ipmi_open_ms: cannot open microsoft_ipmi Enum\n");
    return kErrFailed;
  }
  // Compared with kSOk rather than tested for a negative value, so a success code that brings no
  // instance also fails. Only the first instance is used.
  if (c.wmi->next_instance() != plat::kSOk) {
    vprint(verbose, "ipmi_open_ms: Cannot get microsoft_ipmi instance\n");
    ipmi_close_ms();
    return kErrFailed;
  }
  std::string path;
  if (c.wmi->instance_text(kRelPath, path) < 0) {
    vprint(verbose, "ipmi_open_ms: Cannot get instance Path %s\n", kRelPath);
    ipmi_close_ms();
    return kErrFailed;
  }
  c.path = path;
  vprint(verbose, "ipmi_open_ms: ObjectPath: %s\n", c.path.c_str());
  c.open = true;
  return 0;
}

int ipmi_cmdraw_ms(std::uint8_t cmd, std::uint8_t netfn, std::uint8_t lun, std::uint8_t sa, std::uint8_t /*bus*/,
                   const std::uint8_t* sdata, int slen, std::uint8_t* rdata, int* rlen, std::uint8_t* ccode,
                   bool verbose) {
  std::lock_guard g(ipmi_lock());
  Connection& c = conn();
  c.verbose = verbose;
  if (!c.open) {
    // The open is attempted once per call, and its error is passed on unchanged.
    if (const int rc = ipmi_open_ms(verbose); rc != 0) return rc;
  }
  // Read before *rlen is overwritten with the answer's length. A missing buffer or length gives
  // capacity 0, which keeps the copy loop below from touching rdata.
  const int capacity = (rlen && rdata && *rlen > 0) ? *rlen : 0;
  if (c.wmi->method_in_params(kRequestResponse) < 0) {
    vprint(verbose, "ipmi_cmdraw_ms: Cannot get RequestResponse method\n");
    return kErrFailed;
  }
  if (slen < 0 || (slen > 0 && !sdata)) {
    std::printf("ipmi_cmdraw_ms: SafeArrayCreate failed\n");
    std::fflush(stdout);
    return kErrFailed;
  }
  plat::IpmiRequestParams in;
  in.command = cmd;
  in.network_function = netfn;
  in.lun = lun;
  in.responder_address = sa;
  in.request_data_size = slen;
  if (slen > 0) in.request_data.assign(sdata, sdata + slen);
  if (const plat::HResult hr = c.wmi->put_in_params(in); hr < 0) {
    std::printf("Put(RequestData) error %x\n", static_cast<unsigned>(hr));
    std::fflush(stdout);
    return kErrFailed;
  }
  plat::IpmiResponseParams out;
  const plat::HResult hr = c.wmi->exec_method(c.path, kRequestResponse, out);
  if (verbose) {
    std::printf("ipmi_cmdraw_ms(cmd=%x,netfn=%x,lun=%x,sa=%x,sdata=%d) RequestResponse ret=%x\n", cmd, netfn, lun, sa,
                slen, static_cast<unsigned>(hr));
    std::printf("ipmi_cmdraw_ms: req data(%d):", slen);
    for (int i = 0; i < slen; ++i) std::printf(" %02x", sdata[i]);
    std::printf("\n");
    std::fflush(stdout);
  }
  if (hr < 0) {
    std::printf("ipmi_cmdraw_ms: RequestResponse error %x %s\n", static_cast<unsigned>(hr),
                wbem_error_name(hr).c_str());
    std::fflush(stdout);
    return kErrFailed;
  }
  // The output fields are optional, and without a completion code the outcome is unknown, so that
  // counts as a failure.
  if (!out.completion_code) return kErrFailed;
  vprint(verbose, "ipmi_cmdraw_ms: CompletionCode %x returned\n", *out.completion_code);
  // Stored before the data is checked, so the caller can receive the code even when this function
  // then returns an error.
  if (ccode) *ccode = *out.completion_code;
  if (!out.response_data_size) return kErrFailed;
  // The reported size includes the completion code as first byte: 8 means 7 data bytes, while 0
  // and 1 mean none.
  int n = *out.response_data_size <= 1 ? 0 : *out.response_data_size - 1;
  if (n > capacity) {
    vprint(verbose, "ResponseData truncated from %d to %d\n", n, capacity);
    n = capacity;
  }
  if (rlen) *rlen = n;
  if (!out.response_data) {
    vprint(verbose, "Get ResponseData error %x\n", static_cast<unsigned>(out.response_data_error));
    // No data came: nothing may be read from the buffer.
    if (rlen) *rlen = 0;
    return kErrFailed;
  }
  const std::vector<std::uint8_t>& data = *out.response_data;
  // The copy is bounded by the buffer and by the bytes that really came after the completion code.
  const int have = data.size() > 1 ? static_cast<int>(data.size() - 1) : 0;
  // With a reported size of 8, a capacity of 20 and only 5 bytes delivered, n falls from 7 to 4.
  if (n > have) n = have;
  if (rlen) *rlen = n;
  // Index 0 holds the completion code, so the data starts one byte later.
  for (int i = 0; i < n; ++i) rdata[i] = data[i + 1];
  if (verbose) {
    std::printf("ipmi_cmdraw_ms: resp data(%d):", n + 1);
    for (int i = 0; i <= n && i < static_cast<int>(data.size()); ++i) std::printf(" %02x", data[i]);
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}

// As an example, "ipmitool raw 0x06 0x01 && raw 0x30 0xD5 1" gives two commands: 06/01 without
// data, and 30/D5 with the data byte 1.
std::vector<IpmiRawCommand> parse_ipmi_raw_commands(const std::string& text) {
  std::vector<IpmiRawCommand> out;
  std::vector<std::string> commands;
  split_string(text, "&", commands);
  for (const std::string& command : commands) {
    std::vector<std::string> tokens;
    split_string(command, " \t\r\n", tokens);
    std::vector<std::uint8_t> numbers;
    for (const std::string& tok : tokens) {
      // Matched by prefix, so a token such as "ipmitool.exe" is dropped as well, without a
      // warning.
      if (tok.rfind("ipmitool", 0) == 0 || tok.rfind("raw", 0) == 0) continue;
      std::uint8_t v = 0;
      if (parse_byte_token(tok, v)) {
        numbers.push_back(v);
      } else if (!tok.empty() && tok.find_first_not_of(" \t\r\n") != std::string::npos) {
        service_logger()->warn("Skip bad token \"{}\" in IPMI raw command \"{}\"", log_text(tok),
                               log_text(command));
      }
    }
    // Network function and command are both required. This also discards an empty piece next to a
    // separator.
    if (numbers.size() < 2) continue;
    IpmiRawCommand c;
    c.netfn = numbers[0];
    c.cmd = numbers[1];
    c.data.assign(numbers.begin() + 2, numbers.end());
    out.push_back(std::move(c));
  }
  return out;
}

int ipmi_run_raw_commands(const std::string& text) {
  for (const IpmiRawCommand& c : parse_ipmi_raw_commands(text)) {
    std::uint8_t resp[256];
    // Set anew for each command, because the call replaces the capacity with the answer's length.
    int rlen = sizeof(resp);
    std::uint8_t ccode = 0;
    send_and_close(c.netfn, c.cmd, c.data.data(), static_cast<int>(c.data.size()), resp, rlen, ccode);
  }
  return 0;
}

std::uint8_t ipmi_dell_server_type() { return g_dell_server_type.load(); }
void ipmi_reset_dell_server_type_for_tests() { g_dell_server_type = 0; }

// Runs up to three requests, each needing the one before: the server type selects the request
// bytes, the second answer gives bay and slot, and the third sets the state there. A failed step
// ends the sequence.
int ipmi_dell_set_drive_state(std::uint8_t bus, std::uint8_t device, std::uint8_t function, std::uint16_t state) {
  auto log = service_logger();
  // One drive's sequence keeps the connection's lock from the first request to the last.
  std::lock_guard g(ipmi_lock());
  std::uint8_t resp[20];
  std::uint8_t ccode = 0;
  std::uint8_t type = g_dell_server_type.load();
  if (type == 0) {
    const std::uint8_t req[] = {0x00, 0xDD, 0x02, 0x00};
    int rlen = sizeof(resp);
    if (send_and_close(0x06, 0x59, req, sizeof(req), resp, rlen, ccode) != 0) {
      log->debug("Unable to issue IPMI command GetSystemInfo");
      return 0;
    }
    // Byte 10 is read only when the answer reaches that far. Otherwise 0 falls into the default
    // case, which stores nothing, so the next call asks again.
    const std::uint8_t t = rlen > 10 ? resp[10] : 0;
    switch (t) {
      case 0x10: case 0x11: case 0x20: case 0x21: case 0x30:
      case 0x31: case 0x40: case 0x41: case 0x50: case 0x51:
        type = t;
        g_dell_server_type = t;
        break;
      default:
        log->debug("Unable to determine Dell Server type");
        return 0;
    }
  }
  // The type group selects the second byte of both requests below: type 0x21 uses 0x17 to ask and
  // 0x14 to set. Types from 0x30 up share the last variant.
  const bool gen1 = type == 0x10 || type == 0x11;
  const bool gen2 = type == 0x20 || type == 0x21;
  const std::string where = fmt::format("{:x}:{:x}.{:x}", bus, device, function);

  // The last byte packs device and function together: device 3, function 1 gives 0x19.
  const std::uint8_t ask[] = {0x01, static_cast<std::uint8_t>(gen1 ? 0x07 : gen2 ? 0x17 : 0x37), 0x06, 0x00, 0x00,
                              0x00, bus, static_cast<std::uint8_t>(device * 8 + (function & 0x7))};
  int rlen = sizeof(resp);
  // The length test stands before the reads of bytes 7 and 8, which would otherwise be unset. A
  // value of 0xFF in either is treated as no location.
  if (send_and_close(0x30, 0xD5, ask, sizeof(ask), resp, rlen, ccode) != 0 || rlen < 9 || resp[7] == 0xFF ||
      resp[8] == 0xFF) {
    log->error("Unable to determine bay/slot for device {}", where);
    return 0;
  }
  const std::uint8_t bay = resp[7];
  const std::uint8_t slot = resp[8];

  // The state goes low byte first, so 0x0102 is sent as 02 01. The remaining eight bytes are zero
  // and are sent too.
  std::uint8_t set[20] = {0x00, static_cast<std::uint8_t>(gen1 ? 0x04 : gen2 ? 0x14 : 0x34), 0x0E, 0x00, 0x00, 0x00,
                          0x0E, 0x00, bay, slot, static_cast<std::uint8_t>(state & 0xFF),
                          static_cast<std::uint8_t>(state >> 8)};
  // The previous request left its answer's length here, so the capacity has to be restored.
  rlen = sizeof(resp);
  if (send_and_close(0x30, 0xD5, set, sizeof(set), resp, rlen, ccode) != 0) {
    log->error("Unable to issue SetDriveState for {}", where);
  }
  return 0;
}
