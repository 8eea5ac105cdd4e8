/*
 * Maps the driver's per-node memory pools and a fixed set of host buffers into one GPU, and keeps
 * them mapped for the life of a DMASpace. Setup checks the pool record, maps the pools, then maps
 * the buffers; a failed step undoes the earlier mappings and returns null. The object is built
 * only after the last mapping succeeds, so its destructor can unmap without checking. Until then
 * the offset table doubles as the record of which pools are mapped.
 */
#include "raid/gpu/dma_space.h"

#include <new>

#include "common/logger.h"
#include "hw/driver/channel.h"
#include "raid/gpu/gpu_device.h"
#include "raid/gpu/ipc_page.h"

namespace {

constexpr std::uint64_t kPage = 4096;

// The order in which setup maps the host buffers (and destruction unmaps them).
std::vector<std::size_t> mapping_order() {
  // Buffers of two neighbouring ranges are interleaved: 0, 1, 513, 2, 514 and so on to 512, 1024,
  // then 1025, 3105 up to 3104, 5184, and the rest in sequence. The bounds match the size steps of
  // dma_host_buffer_size; change them together.
  std::vector<std::size_t> order;
  order.reserve(kDmaHostBuffers);
  order.push_back(0);
  for (std::size_t i = 0; i < 512; ++i) {
    order.push_back(1 + i);
    order.push_back(513 + i);
  }
  for (std::size_t j = 0; j < 2080; ++j) {
    order.push_back(1025 + j);
    order.push_back(3105 + j);
  }
  for (std::size_t i = 5185; i < kDmaHostBuffers; ++i) order.push_back(i);
  return order;
}

// Unmaps the node pools that setup mapped (their offsets are set).
void unmap_pools(GPUDevice& gpu, const TARVO_DMA_Pool& pool, const AddrOffs& offs) {
  // Also runs for a record that setup has just rejected, so the count is clamped and bad node ids
  // are skipped before they index the tables.
  const std::uint32_t n = std::min<std::uint32_t>(pool.nr_nodes, TARVO_MAX_NUMA_NODES);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint8_t node = pool.node_ids[i];
    if (node >= TARVO_MAX_NUMA_NODES) continue;
    // An offset still at -1 means the pool was not mapped. The two pools are tested separately
    // because the first may be mapped when the second fails.
    if (offs[node] != -1) gpu.unmap_host_mem(pool.kern_pool[node], std::uint64_t(pool.kern_pages) * kPage);
    if (offs[256 + node] != -1) gpu.unmap_host_mem(pool.gpu_pool[node], std::uint64_t(pool.gpu_pages) * kPage);
  }
}

}  // namespace

std::uint64_t dma_host_buffer_size(std::size_t i) {
  // Mapping and unmapping both take their sizes from here, so the two agree. Index 512 gives 65536
  // bytes, 513 gives 16384.
  if (i == 0) return 4096;
  if (i <= 512) return 65536;
  if (i <= 1024) return 16384;
  if (i <= 3104) return 32768;
  if (i <= 5184) return 8192;
  return 4096;
}

