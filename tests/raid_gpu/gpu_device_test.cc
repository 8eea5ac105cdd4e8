// GPU device on the simulated GPU: bring-up checks, the map registry with its unmap queue, the
// consistency-check event list, the SM clock.
#include <cstring>

#include "gpu_fixture.h"
#include "sim/faults.h"

namespace gputest {
namespace {

using tarvo_test::LogCapture;

// One bring-up case: a GPU property laid over a plain simulated GPU, and whether creating the
// device must then succeed.
struct Profile {
  const char* what;
  sim::Json patch;
  bool ok;
  const char* line;   // a log line the bring-up writes ("" for none)
};

// Several rows sit on either side of a limit: 49151 bytes of shared memory fail and 49152 pass, 3
// multiprocessors fail and 4 pass. Capability 8.0 is refused for another reason than 9.0 and 5.2:
// it fails at the symbol lookup, as the code image has no kernels for it. The driver and
// peer-token rows change what is logged, not whether bring-up succeeds.
TEST_F(GpuFixture, BringUpChecksTheGpuAndItsDriver) {
  const Profile table[] = {
      {"7.5", {{"compute_capability", {{"major", 7}, {"minor", 5}}}}, true, "info GPU PCI Device: 0000:17:00.0"},
      {"8.6", {{"compute_capability", {{"major", 8}, {"minor", 6}}}}, true, "info GPU BAR1 support: true"},
      {"9.0", {{"compute_capability", {{"major", 9}, {"minor", 0}}}}, false, "error Unsupported compute capability: 9.0"},
      {"5.2", {{"compute_capability", {{"major", 5}, {"minor", 2}}}}, false, "error Unsupported compute capability: 5.2"},
      {"8.0, not in the code image", {{"compute_capability", {{"major", 8}, {"minor", 0}}}}, false,
       "error Unable to get symbol address of cc_event_nr, no kernel image is available for execution on the device"},
      {"driver 11039", {{"driver_version", 11039}}, true, "info Driver have page release bug: 11039"},
      {"driver 11040", {{"driver_version", 11040}}, true, "warning Failed to setup bar1 support, disable bar1 support"},
      {"no peer tokens", {{"p2p_tokens", false}}, true, "info GPU BAR1 support: false"},
      {"opt-in 49151", {{"shared_memory_per_block_optin", 49151}}, false, "error Not enough shared memory"},
      {"opt-in 49152", {{"shared_memory_per_block_optin", 49152}}, true, "info MaxSharedMemoryPerBlock=49152, MaxSharedMemoryPerBlockOptin=49152"},
      {"3 multiprocessors", {{"sm_count", 3}}, false, "error Not enough multiprocessors: 3"},
      {"4 multiprocessors", {{"sm_count", 4}}, true, ""},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    // The whole GPU entry is assigned anew, so that a property patched in by one row, such as
    // capability 5.2, cannot decide the next row.
    machine().world().update([](sim::Json& w) {
      w["gpus"][0] = {{"name", "Simulated GPU"}, {"uuid", "GPU-5a170000-0000-0000-0000-000000000001"},
                      {"pci", {{"segment", 0}, {"bus", 0x17}, {"device", 0}}}};
      return true;
    });
    set_gpu(row.patch);
    LogCapture log;
    auto d = GPUDevice::create(handle, 0);
    EXPECT_EQ(bool(d), row.ok) << log.text();
    if (*row.line) {
      EXPECT_TRUE(log.has_line(row.line)) << log.text();
    }
    // A live device holds exactly one reference to the primary context, and a failed bring-up must
    // give its reference back.
    EXPECT_EQ(gpu_sim->primary_ctx_refs(), row.ok ? 1 : 0);
    if (d) {
      // BAR1 must end up off in every successful row, even where the log reported support as true,
      // so that log line alone does not tell the final state.
      EXPECT_FALSE(d->bar1_support());
      EXPECT_EQ(d->bar1_base(), 0u);
      std::size_t stack = 0;
      gpu_sim->device_get_limit(stack, plat::CudaLimit::stack_size);
      EXPECT_EQ(stack, 4096u);
    }
    d.reset();
    EXPECT_EQ(gpu_sim->primary_ctx_refs(), 0);
  }
}

TEST_F(GpuFixture, IdentityTexts) {
  // The bytes are printed in order as lower-case hex in groups of 4, 2, 2, 2 and 6, with leading
  // zeros kept: 1, 2 becomes 0102.
  const std::uint8_t uuid[16] = {0x5a, 0x17, 0, 0, 0xab, 0xcd, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xff};
  EXPECT_EQ(GPUDevice::gpu_uuid_string(uuid), "GPU-5a170000-abcd-0102-0304-0506070809ff");
  set_gpu({{"pci", {{"segment", 2}, {"bus", 0x3b}, {"device", 4}}}, {"sm_count", 40}});
  LogCapture log;
  gpu = GPUDevice::create(handle, 0);
  ASSERT_TRUE(gpu);
  EXPECT_TRUE(log.has_line("info GPU PCI Device: 0002:3b:04.0"));
  EXPECT_EQ(gpu->uuid(), "GPU-5a170000-0000-0000-0000-000000000001");
  EXPECT_EQ(gpu_sm_count(), 40);
  EXPECT_EQ(gpu->sm_clock_mhz(), 1410u);
  // The fault hits one call and is then spent. A failed clock query yields 0 MHz rather than an
  // error code, so callers must take 0 as unknown.
  machine().faults().add({"cuda.nvml_device_get_clock_info", "", std::nullopt, 999, 1});
  EXPECT_EQ(gpu->sm_clock_mhz(), 0u);
  EXPECT_TRUE(log.has_line("error Failed to get GPU clock Unknown Error"));
  EXPECT_EQ(gpu->select_device(), 0);
}

TEST_F(GpuFixture, BringUpFailuresReleaseTheContext) {
  // Each of these calls fails once in its own round. The reference count afterwards shows that the
  // context is released whichever step stops the bring-up.
  for (const char* call : {"cuda.get_device_properties", "cuda.device_get_limit", "cuda.get_symbol_address",
                           "cuda.device_get_attribute"}) {
    SCOPED_TRACE(call);
    machine().faults().add({call, "", std::nullopt, 1, 1});
    EXPECT_FALSE(GPUDevice::create(handle, 0));
    EXPECT_EQ(gpu_sim->primary_ctx_refs(), 0);
  }
  LogCapture log;
  // The management library must be initialised first.
  ASSERT_EQ(gpu_sim->nvml_shutdown(), 0);
  EXPECT_FALSE(GPUDevice::create(handle, 0));
  EXPECT_TRUE(log.has_line("error Failed to get NVML Device"));
  EXPECT_EQ(gpu_sim->primary_ctx_refs(), 0);
  // The management library is brought back first, so that the next failure can come only from
  // selecting the device.
  ASSERT_EQ(gpu_nvml_init(), 0);
  machine().faults().add({"cuda.set_device", "", std::nullopt, 101, 1});
  EXPECT_FALSE(GPUDevice::create(handle, 0));
  EXPECT_TRUE(log.has_line("error Failed to set current CUDA device"));
}

class GpuMapTest : public GpuFixture {
 protected:
  void SetUp() override {
    GpuFixture::SetUp();
    gpu = GPUDevice::create(handle, 0);
    ASSERT_TRUE(gpu);
    ASSERT_EQ(ioctl_get_prealloc_mem(handle, &pre), 0);
  }
  // Physical addresses of the driver's preallocated buffers, used below as ranges that the
  // miniport can really map.
  PreallocMem pre{};
};

// With the last argument false the range is treated as device registers. For a 16384-byte window
// the driver maps everything, but the GPU gets just the page at offset 4096, so the host address
// in the descriptor differs from the address the driver returned.
TEST_F(GpuMapTest, DeviceMemoryRegistersOnlyTheDoorbellPage) {
  const std::uint64_t phys = pre.addr[1];  // a 64 KiB buffer of the arena
  const auto mapped = reinterpret_cast<std::uint64_t>(mp->arena_host_address(phys));
  const DmaBufDesc d = gpu->map_host_mem(phys, 16384, false);
  EXPECT_EQ(d.host, mapped + 4096);
  // The descriptor keeps the start of the window as its physical address, the same value that the
  // unmap calls take.
  EXPECT_EQ(d.phys, phys);
  EXPECT_NE(d.dev, d.host);
  EXPECT_TRUE(gpu_sim->host_view(d.dev, 4096));
  // One byte past the page must not be visible to the GPU, which shows that the rest of the window
  // was left unregistered.
  EXPECT_FALSE(gpu_sim->host_view(d.dev, 4097));
  EXPECT_EQ(mp->mappings(), 1u);
  // Unmapping gives the driver back the address it mapped, not the doorbell page.
  gpu->unmap_host_mem(phys, 16384);
  EXPECT_EQ(mp->mappings(), 0u);
  // The driver mapping and the GPU registration are separate resources, so both counts have to
  // return to zero.
  EXPECT_EQ(gpu_sim->registered_host_ranges(), 0u);

  // A window of one page has nothing at offset 4096, so its start is registered instead.
  const DmaBufDesc small = gpu->map_host_mem(phys, 4096, false);
  EXPECT_EQ(small.host, mapped);
  EXPECT_TRUE(gpu_sim->host_view(small.dev, 4096));
  gpu->queue_unmap(phys, 4096);
  gpu->flush_unmap_queue();
  EXPECT_EQ(mp->mappings(), 0u);

  // The same holds for a deferred unmap of a long register window.
  gpu->map_host_mem(phys, 16384, false);
  gpu->queue_unmap(phys, 16384);
  gpu->flush_unmap_queue();
  EXPECT_EQ(mp->mappings(), 0u);
  EXPECT_TRUE(gpu->mapped_ranges().empty());
}

TEST_F(GpuMapTest, RegistryMapsOnceAndQueuesUnmaps) {
  LogCapture log;
  const std::uint64_t a = pre.addr[0], b = pre.addr[5185];
  const DmaBufDesc d1 = gpu->map_host_mem(a, 4096, true);
  ASSERT_TRUE(d1.ok());
  EXPECT_EQ(d1.host, reinterpret_cast<std::uint64_t>(mp->arena_host_address(a)));
  // The registry is keyed by physical address. Asking again with the same length returns the
  // existing descriptor, while another length gets an empty one and leaves the 4096-byte mapping
  // as it was.
  EXPECT_EQ(gpu->map_host_mem(a, 4096, true), d1);
  EXPECT_TRUE(log.contains("already mapped"));
  EXPECT_EQ(gpu->map_host_mem(a, 8192, true), DmaBufDesc{});
  EXPECT_TRUE(log.contains("already mapped with different len 4096"));
  EXPECT_EQ(gpu->mapped_ranges().at(a).len, 4096u);

  // A re-map cancels a queued unmap.
  gpu->queue_unmap(a, 4096);
  EXPECT_EQ(gpu->unmap_queue().size(), 1u);
  EXPECT_EQ(gpu->map_host_mem(a, 4096, true), d1);
  EXPECT_TRUE(gpu->unmap_queue().empty());

  // Cleared so that the count below covers just the two refusals for b: one from queueing the
  // unmap, one from the direct unmap.
  log.clear();
  gpu->queue_unmap(b, 4096);
  EXPECT_TRUE(log.has_line("error Physical address not mapped"));
  EXPECT_TRUE(gpu->unmap_queue().empty());
  gpu->unmap_host_mem(b, 4096);
  EXPECT_EQ(log.count("Physical address not mapped"), 2);

  // Queued ranges stay mapped until the flush.
  gpu->map_host_mem(b, 4096, true);
  gpu->queue_unmap(a, 4096);
  gpu->queue_unmap(b, 4096);
  EXPECT_EQ(mp->mappings(), 2u);
  gpu->flush_unmap_queue();
  EXPECT_EQ(mp->mappings(), 0u);
  EXPECT_TRUE(gpu->mapped_ranges().empty());
  EXPECT_EQ(gpu_sim->registered_host_ranges(), 0u);
}

// The two faults strike at different depths: a failed registration has only the driver mapping to
// undo, a failed pointer lookup has the registration as well. The last case fails at the mapping
// itself.
TEST_F(GpuMapTest, FailedRegistrationLeavesNothingMapped) {
  const struct {
    const char* call;
    const char* line;
  } table[] = {
      {"cuda.host_register", "Can not register host address:"},
      {"cuda.host_get_device_pointer", "Failed to get device pointer for:"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.call);
    LogCapture log;
    machine().faults().add({row.call, "", std::nullopt, 1, 1});
    EXPECT_EQ(gpu->map_host_mem(pre.addr[1], 16384, false), DmaBufDesc{});
    EXPECT_TRUE(log.contains(row.line));
    EXPECT_TRUE(log.contains("GPUDevice: failed to register host mem"));
    EXPECT_EQ(mp->mappings(), 0u);
    EXPECT_EQ(gpu_sim->registered_host_ranges(), 0u);
    EXPECT_TRUE(gpu->mapped_ranges().empty());
  }
  LogCapture log;
  EXPECT_EQ(gpu->map_host_mem(0x1000, 4096, true), DmaBufDesc{});
  EXPECT_TRUE(log.contains("GPUDevice: failed to mmap 0x1000"));
}

TEST_F(GpuFixture, ConsistencyCheckEventList) {
  gpu = GPUDevice::create(handle, 0);
  ASSERT_TRUE(gpu);
  // These are host views of the kernels' own variables, so the test can play the kernels by
  // writing entries and the counter directly.
  auto* nr = static_cast<std::uint32_t*>(gpu_sim->symbol_view("cc_event_nr"));
  auto* list = static_cast<std::uint64_t*>(gpu_sim->symbol_view("cc_event_list"));
  ASSERT_TRUE(nr && list);
  LogCapture log;
  // Both outputs start with junk to show that an empty list resets them. Empty is reported as -5
  // without a log line, whereas real failures return the same code and do log.
  std::uint32_t count = 7;
  const std::uint64_t* got = reinterpret_cast<const std::uint64_t*>(1);
  EXPECT_EQ(gpu->fetch_event_list(count, got), -5);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(log.text(), "");

  *nr = 8193;
  // The list holds 8192 entries, so 8193 is the first impossible count. The fetch refuses it, and
  // the clear refuses it with -22 and changes nothing.
  EXPECT_EQ(gpu->fetch_event_list(count, got), -5);
  EXPECT_TRUE(log.has_line("error Reported invalid event number: 8193"));
  EXPECT_EQ(gpu->clear_event_list(8193), -22);
  EXPECT_TRUE(log.has_line("error Invalid event number: 8193"));
  EXPECT_EQ(*nr, 8193u);  // untouched

  // Values start at 1 so that no entry is zero beforehand and the zeroes after the clear mean
  // something.
  for (std::uint32_t i = 0; i < 8192; ++i) list[i] = i + 1;
  *nr = 8192;
  ASSERT_EQ(gpu->fetch_event_list(count, got), 0);
  EXPECT_EQ(count, 8192u);
  EXPECT_EQ(got[8191], 8192u);
  EXPECT_EQ(gpu->clear_event_list(8192), 0);
  EXPECT_EQ(*nr, 0u);
  EXPECT_EQ(list[0], 0u);
  EXPECT_EQ(list[8191], 0u);

  // Events the kernels append between the fetch and the clear survive the clear.
  list[0] = 11;
  list[1] = 12;
  *nr = 2;
  ASSERT_EQ(gpu->fetch_event_list(count, got), 0);
  ASSERT_EQ(count, 2u);
  list[2] = 13;
  list[3] = 14;
  *nr = 4;
  // Only the two fetched entries are dropped: 11, 12, 13, 14 becomes 13, 14 with a count of 2, and
  // the vacated slots are zeroed. Resetting the counter to 0 here would lose the two late events.
  ASSERT_EQ(gpu->clear_event_list(count), 0);
  ASSERT_EQ(gpu->fetch_event_list(count, got), 0);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(got[0], 13u);
  EXPECT_EQ(got[1], 14u);
  EXPECT_EQ(list[2], 0u);

  machine().faults().add({"cuda.stream_create", "", std::nullopt, 2, 1});
  EXPECT_EQ(gpu->fetch_event_list(count, got), -5);
  EXPECT_TRUE(log.contains("fetch_event_list Failed to create copy stream, out of memory"));
}

}  // namespace
}  // namespace gputest
