#pragma once

// The GPU code image carried by the service: three modules (gpu_if, gpu_queue, flush_dma) with
// their kernels and device variables. The service names a kernel or a device variable by the
// address of its host-side object below, as the GPU runtime does; register_gpu_image ties each
// object to its device name in the runtime.

#include <cstddef>

#include "plat/cuda.h"

// A kernel or a device variable of the image, known to the host by this object's address.
struct GpuKernel {
  const char* name;
};
struct GpuSymbol {
  const char* name;
  std::size_t size;
};

namespace gpu_kernels {
// gpu_if (never launched by the service)
extern const GpuKernel read_ptr, set_dbl;
// gpu_queue
extern const GpuKernel f78, f79, f80, f81, gpu_nvme_main, gpu_k2;
// flush_dma (never launched by the service)
extern const GpuKernel f7;
}  // namespace gpu_kernels

namespace gpu_vars {
extern const GpuSymbol dma_pool, addr_offs, nvme_qps, kern_paddr_tbls, gpu_paddr_tbls;
extern const GpuSymbol bar1_paddr_base, bar1_gaddr_base, bar1_page_nr, bar1_paddr_tbl, bar1_gaddr_pdprp,
    bar1_gaddr_pdp2p, bar1_counter_pages;
extern const GpuSymbol globalPrintfBuffer, printfBufferPtr, printfBufferLength;
extern const GpuSymbol cc_event_nr, cc_event_list;
extern const GpuSymbol raid_pool_used, raid_cmd_pool, pjob_pool;
}  // namespace gpu_vars

inline constexpr std::size_t kCcEventMax = 8192;
inline constexpr std::size_t kPrintBufferSize = 65536;
inline constexpr std::size_t kRaidCmdPoolSize = 4210688;
inline constexpr std::size_t kPjobPoolSize = 136314904;

// Registers the image's modules, kernels and variables with `cuda`. The runtime does this before
// main; here the GPU device does it when it is created, since the runtime comes with the
// platform. Registering the same image again is harmless (the runtime keeps the first).
plat::CudaError register_gpu_image(plat::Cuda& cuda);
