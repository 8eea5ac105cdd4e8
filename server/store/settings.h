#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

// The settings file "conf/tarvoserver.conf": key/value lines in section "global" over built-in
// defaults. Read once by each TarvoServerConfig when it is built; nothing watches the file.

// Section name -> (key -> value).
using SettingsSections = std::map<std::string, std::map<std::string, std::string>>;

// The built-in defaults: section "global" with its twelve keys.
SettingsSections default_settings_sections();

// Values by flattened key "<section>-<key>" ("global-hags"); bytes compared exactly.
class SettingsReader {
 public:
  // Parses the file and writes every parsed pair over the map. False when the file cannot be read
  // (the map stays as it was).
  bool load(const std::string& path);

  // True exactly when the value, with A-Z lowered, is "true" or "1". A missing key is inserted
  // with an empty value (and reads false).
  bool get_bool(const std::string& section, const std::string& key);

  // Parses the file at `path` into `out`; false when read_file fails.
  static bool parse_file(const std::string& path, std::map<std::string, std::string>& out);
  // The parsing rules on a text: lines split at CR and LF, every blank removed, "#" lines skipped,
  // "[name]" sets the section, "key=value" with a non-empty key stored unless already present.
  static void parse_text(std::string_view text, std::map<std::string, std::string>& out);

 private:
  friend std::unique_ptr<SettingsReader> make_settings_reader(const SettingsSections& defaults);

  std::mutex mutex_;
  std::map<std::string, std::string> values_;
};

// A reader holding one flattened key per (section, key) of the defaults, with its default value.
std::unique_ptr<SettingsReader> make_settings_reader(const SettingsSections& defaults);

// The settings as a component reads them: built, asked, destroyed. Never fails: a missing or
// unreadable file leaves every default in force.
class TarvoServerConfig {
 public:
  TarvoServerConfig();
  ~TarvoServerConfig();
  TarvoServerConfig(const TarvoServerConfig&) = delete;
  TarvoServerConfig& operator=(const TarvoServerConfig&) = delete;

  // The boolean value of a key of section "global".
  bool get(const std::string& key);

 private:
  SettingsSections defaults_;
  std::unique_ptr<SettingsReader> reader_;
};
