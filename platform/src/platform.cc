#include <mutex>
#include <stdexcept>

#include "plat/platform.h"

namespace plat {
namespace {

struct Holder {
  std::mutex mu;
  std::shared_ptr<Platform> current;
  PlatformFactory factory;
};

Holder& holder() {
  static Holder* h = new Holder;  // never destroyed: threads may still ask for it at exit
  return *h;
}

}  // namespace

std::shared_ptr<Platform> platform_ptr() {
  Holder& h = holder();
  std::lock_guard lock(h.mu);
  if (!h.current) {
    if (!h.factory) throw std::logic_error("no platform: no default platform factory is installed");
    h.current = h.factory();
    if (!h.current) throw std::logic_error("no platform: the default platform factory made none");
  }
  return h.current;
}

Platform& platform() { return *platform_ptr(); }

std::shared_ptr<Platform> set_platform(std::shared_ptr<Platform> p) {
  Holder& h = holder();
  std::lock_guard lock(h.mu);
  std::swap(h.current, p);
  return p;
}

void set_default_platform_factory(PlatformFactory factory) {
  Holder& h = holder();
  std::lock_guard lock(h.mu);
  h.factory = std::move(factory);
}

}  // namespace plat
