#pragma once

// Ipmi: the WMI IPMI request/response method (the BMC of the machine); used by the IPMI and LED back ends.
//
// Placeholder: the interface is declared by the engineer who writes its first caller; its calls are
// shaped like the platform calls they stand for (each returning the platform's own error number),
// and the simulated machine answers them behind platform/sim. Nothing of it exists yet.
namespace plat {

class Ipmi {
 public:
  virtual ~Ipmi() = default;
};

}  // namespace plat
