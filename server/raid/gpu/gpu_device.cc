/*
 * Builds and tears down the service's CUDA device object and does its memory mapping, event list
 * copies and clock reading. create goes in a fixed order: image registration, device selection and
 * flags, retaining the primary context, then the checks; the object is built once they have
 * passed. The destructor flushes pending unmaps and then gives the context back. Under mu_,
 * map_host_mem adds ranges to mapped_, queue_unmap marks them in unmap_queue_, and
 * flush_unmap_queue removes them from both. fetch_event_list and clear_event_list work as a pair:
 * the count from the first is what the second drops from the front.
 */
#include "raid/gpu/gpu_device.h"

#include <atomic>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/errors.h"
#include "common/logger.h"
#include "hw/driver/channel.h"
#include "plat/platform.h"
#include "raid/gpu/gpu_image.h"

namespace {

// Process-wide rather than a GPUDevice member, so the launcher can size its grid without holding a
// device object. It reads 0 until create has stored a count.
std::atomic<int> g_sm_count{0};

constexpr int kMinBar1DriverVersion = 11040;
constexpr std::size_t kMinSharedMemory = 0xC000;
constexpr std::size_t kMinStackSize = 4096;
constexpr std::uint64_t kPage = 4096;

const void* as_ptr(std::uint64_t v) { return reinterpret_cast<const void*>(v); }

// A private stream for one operation, destroyed (after a synchronisation) when it goes.
class PrivateStream {
 public:
  // rc_ keeps the result of the creation, and the user of the object has to check it before using
  // get(). The destructor looks at it too, so a stream that was never made is neither waited for
  // nor destroyed.
  explicit PrivateStream(plat::Cuda& cuda) : cuda_(cuda) { rc_ = cuda_.stream_create(stream_); }
  ~PrivateStream() {
    if (rc_ == plat::kCudaSuccess) {
      cuda_.stream_synchronize(stream_);
      cuda_.stream_destroy(stream_);
    }
  }
  plat::CudaError rc() const { return rc_; }
  plat::CudaStream get() const { return stream_; }

 private:
  plat::Cuda& cuda_;
  plat::CudaStream stream_ = 0;
  plat::CudaError rc_ = 0;
};

}  // namespace

int gpu_sm_count() { return g_sm_count.load(); }
void set_gpu_sm_count(int count) { g_sm_count.store(count); }

int gpu_nvml_init() {
  auto cuda = plat::platform().cuda;
  // Without a runtime there is no object to call, so a fixed error code takes the place of the
  // call and the log line below picks its text by the same test.
  const plat::NvmlReturn rc = cuda ? cuda->nvml_init() : plat::kNvmlErrorUninitialized;
  if (rc != plat::kNvmlSuccess) {
    service_logger()->error("Failed to init NVML: {}", cuda ? cuda->nvml_error_string(rc) : "no GPU runtime");
    return kErrIo;
  }
  return 0;
}

std::string GPUDevice::gpu_uuid_string(const std::uint8_t uuid[16]) {
  std::string s = "GPU-";
  for (int i = 0; i < 16; ++i) {
    s += fmt::format("{:02x}", uuid[i]);
    // The dashes follow bytes 3, 5, 7 and 9, which groups the hex digits 8-4-4-4-12. Bytes 00, 01
    // and so on up to 0f give GPU-00010203-0405-0607-0809-0a0b0c0d0e0f.
    if (i == 3 || i == 5 || i == 7 || i == 9) s += '-';
  }
  return s;
}

