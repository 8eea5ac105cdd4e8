#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plat/errors.h"
#include "plat/types.h"

// DeviceTree: the device-installation and configuration-manager view of the machine, shaped like
// the SetupAPI walk the callers make: the present devices that expose an interface class, each
// device's properties, its interfaces with their detail paths and active flag, the device that owns
// an interface path, the compatible drivers of a device and the installation of one of them.
//
// Devices are named by their device instance id ("PCI\VEN_1E0F&DEV_0007&...\5&...").
// Every call returns 0 or a Windows error number. Enumerations keep the machine's order, which is
// stable between calls while nothing changes. Calls may be made from any thread at once.
namespace plat {

// The device properties the system reads.
enum class DevProp : std::uint32_t {
  device_desc,      // DEVPKEY_Device_DeviceDesc, string
  driver_desc,      // DEVPKEY_Device_DriverDesc, string
  driver_inf_path,  // DEVPKEY_Device_DriverInfPath, string ("stornvme.inf", "oem12.inf")
  friendly_name,    // DEVPKEY_Device_FriendlyName, string
  pdo_name,         // DEVPKEY_Device_PDOName, string ("\Device\00000042")
  location_info,    // DEVPKEY_Device_LocationInfo, string ("PCI bus 59, device 0, function 0")
  parent,           // DEVPKEY_Device_Parent, string (instance id of the parent device)
  hardware_ids,     // DEVPKEY_Device_HardwareIds, string list
  numa_node,        // DEVPKEY_Device_Numa_Node, 32-bit number
};

enum class DevPropType : std::uint32_t { string, string_list, uint32 };

struct DevPropValue {
  DevPropType type = DevPropType::string;
  std::string text;                // string
  std::vector<std::string> list;   // string_list
  std::uint32_t number = 0;        // uint32
};

// One device interface with its detail (the device path) and whether it is active (SPINT_ACTIVE).
struct DeviceInterface {
  Guid interface_class;
  std::string path;
  bool active = true;
};

// One compatible driver of a device, as its driver-information detail shows it.
struct DriverInfo {
  std::string description;  // "Standard NVM Express Controller"
  std::string inf_path;     // full INF file name, "C:\Windows\INF\stornvme.inf"
  std::string provider;
  std::string hardware_id;
};

class DeviceTree {
 public:
  virtual ~DeviceTree() = default;

  // SetupDiGetClassDevs(DIGCF_DEVICEINTERFACE | DIGCF_PRESENT): instance ids of the present
  // devices exposing the interface class, in index order. Empty when there are none.
  virtual WinError present_devices(const Guid& interface_class, std::vector<std::string>& instance_ids) = 0;

  // SetupDiOpenDeviceInfo: 0 when the device exists, else kErrorNoSuchDevinst.
  virtual WinError open_device_info(std::string_view instance_id) = 0;

  // SetupDiGetDeviceProperty: kErrorNotFound when the device lacks the property,
  // kErrorNoSuchDevinst for an unknown device.
  virtual WinError get_property(std::string_view instance_id, DevProp key, DevPropValue& out) = 0;

  // SetupDiEnumDeviceInterfaces + detail: the device's interfaces of the class, in index order;
  // kErrorNoMoreItems when it has none.
  virtual WinError interfaces(std::string_view instance_id, const Guid& interface_class,
                              std::vector<DeviceInterface>& out) = 0;

  // SetupDiOpenDeviceInterface + detail: the device that owns an interface path (letter case
  // ignored). kErrorNoSuchDeviceInterface when no device has it.
  virtual WinError device_of_interface(std::string_view interface_path, std::string& instance_id) = 0;

  // SetupDiBuildDriverInfoList(SPDIT_COMPATDRIVER) + details, in index order.
  virtual WinError compatible_drivers(std::string_view instance_id, std::vector<DriverInfo>& out) = 0;

  // DiInstallDevice with one of the device's compatible drivers; reboot_required tells whether
  // Windows asks for a restart to finish.
  virtual WinError install_driver(std::string_view instance_id, const DriverInfo& driver,
                                  bool& reboot_required) = 0;
};

}  // namespace plat
