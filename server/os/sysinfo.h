#pragma once

// Functions returning int give 0 or a negated service error (common/errors.h) unless their
// comment names another number space.

#include <cstdint>
#include <string>

// System information over WMI, the NUMA node of a device, and the hardware-accelerated GPU
// scheduling setting.

// Connects to a WMI namespace with the current user's credentials. 0, or -1 (logged).
[[nodiscard]] int wmi_connect(const std::string& wmi_namespace);

// "SELECT * FROM <class_name>" in the namespace; `out` takes the property's value of each returned
// object in turn, so it ends with the last object's (numbers in decimal, booleans "TRUE"/"FALSE",
// an empty or missing value as the empty text), and stays unchanged when none is returned. 0 or -1.
[[nodiscard]] int wmi_query_property(const std::string& wmi_namespace, const std::string& property, const std::string& class_name,
                       std::string& out);

// "sys_vendor", "product_name", "product_version", "bios_version", or any other key naming a
// property of Win32_ComputerSystem. 0 or -1.
[[nodiscard]] int get_system_info(const std::string& key, std::string& out);

// NUMA node of the device at `path`: 0, or the negated Windows error with node -1.
[[nodiscard]] int get_numa_node_by_path(const std::string& path, std::int32_t& node);

// Makes sure "HwSchMode" under SYSTEM\CurrentControlSet\Control\GraphicsDrivers is 2; `changed` is
// set only when this call wrote it (the machine then needs a restart).
void ensure_hw_sch_mode(bool& changed);