std::shared_ptr<GPUDevice> GPUDevice::create(std::shared_ptr<TarvoHandle> handle, int ordinal) {
  auto log = service_logger();
  std::shared_ptr<plat::Cuda> cuda = plat::platform().cuda;
  if (!cuda) {
    log->error("Failed to set current CUDA device");
    return nullptr;
  }
  plat::Cuda& c = *cuda;
  // The code image's registration (what the runtime's static initialisers do).
  if (plat::CudaError rc = register_gpu_image(c)) {
    log->error("Failed to register GPU code image: {}", rc);
    return nullptr;
  }
  if (c.set_device(ordinal)) {
    log->error("Failed to set current CUDA device");
    return nullptr;
  }
  // Device flags apply to the current device, so set_device has to come first. The map-host flag
  // is the one for host memory that is visible to the GPU, which map_host_mem relies on when it
  // asks for a device pointer.
  if (plat::CudaError rc = c.set_device_flags(plat::kCudaDeviceMapHost)) {
    log->error("Failed to set device flag: {}", rc);
    return nullptr;
  }
  if (c.set_device(ordinal)) {
    log->error("Failed to set current CUDA device");
    return nullptr;
  }
  plat::CuDevice cu_dev = 0;
  if (c.cu_device_get(cu_dev, ordinal)) {
    log->error("Failed to get CUdevice");
    return nullptr;
  }
  plat::CuContext ctx = 0;
  // The reference taken here is given back once: by fail when a later check does not pass, or by
  // the destructor after create has succeeded. The returns above this point have nothing to
  // release.
  if (c.cu_device_primary_ctx_retain(ctx, cu_dev)) {
    log->error("Failed to retain primary context");
    return nullptr;
  }
  // From here on every failure releases the retained context.
  auto fail = [&](const std::string& message) -> std::shared_ptr<GPUDevice> {
    log->error("{}", message);
    c.cu_device_primary_ctx_release(cu_dev);
    return nullptr;
  };

  plat::CudaDeviceProp prop;
  if (c.get_device_properties(prop, ordinal)) return fail("Failed to get CUDA device properties");
  const std::string pci_text = fmt::format("{:04x}:{:02x}:{:02x}.0", unsigned(prop.pci_domain_id),
                                           unsigned(prop.pci_bus_id), unsigned(prop.pci_device_id));
  const std::string uuid = gpu_uuid_string(prop.uuid);
  plat::NvmlDevice nvml_dev = 0;
  // NVML may number GPUs differently from CUDA, so the device is looked up by UUID and not by
  // ordinal. The handle itself is dropped; the lookup shows that sm_clock_mhz will find the
  // device. NVML must have been initialised before.
  if (c.nvml_device_get_handle_by_uuid(uuid, nvml_dev)) return fail("Failed to get NVML Device");

  // BAR1 probe.
  bool probe = false;
  // No failure in the probe ends create. A version that cannot be read, a driver below the minimum
  // or a failed allocation leaves probe false, and the device comes up without BAR1 support.
  int driver_version = 0;
  if (plat::CudaError rc = c.driver_get_version(driver_version)) {
    log->error("Failed to get driver version: {}", rc);
  } else if (driver_version < kMinBar1DriverVersion) {
    log->info("Driver have page release bug: {}", driver_version);
  } else {
    plat::DevPtr p = 0;
    if (plat::CuResult rc = c.cu_mem_alloc(p, 1024)) {
      log->error("Failed to allocate device memory: {}", rc);
    } else {
      // The small allocation exists just to be asked for its peer-to-peer tokens. The answer to
      // that query decides the probe, the tokens are not kept, and the memory is freed either way.
      plat::CuP2pTokens tokens;
      probe = c.cu_pointer_get_attribute(tokens, plat::CuPointerAttr::p2p_tokens, p) == plat::kCuSuccess;
      c.cu_mem_free(p);
    }
  }
  log->info("GPU BAR1 support: {}", probe);
  bool bar1 = false;
  std::uint64_t bar1_base = 0, bar1_size = 0;
  if (probe) {
    // The driver's BAR1 set-up is not available on this platform.
    if (bar1_kernel_op_stub(handle, prop.pci_domain_id, prop.pci_bus_id, prop.pci_device_id, &bar1_base,
                            &bar1_size) != 0) {
      log->warn("Failed to setup bar1 support, disable bar1 support");
      // Clears whatever the call may have written, so that a device without BAR1 support reports
      // base 0 and size 0.
      bar1_base = bar1_size = 0;
    } else {
      bar1 = true;
    }
  }

  set_gpu_sm_count(prop.multi_processor_count);
  if (prop.major != 6 && prop.major != 7 && prop.major != 8 && prop.major != 12)
    return fail(fmt::format("Unsupported compute capability: {}.{}", prop.major, prop.minor));
  // The primary grid runs SM count - 3 blocks: a GPU without a multiprocessor for one block has
  // no data path.
  if (prop.multi_processor_count - 3 < 1)
    return fail(fmt::format("Not enough multiprocessors: {}", prop.multi_processor_count));

  std::size_t stack = 0;
  // The limit is raised when it is below 4096 bytes and never lowered: a device already at 8192
  // keeps its value.
  if (c.device_get_limit(stack, plat::CudaLimit::stack_size)) return fail("Unable to get Stack Size");
  if (stack < kMinStackSize && c.device_set_limit(plat::CudaLimit::stack_size, kMinStackSize))
    return fail("Unable to set Stack Size");

  // Both addresses are looked up once and kept for the event list copies. The lookup goes by the
  // address of the host-side symbol object, so it depends on the image registration at the top of
  // create.
  plat::DevPtr nr_addr = 0, list_addr = 0;
  if (plat::CudaError rc = c.get_symbol_address(nr_addr, &gpu_vars::cc_event_nr))
    return fail(fmt::format("Unable to get symbol address of cc_event_nr, {}", c.get_error_string(rc)));
  if (plat::CudaError rc = c.get_symbol_address(list_addr, &gpu_vars::cc_event_list))
    return fail(fmt::format("Unable to get symbol address of cc_event_list, {}", c.get_error_string(rc)));

  int smem = 0, smem_optin = 0;
  if (c.device_get_attribute(smem, plat::CudaDeviceAttr::max_shared_memory_per_block, ordinal))
    return fail("Failed to get MaxSharedMemoryPerBlock attribute");
  if (c.device_get_attribute(smem_optin, plat::CudaDeviceAttr::max_shared_memory_per_block_optin, ordinal))
    return fail("Failed to get MaxSharedMemoryPerBlockOptin attribute");
  log->info("MaxSharedMemoryPerBlock={}, MaxSharedMemoryPerBlockOptin={}", smem, smem_optin);
  // The signs are tested before the casts, since a negative int turned into size_t would become
  // huge and pass the comparison. Both the ordinary and the opt-in maximum must reach 0xC000, that
  // is 49152 bytes.
  if (smem < 0 || smem_optin < 0 || std::size_t(smem) < kMinSharedMemory || std::size_t(smem_optin) < kMinSharedMemory)
    return fail("Not enough shared memory");

  log->info("GPU PCI Device: {}", pci_text);
  // The constructor is private, which rules out make_shared. From here the object's destructor
  // owns the release of the context, so fail must not be used any more. The reference c stays
  // valid after the move below, because cuda_ keeps the runtime alive.
  std::shared_ptr<GPUDevice> d(new GPUDevice);
  d->cuda_ = std::move(cuda);
  d->pci_domain_ = static_cast<std::uint32_t>(prop.pci_domain_id);
  d->pci_bus_ = static_cast<std::uint32_t>(prop.pci_bus_id);
  d->pci_device_ = static_cast<std::uint32_t>(prop.pci_device_id);
  d->ordinal_ = ordinal;
  d->bar1_base_ = bar1_base;
  d->bar1_size_ = bar1_size;
  d->bar1_support_ = bar1;
  d->handle_ = std::move(handle);
  d->uuid_ = uuid;
  d->event_nr_addr_ = nr_addr;
  d->event_list_addr_ = list_addr;
  // Sized for the largest count fetch_event_list accepts, so the buffer never has to grow.
  d->events_ = std::make_unique<std::uint64_t[]>(kCcEventMax);
  return d;
}

