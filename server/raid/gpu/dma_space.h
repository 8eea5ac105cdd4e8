#pragma once

// DMASpace: the memory the kernel driver, the service and the GPU kernels share. Fetches the
// driver's DMA pool and queue-memory descriptions, maps all of it into the service and for the
// GPU (GPUDevice::map_host_mem), builds the address-offset table the GPU uses to turn pool
// physical addresses into its own, and hands out the three addresses of each queue buffer.
// Read-only once set up, so the accessors take no lock. The drives see it as their queue memory.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "hw/driver/dma_buf.h"
#include "hw/driver/records.h"
#include "hw/driver/tarvo_handle.h"
#include "hw/drives/gpu_views.h"

class GPUDevice;

// Host buffers of the queue memory, indexed as in PreallocMem.
inline constexpr std::size_t kDmaHostBuffers = 5221;
inline constexpr std::size_t kAddrOffsEntries = 512;
using AddrOffs = std::array<std::int64_t, kAddrOffsEntries>;

// Size of host buffer i.
std::uint64_t dma_host_buffer_size(std::size_t i);

class DMASpace final : public DriveQueueMemory {
 public:
  // Null on failure, with nothing left mapped.
  static std::shared_ptr<DMASpace> setup(std::shared_ptr<TarvoHandle> handle, std::shared_ptr<GPUDevice> gpu);
  ~DMASpace() override;
  DMASpace(const DMASpace&) = delete;
  DMASpace& operator=(const DMASpace&) = delete;

  const DmaBufDesc& ipc_page() const { return bufs_[0]; }
  const DmaBufDesc& dg_sq_buf(int dg, int q) const { return bufs_[1 + 128 * dg + q - 1]; }
  const DmaBufDesc& dg_cq_buf(int dg, int q) const { return bufs_[513 + 128 * dg + q - 1]; }
  const DmaBufDesc& dg_doorbell_page(int dg) const { return bufs_[5217 + dg]; }
  // The host-memory flag does not change the result: all buffers are host memory.
  const DmaBufDesc& pd_sq_buf(int slot, int q, bool host_mem = true) const override {
    return bufs_[1025 + 65 * slot + q - 1];
  }
  const DmaBufDesc& pd_cq_buf(int slot, int q, bool host_mem = true) const override {
    return bufs_[3105 + 65 * slot + q - 1];
  }
  const DmaBufDesc& pd_doorbell_page(int slot) const override { return bufs_[5185 + slot]; }
  void setup_pd_queue_pair(int slot, int q, std::uint32_t stride, const DmaBufDesc& doorbell, const DmaBufDesc& sq,
                           const DmaBufDesc& cq, NVMeQpChangeSet& changed) override;
  const DmaBufDesc& host_buffer(std::size_t i) const { return bufs_[i]; }

  const TARVO_DMA_Pool& dma_pool() const { return *pool_; }
  const AddrOffs& addr_offs() const { return *offs_; }

 private:
  DMASpace() = default;

  std::shared_ptr<TarvoHandle> handle_;
  std::shared_ptr<GPUDevice> gpu_;
  std::unique_ptr<DmaBufDesc[]> bufs_;
  std::unique_ptr<TARVO_DMA_Pool> pool_;
  std::unique_ptr<AddrOffs> offs_;
};
