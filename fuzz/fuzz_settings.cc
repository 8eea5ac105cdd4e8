// The settings file's parser.
#include "fuzz_common.h"
#include "store/settings.h"

// Runs the settings parser over arbitrary text and discards the resulting map. Seeds are written
// only when asked for.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvo_fuzz::quiet_logs();
  if (tarvo_fuzz::making_seeds()) {
    std::string text = "[global]\n";
    const SettingsSections defaults = default_settings_sections();
    for (const auto& [key, value] : defaults.at("global")) text += key + "=" + value + "\n";
    tarvo_fuzz::write_seed("defaults.conf", text);
    // Mixes CRLF and LF endings, a comment, spaces around key and value, an empty key and a second
    // section.
    tarvo_fuzz::write_seed("mixed.conf", "# comment\r\n[global]\r\n hags = TRUE \r\n=x\r\n[other]\nk=1\n");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::map<std::string, std::string> out;
  SettingsReader::parse_text(std::string_view(reinterpret_cast<const char*>(data), size), out);
  return 0;
}