GPUDevice::~GPUDevice() {
  // The flush comes first because unregistering host memory is work for the runtime, and the
  // context has to be there for it.
  flush_unmap_queue();
  plat::CuDevice dev = 0;
  if (cuda_->cu_device_get(dev, ordinal_)) {
    service_logger()->error("Failed to get CUdevice");
  } else {
    service_logger()->debug("GPUDevice releasing primary ctx");
    cuda_->cu_device_primary_ctx_release(dev);
  }
}

// CUDA keeps the current device per thread, so a thread other than the one that ran create has to
// call this before its device work. The event list functions do so themselves.
int GPUDevice::select_device() {
  if (plat::CudaError rc = cuda_->set_device(ordinal_)) {
    service_logger()->error("Failed to set current CUDA device: {}", rc);
    return kErrIo;
  }
  return 0;
}

// Ranges are keyed by their physical start and not counted: mapping the same range twice returns
// the same addresses, and a single unmap ends both uses. A known start with another length is
// refused with an empty description, as are a failed mapping and a failed registration.
DmaBufDesc GPUDevice::map_host_mem(std::uint64_t phys, std::uint64_t len, bool ram) {
  auto log = service_logger();
  std::lock_guard g(mu_);
  if (auto it = mapped_.find(phys); it != mapped_.end()) {
    if (it->second.len == len) {
      log->debug("GPUDevice: {}~{} already mapped", as_ptr(phys), len);
      // Asking for a range again cancels its queued unmap. Without this the next flush would take
      // away the mapping just handed out.
      unmap_queue_.erase(phys);
      return {it->second.host, it->second.dev, phys};
    }
    log->error("GPUDevice: {}~{} already mapped with different len {}", as_ptr(phys), len, it->second.len);
    return {};
  }
  void* mapped = ioctl_map_addr(handle_, phys, len);
  if (!mapped) {
    log->error("GPUDevice: failed to mmap {}", as_ptr(phys));
    return {};
  }
  // An NVMe controller's doorbell registers start at register offset 4096.
  const bool doorbells = !ram && len > kPage;
  // For a device window of 16384 bytes mapped at M, the registered part is the 4096 bytes from M +
  // 4096. A window of exactly 4096 bytes, or RAM of any length, is registered whole from M.
  auto* host = static_cast<std::uint8_t*>(mapped) + (doorbells ? kPage : 0);
  const std::uint64_t reg_len = doorbells ? kPage : len;
  const unsigned flags = plat::kCudaHostRegisterPortable | plat::kCudaHostRegisterMapped |
                         (ram ? 0u : plat::kCudaHostRegisterIoMemory);
  plat::DevPtr dev = 0;
  bool ok = true;
  if (plat::CudaError rc = cuda_->host_register(host, reg_len, flags)) {
    log->error("Can not register host address: {}, rc = {}", static_cast<const void*>(host), rc);
    ok = false;
  } else if (plat::CudaError rc2 = cuda_->host_get_device_pointer(dev, host, 0)) {
    cuda_->host_unregister(host);
    log->error("Failed to get device pointer for: {}, rc = {}", static_cast<const void*>(host), rc2);
    ok = false;
  }
  if (!ok) {
    log->error("GPUDevice: failed to register host mem {}: phy={}, len={}", static_cast<const void*>(host),
               as_ptr(phys), len);
    // The driver unmaps the address it mapped, not the registered doorbell page.
    ioctl_unmap_addr(handle_, phys, mapped, len);
    return {};
  }
  const auto host_addr = reinterpret_cast<std::uint64_t>(host);
  // len is the caller's length and not the registered one, since the duplicate check above and the
  // driver's unmap both work with the full range.
  mapped_[phys] = Mapping{host_addr, dev, len, reinterpret_cast<std::uint64_t>(mapped)};
  return {host_addr, dev, phys};
}

