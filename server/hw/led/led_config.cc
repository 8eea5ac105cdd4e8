// The LED definition files: finding the files of this machine and reading them.
#include "hw/led/led_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>

#include <fmt/format.h>

#include "common/enum_names.h"
#include "common/errors.h"
#include "common/logger.h"
#include "hw/driver/pci_config.h"
#include "hw/led/led_manager.h"
#include "os/paths.h"
#include "os/sysinfo.h"
#include "plat/platform.h"
#include "tarvoapi_public.pb.h"

namespace fs = std::filesystem;

namespace {

// The longest a special pattern may last, measured on the rounded step times. Exactly 1000 ms is
// still accepted.
constexpr uint32_t kSpecialPatternPeriodMs = 1000;

// Adds a separator only when the folder does not already end in one.
std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == plat::kPathSeparator) return dir + name;
  return dir + plat::kPathSeparator + name;
}

// The entries of a folder by name (the order a Windows listing of NTFS gives). false when the
// folder cannot be listed, with the system error number.
bool list_dir(const std::string& dir, std::vector<std::string>& names, int& error) {
  // The error_code forms report a failure without throwing. If an error comes up partway, the
  // listing ends there and the names found so far are still returned as a success.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    error = ec.value();
    return false;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  // The order decides which definition wins when several names fit the product: for "X10-A", the
  // entry "X1" comes before "X10" and is taken.
  std::sort(names.begin(), names.end());
  return true;
}

// stat follows symbolic links, and a folder of that name counts as existing too.
bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A child of a map node; an absent or null parent gives an undefined node. Indexing any other
// kind of node is an error of the file.
YAML::Node child(const YAML::Node& node, const char* key) {
  // Passing absence along lets callers chain lookups: with no "led_state" in the file, looking up
  // "pwr" and then "off" simply ends in an undefined node instead of an error.
  if (!node.IsDefined() || node.IsNull()) return YAML::Node(YAML::NodeType::Undefined);
  if (!node.IsMap()) throw YAML::Exception(node.Mark(), fmt::format("\"{}\" looked up in a value that is no map", key));
  return node[key];
}

// A key written without a value is a null node, which is defined and so does not count as missing.
bool missing(const YAML::Node& n) { return !n.IsDefined(); }

}  // namespace

std::string get_cpu_brand() { return plat::system().cpu_brand(); }

// Gives the text that "cpu_sku" in index.yaml is compared with. A byte other than the two listed,
// including the 0xFF of a failed read, gives "none".
std::string get_cpu_sku(const std::shared_ptr<TarvoHandle>& handle) {
  const PciConfigSpace pci(make_pci_location(0, 0xFF, 0x1E, 3), handle);
  switch (pci.read8(0x94)) {
    case 0xC0: return "xcc";
    case 0x40: return "mcc";
    default: return "none";
  }
}

// Finds the definition folder whose list in the vendor file holds sys_vendor exactly, including
// upper and lower case. folder is set only on success.
int map_led_vendor(const std::string& sys_vendor, std::string& folder) {
  auto log = service_logger();
  const std::string dir = get_led_conf_dir();
  // A machine without the folder is an ordinary case, so it is logged as information and reported
  // as not found, not as a read error.
  if (dir.empty() || ::access(dir.c_str(), F_OK) != 0) {
    log->info("Missing vendor list in {}", dir);
    return kErrNotFound;
  }
  const std::string path = get_led_vendor_path();
  try {
    const YAML::Node root = YAML::LoadFile(path);
    const YAML::Node vendors = child(root, "vendors");
    if (vendors.IsDefined() && !vendors.IsNull()) {
      // The whole table is converted at once, so a single vendor whose value is no list makes the
      // file fail with kErrIo, even if another entry would have matched.
      const auto table = vendors.as<std::map<std::string, std::vector<std::string>>>();
      // std::map walks the folders in name order, so a vendor text listed under two folders goes
      // to the first by name.
      for (const auto& [name, texts] : table) {
        if (std::find(texts.begin(), texts.end(), sys_vendor) != texts.end()) {
          folder = name;
          return 0;
        }
      }
    }
    log->info("Not a LED supported vendor \"{}\"", sys_vendor);
    return kErrNotFound;
  } catch (const std::exception& e) {
    log->error("Failed to parse {}: {}", path, e.what());
    return kErrIo;
  }
}

