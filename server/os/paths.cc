/*
 * Builds the product's file and folder names by joining fixed parts onto the program-files folder.
 * The folder is asked for again on each call, so nothing is cached or shared between threads. The
 * two sleep functions hand their wait to the platform's clock.
 */
#include "os/paths.h"

#include <initializer_list>

#include "common/logger.h"
#include "plat/platform.h"

namespace {

// "<program files>/Corvalspire/<parts...>", or "" when the folder cannot be named.
std::string product_path(std::initializer_list<std::string_view> parts, bool trailing_separator) {
  std::string root;
  // An empty folder name counts as a failure even when no error came with it, which is also what
  // makes path.back() below valid.
  if (const plat::WinError err = plat::system().program_files_dir(root); err != 0 || root.empty()) {
    service_logger()->error("Failed to get the program files folder: {}", err);
    return {};
  }
  std::string path = root;
  // The root may already end in a separator, as "C:\" does, and must not get a second one.
  if (path.back() != plat::kPathSeparator) path += plat::kPathSeparator;
  path += "Corvalspire";
  for (std::string_view p : parts) {
    path += plat::kPathSeparator;
    path += p;
  }
  // Folders end in a separator so that a file name can be appended directly: {"logs"} gives
  // "...\Corvalspire\logs\".
  if (trailing_separator) path += plat::kPathSeparator;
  return path;
}

}  // namespace

std::string get_program_dir() { return product_path({}, true); }
std::string get_conf_path() { return product_path({"conf", "tarvo.conf"}, false); }
std::string get_server_conf_path() { return product_path({"conf", "tarvoserver.conf"}, false); }
std::string get_event_db_path() { return product_path({"conf", "event.db"}, false); }
std::string get_log_dir() { return product_path({"logs"}, true); }
std::string get_log_path() { return product_path({"logs", "tarvo_server.log"}, false); }
std::string get_stdout_log_path() { return product_path({"logs", "tarvo_server.stdout.log"}, false); }
std::string get_led_conf_dir() { return product_path({"led_conf"}, true); }
std::string get_led_vendor_path() { return product_path({"led_conf", "vendor.yaml"}, false); }

void sleep_seconds(std::int64_t seconds) { plat::system().sleep_for(std::chrono::seconds(seconds)); }
void sleep_ms(std::int64_t milliseconds) { plat::system().sleep_for(std::chrono::milliseconds(milliseconds)); }