// The caller holds mu_ and removes the registry entry itself. The runtime lets go of the pages
// before the driver unmaps them. The two calls take different addresses for a long device window:
// the runtime gets the registered page, the driver the start of its own mapping.
void GPUDevice::unmap_locked(std::uint64_t phys, const Mapping& m, std::uint64_t len) {
  cuda_->host_unregister(reinterpret_cast<void*>(m.host));
  ioctl_unmap_addr(handle_, phys, reinterpret_cast<void*>(m.mapped), len);
}

void GPUDevice::unmap_host_mem(std::uint64_t phys, std::uint64_t len) {
  std::lock_guard g(mu_);
  auto it = mapped_.find(phys);
  if (it == mapped_.end()) {
    service_logger()->error("Physical address not mapped");
    return;
  }
  unmap_locked(phys, it->second, len);
  mapped_.erase(it);
}

void GPUDevice::queue_unmap(std::uint64_t phys, std::uint64_t len) {
  std::lock_guard g(mu_);
  auto it = mapped_.find(phys);
  if (it == mapped_.end()) {
    service_logger()->error("Physical address not mapped");
    return;
  }
  // The entry is copied and stays in mapped_, so the range remains usable until the flush and
  // map_host_mem can still find and revive it. The length argument is used for the log line alone;
  // the flush unmaps with the recorded length.
  unmap_queue_[phys] = it->second;
  service_logger()->debug("GPUDevice: {}~{} queued for unmapping", as_ptr(phys), len);
}

