#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Cuda: the GPU calls of the GPU device, the DMA space, the kernel launcher and the print channel:
// the GPU runtime (device selection and properties, limits and attributes, allocations, host
// registration, copies to and from device memory and device symbols, streams, kernel
// registration and launch), the GPU driver API calls (device handle, primary context, the BAR1
// probe) and the GPU management calls (NVML: handle by UUID, clock).
//
// Each call mirrors one platform call and answers that call's own result number: runtime calls a
// CudaError, driver-API calls a CuResult, management calls an NvmlReturn. Device memory is named
// by its device address (an unsigned 64-bit number); host memory by host pointers.
//
// Kernels and device variables are named as the runtime names them: by the address of a host-side
// object that the code image's registration tied to a device name (register_function,
// register_var). The code image itself is an opaque byte block handed to register_image.
// Calls may be made from any thread at once; each thread has its own current device.
namespace plat {

using CudaError = int;
using CuResult = int;
using NvmlReturn = int;
using DevPtr = std::uint64_t;       // a device address
using CudaStream = std::uint64_t;   // 0: the default stream
using CudaModule = std::uint64_t;   // a registered code-image module
using CuDevice = int;
using CuContext = std::uint64_t;
using NvmlDevice = std::uint64_t;

// ---- runtime result numbers (the ones the system names or tests reach) ----------------------
inline constexpr CudaError kCudaSuccess = 0;
inline constexpr CudaError kCudaErrorInvalidValue = 1;
inline constexpr CudaError kCudaErrorMemoryAllocation = 2;
inline constexpr CudaError kCudaErrorInitializationError = 3;
inline constexpr CudaError kCudaErrorLaunchFailure = 719;
inline constexpr CudaError kCudaErrorInvalidConfiguration = 9;
inline constexpr CudaError kCudaErrorInvalidSymbol = 13;
inline constexpr CudaError kCudaErrorInvalidDevicePointer = 17;
inline constexpr CudaError kCudaErrorInvalidMemcpyDirection = 21;
inline constexpr CudaError kCudaErrorInsufficientDriver = 35;
inline constexpr CudaError kCudaErrorNoDevice = 100;
inline constexpr CudaError kCudaErrorInvalidDevice = 101;
inline constexpr CudaError kCudaErrorInvalidKernelImage = 200;
inline constexpr CudaError kCudaErrorNoKernelImageForDevice = 209;
inline constexpr CudaError kCudaErrorInvalidResourceHandle = 400;
inline constexpr CudaError kCudaErrorNotReady = 600;
inline constexpr CudaError kCudaErrorHostMemoryAlreadyRegistered = 712;
inline constexpr CudaError kCudaErrorHostMemoryNotRegistered = 713;
inline constexpr CudaError kCudaErrorInvalidDeviceFunction = 98;
inline constexpr CudaError kCudaErrorLaunchOutOfResources = 701;
inline constexpr CudaError kCudaErrorSetOnActiveProcess = 36;

// ---- driver-API and management result numbers ------------------------------------------------
inline constexpr CuResult kCuSuccess = 0;
inline constexpr CuResult kCuErrorInvalidValue = 1;
inline constexpr CuResult kCuErrorOutOfMemory = 2;
inline constexpr CuResult kCuErrorInvalidDevice = 101;
inline constexpr CuResult kCuErrorNotSupported = 801;
inline constexpr NvmlReturn kNvmlSuccess = 0;
inline constexpr NvmlReturn kNvmlErrorUninitialized = 1;
inline constexpr NvmlReturn kNvmlErrorInvalidArgument = 2;
inline constexpr NvmlReturn kNvmlErrorNotFound = 6;
inline constexpr NvmlReturn kNvmlErrorUnknown = 999;

// ---- flags and selectors ----------------------------------------------------------------------
inline constexpr unsigned kCudaDeviceMapHost = 0x08;
inline constexpr unsigned kCudaHostRegisterPortable = 0x01;
inline constexpr unsigned kCudaHostRegisterMapped = 0x02;
inline constexpr unsigned kCudaHostRegisterIoMemory = 0x04;

enum class CudaLimit : int { stack_size = 0, printf_fifo_size = 1, malloc_heap_size = 2 };
enum class CudaDeviceAttr : int {
  max_shared_memory_per_block = 8,
  multiprocessor_count = 16,
  max_shared_memory_per_block_optin = 97,
};
enum class CudaFuncAttr : int { max_dynamic_shared_memory_size = 8, preferred_shared_memory_carveout = 9 };
enum class CudaMemcpyKind : int { host_to_host = 0, host_to_device = 1, device_to_host = 2, device_to_device = 3,
                                  default_kind = 4 };
enum class CuPointerAttr : int { p2p_tokens = 3 };
enum class NvmlClockType : int { graphics = 0, sm = 1, mem = 2, video = 3 };

// The device properties the system reads (cudaGetDeviceProperties).
struct CudaDeviceProp {
  std::string name;
  std::uint8_t uuid[16] = {};
  std::uint64_t total_global_mem = 0;
  int major = 0;
  int minor = 0;
  int multi_processor_count = 0;
  int pci_domain_id = 0;
  int pci_bus_id = 0;
  int pci_device_id = 0;
  std::uint64_t shared_mem_per_block = 0;
};

// A kernel's attributes (cudaFuncGetAttributes).
struct CudaFuncAttributes {
  std::uint64_t shared_size_bytes = 0;         // static shared memory
  int max_dynamic_shared_size_bytes = 0;
  int preferred_shmem_carveout = -1;
  int max_threads_per_block = 0;
  int num_regs = 0;
};

struct Dim3 {
  unsigned x = 1, y = 1, z = 1;
};

// The peer-to-peer tokens of a device allocation (cuPointerGetAttribute).
struct CuP2pTokens {
  std::uint64_t p2p_token = 0;
  unsigned va_space_token = 0;
};

class Cuda {
 public:
  virtual ~Cuda() = default;