// Picks a definition from a product folder by the conditions in its index.yaml. The entries are
// tried in turn, each condition an entry gives must hold, and the first entry that fits wins. path
// is set only on a match.
int find_led_definition_by_index(const std::shared_ptr<TarvoHandle>& handle, std::string& path,
                                 const std::string& product_dir) {
  auto log = service_logger();
  const std::string index_path = join(product_dir, "index.yaml");
  if (!file_exists(index_path)) {
    log->warn("Missing index.yaml in {}", product_dir);
    return kErrNotFound;
  }
  try {
    const YAML::Node root = YAML::LoadFile(index_path);
    const YAML::Node index = root.IsMap() ? root["index"] : YAML::Node(YAML::NodeType::Undefined);
    if (!index.IsDefined()) {
      log->warn("Invalid index.yaml header format in {}", product_dir);
      return kErrInvalid;
    }
    if (!index.IsMap()) {
      log->warn("Invalid index.yaml index format in {}", product_dir);
      return kErrInvalid;
    }
    for (const auto& entry : index) {
      const std::string name = entry.first.as<std::string>();
      const YAML::Node& cond = entry.second;
      // An entry without conditions is treated as an error instead of one that fits every machine.
      // It ends the search, but an earlier entry that matched has already been returned.
      if (!cond.IsMap() || cond.size() == 0) {
        log->warn("Invalid index.yaml attribute format in {}", product_dir);
        return kErrInvalid;
      }
      bool match = true;
      if (const YAML::Node sysinfo = cond["sysinfo"]; match && sysinfo.IsDefined() && !sysinfo.IsNull()) {
        if (!sysinfo.IsMap()) throw YAML::Exception(sysinfo.Mark(), "\"sysinfo\" is no map");
        for (const auto& pair : sysinfo) {
          const std::string key = pair.first.as<std::string>();
          // The expression must cover the whole value: "X1" does not match "X1-A", while "X1.*"
          // does.
          const std::regex re(pair.second.as<std::string>(), std::regex::ECMAScript);
          std::string value;
          // An attribute that cannot be read ends the search with kErrInvalid, because the entry
          // can be neither accepted nor ruled out.
          if (const int rc = get_system_info(key, value); rc != 0) {
            log->warn("Failed to get sysinfo attr {}, {}", key, rc);
            return kErrInvalid;
          }
          if (!std::regex_match(value, re)) {
            match = false;
            break;
          }
        }
      }
      // Testing match first avoids the PCI read for an entry that sysinfo has already ruled out.
      if (const YAML::Node sku = cond["cpu_sku"]; match && sku.IsDefined()) {
        match = sku.as<std::string>() == get_cpu_sku(handle);
      }
      if (const YAML::Node gen = cond["cpu_gen"]; match && gen.IsDefined()) {
        match = std::regex_match(get_cpu_brand(), std::regex(gen.as<std::string>(), std::regex::ECMAScript));
      }
      if (match) {
        // The file is not checked for existence here; a missing one shows up as a parse failure in
        // read_led_definition.
        path = join(product_dir, name + ".yaml");
        return 0;
      }
    }
    log->warn("No matched LED config in {}", product_dir);
    return kErrNotFound;
  } catch (const std::exception& e) {
    log->error("Failed to parse {}: {}", index_path, e.what());
    return kErrIo;
  }
}