void GPUDevice::flush_unmap_queue() {
  std::lock_guard g(mu_);
  for (const auto& [phys, m] : unmap_queue_) {
    unmap_locked(phys, m, m.len);
    mapped_.erase(phys);
    service_logger()->debug("GPUDevice: {}~{} unmapped", as_ptr(phys), m.len);
  }
  unmap_queue_.clear();
}

std::map<std::uint64_t, GPUDevice::Mapping> GPUDevice::mapped_ranges() const {
  std::lock_guard g(mu_);
  return mapped_;
}

std::map<std::uint64_t, GPUDevice::Mapping> GPUDevice::unmap_queue() const {
  std::lock_guard g(mu_);
  return unmap_queue_;
}

// count is the number of events the caller has dealt with. With count 3 and 5 events now on the
// device, keep is 2, entries 3 and 4 move to the front, the other three places are zeroed, and the
// device count becomes 2.
int GPUDevice::clear_event_list(std::uint32_t count) {
  auto log = service_logger();
  if (count > kCcEventMax) {
    log->error("Invalid event number: {}", count);
    return kErrInvalid;
  }
  if (int rc = select_device()) {
    log->error("{} Failed to select device", "clear_event_list");
    return rc;
  }
  plat::Cuda& c = *cuda_;
  PrivateStream s(c);
  if (s.rc()) {
    log->error("{} Failed to create copy stream, {}", "clear_event_list", c.get_error_string(s.rc()));
    return kErrIo;
  }
  // The host buffer is wiped as well, which is why a list pointer from an earlier fetch no longer
  // shows its events after this call.
  std::memset(events_.get(), 0, kCcEventMax * 8);
  // Events the kernels appended after the caller's fetch stay: they move to the front of the list
  // and the count keeps them, so the next fetch finds them.
  std::uint32_t now_nr = 0;
  plat::CudaError rc = c.memcpy_async(reinterpret_cast<std::uint64_t>(&now_nr), event_nr_addr_, 4,
                                      plat::CudaMemcpyKind::device_to_host, s.get());
  if (rc == 0) rc = c.stream_synchronize(s.get());
  std::uint32_t keep = 0;
  // When nothing was appended, these zeros overwrite the handled entries. With count 0 and no new
  // events the list is empty and just the counter is written.
  std::vector<std::uint64_t> list(count, 0);
  if (rc == 0 && now_nr > count && now_nr <= kCcEventMax) {
    keep = now_nr - count;
    list.assign(now_nr, 0);
    rc = c.memcpy_async(reinterpret_cast<std::uint64_t>(list.data()), event_list_addr_, std::size_t(now_nr) * 8,
                        plat::CudaMemcpyKind::device_to_host, s.get());
    if (rc == 0) rc = c.stream_synchronize(s.get());
    if (rc == 0) {
      std::vector<std::uint64_t> moved(now_nr, 0);
      std::memcpy(moved.data(), list.data() + count, std::size_t(keep) * 8);
      list.swap(moved);
    }
  }
  if (rc) {
    log->error("Unable to read cc_event_nr, {}", c.get_error_string(rc));
    return kErrIo;
  }
  if (!list.empty()) {
    if ((rc = c.memcpy_async(event_list_addr_, reinterpret_cast<std::uint64_t>(list.data()), list.size() * 8,
                             plat::CudaMemcpyKind::host_to_device, s.get()))) {
      log->error("Unable to zero out cc_event_list, {}", c.get_error_string(rc));
      return kErrIo;
    }
  }
  // Queued after the list on the same stream, so the device gets the new entries before the count
  // that covers them. If the list copy cannot be queued, the function has already returned and the
  // counter is untouched.
  if ((rc = c.memcpy_async(event_nr_addr_, reinterpret_cast<std::uint64_t>(&keep), 4,
                           plat::CudaMemcpyKind::host_to_device, s.get()))) {
    log->error("Unable to zero out cc_event_nr, {}", c.get_error_string(rc));
    return kErrIo;
  }
  if ((rc = c.stream_synchronize(s.get()))) {
    log->error("Failed to synchronize stream after clear event list, {}", c.get_error_string(rc));
    return kErrIo;
  }
  return 0;
}

