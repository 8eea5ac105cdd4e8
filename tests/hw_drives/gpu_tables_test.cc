// Drives with the GPU engine up: doorbell windows and forwarding pages, the queue-pair table, the
// control-page mirror, and the doorbell mapping across hot removal and re-attach.

#include <cstring>

#include "drive_fixture.h"
#include "hw/drives/nvme_pci_drive.h"
#include "hw/drives/other_drives.h"
#include "raid/gpu/dma_space.h"
#include "raid/gpu/gpu_device.h"
#include "raid/gpu/ipc_page.h"
#include "sim/gpu_sim.h"

namespace drivetest {
namespace {

// Given both to the simulated disk and, as the guid, to the SCSI drive's config, so the two must
// stay the same.
constexpr const char* kSasWwid = "naa.5000C50000000001";

// small_world has no NVMe controller, so the two added here are the ones the tests address as 0
// and 1. The SAS disk is there for the block drive test.
Json gpu_world() {
  Json w = small_world();
  sim::NvmeControllerSpec spec;
  spec.size_bytes = kGiB;
  sim::add_nvme_controller(w, spec);
  sim::add_nvme_controller(w, spec);
  w["disks"].push_back(sas_disk("sas1", 3, kSasWwid));
  return w;
}

// DriveTest::create passes null for the DMA space and the GPU; the drives made here get both, and
// mirror their state into the control page inside the DMA space instead of the fixture's byte
// array.
class GpuTables : public DriveTest {
 protected:
  // The order matters: the DMA space is set up on the GPU device, and the control page lies in the
  // DMA space. A failed ASSERT returns early and leaves the later members null.
  void SetUp() override {
    start(gpu_world());
    auto gpu_sim = sim::GpuSim::of(machine());
    ASSERT_TRUE(gpu_sim);
    ASSERT_EQ(gpu_sim->nvml_init(), 0);
    gpu = GPUDevice::create(handle, 0);
    ASSERT_TRUE(gpu);
    dma = DMASpace::setup(handle, gpu);
    ASSERT_TRUE(dma);
    // Fills the table with ones so that an entry nobody has written shows ready as 0xFF, where a
    // written one shows 1.
    fill_nvme_qp_table_ones();
    page = ipc_page_at(dma->ipc_page().host);
    // Starting from zero means that a nonzero value found here later was put there by a drive.
    std::memset(static_cast<void*>(page), 0, sizeof(IPCPage));
  }
  // The DMA space was built on the GPU device, so it is let go first. The tests' drives are locals
  // and are already gone, and the machine stops later, in DriveTest's destructor.
  void TearDown() override {
    dma.reset();
    gpu.reset();
  }
  std::unique_ptr<TarvoPhysicalDrive> make(const tvapi::PhysicalDriveConfig& c) {
    return create_physical_drive(handle, dma, gpu, nullptr, page, tarvo_test::process_event_sink(), c);
  }
  // The downcast holds because the config asks for PDT_NVME_PCI. The controller's id doubles as
  // the pd_id, which is why log lines about controller 1 say PD1.
  std::unique_ptr<NVMePCIDrive> nvme(std::int64_t id, uint32_t flags = 0) {
    auto pd = make(config(tvapi::PDT_NVME_PCI, nqn(id), int(id), flags));
    return std::unique_ptr<NVMePCIDrive>(static_cast<NVMePCIDrive*>(pd.release()));
  }
  // Both lookups take the physical address at which a window starts. A released window is queued
  // first, and flush_unmap_queue then takes it out of the mapped ranges.
  bool mapped(uint64_t phys) { return gpu->mapped_ranges().count(phys) != 0; }
  bool queued(uint64_t phys) { return gpu->unmap_queue().count(phys) != 0; }

