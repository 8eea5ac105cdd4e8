/*
 * Wraps a short-lived device object per call, running discovery before the lock state is read and
 * folding every device failure into one logged error code.
 */
#include "hw/sed/sed.h"

#include "common/logger.h"
#include "hw/sed/opal_device.h"

namespace {

constexpr int kSedFailed = -13;

}  // namespace

int sed_is_locked(const std::shared_ptr<TarvoHandle>& handle, uint32_t target, bool& locked) {
  CTarvoOpalDevice dev(handle, target);
  if (int32_t r = dev.Discovery0()) {
    service_logger()->error("Try SED Discovery0 failed({})", r);
    return kSedFailed;
  }
  // Written only after a successful discovery; on failure the caller's value stays as it was.
  locked = dev.IsLocked();
  return 0;
}

int sed_unlock_global_range(const std::shared_ptr<TarvoHandle>& handle, uint32_t target, const std::string& key) {
  CTarvoOpalDevice dev(handle, target);
  if (int32_t r = dev.Discovery0()) {
    service_logger()->error("Try SED Discovery0 failed({})", r);
    return kSedFailed;
  }
  // A drive without a recognised SSC also counts as not locked and returns here.
  if (!dev.IsLocked()) return 0;
  const int32_t r = dev.UnlockGlobalRange(key.c_str());
  if (r != 0 || dev.status() != 0) {
    service_logger()->error("UnlockGlobalRange failed({}) ({})", r, dev.status());
    return kSedFailed;
  }
  return 0;
}
