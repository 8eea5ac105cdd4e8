#pragma once

// ServiceManager: service install and uninstall, the service control dispatcher and control handler, status reports and the event log; used by the service host.
//
// Placeholder: the interface is declared by the engineer who writes its first caller; its calls are
// shaped like the platform calls they stand for (each returning the platform's own error number),
// and the simulated machine answers them behind platform/sim. Nothing of it exists yet.
namespace plat {

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
};

}  // namespace plat
