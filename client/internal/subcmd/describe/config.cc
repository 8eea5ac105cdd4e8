// describe config: the LED definition (as YAML) or the drives that hold SED keys.
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "internal/tvapi/client.h"
#include "internal/tvcmd/command.h"
#include "internal/tvoutput/result.h"
#include "pkg/common/parse.h"
#include "tarvoapi_public.pb.h"
#include "tvshared/display_text.h"

namespace {

using tvoutput::Json;

// ---- the LED definition as the client shows it ----------------------------------------------------

struct LedRegAddr {
  std::string Addr, Mask;
};
struct LedRegs {
  LedRegAddr Pwr, Attn;
};
// Register values as hex text, one for each LED state. They stay empty unless UseConfAddr is set.
struct LedStateValues {
  std::string Off, On, Blink;
};
struct LedStates {
  LedStateValues Pwr, Attn;
};
// The state words of the two LEDs in one pattern; empty unless UseConfPattern is set.
struct LedPairStates {
  std::string Pwr, Attn;
};
struct LedPatterns {
  LedPairStates Normal, Failure, Rebuild, Locate;
};
// LedType and Stat hold the words from led_type_word and led_state_word, not the service's
// numbers.
struct LedStep {
  std::string LedType;
  std::string Stat;
  uint32_t Ms = 0;
};

// Sits between the service's message and both output forms. A new field has to be added in three
// places: ConvertLedConf fills it, to_json writes it as JSON and led_yaml as YAML.
struct LedConfig {
  bool AutoImport = false;
  std::string Vendor;
  std::string Product;
  std::string EnabledCmd;
  bool InitAllLed = false;
  uint32_t SlotIdOffset = 0;
  bool UseConfAddr = false;
  bool UseConfPattern = false;
  std::vector<std::string> LedBdf;
  LedRegs Reg;
  LedStates State;
  LedPatterns Pattern;
  std::map<std::string, std::vector<LedStep>> SpecialPattern;  // ordered by name
};

// The JSON library finds this overload by argument-dependent lookup, so it must stay in the
// namespace of LedConfig.
void to_json(Json& j, const LedConfig& c) {
  const auto reg = [](const LedRegAddr& r) { return Json{{"Addr", r.Addr}, {"Mask", r.Mask}}; };
  const auto state = [](const LedStateValues& s) { return Json{{"Off", s.Off}, {"On", s.On}, {"Blink", s.Blink}}; };
  const auto pair = [](const LedPairStates& p) { return Json{{"Pwr", p.Pwr}, {"Attn", p.Attn}}; };
  // Starts as an object because a default Json value is null; a definition without special
  // patterns then shows {}. The step list below starts as an array for the same reason.
  Json special = Json::object();
  for (const auto& [name, steps] : c.SpecialPattern) {
    Json list = Json::array();
    for (const auto& s : steps) list.push_back(Json{{"LedType", s.LedType}, {"Stat", s.Stat}, {"Ms", s.Ms}});
    special[name] = list;
  }
  // Each key is written even if its value is empty, so the shape of the output does not depend on
  // the two UseConf flags.
  j = Json{{"AutoImport", c.AutoImport},
           {"Vendor", c.Vendor},
           {"Product", c.Product},
           {"EnabledCmd", c.EnabledCmd},
           {"InitAllLed", c.InitAllLed},
           {"SlotIdOffset", c.SlotIdOffset},
           {"UseConfAddr", c.UseConfAddr},
           {"UseConfPattern", c.UseConfPattern},
           {"LedBdf", Json(c.LedBdf)},
           {"Reg", Json{{"Pwr", reg(c.Reg.Pwr)}, {"Attn", reg(c.Reg.Attn)}}},
           {"State", Json{{"Pwr", state(c.State.Pwr)}, {"Attn", state(c.State.Attn)}}},
           {"Pattern", Json{{"Normal", pair(c.Pattern.Normal)},
                            {"Failure", pair(c.Pattern.Failure)},
                            {"Rebuild", pair(c.Pattern.Rebuild)},
                            {"Locate", pair(c.Pattern.Locate)}}},
           {"SpecialPattern", special}};
}

// LS_OFF has no case of its own: it shares the default with values this client does not know.
std::string led_state_word(int state) {
  switch (state) {
    case tvapi::LS_ON: return "on";
    case tvapi::LS_BLINK: return "blink";
    default: return "off";
  }
}

std::string led_type_word(int type) {
  switch (type) {
    case tvapi::LT_PWR: return "pwr";
    case tvapi::LT_ATTN: return "attn";
    default: return "unknown";
  }
}

// Takes a plain integer because the number is a protobuf map key, and such keys cannot be enums.
std::string pattern_name(int32_t pattern) {
  switch (pattern) {
    case tvapi::LP_NORMAL: return "normal";
    case tvapi::LP_FAILURE: return "failure";
    case tvapi::LP_REBUILD: return "rebuild";
    case tvapi::LP_LOCATE: return "locate";
    case tvapi::LP_HOTSPARE: return "hotspare";
    case tvapi::LP_MISSING: return "missing";
    default: return "unknown";
  }
}

// Copies the simple fields as they are and turns the numeric ones into the text that users see.
// State and Pattern are filled only when their flag is set, whatever the message holds for them.
LedConfig ConvertLedConf(const tvapi::LedConfig& in) {
  LedConfig c;
  c.AutoImport = in.auto_import();
  c.Vendor = in.vendor();
  c.Product = in.product();
  c.EnabledCmd = in.enabled_cmd();
  c.InitAllLed = in.init_all_led();
  c.SlotIdOffset = in.slot_id_offset();
  c.UseConfAddr = in.use_conf_addr();
  c.UseConfPattern = in.use_conf_pattern();
  // PCI address of each slot's register block: the domain above the 24-bit bus/device/function.
  for (int i = 0; i < in.led_bdf_size(); ++i) {
    // The domains run parallel to the addresses, and a missing entry counts as domain 0. The
    // 64-bit type matters: shifted by 24 in 32 bits, a domain of 0x100 or more would lose its
    // upper bits.
    const uint64_t domain = i < in.led_domain_size() ? in.led_domain(i) : 0;
    // Padded to ten hex digits: domain 1 with address 0x010000 gives 0x0001010000.
    c.LedBdf.push_back(fmt::format("0x{:010x}", (domain << 24) + in.led_bdf(i)));
  }
  if (c.UseConfAddr) {
    // A state missing from the map reads as 0x00. Two digits are the minimum, not a limit: 5 gives
    // 0x05 and 0x1ff stays 0x1ff.
    const auto value = [](const google::protobuf::Map<int32_t, uint32_t>& m, int32_t key) {
      auto it = m.find(key);
      return fmt::format("0x{:02x}", it == m.end() ? 0u : it->second);
    };
    c.State.Pwr = {value(in.pwr_state(), tvapi::LS_OFF), value(in.pwr_state(), tvapi::LS_ON),
                   value(in.pwr_state(), tvapi::LS_BLINK)};
    c.State.Attn = {value(in.attn_state(), tvapi::LS_OFF), value(in.attn_state(), tvapi::LS_ON),
                    value(in.attn_state(), tvapi::LS_BLINK)};
  }
  if (c.UseConfPattern) {
    // The return type is spelled out because it cannot be deduced from braced lists. A pattern
    // absent from the message shows both LEDs as off.
    const auto pair = [&](int32_t key) -> LedPairStates {
      auto it = in.pattern().find(key);
      if (it == in.pattern().end()) return {"off", "off"};
      return {led_state_word(it->second.pwr()), led_state_word(it->second.attn())};
    };
    // Filled by position, so the order must follow the members of LedPatterns. Hotspare and
    // missing have no place here; those names can appear only among the special patterns.
    c.Pattern = {pair(tvapi::LP_NORMAL), pair(tvapi::LP_FAILURE), pair(tvapi::LP_REBUILD), pair(tvapi::LP_LOCATE)};
  }
  // Protobuf maps iterate in no fixed order; storing the entries by name in a std::map keeps the
  // output the same from run to run.
  for (const auto& [number, steps] : in.special_pattern()) {
    std::vector<LedStep> out;
    for (const auto& s : steps.pattern_steps()) out.push_back({led_type_word(s.type()), led_state_word(s.stat()), s.ms()});
    c.SpecialPattern[pattern_name(number)] = std::move(out);
  }
  return c;
}

// The definition in the layout of the LED definition files.
std::string led_yaml(const LedConfig& c) {
  // The emitter keeps track of nesting as it is fed, so each BeginMap or BeginSeq needs its
  // matching end and each key its value; a slip puts it into an error state.
  YAML::Emitter y;
  const auto pair_map = [&y](const char* key, const std::vector<std::pair<const char*, std::string>>& entries) {
    y << YAML::Key << key << YAML::Value << YAML::BeginMap;
    // The quotes keep these values strings: many YAML parsers would read a bare on or off as a
    // boolean and 0x05 as a number.
    for (const auto& [k, v] : entries) y << YAML::Key << k << YAML::Value << YAML::DoubleQuoted << v;
    y << YAML::EndMap;
  };
  y << YAML::BeginMap;
  y << YAML::Key << "auto_import" << YAML::Value << c.AutoImport;
  y << YAML::Key << "vendor" << YAML::Value << YAML::DoubleQuoted << c.Vendor;
  y << YAML::Key << "product" << YAML::Value << YAML::DoubleQuoted << c.Product;
  y << YAML::Key << "enabled_cmd" << YAML::Value << YAML::DoubleQuoted << c.EnabledCmd;
  y << YAML::Key << "init_all_led" << YAML::Value << c.InitAllLed;
  y << YAML::Key << "slot_id_offset" << YAML::Value << c.SlotIdOffset;
  y << YAML::Key << "use_conf_addr" << YAML::Value << c.UseConfAddr;
  y << YAML::Key << "use_conf_pattern" << YAML::Value << c.UseConfPattern;
  y << YAML::Key << "led_bdf" << YAML::Value << YAML::BeginSeq;
  for (const auto& b : c.LedBdf) y << YAML::DoubleQuoted << b;
  y << YAML::EndSeq;
  y << YAML::Key << "led_reg" << YAML::Value << YAML::BeginMap;
  pair_map("pwr", {{"addr", c.Reg.Pwr.Addr}, {"mask", c.Reg.Pwr.Mask}});
  pair_map("attn", {{"addr", c.Reg.Attn.Addr}, {"mask", c.Reg.Attn.Mask}});
  y << YAML::EndMap;
  y << YAML::Key << "led_state" << YAML::Value << YAML::BeginMap;
  pair_map("pwr", {{"off", c.State.Pwr.Off}, {"on", c.State.Pwr.On}, {"blink", c.State.Pwr.Blink}});
  pair_map("attn", {{"off", c.State.Attn.Off}, {"on", c.State.Attn.On}, {"blink", c.State.Attn.Blink}});
  y << YAML::EndMap;
  y << YAML::Key << "led_pattern" << YAML::Value << YAML::BeginMap;
  pair_map("normal", {{"pwr", c.Pattern.Normal.Pwr}, {"attn", c.Pattern.Normal.Attn}});
  pair_map("failure", {{"pwr", c.Pattern.Failure.Pwr}, {"attn", c.Pattern.Failure.Attn}});
  pair_map("rebuild", {{"pwr", c.Pattern.Rebuild.Pwr}, {"attn", c.Pattern.Rebuild.Attn}});
  pair_map("locate", {{"pwr", c.Pattern.Locate.Pwr}, {"attn", c.Pattern.Locate.Attn}});
  y << YAML::EndMap;
  y << YAML::Key << "special_pattern" << YAML::Value << YAML::BeginMap;
  for (const auto& [name, steps] : c.SpecialPattern) {
    y << YAML::Key << name << YAML::Value << YAML::BeginSeq;
    for (const auto& s : steps) {
      y << YAML::BeginMap;
      y << YAML::Key << "led_type" << YAML::Value << YAML::DoubleQuoted << s.LedType;
      y << YAML::Key << "stat" << YAML::Value << YAML::DoubleQuoted << s.Stat;
      y << YAML::Key << "ms" << YAML::Value << s.Ms;
      y << YAML::EndMap;
    }
    y << YAML::EndSeq;
  }
  y << YAML::EndMap;
  y << YAML::EndMap;
  // A failed emitter yields an empty string instead of a truncated document, and PrintLedConf then
  // prints nothing.
  if (!y.good()) return {};
  // The pointer belongs to the local emitter; converting it to the returned string copies the text
  // before the emitter is destroyed.
  return y.c_str();
}

void PrintLedConf(const tvcmd::Command&, const LedConfig& c) {
  const std::string text = led_yaml(c);
  if (!text.empty()) std::cerr << text << "\n" << std::flush;
}

// ---- SED keys -----------------------------------------------------------------------------------

struct SedResult {
  std::vector<std::string> guids;
};

// With no keys the result is {} without a "guids" member, so a reader of the JSON must allow for
// its absence.
void to_json(Json& j, const SedResult& r) {
  j = Json::object();
  if (!r.guids.empty()) j["guids"] = r.guids;
}

void PrintSedConf(const tvcmd::Command&, const SedResult& r) {
  std::string out = fmt::format("Totally {} SED keys.\n", r.guids.size());
  if (!r.guids.empty()) {
    out += "Device GUIDs:\n";
    // GUIDs come from the reply, so control characters are escaped before they can act on the
    // terminal.
    for (const auto& g : r.guids) out += "    " + tvshared::escape_controls(g) + "\n";
  }
  std::cout << out << std::flush;
}

// ---- the command ----------------------------------------------------------------------------------

tvapi::ConfigType g_type = tvapi::CT_LED;

// Checks the name and stores the choice in g_type, which run uses both for the request and to pick
// the printer. It must therefore run first; on an error g_type keeps its previous value.
common::Error pre_run(tvcmd::Command& cmd, const tvcmd::Args& args) {
  common::Error e;
  if (std::string m = common::MinArgs(args, 1); !m.empty()) {
    e = tvoutput::SyntaxError("{}", m);
  } else if (args[0] == "led") {
    g_type = tvapi::CT_LED;
  } else if (args[0] == "sed") {
    g_type = tvapi::CT_SED;
  } else {
    e = tvoutput::NonExistError("Unknown config: {}", tvshared::escape_controls(args[0]));
  }
  // The branches above only set the error, so that it is printed once, here.
  if (e) tvoutput::OutputCommandResult(cmd, e);
  return e;
}

common::Error run(tvcmd::Command& cmd, const tvcmd::Args&) {
  tvapi::RunStep step;
  tvapi::ConfigDescribeRequest req;
  req.set_type(g_type);
  tvapi::ConfigDescribeReply reply;
  common::Error e = tvapi::StartRunStep(step);
  // The call is skipped if the step could not be started, and either error leaves through the same
  // block below.
  if (!e) e = tvapi::StatusError(step.client->ConfigDescribe(step.deadline, req, &reply));
  if (e) {
    tvoutput::OutputCommandResult(cmd, e);
    return e;
  }
  if (g_type == tvapi::CT_LED) {
    // Protobuf returns a default message for an unset field, so a reply without an LED part shows
    // as false flags, zeros and empty text rather than failing.
    tvoutput::OutputCommandResult(cmd, common::Error(), ConvertLedConf(reply.led_conf()), PrintLedConf);
  } else {
    SedResult r;
    // Without a SED part the list stays empty, and the text output reads "Totally 0 SED keys."
    if (reply.has_sed_reply()) r.guids.assign(reply.sed_reply().guids().begin(), reply.sed_reply().guids().end());
    tvoutput::OutputCommandResult(cmd, common::Error(), r, PrintSedConf);
  }
  return {};
}

const tvcmd::Registration reg("describe", [](tvcmd::Command& cmd) {
  cmd.use = "config <config_name>";
  cmd.aliases = {"conf"};
  cmd.short_help = "Describe config information";
  cmd.long_help = "Describe config information.";
  cmd.example =
      "  # Show the LED definition as YAML\n"
      "  tarvoctl describe config led\n"
      "  # Show the drives that have SED keys\n"
      "  tarvoctl describe config sed";
  // Plain functions are enough here because the choice passes through g_type and not through a
  // captured object.
  cmd.pre_run = pre_run;
  cmd.run = run;
});

}  // namespace