  // ---- code image (what the runtime's static registration does before main) ---------------
  virtual CudaError register_image(const void* image, std::size_t size, CudaModule& module) = 0;
  virtual CudaError register_function(CudaModule module, const void* host_function, const char* device_name) = 0;
  virtual CudaError register_var(CudaModule module, const void* host_var, const char* device_name, std::size_t size,
                                 bool external) = 0;

  // ---- devices ------------------------------------------------------------------------------
  virtual CudaError get_device_count(int& count) = 0;
  virtual CudaError set_device(int ordinal) = 0;
  virtual CudaError set_device_flags(unsigned flags) = 0;
  virtual CudaError get_device_properties(CudaDeviceProp& prop, int ordinal) = 0;
  virtual CudaError device_get_attribute(int& value, CudaDeviceAttr attr, int ordinal) = 0;
  virtual CudaError device_get_limit(std::size_t& value, CudaLimit limit) = 0;
  virtual CudaError device_set_limit(CudaLimit limit, std::size_t value) = 0;
  virtual CudaError driver_get_version(int& version) = 0;
  virtual CudaError device_synchronize() = 0;
  // The last error of a launch on this thread, then reset to success.
  virtual CudaError get_last_error() = 0;
  virtual std::string get_error_string(CudaError error) = 0;

  // ---- memory -------------------------------------------------------------------------------
  virtual CudaError malloc(DevPtr& ptr, std::size_t size) = 0;
  virtual CudaError free(DevPtr ptr) = 0;
  virtual CudaError memset(DevPtr ptr, int value, std::size_t size) = 0;
  // dst and src are host pointers or device addresses (as integers) according to the kind.
  virtual CudaError memcpy(std::uint64_t dst, std::uint64_t src, std::size_t size, CudaMemcpyKind kind) = 0;
  virtual CudaError memcpy_async(std::uint64_t dst, std::uint64_t src, std::size_t size, CudaMemcpyKind kind,
                                 CudaStream stream) = 0;
  virtual CudaError host_register(void* host, std::size_t size, unsigned flags) = 0;
  virtual CudaError host_unregister(void* host) = 0;
  virtual CudaError host_get_device_pointer(DevPtr& ptr, void* host, unsigned flags) = 0;

  // ---- device variables ---------------------------------------------------------------------
  virtual CudaError get_symbol_address(DevPtr& ptr, const void* symbol) = 0;
  virtual CudaError memcpy_to_symbol(const void* symbol, const void* src, std::size_t size, std::size_t offset,
                                     CudaMemcpyKind kind) = 0;
  virtual CudaError memcpy_from_symbol_async(void* dst, const void* symbol, std::size_t size, std::size_t offset,
                                             CudaMemcpyKind kind, CudaStream stream) = 0;

  // ---- streams ------------------------------------------------------------------------------
  virtual CudaError stream_create(CudaStream& stream) = 0;
  virtual CudaError stream_destroy(CudaStream stream) = 0;
  virtual CudaError stream_synchronize(CudaStream stream) = 0;
  virtual CudaError stream_query(CudaStream stream) = 0;

  // ---- kernels ------------------------------------------------------------------------------
  virtual CudaError func_set_attribute(const void* function, CudaFuncAttr attr, int value) = 0;
  virtual CudaError func_get_attributes(CudaFuncAttributes& attrs, const void* function) = 0;
  // args: one pointer per kernel parameter, pointing at the parameter's value.
  virtual CudaError launch_kernel(const void* function, Dim3 grid, Dim3 block, void** args, std::size_t shared_mem,
                                  CudaStream stream) = 0;

  // ---- driver API ---------------------------------------------------------------------------
  virtual CuResult cu_device_get(CuDevice& device, int ordinal) = 0;
  virtual CuResult cu_device_primary_ctx_retain(CuContext& ctx, CuDevice device) = 0;
  virtual CuResult cu_device_primary_ctx_release(CuDevice device) = 0;
  virtual CuResult cu_mem_alloc(DevPtr& ptr, std::size_t size) = 0;
  virtual CuResult cu_mem_free(DevPtr ptr) = 0;
  virtual CuResult cu_pointer_get_attribute(CuP2pTokens& out, CuPointerAttr attr, DevPtr ptr) = 0;

  // ---- management (NVML) --------------------------------------------------------------------
  virtual NvmlReturn nvml_init() = 0;
  virtual NvmlReturn nvml_shutdown() = 0;
  virtual NvmlReturn nvml_device_get_handle_by_uuid(const std::string& uuid, NvmlDevice& device) = 0;
  virtual NvmlReturn nvml_device_get_clock_info(NvmlDevice device, NvmlClockType type, unsigned& mhz) = 0;
  virtual std::string nvml_error_string(NvmlReturn result) = 0;
};

}  // namespace plat
