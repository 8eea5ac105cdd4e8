#include <cerrno>
#include <cstring>
#include <utility>

#include "common/logger.h"
#include "store/config_file.h"
#include "store/config_store.h"
#include "store/object_id.h"
#include "store/program_version.h"
#include "tarvoapi_private.pb.h"

namespace {

// The zero-identity rule: a configuration whose identity words are both zero (any layout, also
// one just upgraded) draws them once; saved, they are kept from then on.
void give_identity_once(tvapi::TarvoConfig& c) {
  if (c.uuid_low() != 0 || c.uuid_high() != 0) return;
  c.set_uuid_low(random_uuid_word());
  c.set_uuid_high(random_uuid_word());
}

}  // namespace

// A save during the load that fails stops the load: the service must not run on a store that was
// never written.
bool TarvoConfig::saved(TarvoConfig& store, const char* what) {
  const int rc = store.save();
  if (rc == 0) return true;
  service_logger()->error("Failed to save {} to {} ({}); the configuration is not loaded", what, store.path_, rc);
  return false;
}

std::shared_ptr<TarvoConfig> TarvoConfig::load(const std::string& path, Seams seams) {
  auto log = service_logger();
  if (path.empty()) {
    log->error("Config file path is unknown; cannot load the configuration");
    return nullptr;
  }
  const int64_t running = parse_running_version();
  if (running < 0) return nullptr;

  std::string content;
  const int rc = read_config_file(path, content);
  if (rc != 0 && rc != -ENOENT) {
    log->error("Failed to open config file {}: {}", path, std::strerror(-rc));
    return nullptr;
  }

  auto store = std::make_shared<TarvoConfig>(std::move(seams));
  store->path_ = path;
  tvapi::TarvoConfig& c = store->conf_;

  if (content.empty()) {
    // No configuration yet (a missing conf folder is made by the save).
    c.set_config_ver(kConfigVersion);
    c.set_tarvo_ver(static_cast<uint64_t>(running));
    c.set_config_epoch(0);
    c.set_uuid_low(random_uuid_word());
    c.set_uuid_high(random_uuid_word());
    if (!saved(*store, "the first configuration")) return nullptr;
  } else {
    if (!c.ParseFromString(content)) {
      log->error("Invalid Tarvo config file: {}", path);
      log->error("Config file {} ({} bytes) is damaged or truncated; left as it is", path,
                 content.size());
      return nullptr;
    }
    if (c.config_ver() < kConfigVersion) {
      if (!store->upgrade_preconditions_met()) {
        log->error("Invalid Tarvo config file: {}", path);
        return nullptr;
      }
      log->info("Detected config of previous version; upgrade config...");
      store->upgrade();
      c.set_config_ver(kConfigVersion);
      give_identity_once(c);
      if (!saved(*store, "the upgraded configuration")) return nullptr;
      log->info("TARVO config upgrade done");
    } else if (c.config_ver() > kConfigVersion) {
      log->error("Detected config of newer version; abort...");
      log->error("Config file {} has layout version {}; this program knows up to {}", path,
                 c.config_ver(), kConfigVersion);
      return nullptr;
    } else {
      give_identity_once(c);  // the next save writes them
    }

    if (c.tarvo_ver() < static_cast<uint64_t>(running)) {
      log->info("Detected old Tarvo version {}; upgrade Tarvo version to v{}...",
                version_to_string(c.tarvo_ver()), version_to_string(static_cast<uint64_t>(running)));
      store->upgrade_running_version();
      c.set_tarvo_ver(static_cast<uint64_t>(running));
      if (!saved(*store, "the configuration of the new running version")) return nullptr;
      log->info("TARVO running version upgrade done");
    }
  }

  // Every drive entry carries its range-0 key for unlocking, from the key store only.
  store->fill_sed_keys_from_store();
  log->info("Config UUID: {}", store->uuid_text());
  return store;
}
