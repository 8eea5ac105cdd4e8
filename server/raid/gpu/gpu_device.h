#pragma once

// GPUDevice: the service's handle on the GPU that runs the RAID engine. Selects the GPU for the
// runtime, keeps its primary context retained, checks that the GPU and its driver meet the
// engine's needs, makes physical memory ranges visible to the GPU (with a registry of what is
// mapped and a queue of ranges to unmap once the kernels are idle), reads and clears the
// consistency-check event list the kernels fill, and reads the SM clock.
//
// Functions returning int give 0 or a negated service error (common/errors.h) unless their
// comment names another number space.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "hw/driver/dma_buf.h"
#include "hw/driver/tarvo_handle.h"
#include "hw/drives/gpu_views.h"
#include "plat/cuda.h"

// The GPU's multiprocessor count, stored by GPUDevice::create (read by the kernel launcher).
[[nodiscard]] int gpu_sm_count();
void set_gpu_sm_count(int count);

// Initialises the GPU management library once in the process (GPUDevice::create expects it):
// 0, or -5 after logging "Failed to init NVML: {}".
[[nodiscard]] int gpu_nvml_init();

// The drives see it as their doorbell mapper.
class GPUDevice final : public DoorbellMapper {
 public:
  // One range made visible to the GPU.
  struct Mapping {
    std::uint64_t host = 0;     // registered host address (the doorbell page for device memory)
    std::uint64_t dev = 0;      // device address of `host`
    std::uint64_t len = 0;
    std::uint64_t mapped = 0;   // where the driver mapped the range (what its unmap takes)
  };

  // Null on failure (logged); the primary context is then released again.
  static std::shared_ptr<GPUDevice> create(std::shared_ptr<TarvoHandle> handle, int ordinal);
  ~GPUDevice() override;
  GPUDevice(const GPUDevice&) = delete;
  GPUDevice& operator=(const GPUDevice&) = delete;

  // Makes the device current for the calling thread: 0 or -5.
  [[nodiscard]] int select_device();

  // Maps a physical range for the GPU; `ram` is false for device memory (an NVMe controller's
  // register window, of which only the doorbell page at 4096 is registered when it is longer).
  DmaBufDesc map_host_mem(std::uint64_t phys, std::uint64_t len, bool ram) override;
  void unmap_host_mem(std::uint64_t phys, std::uint64_t len);
  void queue_unmap(std::uint64_t phys, std::uint64_t len) override;
  void flush_unmap_queue();

  // Consistency-check events: 0, -22 (count above 8192) or -5.
  [[nodiscard]] int clear_event_list(std::uint32_t count);
  // On success `count` events at `list` (valid until the next fetch or clear); 0 / null on failure.
  [[nodiscard]] int fetch_event_list(std::uint32_t& count, const std::uint64_t*& list);

  // The current SM clock in MHz, 0 on failure.
  unsigned sm_clock_mhz();

  static std::string gpu_uuid_string(const std::uint8_t uuid[16]);

  std::uint32_t pci_domain() const { return pci_domain_; }
  std::uint32_t pci_bus() const { return pci_bus_; }
  std::uint32_t pci_device() const { return pci_device_; }
  [[nodiscard]] int ordinal() const { return ordinal_; }
  std::uint64_t bar1_base() const { return bar1_base_; }
  std::uint64_t bar1_size() const { return bar1_size_; }
  bool bar1_support() const { return bar1_support_; }
  const std::string& uuid() const { return uuid_; }
  const std::shared_ptr<TarvoHandle>& handle() const { return handle_; }

  // Snapshots of the registry (tests, diagnostics).
  std::map<std::uint64_t, Mapping> mapped_ranges() const;
  std::map<std::uint64_t, Mapping> unmap_queue() const;

 private:
  GPUDevice() = default;
  void unmap_locked(std::uint64_t phys, const Mapping& m, std::uint64_t len);

  std::shared_ptr<plat::Cuda> cuda_;
  std::uint32_t pci_domain_ = 0, pci_bus_ = 0, pci_device_ = 0;
  int ordinal_ = 0;
  std::uint64_t bar1_base_ = 0, bar1_size_ = 0;
  bool bar1_support_ = false;
  std::shared_ptr<TarvoHandle> handle_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, Mapping> mapped_;
  std::map<std::uint64_t, Mapping> unmap_queue_;
  std::string uuid_;
  std::uint64_t event_nr_addr_ = 0;
  std::uint64_t event_list_addr_ = 0;
  std::unique_ptr<std::uint64_t[]> events_;
};
