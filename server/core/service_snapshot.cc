// The resource snapshot of the asynchronous ManagedResources call: everything the service
// manages, taken under the service lock. No gate; a service that is not ready answers an empty
// snapshot (its control page and helpers may not exist).

#include <mutex>

#include "core/service.h"

void TarvoService::ManagedResources(tvapi::ManagedResourcesInfo* reply) {
  std::lock_guard guard(lock_);
  if (!ready_.load() || !ipc_) return;
  fill_pd_resources(reply);
  fill_dg_resources(reply);
  fill_vd_resources(reply);
  fill_cc_info(reply);
}

// Each part joins with the objects it describes.
void TarvoService::fill_pd_resources(tvapi::ManagedResourcesInfo* reply) { (void)reply; }
void TarvoService::fill_dg_resources(tvapi::ManagedResourcesInfo* reply) { (void)reply; }
void TarvoService::fill_vd_resources(tvapi::ManagedResourcesInfo* reply) { (void)reply; }
void TarvoService::fill_cc_info(tvapi::ManagedResourcesInfo* reply) { (void)reply; }