  // The entries of one drive's queues as reset_qps writes them.
  void expect_queue_pairs(TarvoPhysicalDrive& pd, const NVMeQpChangeSet& changed, const DmaBufDesc& base,
                          uint32_t stride) {
    ASSERT_EQ(changed.size(), pd.nrq());
    // Queue ids start at 1 because NVMe keeps id 0 for the admin queue pair.
    for (uint32_t q = 1; q <= pd.nrq(); ++q) {
      SCOPED_TRACE(q);
      const int index = pd_qp_index(pd.instance(), int(q));
      ASSERT_EQ(changed.count(index), 1u);
      const NVMeQueuePair& e = nvme_qp_table()[size_t(index)];
      EXPECT_EQ(e.qid, q);
      EXPECT_EQ(e.ready, 1);
      // NVMe doorbells come in pairs, submission before completion, one stride apart. With stride
      // 4, queue 1 has them at base + 8 and base + 12, and queue 2 at base + 16 and base + 20. The
      // offsets are the same for the host and the device address.
      EXPECT_EQ(e.sq_db_host, base.host + 2 * q * stride);
      EXPECT_EQ(e.sq_db_dev, base.dev + 2 * q * stride);
      EXPECT_EQ(e.cq_db_host, base.host + (2 * q + 1) * stride);
      EXPECT_EQ(e.cq_db_dev, base.dev + (2 * q + 1) * stride);
      EXPECT_EQ(e.sq_phys, dma->pd_sq_buf(pd.instance(), int(q)).phys);
      EXPECT_EQ(e.cq_host, dma->pd_cq_buf(pd.instance(), int(q)).host);
    }
    // The next instance's entries stay untouched.
    EXPECT_EQ(nvme_qp_table()[size_t(pd_qp_index(pd.instance(), int(pd.nrq()) + 1))].ready, 0xFF);
  }

