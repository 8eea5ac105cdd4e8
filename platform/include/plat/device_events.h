#pragma once

// DeviceEvents: device-interface notifications for disks and the product driver's custom event, and power events; used by the service host.
//
// Placeholder: the interface is declared by the engineer who writes its first caller; its calls are
// shaped like the platform calls they stand for (each returning the platform's own error number),
// and the simulated machine answers them behind platform/sim. Nothing of it exists yet.
namespace plat {

class DeviceEvents {
 public:
  virtual ~DeviceEvents() = default;
};

}  // namespace plat
