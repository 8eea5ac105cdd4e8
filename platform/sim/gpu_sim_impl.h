#pragma once

// Internals of the simulated GPU shared by the runtime (gpu_sim.cc) and the simulated code image
// (gpu_code_image.cc).

#include <atomic>
#include <deque>
#include <functional>
#include <string_view>
#include <tuple>

#include "sim/gpu_sim.h"

namespace sim {

// ---- the simulated code image ------------------------------------------------------------------
enum class KernelBody { none, f78, f79, f81, read_ptr, set_dbl, primary, secondary };
struct CodeKernel {
  const char* name;
  std::vector<std::size_t> params;   // parameter sizes in bytes
  std::size_t static_smem;
  KernelBody body;
};
struct CodeModule {
  const char* name;
  std::vector<CodeKernel> kernels;
};
const CodeModule* code_module(std::string_view name);
const CodeKernel* code_kernel(const CodeModule& m, std::string_view name);
// Whether the image carries code for a compute capability.
bool code_image_carries(int major, int minor);

// ---- runtime state -----------------------------------------------------------------------------
struct GpuSim::Impl {
  explicit Impl(Machine& m) : machine(m) {}

  struct Block {
    std::uint8_t* host = nullptr;
    std::size_t size = 0;
    enum class Kind { alloc, symbol, registered } kind = Kind::alloc;
  };
  struct Module {
    std::string name;
    const CodeModule* code = nullptr;
    bool loaded = false;
  };
  struct Function {
    plat::CudaModule module = 0;
    std::string name;
    int carveout = -1;
    int max_dynamic_smem = 49152;
  };
  struct Var {
    plat::CudaModule module = 0;
    std::string name;
    std::size_t size = 0;
    bool external = false;
    plat::DevPtr dev = 0;
  };
  struct Run {
    std::thread thread;
    std::once_flag joined;
    std::atomic<bool> done{false};
    std::atomic<plat::CudaError> error{0};
    void join() {
      std::call_once(joined, [this] {
        if (thread.joinable()) thread.join();
      });
    }
  };
  struct Stream {
    std::vector<std::shared_ptr<Run>> runs;
  };
  struct AssertInjection {
    std::uint32_t code = 0;
    std::vector<GpuPrintLine> lines;
  };

  Machine& machine;
  mutable std::mutex mu;
  mutable std::condition_variable running_changed;
  std::map<plat::DevPtr, Block> blocks;               // by device base address
  std::map<std::uintptr_t, plat::DevPtr> registered;  // host base -> device base
  plat::DevPtr next_dev = 0xD0000000000000ull;
  std::uint64_t allocated_bytes = 0;
  std::size_t live_allocs = 0;

  std::map<const void*, plat::CudaModule> images;
  std::map<plat::CudaModule, Module> modules;
  std::map<const void*, Function> functions;
  std::map<const void*, Var> vars;
  std::map<std::string, const void*> var_by_name;

  std::map<plat::CudaStream, Stream> streams;         // 0: the default stream
  plat::CudaStream next_stream = 1;
  std::vector<std::shared_ptr<Run>> orphans;          // runs of destroyed streams
  std::vector<GpuLaunch> launch_log;

  int ctx_refs = 0;
  bool nvml = false;
  unsigned device_flags = 0;
  std::optional<std::size_t> stack_size;

  // State of the image's kernels.
  plat::DevPtr ipc_dev = 0;
  int cpu_count = 0, queue_count = 0, primary_blocks = 0;
  bool resources_ready = false;
  std::optional<AssertInjection> assert_injection;
  std::vector<std::pair<int, std::int32_t>> drive_failures;
  std::deque<std::uint64_t> cc_events;
  std::set<std::tuple<int, int, int>> hung_warps;
  std::atomic<bool> stopping{false};
  std::atomic<int> running{0};

  // ---- helpers (mu held unless stated) --------------------------------------------------------
  std::optional<GpuProfile> profile(int ordinal) const;   // mu not needed
  std::optional<GpuProfile> current_profile() const;
  std::optional<plat::CudaError> fault(const char* call, std::string_view target = {});
  std::uint8_t* translate(plat::DevPtr dev, std::size_t size) const;
  plat::DevPtr add_block(std::uint8_t* host, std::size_t size, Block::Kind kind);
  plat::CudaError load_module(plat::CudaModule id);
  plat::CudaError var_of(const void* host_var, Var*& out);
  void copy_bytes(void* dst, const void* src, std::size_t size) const;

};

// Runs a kernel of the image: the short ones on the calling thread, the resident ones on `run`'s
// thread. mu is not held.
void run_code_kernel(GpuSim::Impl& d, const CodeKernel& k, const std::vector<std::uint64_t>& args, plat::Dim3 grid,
                     GpuSim::Impl::Run* run);

}  // namespace sim
