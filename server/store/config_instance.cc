#include <memory>
#include <mutex>

#include "common/startup.h"
#include "os/paths.h"
#include "store/config_store.h"

namespace {

// The process-wide holder; guarded by the start-up lock. Never destroyed (see startup.h).
std::shared_ptr<TarvoConfig>& g_instance = *new std::shared_ptr<TarvoConfig>;

}  // namespace

std::shared_ptr<TarvoConfig> TarvoConfig::instance() {
  std::lock_guard<std::recursive_mutex> lock(startup_lock());
  if (g_instance) return g_instance;
  std::shared_ptr<TarvoConfig> store = load(get_conf_path());
  if (!store) return nullptr;
  g_instance = store;
  shutdown_cleaner().add([] { TarvoConfig::reset_instance(); });
  return store;
}

void TarvoConfig::reset_instance() {
  std::shared_ptr<TarvoConfig> dropped;
  {
    std::lock_guard<std::recursive_mutex> lock(startup_lock());
    dropped.swap(g_instance);
  }
  // The store itself goes with its last reference, outside the lock.
}

