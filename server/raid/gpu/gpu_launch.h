#pragma once

// The host side of the resident GPU kernels: GpuResources, which copies the shared tables into
// the GPU's device variables once and owns the GPU copies of each node's tables and the print
// channel, copies changed queue-pair entries and launches the kernels each time the service
// core's GPU thread (re)starts them; and the watchdog over the warps' heartbeat stamps.
//
// Functions returning int give 0 or a negated service error (common/errors.h) unless their
// comment names another number space.

#include <array>
#include <condition_variable>
#include <cstdint>

#include "common/annotated_mutex.h"
#include "hw/driver/records.h"
#include "plat/cuda.h"
#include "raid/gpu/dma_space.h"
#include "raid/gpu/gpu_print.h"
#include "raid/gpu/ipc_page.h"

class GPUDevice;
struct GpuKernel;

// The launch shape of the resident kernels.
inline constexpr unsigned kPrimaryThreads = 384;           // 12 warps
inline constexpr unsigned kSecondaryBlocks = 3;
inline constexpr unsigned kSecondaryThreads = 1024;        // 32 warps
inline constexpr std::size_t kPrimarySmem = 37376;         // 0x9200
inline constexpr std::size_t kSecondarySmem = 15808;
inline constexpr int kMaxPrimaryBlocks = 6;
inline constexpr int kMaxCpuCount = 128;

// The primary grid's block count for a multiprocessor count: SM count - 3, at most 6.
constexpr int primary_block_count(int sm_count) { return sm_count - 3 > kMaxPrimaryBlocks ? kMaxPrimaryBlocks : sm_count - 3; }

// BAR1 values for the GPU (all 0: BAR1 support is always off here).
struct Bar1Values {
  std::uint64_t paddr_base = 0, gaddr_base = 0, page_nr = 0, paddr_tbl = 0, gaddr_pdprp = 0, gaddr_pdp2p = 0;
};

// 0 or the runtime's error.
plat::CudaError set_kernel_smem_attrs(const GpuKernel& kernel, std::size_t bytes, const char* grid_name);

// What the GPU thread hands to GpuResources::run_kernels.
struct GpuLaunchInputs {
  GPUDevice* gpu = nullptr;
  DMASpace* dma = nullptr;
  MutexLock* lock = nullptr;                           // the handshake lock, held by the caller
  std::condition_variable_any* wake_cv = nullptr;      // a kick signals it
  std::condition_variable_any* answer_cv = nullptr;    // the kicker waits on it
  std::uint64_t ipc_host = 0;
  std::uint64_t ipc_dev = 0;
  int cpu_count = 0;
  int queue_count = 0;
  const NVMeQpChangeSet* changed = nullptr;
  bool may_idle = false;
  bool force = false;
  // Read under the handshake lock while parked after a GPU assertion: once it is false (a forced
  // shutdown) the parked call returns. Null: parked for good.
  const bool* keep_running = nullptr;
};

// What GpuResources::run_kernels answers once released after a GPU assertion.
inline constexpr int kGpuAsserted = -1000;

// What one GPU bring-up leaves on the GPU: the GPU copies of each NUMA node's kernel and GPU
// tables, and the print channel of the launches. One per GPU device, made by its owner (the
// service core) before the GPU thread starts; init and free_tables run while no launch does, and
// a launch and the diagnostic report after it use the print channel one after the other. The
// tables go with free_tables() or, when that has not run, on destruction; the owner keeps the
// object alive while a GPU thread that could not be joined may still use it.
class GpuResources {
 public:
  GpuResources() = default;
  ~GpuResources();
  GpuResources(const GpuResources&) = delete;
  GpuResources& operator=(const GpuResources&) = delete;

  // Copies the DMA pool, the address offsets, the queue-pair table, the nodes' tables and the
  // BAR1 values to the GPU: 0, -5 (a copy failed) or -12 (an allocation failed). A failure frees
  // the tables it made.
  [[nodiscard]] int init(const TARVO_DMA_Pool& pool, const AddrOffs& offs, const Bar1Values& bar1 = {});
  void free_tables();
  // The device addresses of the GPU copies of node k's kernel and GPU tables (0 when none).
  std::uint64_t kern_paddr_tbl(int node) const { return kern_tbls_[static_cast<std::size_t>(node)]; }
  std::uint64_t gpu_paddr_tbl(int node) const { return gpu_tbls_[static_cast<std::size_t>(node)]; }

  // Copies the changed entries of the queue-pair table to nvme_qps: 0 or -5.
  [[nodiscard]] int update_nvme_qps(const NVMeQpChangeSet& changed);

  // Launches the kernels and returns when they have ended: 0 when they ran and ended, and after
  // a refusal (no active drive group, or idle). A failure returns non-zero: the runtime's error of
  // a failed launch step, -5 when the queue pairs could not be copied, -22 for a CPU count above
  // 128. After a GPU assertion the call parks (answering every kick, without holding the lock
  // while it waits) and returns kGpuAsserted only once keep_running turns false; the print
  // buffer is then kept for the report.
  [[nodiscard]] int run_kernels(const GpuLaunchInputs& in);

  // The print buffer of the current launch and its read position.
  GpuPrintChannel& print_channel() { return print_; }

 private:
  std::array<std::uint64_t, TARVO_MAX_NUMA_NODES> kern_tbls_{};
  std::array<std::uint64_t, TARVO_MAX_NUMA_NODES> gpu_tbls_{};
  GpuPrintChannel print_;
};

// Reports warps whose stamps have stayed non-zero; re-arms answered stamps with `now`.
void run_gpu_watchdog(IPCPage& page, std::int64_t now, int primary_blocks);
// Whether a warp silent for `age` seconds is reported (3; 10..60 by 10; 600..3000 by 600; every 3600).
bool watchdog_reports_age(std::int64_t age);