// Looks up the machine's vendor folder, then returns either its default.yaml or the entry that
// fits the product name. Errors from the system information and the vendor lookup are passed on as
// they are, and path changes only on success.
int find_led_definition(const std::shared_ptr<TarvoHandle>& handle, std::string& path, bool want_default) {
  auto log = service_logger();
  std::string vendor;
  std::string product;
  if (const int rc = get_system_info("sys_vendor", vendor); rc != 0) return rc;
  if (const int rc = get_system_info("product_name", product); rc != 0) return rc;
  std::string folder;
  if (const int rc = map_led_vendor(vendor, folder); rc != 0) return rc;

  const std::string conf_dir = get_led_conf_dir();
  std::vector<std::string> names;
  int error = 0;
  if (!list_dir(conf_dir, names, error)) {
    log->warn("Failed to open {}: {}", conf_dir, error);
    // A folder that cannot be listed returns the negated system error number, not one of the kErr
    // constants used elsewhere here.
    return -error;
  }
  // The vendor file may name a folder that is not installed, which counts as not found.
  if (std::find(names.begin(), names.end(), folder) == names.end()) return kErrNotFound;
  const std::string vendor_dir = join(conf_dir, folder);

  if (want_default) {
    const std::string p = join(vendor_dir, "default.yaml");
    if (!file_exists(p)) return kErrNotFound;
    path = p;
    return 0;
  }

  // list_dir appends to the vector, so the names of the outer folder have to go first.
  names.clear();
  if (!list_dir(vendor_dir, names, error)) {
    log->warn("Failed to open {}: {}", vendor_dir, error);
    return -error;
  }
  for (const std::string& name : names) {
    const std::string entry = join(vendor_dir, name);
    struct stat st {};
    if (::stat(entry.c_str(), &st) != 0) {
      log->warn("Failed to stat {}: {}", entry, std::strerror(errno));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // The first folder whose name occurs in the product name settles the search. Its result is
      // returned even when its index has no match, and later entries are not tried.
      if (product.find(name) != std::string::npos) return find_led_definition_by_index(handle, path, entry);
      continue;
    }
    if (!S_ISREG(st.st_mode) || name.size() <= 4) continue;
    const std::size_t at = name.find(".yaml");
    if (at == std::string::npos) continue;
    // The part before ".yaml" may stand anywhere in the product name: "X10.yaml" fits "Server X10
    // Gen2". The comparison is case-sensitive.
    if (product.find(name.substr(0, at)) != std::string::npos) {
      path = entry;
      return 0;
    }
  }
  return kErrNotFound;
}

// Each pattern is a list of steps, and each step is a map with one key: the LED type, with a list
// of state and milliseconds as its value. A format error drops that pattern and reading goes on
// with the next, but a value of the wrong type throws and ends the reading of the whole file.
void read_special_patterns(tvapi::LedConfig& conf, const YAML::Node& node) {
  auto log = service_logger();
  if (!node.IsMap()) {
    if (!node.IsNull()) throw YAML::Exception(node.Mark(), "\"special_pattern\" is no map");
    return;
  }
  for (const auto& pair : node) {
    const std::string name = pair.first.as<std::string>();
    const YAML::Node& steps = pair.second;
    const tvapi::LedPattern id = parse_led_pattern(name);
    tvapi::LedPatternSteps out;
    // One bad step drops the whole pattern, since playing only the steps before it would give a
    // different signal.
    bool dropped = false;
    uint32_t sum = 0;
    std::size_t index = 0;
    if (!steps.IsSequence()) {
      log->warn("Unknown format of \"{}\" special pattern", name);
      continue;
    }
    for (const auto& step : steps) {
      if (!step.IsMap() || step.size() != 1) {
        log->warn("Unknown format of \"{}\" special pattern", name);
        dropped = true;
        break;
      }
      const auto first = *step.begin();
      const YAML::Node key = first.first;
      const YAML::Node args = first.second;
      if (!args.IsSequence() || args.size() != 2) {
        log->warn("Unmatched arg number of \"{}\" special pattern step{}", name, index);
        dropped = true;
        break;
      }
      const int32_t ms = args[1].as<int32_t>();
      // Rounds up to a multiple of 125, so that a short step still fills a tick: 1 and 125 give
      // 125, and 130 gives 250. The sum is done in 64 bits so that a value near the int32 limit
      // does not overflow.
      const int64_t rounded = (int64_t(ms) + 124) / 125 * 125;
      tvapi::LedPatternStep* s = out.add_pattern_steps();
      s->set_type(parse_led_type(key.as<std::string>()));
      s->set_stat(parse_led_state(args[0].as<std::string>()));
      s->set_ms(static_cast<uint32_t>(rounded));
      sum += static_cast<uint32_t>(rounded);
      // The step is also tested alone because the unsigned sum can wrap. A time of -300 rounds to
      // -125 and becomes a huge unsigned number; added to 125 it makes the sum 0, but the second
      // test still rejects it.
      if (sum > kSpecialPatternPeriodMs || static_cast<uint32_t>(rounded) > kSpecialPatternPeriodMs) {
        log->warn("\"{}\" special pattern period exceed {}ms", name, kSpecialPatternPeriodMs);
        dropped = true;
        break;
      }
      ++index;
    }
    // Nothing is stored for a dropped or empty pattern, so one already in conf under the same id
    // stays.
    if (dropped || out.pattern_steps_size() == 0) continue;
    (*conf.mutable_special_pattern())[id] = out;
  }
}