std::shared_ptr<DMASpace> DMASpace::setup(std::shared_ptr<TarvoHandle> handle, std::shared_ptr<GPUDevice> gpu) {
  auto log = service_logger();
  std::unique_ptr<TARVO_DMA_Pool> pool(new (std::nothrow) TARVO_DMA_Pool{});
  std::unique_ptr<AddrOffs> offs(new (std::nothrow) AddrOffs);
  std::unique_ptr<DmaBufDesc[]> bufs(new (std::nothrow) DmaBufDesc[kDmaHostBuffers]);
  // Returns directly instead of through fail, which dereferences these pointers.
  if (!pool || !offs || !bufs || !gpu) {
    log->error("Failed to allocate required metadata");
    return nullptr;
  }
  // The table is allocated without an initializer, and unmap_pools takes anything but -1 as
  // mapped, so this must come before the first use of fail.
  offs->fill(-1);
  auto fail = [&](const char* message) -> std::shared_ptr<DMASpace> {
    if (message) log->error("{}", message);
    unmap_pools(*gpu, *pool, *offs);
    return nullptr;
  };

  if (ioctl_get_dma_pool(handle, pool.get()) != 0) return fail("Failed to get DMA pool from kernel");
  // The record comes from the driver: its counts and node ids index fixed tables.
  if (pool->nr_nodes > TARVO_MAX_NUMA_NODES) {
    log->error("DMA pool reports {} nodes, at most {}", std::uint32_t(pool->nr_nodes), TARVO_MAX_NUMA_NODES);
    return fail("Failed to get DMA pool from kernel");
  }
  for (std::uint32_t i = 0; i < pool->nr_nodes; ++i) {
    if (pool->node_ids[i] >= TARVO_MAX_NUMA_NODES) {
      log->error("DMA pool pair {} names node {}, at most {}", i, pool->node_ids[i], TARVO_MAX_NUMA_NODES - 1);
      return fail("Failed to get DMA pool from kernel");
    }
  }
  for (std::uint32_t i = 0; i < pool->nr_nodes; ++i) {
    const std::uint8_t node = pool->node_ids[i];
    // Offsets are the mapped address minus the physical one, with device and host kept 128 slots
    // apart. Physical 0x100000 mapped at device 0x300000 stores 0x200000; a lower device address
    // gives a negative offset.
    const std::uint64_t kphys = pool->kern_pool[node];
    const DmaBufDesc k = gpu->map_host_mem(kphys, std::uint64_t(pool->kern_pages) * kPage, true);
    if (!k.ok()) return fail("Failed to map Kern DMA pools from kernel");
    (*offs)[node] = std::int64_t(k.dev - kphys);
    (*offs)[128 + node] = std::int64_t(k.host - kphys);
    log->debug("DMA Kern pool node {}: PGNR: {}, Kernel Address: {:#x}, User Address: {:#x}, Device Address: {:x}",
               node, std::uint32_t(pool->kern_pages), kphys, k.host, k.dev);
    const std::uint64_t gphys = pool->gpu_pool[node];
    const DmaBufDesc gb = gpu->map_host_mem(gphys, std::uint64_t(pool->gpu_pages) * kPage, true);
    // The kernel pool of this node already has its offsets here, so fail unmaps it along with the
    // earlier nodes.
    if (!gb.ok()) return fail("Failed to map GPU DMA pools from kernel");
    (*offs)[256 + node] = std::int64_t(gb.dev - gphys);
    (*offs)[384 + node] = std::int64_t(gb.host - gphys);
    log->debug("DMA GPU pool node {}: PGNR: {}, Kernel Address: {:#x}, User Address: {:#x}, Device Address: {:x}",
               node, std::uint32_t(pool->gpu_pages), gphys, gb.host, gb.dev);
  }

  std::unique_ptr<PreallocMem> pre(new (std::nothrow) PreallocMem{});
  if (!pre) return fail("Failed to allocate required metadata");
  if (ioctl_get_prealloc_mem(handle, pre.get()) != 0) return fail("Failed to get DMA addrs from kernel");

  const std::vector<std::size_t> order = mapping_order();
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t i = order[k];
    bufs[i] = gpu->map_host_mem(pre->addr[i], dma_host_buffer_size(i), true);
    if (!bufs[i].ok()) {
      // Undoes only the steps before k: if the third step (k = 2, buffer 513) fails, buffers 0 and
      // 1 are unmapped. The pools follow in fail, which gets no message and so logs nothing.
      for (std::size_t u = 0; u < k; ++u) gpu->unmap_host_mem(pre->addr[order[u]], dma_host_buffer_size(order[u]));
      return fail(nullptr);
    }
  }

  std::shared_ptr<DMASpace> d(new DMASpace);
  d->handle_ = std::move(handle);
  d->gpu_ = std::move(gpu);
  d->bufs_ = std::move(bufs);
  d->pool_ = std::move(pool);
  d->offs_ = std::move(offs);
  return d;
}

DMASpace::~DMASpace() {
  // The address list used in setup is gone by now, so the addresses come from the stored
  // descriptors. The buffers go before the pools, the reverse of setup, and the shared gpu_ keeps
  // the device alive meanwhile.
  for (std::size_t i : mapping_order()) gpu_->unmap_host_mem(bufs_[i].phys, dma_host_buffer_size(i));
  // The count and node ids need no check here, since setup rejects a record with values out of
  // range.
  for (std::uint32_t i = 0; i < pool_->nr_nodes; ++i) {
    const std::uint8_t node = pool_->node_ids[i];
    gpu_->unmap_host_mem(pool_->kern_pool[node], std::uint64_t(pool_->kern_pages) * kPage);
    gpu_->unmap_host_mem(pool_->gpu_pool[node], std::uint64_t(pool_->gpu_pages) * kPage);
  }
}

void DMASpace::setup_pd_queue_pair(int slot, int q, std::uint32_t stride, const DmaBufDesc& doorbell,
                                   const DmaBufDesc& sq, const DmaBufDesc& cq, NVMeQpChangeSet& changed) {
  // The queue number goes in twice, as part of the pair's index and cut to 16 bits, so q must lie
  // within 0 to 65535 to arrive unchanged.
  setup_nvme_qp(pd_qp_index(slot, q), std::uint16_t(q), stride, doorbell, sq, cq, QpKind::physical_drive, changed);
}
