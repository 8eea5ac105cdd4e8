/*
 * Answers questions about the machine from WMI, a device handle and the registry. A system-info
 * key is turned into a WMI class and property, and the query connects to the namespace before
 * selecting the objects. The WMI steps leave their failure code in a per-thread variable, which
 * get_system_info reads back for its own log line. The NUMA and registry functions stand apart
 * from that path and report plain Windows errors.
 */
#include "os/sysinfo.h"

#include <vector>

#include "common/errors.h"
#include "common/logger.h"
#include "os/storage_util.h"
#include "plat/platform.h"

namespace {

constexpr const char* kCimv2 = "ROOT\\CIMV2";
constexpr const char* kGraphicsDriversKey = "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";
constexpr const char* kHwSchMode = "HwSchMode";
constexpr std::uint32_t kHwSchModeOn = 2;

// The HRESULT of the calling thread's last failed WMI step (the last-error word of the log text).
plat::HResult& last_wmi_error() {
  // One copy per thread, so parallel queries don't overwrite each other's code. Success doesn't
  // reset it, so it means something only right after a failure on the same thread.
  thread_local plat::HResult e = 0;
  return e;
}

}  // namespace

int wmi_connect(const std::string& wmi_namespace) {
  const plat::HResult hr = plat::system().wmi_connect(wmi_namespace);
  // An HRESULT signals failure by being negative; a positive success code such as S_FALSE (1)
  // passes.
  if (hr < 0) {
    last_wmi_error() = hr;
    service_logger()->error("Could not connect. Error code = 0x{0:x}", hr);
    return kErrFailed;
  }
  return 0;
}

int wmi_query_property(const std::string& wmi_namespace, const std::string& property, const std::string& class_name,
                       std::string& out) {
  if (wmi_connect(wmi_namespace) < 0) return kErrFailed;
  std::vector<plat::WmiObject> objects;
  const plat::HResult hr = plat::system().wmi_select_all(wmi_namespace, class_name, objects);
  if (hr < 0) {
    last_wmi_error() = hr;
    service_logger()->error("Query for {} failed. Error code = 0x{:x}", class_name, hr);
    return kErrFailed;
  }
  for (const plat::WmiObject& obj : objects) {
    const auto it = obj.find(property);
    // A later object overwrites an earlier one even with nothing: values "A" and then null end as
    // the empty text.
    out = (it == obj.end() || it->second.type == plat::WmiValue::Type::null) ? std::string() : it->second.text;
  }
  return 0;
}

int get_system_info(const std::string& key, std::string& out) {
  std::string cls = "Win32_ComputerSystem";
  // A key that matches none of the names below is used unchanged as the property name, with its
  // case kept.
  std::string prop = key;
  if (key == "sys_vendor") {
    prop = "Manufacturer";
  } else if (key == "product_name") {
    prop = "Model";
  } else if (key == "product_version") {
    cls = "Win32_ComputerSystemProduct";
    prop = "Version";
  } else if (key == "bios_version") {
    cls = "Win32_BIOS";
    prop = "SMBIOSBIOSVersion";
  }
  if (wmi_query_property(kCimv2, prop, cls, out) < 0) {
    service_logger()->error("Failed to get sysinfo {} error: {}", key, last_wmi_error());
    return kErrFailed;
  }
  return 0;
}

int get_numa_node_by_path(const std::string& path, std::int32_t& node) {
  // Set before the open, so a failed open leaves -1 as well.
  node = -1;
  return winstor::with_open_path(path, [&](plat::Handle h) {
    std::uint16_t n = 0;
    plat::WinError err = 0;
    if (!plat::device_io().numa_node(h, n, err)) return -static_cast<int>(err);
    // The 16-bit number widens without a sign, so a reported node can't be mistaken for -1.
    node = n;
    return 0;
  });
}

void ensure_hw_sch_mode(bool& changed) {
  auto log = service_logger();
  plat::System& sys = plat::system();
  changed = false;
  std::uint32_t value = 0;
  plat::WinError err = sys.reg_get_dword(plat::RegHive::local_machine, kGraphicsDriversKey, kHwSchMode, value);
  if (err != plat::kErrorSuccess) {
    log->debug("Failed to read reg HwSchMode. rc={}", err);
    // A value that can't be read counts as 0, so a missing entry goes on to be written below
    // rather than ending the call.
    value = 0;
  }
  if (value == kHwSchModeOn) return;
  // The key has to exist before its value can be set.
  err = sys.reg_create_key(plat::RegHive::local_machine, kGraphicsDriversKey);
  if (err != plat::kErrorSuccess) {
    log->error("Failed to open reg HwSchMode. rc={}", err);
    return;
  }
  err = sys.reg_set_dword(plat::RegHive::local_machine, kGraphicsDriversKey, kHwSchMode, kHwSchModeOn);
  if (err != plat::kErrorSuccess) {
    log->error("Failed to set reg HwSchMode. rc={}", err);
    return;
  }
  changed = true;
}
