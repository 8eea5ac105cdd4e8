// DMA space on the simulated miniport and GPU: pools and offsets, the host buffers and their
// accessors, rollback of a failed set-up, node numbers from the driver's record.
#include <cstring>
#include <vector>

#include "gpu_fixture.h"

namespace gputest {
namespace {

using tarvo_test::LogCapture;

class DmaSpaceTest : public GpuFixture {
 protected:
  void SetUp() override {
    GpuFixture::SetUp();
    edit_world([](sim::Json& w) { w["machine"]["numa_nodes"] = 2; });
    // The miniport lays out its arena when the machine is made: make it again for two nodes.
    handle.reset();
    mp.reset();
    gpu_sim.reset();
    start_machine();
    mp = sim::Miniport::of(machine());
    gpu_sim = sim::GpuSim::of(machine());
    gpu_sim->nvml_init();
    handle = open_tarvo_handle();
    ASSERT_TRUE(handle);
    gpu = GPUDevice::create(handle, 0);
    ASSERT_TRUE(gpu);
    ASSERT_EQ(ioctl_get_dma_pool(handle, &pool), 0);
    ASSERT_EQ(ioctl_get_prealloc_mem(handle, &pre), 0);
    ASSERT_EQ(pool.nr_nodes, 2u);
  }
  // Answers the driver's pool description with `p` on the next set-up.
  void answer_pool(const TARVO_DMA_Pool& p) {
    std::vector<std::uint8_t> bytes(sizeof(p));
    std::memcpy(bytes.data(), &p, sizeof(p));
    mp->answer_odd(IOCTL_GET_DMA_POOL, bytes, 1);
  }
  void answer_prealloc(const PreallocMem& m) {
    std::vector<std::uint8_t> bytes(sizeof(m));
    std::memcpy(bytes.data(), &m, sizeof(m));
    mp->answer_odd(IOCTL_GET_PREALLOC_MEM, bytes, 1);
  }
  // Pool pairs on node ids 0 and 3 (the arena's ranges of nodes 0 and 1).
  TARVO_DMA_Pool nodes_0_and_3() const {
    TARVO_DMA_Pool p = pool;
    p.node_ids[1] = 3;
    p.kern_pool[3] = pool.kern_pool[1];
    p.gpu_pool[3] = pool.gpu_pool[1];
    p.kern_table[3] = pool.kern_table[1];
    p.gpu_table[3] = pool.gpu_table[1];
    p.kern_pool[1] = p.gpu_pool[1] = p.kern_table[1] = p.gpu_table[1] = 0;
    return p;
  }
  void expect_nothing_mapped() {
    EXPECT_EQ(mp->mappings(), 0u);
    EXPECT_EQ(gpu_sim->registered_host_ranges(), 0u);
    EXPECT_TRUE(gpu->mapped_ranges().empty());
  }

  TARVO_DMA_Pool pool{};
  PreallocMem pre{};
};

TEST_F(DmaSpaceTest, MapsPoolsAndBuffersAndUnmapsThemWhenGone) {
  answer_pool(nodes_0_and_3());
  dma = DMASpace::setup(handle, gpu);
  ASSERT_TRUE(dma);
  const AddrOffs& offs = dma->addr_offs();
  for (int i = 0; i < 512; ++i) {
    const bool set = i == 0 || i == 3 || i == 128 || i == 131 || i == 256 || i == 259 || i == 384 || i == 387;
    EXPECT_EQ(offs[std::size_t(i)] != -1, set) << i;
  }
  const auto kern3 = gpu->mapped_ranges().at(pool.kern_pool[1]);
  EXPECT_EQ(offs[131], std::int64_t(kern3.host - pool.kern_pool[1]));
  EXPECT_EQ(offs[3], std::int64_t(kern3.dev - pool.kern_pool[1]));
  EXPECT_EQ(mp->mappings(), 4u + kDmaHostBuffers);

  // Accessors: index arithmetic of the queue memory.
  EXPECT_EQ(dma->pd_sq_buf(2, 1, false), dma->host_buffer(1025 + 130));
  EXPECT_EQ(dma->pd_cq_buf(31, 65, true), dma->host_buffer(5184));
  EXPECT_EQ(dma->dg_cq_buf(3, 128), dma->host_buffer(1024));
  EXPECT_EQ(dma->dg_sq_buf(0, 1), dma->host_buffer(1));
  EXPECT_EQ(dma->dg_doorbell_page(0), dma->host_buffer(5217));
  EXPECT_EQ(dma->pd_doorbell_page(31), dma->host_buffer(5216));
  EXPECT_EQ(dma->ipc_page().phys, pre.addr[0]);
  EXPECT_EQ(dma->host_buffer(3105).phys, pre.addr[3105]);
  EXPECT_EQ(dma->ipc_page().host, reinterpret_cast<std::uint64_t>(mp->arena_host_address(pre.addr[0])));
  EXPECT_TRUE(gpu_sim->host_view(dma->dg_sq_buf(1, 7).dev, 65536));

  dma.reset();
  expect_nothing_mapped();
}

TEST_F(DmaSpaceTest, FailedPoolMappingUnmapsWhatWasMapped) {
  TARVO_DMA_Pool p = nodes_0_and_3();
  p.gpu_pool[3] = 0x1000;  // outside the driver's memory: its map fails
  answer_pool(p);
  LogCapture log;
  EXPECT_FALSE(DMASpace::setup(handle, gpu));
  EXPECT_TRUE(log.has_line("error Failed to map GPU DMA pools from kernel"));
  expect_nothing_mapped();
}

TEST_F(DmaSpaceTest, FailedBufferMappingUnmapsEverythingMappedBefore) {
  PreallocMem bad = pre;
  const std::size_t j = 5;
  bad.addr[3105 + j] = 0x1000;
  answer_prealloc(bad);
  LogCapture log;
  EXPECT_FALSE(DMASpace::setup(handle, gpu));
  // Buffer 0, the 1024 group queues and 2 * 5 + 1 drive queues were mapped, then unmapped.
  EXPECT_EQ(log.count("GPUDevice: failed to mmap"), 1);
  expect_nothing_mapped();
}

TEST_F(DmaSpaceTest, DriverRecordsAreCheckedBeforeTheyIndexTables) {
  const struct {
    const char* what;
    std::uint32_t nodes;
    std::uint8_t node_id;
  } table[] = {{"node id 128", 2, 128}, {"node id 255", 2, 255}, {"129 pool pairs", 129, 1}};
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    TARVO_DMA_Pool p = pool;
    p.nr_nodes = row.nodes;
    p.node_ids[1] = row.node_id;
    answer_pool(p);
    LogCapture log;
    EXPECT_FALSE(DMASpace::setup(handle, gpu));
    EXPECT_TRUE(log.has_line("error Failed to get DMA pool from kernel"));
    expect_nothing_mapped();
  }
  mp->fail_command(IOCTL_GET_PREALLOC_MEM, 31, 1);
  LogCapture log;
  EXPECT_FALSE(DMASpace::setup(handle, gpu));
  EXPECT_TRUE(log.has_line("error Failed to get DMA addrs from kernel"));
  expect_nothing_mapped();
}

}  // namespace
}  // namespace gputest