int GPUDevice::fetch_event_list(std::uint32_t& count, const std::uint64_t*& list) {
  auto log = service_logger();
  count = 0;
  list = nullptr;
  if (int rc = select_device()) {
    log->error("{} Failed to select device", "fetch_event_list");
    return rc;
  }
  plat::Cuda& c = *cuda_;
  PrivateStream s(c);
  if (s.rc()) {
    log->error("{} Failed to create copy stream, {}", "fetch_event_list", c.get_error_string(s.rc()));
    return kErrIo;
  }
  std::uint32_t nr = 0;
  plat::CudaError rc = c.memcpy_async(reinterpret_cast<std::uint64_t>(&nr), event_nr_addr_, 4,
                                      plat::CudaMemcpyKind::device_to_host, s.get());
  if (rc == 0) rc = c.stream_synchronize(s.get());
  if (rc) {
    log->error("Unable to copy cc_event_nr, {}", c.get_error_string(rc));
    return kErrIo;
  }
  // An empty list gives the same code as a failed copy, but without a log line. A return of 0
  // therefore means at least one event.
  if (nr == 0) return kErrIo;
  if (nr > kCcEventMax) {
    log->error("Reported invalid event number: {}", nr);
    return kErrIo;
  }
  if ((rc = c.memcpy_async(reinterpret_cast<std::uint64_t>(events_.get()), event_list_addr_, std::size_t(nr) * 8,
                           plat::CudaMemcpyKind::device_to_host, s.get()))) {
    log->error("Unable to copy cc_event_list, {}", c.get_error_string(rc));
    return kErrIo;
  }
  if ((rc = c.stream_synchronize(s.get()))) {
    log->error("Failed to synchronize stream after fetch event list, {}", c.get_error_string(rc));
    return kErrIo;
  }
  // The outputs are set after the last synchronisation, so the caller never sees a count for data
  // that has not arrived. The list points into events_, which the object owns.
  count = nr;
  list = events_.get();
  return 0;
}

unsigned GPUDevice::sm_clock_mhz() {
  plat::NvmlDevice dev = 0;
  if (plat::NvmlReturn rc = cuda_->nvml_device_get_handle_by_uuid(uuid_, dev)) {
    service_logger()->error("Failed to get NVML Device {}", cuda_->nvml_error_string(rc));
    return 0;
  }
  unsigned mhz = 0;
  if (plat::NvmlReturn rc = cuda_->nvml_device_get_clock_info(dev, plat::NvmlClockType::sm, mhz)) {
    service_logger()->error("Failed to get GPU clock {}", cuda_->nvml_error_string(rc));
    return 0;
  }
  return mhz;
}
