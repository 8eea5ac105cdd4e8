#pragma once

// Functions returning int give 0 or a negated service error (common/errors.h) unless their
// comment names another number space.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "hw/driver/tarvo_handle.h"
#include "os/ipmi.h"
#include "tarvoapi_public.enums.h"

// The LED definition files under "led_conf" in the program folder:
//   vendor.yaml            "vendors": folder name -> list of system vendor texts
//   <vendor>/default.yaml  the vendor's default definition
//   <vendor>/<name>.yaml   a product definition, chosen when <name> occurs in the product name
//   <vendor>/<folder>/index.yaml and the files it names, for a product folder whose name occurs in
//                          the product name: "index": definition name -> conditions ("sysinfo",
//                          "cpu_sku", "cpu_gen")
// and how they are read into one tvapi::LedConfig (default file first, then the product file).

// The definition file of this machine: the vendor's default file (`want_default`) or its product
// file. 0 with the path, -2 when there is none, another negative error otherwise.
[[nodiscard]] int find_led_definition(const std::shared_ptr<TarvoHandle>& handle, std::string& path, bool want_default);
// The vendor folder named for a system vendor in "vendor.yaml": 0, -2 or -5.
[[nodiscard]] int map_led_vendor(const std::string& sys_vendor, std::string& folder);
// The definition that the "index.yaml" of a product folder chooses for this machine: 0, -2, -5 or -22.
[[nodiscard]] int find_led_definition_by_index(const std::shared_ptr<TarvoHandle>& handle, std::string& path,
                                 const std::string& product_dir);
// Reads one definition file into `conf` (a default file reports no missing key): 0 or -5.
[[nodiscard]] int read_led_definition(tvapi::LedConfig& conf, const std::string& path, bool is_default);
// Reads the "special_pattern" section.
void read_special_patterns(tvapi::LedConfig& conf, const YAML::Node& node);

// "xcc", "mcc" or "none", from the byte at 0x94 of PCI function 0000:ff:1e.3.
std::string get_cpu_sku(const std::shared_ptr<TarvoHandle>& handle);
// The processor brand string.
std::string get_cpu_brand();

// The raw management-controller commands that the enable commands ("enabled_cmd") of every
// definition file under "led_conf" hold.
std::vector<IpmiRawCommand> shipped_led_enable_commands();