// Writes the file's values into conf, which may already hold those of the default file. A parse or
// type error returns kErrIo and leaves in conf whatever was set before it.
int read_led_definition(tvapi::LedConfig& conf, const std::string& path, bool is_default) {
  auto log = service_logger();
  auto report = [&](const std::string& key) {
    // Keys may be absent from a default file without a warning; only the product file is expected
    // to be complete.
    if (!is_default) log->warn("Missing LED config key \"{}\"", key);
  };
  try {
    const YAML::Node root = YAML::LoadFile(path);
    conf.set_auto_import(true);
    // An absent key gives an empty text and still overwrites the field, so a product file does not
    // inherit the vendor, product or enabled_cmd of the default.
    auto text = [&](const char* key) {
      const YAML::Node n = child(root, key);
      if (missing(n)) {
        report(key);
        return std::string();
      }
      return n.as<std::string>();
    };
    auto flag = [&](const char* key) {
      const YAML::Node n = child(root, key);
      if (missing(n)) {
        report(key);
        return false;
      }
      return n.as<bool>();
    };
    conf.set_vendor(text("vendor"));
    conf.set_product(text("product"));
    conf.set_enabled_cmd(text("enabled_cmd"));
    conf.set_init_all_led(flag("init_all_led"));
    {
      const YAML::Node n = child(root, "slot_id_offset");
      if (missing(n)) report("slot_id_offset");
      conf.set_slot_id_offset(missing(n) ? 0 : n.as<uint32_t>());
    }
    conf.set_use_conf_addr(flag("use_conf_addr"));
    conf.set_use_conf_pattern(flag("use_conf_pattern"));
    {
      const YAML::Node n = child(root, "led_bdf");
      if (missing(n)) {
        report("led_bdf");
      } else {
        const auto list = n.as<std::vector<uint64_t>>();
        for (uint64_t v : list) {
          // Each number holds the domain above bit 24 and the address below it: 0x10003A00 becomes
          // domain 0x10 and address 0x3A00. Both lists grow together, because set_led_config
          // matches them by index.
          conf.add_led_domain(static_cast<uint32_t>(v >> 24));
          conf.add_led_bdf(static_cast<uint32_t>(v & 0xFFFFFF));
        }
      }
    }
    // The register values are read only when the file asks for them; otherwise a "led_state"
    // section is ignored.
    if (conf.use_conf_addr()) {
      const YAML::Node state = child(root, "led_state");
      static const std::pair<const char*, tvapi::LedState> kStates[] = {
          {"off", tvapi::LS_OFF}, {"on", tvapi::LS_ON}, {"blink", tvapi::LS_BLINK}};
      for (const char* led : {"pwr", "attn"}) {
        // If "led_state" or one of its LEDs is absent, its values are stored as 0 and each is
        // reported by its full path. The tables therefore hold all three states after a successful
        // read.
        const YAML::Node values = child(state, led);
        auto* table = std::string(led) == "pwr" ? conf.mutable_pwr_state() : conf.mutable_attn_state();
        for (const auto& [name, s] : kStates) {
          const YAML::Node v = child(values, name);
          if (missing(v)) report(fmt::format("[{}][{}][{}]", "led_state", led, name));
          (*table)[s] = missing(v) ? 0 : v.as<uint32_t>();
        }
      }
    }
    // As with the register values, each of the listed patterns gets an entry, even when the file
    // leaves it out or gives only one of its LEDs.
    if (conf.use_conf_pattern()) {
      const YAML::Node patterns = child(root, "led_pattern");
      static const std::pair<const char*, tvapi::LedPattern> kPatterns[] = {
          {"normal", tvapi::LP_NORMAL}, {"failure", tvapi::LP_FAILURE},   {"rebuild", tvapi::LP_REBUILD},
          {"locate", tvapi::LP_LOCATE}, {"hotspare", tvapi::LP_HOTSPARE}, {"missing", tvapi::LP_MISSING}};
      for (const auto& [name, p] : kPatterns) {
        const YAML::Node entry = child(patterns, name);
        tvapi::LedPairState pair;
        for (const char* led : {"pwr", "attn"}) {
          const YAML::Node v = child(entry, led);
          if (missing(v)) report(fmt::format("[{}][{}][{}]", "led_pattern", name, led));
          const tvapi::LedState s = parse_led_state(missing(v) ? std::string() : v.as<std::string>());
          if (std::string(led) == "pwr") pair.set_pwr(s);
          else pair.set_attn(s);
        }
        (*conf.mutable_pattern())[p] = pair;
      }
    }
    // Special patterns are optional, so their absence is not reported, and they are read
    // regardless of use_conf_pattern.
    if (const YAML::Node sp = child(root, "special_pattern"); !missing(sp)) read_special_patterns(conf, sp);
    {
      // This key is optional too: without it the text is empty, which set_led_config takes as no
      // reset.
      const YAML::Node n = child(root, "reset_pattern_before_set");
      conf.set_reset_pattern_before_set(missing(n) ? std::string() : n.as<std::string>());
    }
    return 0;
  } catch (const std::exception& e) {
    log->error("Failed to parse {}: {}", path, e.what());
    return kErrIo;
  }
}

