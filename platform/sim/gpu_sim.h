#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plat/cuda.h"
#include "sim/world.h"

// The simulated GPU: plat::Cuda answered on host memory.
//  - device profile from world.json ("gpus", one object per device ordinal);
//  - device memory (allocations, the image's device variables) lives in this process; large
//    blocks are sparse. Device addresses form their own range (never a host address), so a host
//    address handed where a device address belongs is caught;
//  - host registration (cudaHostRegister) maps a host range to a device range;
//  - streams: copies complete at once; the resident kernels run on host threads and a stream's
//    synchronisation waits for them;
//  - the code image: register_image / register_function / register_var tie the service's host
//    objects to the simulated code image's modules (gpu_code_image.cc), which states the
//    compute capabilities it carries and provides the kernels by name.
// The kernels' contract with the control page is written down in gpu_kernels.md.
//
// world.json, per GPU (all optional but the defaults shown):
//   { "name": "Simulated GPU", "compute_capability": { "major": 8, "minor": 6 }, "sm_count": 84,
//     "memory_bytes": 25769803776, "pci": { "segment": 0, "bus": 23, "device": 0 },
//     "uuid": "GPU-5a170000-0000-0000-0000-000000000001", "driver_version": 12020,
//     "shared_memory_per_block": 49152, "shared_memory_per_block_optin": 101376,
//     "stack_size": 1024, "sm_clock_mhz": 1410, "p2p_tokens": true,
//     "job_rate": 1048576,                         // background-job sectors per second
//     "inject": { "assert": { "code": 7, "lines": [ "text" ] },
//                 "drive_failures": [ { "instance": 2, "state": 3 } ],
//                 "cc_events": [ 1, 2 ] } }       // taken out of world.json by the running kernels
// Faults: { "call": "cuda.<call>", "target": "<kernel or variable name>", "error": <CUDA error> }
// with the call names of plat::Cuda (cuda.malloc, cuda.stream_create, cuda.launch_kernel,
// cuda.memcpy_to_symbol, cuda.host_register, cuda.cu_mem_alloc, cuda.nvml_device_get_clock_info, ...).
namespace sim {

class Machine;

struct GpuProfile {
  std::string name = "Simulated GPU";
  int major = 8, minor = 6;
  int sm_count = 84;
  std::uint64_t memory_bytes = 24ull << 30;
  int pci_domain = 0, pci_bus = 0x17, pci_device = 0;
  std::string uuid = "GPU-5a170000-0000-0000-0000-000000000001";
  int driver_version = 12020;
  int smem_per_block = 49152;
  int smem_per_block_optin = 101376;
  std::size_t stack_size = 1024;
  unsigned sm_clock_mhz = 1410;
  bool p2p_tokens = true;
  std::uint64_t job_rate = 1 << 20;
};
GpuProfile gpu_profile_from_json(const Json& j);

// One kernel launch as the simulated GPU received it.
struct GpuLaunch {
  std::string kernel;
  plat::Dim3 grid, block;
  std::size_t shared_mem = 0;
  plat::CudaStream stream = 0;
  std::vector<std::uint64_t> args;   // each parameter widened to 64 bits
  plat::CudaError result = 0;
};

// One print record the simulated kernels write (format text and arguments).
struct GpuPrintArg {
  enum class Kind { i32, i64, f32, f64, text } kind = Kind::i32;
  std::int64_t i = 0;
  double d = 0;
  std::string s;
};
struct GpuPrintLine {
  std::string format;
  std::vector<GpuPrintArg> args;
};

class GpuSim : public plat::Cuda, public std::enable_shared_from_this<GpuSim> {
 public:
  explicit GpuSim(Machine& machine);
  ~GpuSim() override;

  static std::shared_ptr<GpuSim> of(Machine& machine);

