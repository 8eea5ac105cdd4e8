#pragma once

// Cuda: the GPU runtime and driver calls and the GPU management calls of the GPU device, DMA space, kernel launch and print channel.
//
// Placeholder: the interface is declared by the engineer who writes its first caller; its calls are
// shaped like the platform calls they stand for (each returning the platform's own error number),
// and the simulated machine answers them behind platform/sim. Nothing of it exists yet.
namespace plat {

class Cuda {
 public:
  virtual ~Cuda() = default;
};

}  // namespace plat