// Gathers the enable commands from the definition files of all vendors, not just this machine's.
// check_received_led_config uses the result as the list of commands a received config may contain.
std::vector<IpmiRawCommand> shipped_led_enable_commands() {
  std::vector<IpmiRawCommand> out;
  const std::string dir = get_led_conf_dir();
  if (dir.empty()) return out;
  std::error_code ec;
  // A folder error ends the walk and the commands found up to then are returned. Fewer commands
  // only make the later check stricter.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->path().extension() != ".yaml") continue;
    try {
      const YAML::Node root = YAML::LoadFile(it->path().string());
      if (!root.IsMap()) continue;
      const YAML::Node cmd = root["enabled_cmd"];
      // Files such as an index have no "enabled_cmd" at the top and are passed over here.
      if (!cmd.IsDefined() || !cmd.IsScalar()) continue;
      for (auto& c : parse_ipmi_raw_commands(cmd.as<std::string>())) out.push_back(std::move(c));
    } catch (const std::exception&) {
      // A file that does not parse holds no command.
    }
  }
  return out;
}

// ---- the manager's operations on the files ------------------------------------------------------

int TarvoLedManager::read_led_config(tvapi::LedConfig& conf) {
  auto log = service_logger();
  std::string path;
  const int found_default = find_led_definition(handle_, path, true);
  if (found_default == 0) {
    std::string vendor;
    if (get_system_info("sys_vendor", vendor) == 0) {
      log->info("Read {} default LED config", vendor);
      (void)read_led_definition(conf, path, true);  // a default that cannot be read leaves the LEDs unset
    }
  }
  path.clear();
  const int found_product = find_led_definition(handle_, path, false);
  // Without a product file, the default alone is enough. If neither was found, the error of the
  // product search is returned.
  if (found_product != 0) return found_default == 0 ? 0 : found_product;
  log->info("Read product LED config: {}", path);
  // Once a product file is found its result counts: a failure to read it is returned even if the
  // default was read well.
  return read_led_definition(conf, path, false);
}

int TarvoLedManager::check_received_led_config(const tvapi::LedConfig& conf, std::string& why) {
  // With an empty stored config no slot is known beforehand, so each one must pass the hot-plug
  // test.
  return check_received_led_config(conf, why, tvapi::LedConfig());
}