  std::shared_ptr<GPUDevice> gpu;
  std::shared_ptr<DMASpace> dma;
  IPCPage* page = nullptr;
};

TEST_F(GpuTables, OwnDoorbellWindowFeedsTheQueuePairs) {
  auto pd = nvme(0);
  ASSERT_EQ(pd->state(), tvapi::PDS_UNCONFIGURED_GOOD);
  // Creating the drive is enough to fill the page: no doorbell is mapped yet. The rebuild position
  // is the all-ones value that config() sets.
  EXPECT_EQ(page->get_pd_state(pd->instance()), tvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(page->get_rebuild_pos(pd->instance()), ~0ull);

  pd->map_doorbell();
  // An NVMe controller's doorbell registers start 4096 bytes (0x1000) into its register space.
  const uint64_t window = pd->query.bar0 + 4096;
  EXPECT_EQ(pd->doorbell.phys, window);
  EXPECT_TRUE(mapped(window));
  DmaBufDesc base;
  pd->get_doorbell_base(base);
  EXPECT_EQ(base, pd->doorbell);
  EXPECT_TRUE(log.contains("debug PD0: mapped doorbell address"));
  pd->map_doorbell();  // already mapped: nothing to do
  EXPECT_EQ(log.count("PD0: mapping doorbell address"), 1);

  NVMeQpChangeSet changed;
  pd->reset_qps(changed);
  expect_queue_pairs(*pd, changed, base, pd->get_doorbell_stride());

  // Joining with true puts the drive into rebuild; the forwarding test joins with false and ends
  // up online.
  pd->join_dg(1, true);
  EXPECT_EQ(page->get_pd_state(pd->instance()), tvapi::PDS_REBUILD);
  pd->update_rebuild_progress(1234);
  EXPECT_EQ(page->get_rebuild_pos(pd->instance()), 1234u);

  // Released: the window waits for the GPU to be idle before it goes.
  pd.reset();
  EXPECT_TRUE(queued(window));
  gpu->flush_unmap_queue();
  EXPECT_FALSE(mapped(window));
}

TEST_F(GpuTables, HotRemovalLetsTheWindowGoAndReAttachComparesTheRegisterBase) {
  auto pd = nvme(0);
  pd->map_doorbell();
  const uint64_t window = pd->doorbell.phys;
  // A zero address would make the queue checks below meaningless.
  ASSERT_NE(window, 0u);

  EXPECT_EQ(pd->hotremove(), 0);
  // The drive forgets its window at once, while the range itself is merely queued; `window` keeps
  // the address for the later checks.
  EXPECT_EQ(pd->doorbell, DmaBufDesc{});
  EXPECT_TRUE(queued(window));
  EXPECT_TRUE(pd->worker_paused());
  NVMeQpChangeSet none;
  // A missing drive has no instance and therefore no table entries to write, so the change set
  // stays empty.
  pd->reset_qps(none);
  EXPECT_TRUE(none.empty());

  // Back at the same register base: the queued window is taken back.
  EXPECT_EQ(pd->hotplug(), 0);
  pd->map_doorbell();
  EXPECT_EQ(pd->doorbell.phys, window);
  EXPECT_FALSE(queued(window));

  // An attach that finds the controller at another register base maps the new window and lets
  // the old one go.
  NvmeQueryRecord moved = pd->query;
  // The rest of the answer stays as the driver gave it, so the attach still passes its checks. The
  // new window starts 0x100000 bytes above the old one, which keeps the two apart in the range
  // lookups.
  moved.bar0 += 0x100000;
  std::vector<uint8_t> bytes(sizeof(moved));
  std::memcpy(bytes.data(), &moved, sizeof(moved));
  // Replaces the answer to a single query, the one init_drive makes next.
  mp->answer_odd(IOCTL_QUERY_PCI_NVME, bytes, 1);
  ASSERT_EQ(pd->init_drive(PdMissing::leave), 0);
  pd->map_doorbell();
  EXPECT_EQ(pd->doorbell.phys, moved.bar0 + 4096);
  EXPECT_TRUE(mapped(moved.bar0 + 4096));
  EXPECT_TRUE(queued(window));
}

TEST_F(GpuTables, ForwardedDoorbellsUseTheForwardPage) {
  auto pd = nvme(1, tvapi::PDF_DBLFWD);
  ASSERT_EQ(pd->state(), tvapi::PDS_UNCONFIGURED_GOOD);
  DmaBufDesc base;
  // The forward page belongs to the DMA space, so the base is known before map_doorbell has run.
  pd->get_doorbell_base(base);
  EXPECT_EQ(base, dma->pd_doorbell_page(pd->instance()));
  EXPECT_EQ(pd->get_doorbell_stride(), 4u);

  // Forwarding is set up for the drive's group.
  pd->join_dg(2, false);
  // Drops the commands sent while attaching, so the count of one and index 0 below refer to the
  // setup that map_doorbell sends.
  mp->clear_envelopes();
  pd->map_doorbell();
  ASSERT_EQ(envelopes(IOCTL_DBLFW_SETUP), 1u);
  DblfwSetupRecord sent{};
  // The setup record begins 12 bytes into the captured envelope.
  std::memcpy(&sent, mp->envelopes(IOCTL_DBLFW_SETUP)[0].bytes.data() + 12, sizeof(sent));
  EXPECT_EQ(sent.instance, uint32_t(pd->instance()));
  EXPECT_EQ(sent.nrq, pd->nrq());
  EXPECT_EQ(sent.dg_id, 2u);
  EXPECT_EQ(pd->doorbell, DmaBufDesc{});  // no window of its own
  EXPECT_EQ(pd->state(), tvapi::PDS_ONLINE);

  NVMeQpChangeSet changed;
  pd->reset_qps(changed);
  expect_queue_pairs(*pd, changed, base, 4);

  pd->unmap_doorbell();
  EXPECT_EQ(envelopes(IOCTL_DBLFW_CLEAR), 1u);

  // Outside a group there is no forwarding to set up; the driver's refusal detaches the drive.
  pd->leave_dg();
  // Makes one setup command fail with code 87, which the drive logs as -5.
  mp->fail_command(IOCTL_DBLFW_SETUP, 87, 1);
  pd->map_doorbell();
  EXPECT_TRUE(log.contains("error PD1 incorrect DG id: -1"));
  EXPECT_TRUE(log.contains("error Failed to setup door bell forward for PD1: -5"));
  EXPECT_EQ(pd->state(), tvapi::PDS_MISSING);
}

// The config sets no flags, yet the SCSI drive uses the forward page: its kind decides this, not
// PDF_DBLFWD. The queue pairs are written without a map_doorbell call.
TEST_F(GpuTables, BlockKindsRingTheForwardPage) {
  auto pd = make(config(tvapi::PDT_SCSI, kSasWwid, 5));
  ASSERT_EQ(pd->state(), tvapi::PDS_UNCONFIGURED_GOOD);
  DmaBufDesc base;
  pd->get_doorbell_base(base);
  EXPECT_EQ(base, dma->pd_doorbell_page(pd->instance()));
  NVMeQpChangeSet changed;
  pd->reset_qps(changed);
  // With 65 queues and stride 4, the last queue's doorbells lie at base + 520 and base + 524.
  EXPECT_EQ(pd->nrq(), 65u);
  expect_queue_pairs(*pd, changed, base, 4);
  EXPECT_EQ(page->get_pd_state(pd->instance()), tvapi::PDS_UNCONFIGURED_GOOD);
}

}  // namespace
}  // namespace drivetest
