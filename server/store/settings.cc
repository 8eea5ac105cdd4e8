/*
 * Builds a map of settings from built-in defaults and lays the values of the configuration file
 * over it. TarvoServerConfig fills a reader with the defaults, then loads the file once, and get
 * looks up the merged map under the reader's mutex. The file is parsed into a map of its own
 * first, so the first of two equal keys in the file wins, yet it still replaces the default.
 */
#include "store/settings.h"

#include "common/logger.h"
#include "os/paths.h"

namespace {

std::string flattened(const std::string& section, const std::string& key) { return section + "-" + key; }

// The blanks removed from every line wherever they stand (CR and LF split the lines). Tested by
// value, never through the locale's character classes, so bytes above 0x7F are plain bytes.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

}  // namespace

SettingsSections default_settings_sections() {
  return SettingsSections{{"global",
                           {
                               {"enable_ssl", "false"},
                               {"root_ca", "/etc/tarvo/ssl/ca.crt"},
                               {"server_crt", "/etc/tarvo/ssl/server.crt"},
                               {"server_key", "/etc/tarvo/ssl/server.key"},
                               {"enable_ctlr_breaker", "false"},
                               {"target_ctlr_id", "0"},
                               {"intel_auto_dblfwd", "false"},
                               {"all_auto_dblfwd", "false"},
                               {"tcc", "true"},
                               {"hags", "true"},
                               {"adaptive_gpu_kernel", "true"},
                               {"hold_pd_handle", "true"},
                           }}};
}

std::unique_ptr<SettingsReader> make_settings_reader(const SettingsSections& defaults) {
  std::unique_ptr<SettingsReader> reader(new SettingsReader());
  for (const auto& [section, keys] : defaults) {
    for (const auto& [key, value] : keys) reader->values_[flattened(section, key)] = value;
  }
  return reader;
}

void SettingsReader::parse_text(std::string_view text, std::map<std::string, std::string>& out) {
  // Pairs before the first section header are stored under "-key", so get, which asks for section
  // "global", does not see them.
  std::string section;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line;
    line.reserve(end - pos);
    for (std::size_t i = pos; i < end; ++i) {
      if (!is_blank(text[i])) line.push_back(text[i]);
    }
    // Steps over one separator; after a CR, the LF of the same line ending then gives an empty
    // line, which is skipped.
    pos = end + 1;
    // Blanks are already gone, so an indented "#" also starts a comment. Later in a line it
    // belongs to the value: "tcc=true#x" stores "true#x".
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    // Only the first "=" splits: "a=b=c" gives key "a" and value "b=c". "hags=" stores an empty
    // value, which replaces the default and reads false.
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    // emplace keeps the first value of a key repeated in the file.
    out.emplace(flattened(section, line.substr(0, eq)), line.substr(eq + 1));
  }
}

bool SettingsReader::parse_file(const std::string& path, std::map<std::string, std::string>& out) {
  std::string text;
  if (read_file(path, text, true) != 0) return false;
  parse_text(text, out);
  return true;
}

bool SettingsReader::load(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::map<std::string, std::string> parsed;
  if (!parse_file(path, parsed)) return false;
  // Assignment, not emplace, because the defaults already hold these keys: "hags=false" under
  // "[global]" must replace "true".
  for (auto& [key, value] : parsed) values_[key] = std::move(value);
  return true;
}

bool SettingsReader::get_bool(const std::string& section, const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A copy is lowered, so the stored text keeps its case. "TRUE" reads true; "yes" and "on" read
  // false.
  std::string value = values_[flattened(section, key)];
  for (char& c : value) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return value == "true" || value == "1";
}

// reader_ is built from defaults_, so defaults_ must stay declared first in the class: members are
// initialised in declaration order.
TarvoServerConfig::TarvoServerConfig() : defaults_(default_settings_sections()), reader_(make_settings_reader(defaults_)) {
  if (!reader_->load(get_server_conf_path())) {
    service_logger()->debug("[TarvoServerConfig] fail to load config");
  }
}

TarvoServerConfig::~TarvoServerConfig() = default;

bool TarvoServerConfig::get(const std::string& key) { return reader_->get_bool("global", key); }