  // ---- what tests check ----------------------------------------------------------------------
  std::vector<GpuLaunch> launches() const;
  void clear_launches();
  int primary_ctx_refs() const;
  std::size_t registered_host_ranges() const;
  std::size_t allocations() const;       // live cudaMalloc / cuMemAlloc blocks
  int resident_kernels_running() const;
  // Waits (real time) until no resident kernel runs.
  bool wait_resident_idle(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;
  // Waits (real time) until at least n resident kernels run.
  bool wait_resident_running(int n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;
  // Host view of device memory (null when [dev, dev + size) is not one device block).
  void* host_view(plat::DevPtr dev, std::size_t size) const;
  // Host view of a device variable by its device name (loads its module), null when unknown.
  void* symbol_view(const std::string& name);

  // ---- what tests inject (the kernels act on them while they run) ----------------------------
  void inject_assert(std::uint32_t code, std::vector<GpuPrintLine> lines);
  void inject_drive_failure(int instance, std::int32_t state);
  void inject_cc_events(std::vector<std::uint64_t> events);
  // A warp that stops clearing its heartbeat stamp (kernel 1 primary, 2 secondary).
  void hang_warp(int kernel, int block, int warp);

  // ---- plat::Cuda ----------------------------------------------------------------------------
  plat::CudaError register_image(const void* image, std::size_t size, plat::CudaModule& module) override;
  plat::CudaError register_function(plat::CudaModule module, const void* host_function, const char* name) override;
  plat::CudaError register_var(plat::CudaModule module, const void* host_var, const char* name, std::size_t size,
                               bool external) override;
  plat::CudaError get_device_count(int& count) override;
  plat::CudaError set_device(int ordinal) override;
  plat::CudaError set_device_flags(unsigned flags) override;
  plat::CudaError get_device_properties(plat::CudaDeviceProp& prop, int ordinal) override;
  plat::CudaError device_get_attribute(int& value, plat::CudaDeviceAttr attr, int ordinal) override;
  plat::CudaError device_get_limit(std::size_t& value, plat::CudaLimit limit) override;
  plat::CudaError device_set_limit(plat::CudaLimit limit, std::size_t value) override;
  plat::CudaError driver_get_version(int& version) override;
  plat::CudaError device_synchronize() override;
  plat::CudaError get_last_error() override;
  std::string get_error_string(plat::CudaError error) override;
  plat::CudaError malloc(plat::DevPtr& ptr, std::size_t size) override;
  plat::CudaError free(plat::DevPtr ptr) override;
  plat::CudaError memset(plat::DevPtr ptr, int value, std::size_t size) override;
  plat::CudaError memcpy(std::uint64_t dst, std::uint64_t src, std::size_t size, plat::CudaMemcpyKind kind) override;
  plat::CudaError memcpy_async(std::uint64_t dst, std::uint64_t src, std::size_t size, plat::CudaMemcpyKind kind,
                               plat::CudaStream stream) override;
  plat::CudaError host_register(void* host, std::size_t size, unsigned flags) override;
  plat::CudaError host_unregister(void* host) override;
  plat::CudaError host_get_device_pointer(plat::DevPtr& ptr, void* host, unsigned flags) override;
  plat::CudaError get_symbol_address(plat::DevPtr& ptr, const void* symbol) override;
  plat::CudaError memcpy_to_symbol(const void* symbol, const void* src, std::size_t size, std::size_t offset,
                                   plat::CudaMemcpyKind kind) override;
  plat::CudaError memcpy_from_symbol_async(void* dst, const void* symbol, std::size_t size, std::size_t offset,
                                           plat::CudaMemcpyKind kind, plat::CudaStream stream) override;
  plat::CudaError stream_create(plat::CudaStream& stream) override;
  plat::CudaError stream_destroy(plat::CudaStream stream) override;
  plat::CudaError stream_synchronize(plat::CudaStream stream) override;
  plat::CudaError stream_query(plat::CudaStream stream) override;
  plat::CudaError func_set_attribute(const void* function, plat::CudaFuncAttr attr, int value) override;
  plat::CudaError func_get_attributes(plat::CudaFuncAttributes& attrs, const void* function) override;
  plat::CudaError launch_kernel(const void* function, plat::Dim3 grid, plat::Dim3 block, void** args,
                                std::size_t shared_mem, plat::CudaStream stream) override;
  plat::CuResult cu_device_get(plat::CuDevice& device, int ordinal) override;
  plat::CuResult cu_device_primary_ctx_retain(plat::CuContext& ctx, plat::CuDevice device) override;
  plat::CuResult cu_device_primary_ctx_release(plat::CuDevice device) override;
  plat::CuResult cu_mem_alloc(plat::DevPtr& ptr, std::size_t size) override;
  plat::CuResult cu_mem_free(plat::DevPtr ptr) override;
  plat::CuResult cu_pointer_get_attribute(plat::CuP2pTokens& out, plat::CuPointerAttr attr, plat::DevPtr ptr) override;
  plat::NvmlReturn nvml_init() override;
  plat::NvmlReturn nvml_shutdown() override;
  plat::NvmlReturn nvml_device_get_handle_by_uuid(const std::string& uuid, plat::NvmlDevice& device) override;
  plat::NvmlReturn nvml_device_get_clock_info(plat::NvmlDevice device, plat::NvmlClockType type, unsigned& mhz) override;
  std::string nvml_error_string(plat::NvmlReturn result) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