// Checks a received config before it is applied and stops at the first problem, with the reason in
// why. It is stricter than set_led_config, which skips incomplete parts or keeps older values
// where this method refuses.
int TarvoLedManager::check_received_led_config(const tvapi::LedConfig& conf, std::string& why,
                                               const tvapi::LedConfig& stored) {
  auto refuse = [&](std::string reason) {
    why = std::move(reason);
    service_logger()->warn("LED config refused: {}", why);
    return kErrInvalid;
  };
  // The two lists are paired by index, so differing lengths would leave an address without a
  // domain or the reverse.
  if (conf.led_domain_size() != conf.led_bdf_size()) {
    return refuse(fmt::format("led_domain has {} entries for {} led_bdf entries", conf.led_domain_size(),
                              conf.led_bdf_size()));
  }
  // The slots of a definition as they are applied, in order: the first 32 entries; an entry whose
  // domain is above 0xFFFF is not used.
  const auto slots_of = [](const tvapi::LedConfig& c) {
    std::vector<PciLocation> out;
    // The limit of 32 has to agree with kMaxLedSlots in the LED backend; otherwise slots would be
    // applied that were never checked here.
    const int n = std::min({c.led_bdf_size(), c.led_domain_size(), 32});
    for (int i = 0; i < n; ++i) {
      if (c.led_domain(i) > 0xFFFF) continue;
      out.push_back((PciLocation(c.led_bdf(i)) & 0xFFFFFF) + (PciLocation(c.led_domain(i)) << 24));
    }
    return out;
  };
  const std::vector<PciLocation> known = slots_of(stored);
  for (const PciLocation slot : slots_of(conf)) {
    // A slot already in the stored config is accepted without reading the hardware. Only new slots
    // have to be hot-plug capable.
    if (std::find(known.begin(), known.end(), slot) == known.end() && !is_hotplug_slot(slot)) {
      return refuse(fmt::format("slot {} is not a hot-plug slot of this machine", format_bdf(slot)));
    }
  }
  if (conf.use_conf_addr()) {
    // The map keys are the numeric values of the LED states, and both the power and the attention
    // table must have each of them.
    for (int32_t s : {0, 1, 2}) {
      if (!conf.pwr_state().count(s) || !conf.attn_state().count(s)) {
        return refuse(fmt::format("use_conf_addr without the power and attention values of {}",
                                  led_state_name(static_cast<tvapi::LedState>(s))));
      }
    }
  }
  if (conf.use_conf_pattern()) {
    // These are the patterns that set_led_config copies from a config; 5 is left out because it is
    // not among them.
    for (int32_t p : {0, 1, 2, 3, 4, 6}) {
      if (!conf.pattern().count(p)) {
        return refuse(fmt::format("use_conf_pattern without the {} pattern",
                                  led_pattern_name(static_cast<tvapi::LedPattern>(p))));
      }
    }
  }
  for (const auto& [key, steps] : conf.special_pattern()) {
    const std::string name = led_pattern_name(static_cast<tvapi::LedPattern>(key));
    for (const auto& step : steps.pattern_steps()) {
      // A step of 0 ms is refused even when the other steps would give a playable pattern.
      if (step.ms() == 0) return refuse(fmt::format("{} special pattern has a step of 0 ms", name));
    }
    // The same expansion as on applying is used, so the two cannot disagree. Two steps of 100 ms
    // are refused, since each gives no tick of 125 ms by itself.
    if (expand_pattern_steps(steps).empty()) {
      return refuse(fmt::format("{} special pattern has no step of {} ms or more", name, kLedTickMs));
    }
  }
  // set_led_config sends this text over IPMI, so each command in it must equal one from the
  // installed definition files. An empty text or "null" sends nothing and needs no check.
  if (!conf.enabled_cmd().empty() && conf.enabled_cmd() != "null") {
    const std::vector<IpmiRawCommand> shipped = shipped_led_enable_commands();
    for (const IpmiRawCommand& c : parse_ipmi_raw_commands(conf.enabled_cmd())) {
      if (std::find(shipped.begin(), shipped.end(), c) == shipped.end()) {
        return refuse(fmt::format("enabled_cmd holds a command (netfn 0x{:02x}, cmd 0x{:02x}) that no LED "
                                  "definition file holds", c.netfn, c.cmd));
      }
    }
  }
  // Clears any reason left in the caller's string from an earlier refusal.
  why.clear();
  return 0;
}
