/*
 * The simulated driver's command interface is exercised here, from raw control envelopes to drive
 * instances, internal I/O, memory mappings, drive groups and virtual drives. Tests send commands
 * through the ioctl wrappers, which turn a driver error into a negative result and a log line, and
 * then compare the driver's own view through `mp`. What the driver reports comes partly from the
 * world, a JSON document that tests edit to bind controllers, change facts or inject faults.
 * Commands build on each other: instances come before groups, groups before virtual drives, and
 * removal runs in reverse.
 */
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "hw/driver/channel.h"
#include "plat/platform.h"
#include "sim/miniport_records.h"
#include "sim/world_edit.h"
#include "support.h"

// The simulated driver raises the drive events by the codes the service acts on.
static_assert(sim::mp::kEventHotPlug == kDriverEventHotPlug && sim::mp::kEventHotRemove == kDriverEventHotRemove &&
              sim::mp::kEventReset == kDriverEventReset && sim::mp::kEventError == kDriverEventError &&
              sim::mp::kEventIdleCheck == kDriverEventIdleCheck);

namespace {

using hwtest::SimMachine;

// Calls through `raw` skip the wrappers and return the driver's Windows error code itself, where
// the wrappers mostly reduce failures to -5. That lets a test tell one refusal from another.
class Miniport : public SimMachine {
 protected:
  // Sends raw control input straight through DeviceIo.
  plat::WinError raw(const std::vector<uint8_t>& in, uint32_t out_size = 0) {
    std::vector<uint8_t> out(out_size);
    uint32_t bytes = 0;
    plat::WinError err = 0;
    plat::device_io().ioctl(handle->get(), IOCTL_MINIPORT_PROCESS_SERVICE_IRP, in, out, bytes, err);
    return err;
  }
  static std::vector<uint8_t> words(std::initializer_list<uint32_t> w) {
    std::vector<uint8_t> b(w.size() * 4);
    std::memcpy(b.data(), std::data(w), b.size());
    return b;
  }
  NvmeQueryRecord query(const std::string& nqn, int* rc) {
    NvmeQueryRecord q{};
    // The record starts zeroed and the copy is cut at the field size, so a shorter name is
    // followed by zero bytes. The wrapper's result goes out through `rc`, because the record is
    // returned even when the query fails.
    std::memcpy(q.nqn, nqn.data(), std::min<size_t>(nqn.size(), sizeof(q.nqn)));
    *rc = ioctl_query_pci_nvme(handle, &q);
    return q;
  }
  uint64_t ns_size(int id) {
    // The snapshot is kept in a local because the controller pointer found below points into it.
    const auto w = machine().world().snapshot();
    return (*sim::find_nvme_controller(*w, id))["namespaces"][0]["size_bytes"].get<uint64_t>();
  }
};

TEST_F(Miniport, RejectsMalformedEnvelopes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    plat::WinError error;
    bool valid;
  };
  // An envelope holds the total length, the command code, the payload length, the payload and a
  // closing zero word, so its total is 16 plus the payload. Cutting these 20 bytes to 18 leaves 12
  // + 2 + 4: a consistent envelope whose 2-byte payload is too small for the resume record.
  std::vector<uint8_t> short_record = words({18, IOCTL_VD_RESUME, 2, 0, 0});
  short_record.resize(18);
  // `valid` judges only the envelope, while `error` is the outcome of the whole command. A sound
  // envelope can therefore still fail: 1 for an unknown function, 1168 for something not found, 87
  // for a bad parameter. A broken envelope gives 87 as well, so the flag is what tells the two
  // apart.
  const std::vector<Case> cases = {
      {"sound empty envelope", words({16, IOCTL_GET_CPU_NR, 0, 0}), 0, true},
      {"total length wrong", words({20, IOCTL_GET_CPU_NR, 0, 0}), 87, false},
      {"payload length wrong", words({20, IOCTL_FREE_ID, 0, 3, 0}), 87, false},
      {"trailing word not zero", words({16, IOCTL_GET_CPU_NR, 0, 1}), 87, false},
      {"too short", words({8, IOCTL_GET_CPU_NR}), 87, false},
      {"unknown sub-code", words({16, 0x42440, 0, 0}), 1, true},
      {"group that does not exist", words({20, IOCTL_DG_DESTROY, 4, 0, 0}), 1168, true},
      {"payload shorter than the record", short_record, 87, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mp->clear_envelopes();
    EXPECT_EQ(raw(c.in, 4), c.error);
    const auto got = mp->envelopes();
    ASSERT_EQ(got.size(), 1u);
    // Refused input is recorded too, byte for byte, so the log of envelopes can be used to examine
    // malformed requests.
    EXPECT_EQ(got[0].bytes, c.in);
    EXPECT_EQ(got[0].valid, c.valid);
  }
}

TEST_F(Miniport, DriveInstances) {
  std::set<int> ids;
  for (int i = 0; i < 32; ++i) ids.insert(ioctl_alloc_id(handle));
  // A set drops duplicates, so 32 entries with 0 as the lowest and 31 as the highest mean that
  // each number in that range was given out exactly once.
  EXPECT_EQ(ids.size(), 32u);
  EXPECT_EQ(*ids.begin(), 0);
  EXPECT_EQ(*ids.rbegin(), 31);
  // All 32 instances are in use, so one more request fails with 1450, the Windows code for
  // insufficient resources.
  EXPECT_EQ(ioctl_alloc_id(handle), -5);
  EXPECT_TRUE(log.has_line("error Failed to alloc ID, error = 1450")) << log.text();
  EXPECT_EQ(ioctl_free_id(handle, 7), 0);
  EXPECT_EQ(ioctl_free_id(handle, 7), -5);  // already free
  // Instance 7 is the only free one at this point, so it must be the number handed out again.
  EXPECT_EQ(ioctl_alloc_id(handle), 7);
}

TEST_F(Miniport, BoundControllerQueueFactsAndInternalIo) {
  int rc = 0;
  // The name is copied out as a string, so nothing refers to the snapshot once the lambda has
  // returned.
  const std::string nqn0 = [&] {
    const auto w = machine().world().snapshot();
    return (*sim::find_nvme_controller(*w, 0))["subnqn"].get<std::string>();
  }();
  query(nqn0, &rc);
  EXPECT_EQ(rc, -5);  // still on the operating system's driver
  EXPECT_TRUE(log.has_line("error Failed to query pci-nvme " + nqn0 + ", error = 1167")) << log.text();

  bind(0);
  NvmeQueryRecord q = query(nqn0, &rc);
  ASSERT_EQ(rc, 0);
  const uint64_t size = ns_size(0);
  // The usable size is the namespace rounded down to 4096 bytes, less 64 MiB, counted in 512-byte
  // sectors. A namespace of 1 GiB would give 2097152 - 131072 = 1966080 sectors.
  EXPECT_EQ(q.nr_sectors, (size / 4096 * 4096 - 64ull * 1024 * 1024) / 512);
  EXPECT_LT(q.instance, 32u);
  EXPECT_NE(q.bar0, 0u);
  EXPECT_EQ(q.lba_shift, 9);
  EXPECT_EQ(q.mpsmin, 0);
  EXPECT_GE(q.mdts, 32);
  EXPECT_GE(q.qlen, 8);
  EXPECT_GE(q.nrq, 4);
  EXPECT_EQ(q.nsid, 1u);
  // The model field is 40 characters padded with spaces, so the length is passed explicitly
  // instead of relying on a terminating zero.
  EXPECT_EQ(std::string(q.model, 40).substr(0, 12), "SimDisk NVMe");
  EXPECT_EQ(std::string(q.model, 40).back(), ' ');
  EXPECT_EQ(mp->instance_kind(q.instance), sim::Miniport::InstanceKind::nvme);
  NvmeQueryRecord again = query(nqn0, &rc);
  EXPECT_EQ(again.instance, q.instance);  // the same controller keeps its instance

  // Write behind the usable size (where the metadata copy lives), read it back, flush.
  std::vector<uint8_t> data(4096);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i ^ 0x5A);
  // This is the first byte past the usable size. It still lies inside the namespace, because 64
  // MiB are held back there, so internal I/O must accept it.
  const uint64_t off = q.nr_sectors * 512;
  ASSERT_EQ(ioctl_pci_internal_io(handle, {0, q.instance, TARVO_IO_WRITE, 0, reinterpret_cast<uintptr_t>(data.data()),
                                            off, data.size()}),
            0);
  std::vector<uint8_t> back(4096);
  ASSERT_EQ(ioctl_pci_internal_io(handle, {0, q.instance, TARVO_IO_READ, 0, reinterpret_cast<uintptr_t>(back.data()),
                                            off, back.size()}),
            0);
  EXPECT_EQ(back, data);
  EXPECT_EQ(ioctl_pci_internal_io(handle, {0, q.instance, TARVO_IO_FLUSH, 0, 0, 0, 4096}), 0);
  {
    // Reading the image file directly shows that the write reached the medium at the same byte
    // offset. The read through the driver alone could not prove that.
    std::ifstream f(machine().world().media_path("nvme0n1.img"), std::ios::binary);
    f.seekg(static_cast<std::streamoff>(off));
    std::vector<uint8_t> disk(4096);
    f.read(reinterpret_cast<char*>(disk.data()), 4096);
    EXPECT_EQ(disk, data);
  }
  // Only 512 bytes remain from this offset, so a 4096-byte read would run 3584 bytes past the end
  // and is refused as a whole.
  EXPECT_EQ(ioctl_pci_internal_io(handle, {0, q.instance, TARVO_IO_READ, 0, reinterpret_cast<uintptr_t>(back.data()),
                                            size - 512, back.size()}),
            -5);  // past the namespace end
  EXPECT_EQ(ioctl_pci_internal_io(handle, {0, 31, TARVO_IO_READ, 0, reinterpret_cast<uintptr_t>(back.data()), 0, 512}),
            -5);  // no such instance

  // Deallocation reads back as zeros.
  EXPECT_EQ(ioctl_pci_nvme_dealloc(handle, q.instance), 0);
  // The same range held the test pattern a moment ago, so the zeros can only come from the
  // deallocation.
  ASSERT_EQ(ioctl_pci_internal_io(handle, {0, q.instance, TARVO_IO_READ, 0, reinterpret_cast<uintptr_t>(back.data()),
                                            off, back.size()}),
            0);
  EXPECT_EQ(back, std::vector<uint8_t>(4096, 0));

  // Per-drive controls need the NVMe instance.
  EXPECT_EQ(ioctl_dblfw_setup(handle, {q.instance, 4, 0}), 0);
  EXPECT_EQ(ioctl_dblfw_setup(handle, {q.instance, 4, 4}), -5);  // group id beyond 3
  EXPECT_EQ(ioctl_dblfw_clear(handle, q.instance), 0);
  EXPECT_EQ(ioctl_pci_nvme_reset(handle, 0xFFFFFFFFu, q.instance), 0);
  EXPECT_EQ(ioctl_pci_nvme_ctrler_disable(handle, q.instance), 0);
  EXPECT_EQ(ioctl_forcekmem_set(handle, nqn0), 0);
  EXPECT_EQ(mp->forcekmem_nqns().count(nqn0), 1u);

  // A controller that is not ready answers a size of zero; a failed one answers an error.
  const std::string nqn1 = bind(1);
  machine().world().update([](sim::Json& w) {
    (*sim::find_nvme_controller(w, 1))["not_ready"] = true;
    (*sim::find_nvme_controller(w, 2))["failed"] = true;
    return true;
  });
  query(nqn1, &rc);
  // A controller that is not ready has a result of its own, -12, which lets a caller tell it from
  // one that has failed and returns -5.
  EXPECT_EQ(rc, -12);
  const std::string nqn2 = bind(2);
  query(nqn2, &rc);
  EXPECT_EQ(rc, -5);

  // Handing the controller back to the operating system's driver releases its instance.
  machine().world().update([](sim::Json& w) {
    (*sim::find_nvme_controller(w, 0))["driver"] = "stornvme";
    return true;
  });
  // The driver notices the change of ownership when it handles a command. This call is refused for
  // that reason, and the instance is found free afterwards.
  EXPECT_EQ(ioctl_dblfw_clear(handle, q.instance), -5);
  EXPECT_EQ(mp->instance_kind(q.instance), sim::Miniport::InstanceKind::free);
}

// Drives are set up in parallel: a command that read the world before another thread bound a
// controller and attached it must not take that controller's instance away.
TEST_F(Miniport, ACommandWithAnOlderWorldLeavesANewlyBoundControllerAttached) {
  int rc = 0;
  const std::string nqn0 = bind(0);
  const NvmeQueryRecord q0 = query(nqn0, &rc);
  ASSERT_EQ(rc, 0);
  NvmeQueryRecord q1{};
  {
    // While the pin lives, this thread keeps seeing the world as it was when the snapshot below
    // was taken. Other threads see later changes, which makes the race repeatable without any
    // timing.
    sim::WorldStore::Pin pin(machine().world());
    (void)machine().world().snapshot();  // this thread's command sees controller 1 on the OS driver
    // The thread is joined at once, so controller 1 is bound and attached before this thread sends
    // its next command with the older view.
    std::thread([&] {
      int r = -1;
      q1 = query(bind(1), &r);
      EXPECT_EQ(r, 0);
    }).join();
    ASSERT_EQ(mp->instance_kind(q1.instance), sim::Miniport::InstanceKind::nvme);
    // Here the older view is put to use: for this command, controller 1 still belongs to the
    // operating system's driver. The command must succeed for controller 0 and leave the other
    // instance alone.
    EXPECT_EQ(query(nqn0, &rc).instance, q0.instance);
    EXPECT_EQ(rc, 0);
  }
  EXPECT_EQ(mp->instance_kind(q1.instance), sim::Miniport::InstanceKind::nvme) << "the instance was taken away";
  std::vector<uint8_t> data(4096);
  // Beyond still being listed as attached, the instance must accept I/O. The read starts just past
  // the usable size, inside the 64 MiB held back.
  EXPECT_EQ(ioctl_pci_internal_io(handle, {0, q1.instance, TARVO_IO_READ, 0, reinterpret_cast<uintptr_t>(data.data()),
                                           q1.nr_sectors * 512, data.size()}),
            0);

  // An older world does not keep a controller handed back since: the next command lets it go.
  machine().world().update([](sim::Json& w) {
    (*sim::find_nvme_controller(w, 1))["driver"] = "stornvme";
    return true;
  });
  // The query is for controller 0, yet it frees controller 1's instance: any command handled with
  // the newer world will do.
  query(nqn0, &rc);
  EXPECT_EQ(mp->instance_kind(q1.instance), sim::Miniport::InstanceKind::free);
}

TEST_F(Miniport, BlockDevicesAttachAndDetach) {
  BlkCreateRecord b{};
  b.nr_queues = TARVO_BLK_QUEUES;
  const std::string path = system_disk_path();
  std::memcpy(b.path, path.data(), path.size());
  // The copy is taken before the call because a successful create blanks the first byte of the
  // path. The second attempt needs the full path to reach the check for an attached disk.
  BlkCreateRecord copy = b;
  ASSERT_EQ(ioctl_blk_create(handle, &b), 0);
  EXPECT_EQ(b.path[0], '\0');
  EXPECT_EQ(b.path[1], path[1]);  // only the first byte is blanked
  EXPECT_NE(b.pdo_name[0], 0);
  EXPECT_EQ(mp->instance_kind(b.instance), sim::Miniport::InstanceKind::block);
  EXPECT_EQ(ioctl_blk_create(handle, &copy), -5);  // already attached
  EXPECT_EQ(ioctl_blk_reset(handle, 1, b.instance), 0);

  std::vector<uint8_t> data(512, 0xA5), back(512);
  EXPECT_EQ(ioctl_pci_internal_io(handle, {4, b.instance, TARVO_IO_WRITE, 0, reinterpret_cast<uintptr_t>(data.data()),
                                            1 << 20, 512}),
            0);
  EXPECT_EQ(ioctl_pci_internal_io(handle, {4, b.instance, TARVO_IO_READ, 0, reinterpret_cast<uintptr_t>(back.data()),
                                            1 << 20, 512}),
            0);
  EXPECT_EQ(back, data);

  EXPECT_EQ(ioctl_blk_destroy(handle, b.instance), 0);
  EXPECT_EQ(ioctl_blk_destroy(handle, b.instance), -5);
  EXPECT_EQ(mp->instances_in_use(), 0u);
}

TEST_F(Miniport, MemoryDescriptionsAndMappings) {
  auto pool = std::make_unique<TARVO_DMA_Pool>();
  ASSERT_EQ(ioctl_get_dma_pool(handle, pool.get()), 0);
  ASSERT_GE(pool->nr_nodes, 1u);
  // The pool table is indexed by node number, not by position in the list, so the first listed
  // node has to be looked up first.
  const uint8_t node = pool->node_ids[0];
  ASSERT_NE(pool->kern_pool[node], 0u);
  EXPECT_LT(pool->kern_extra_pages, pool->kern_pages);

  // Widening to 64 bits before multiplying keeps a large page count from overflowing 32 bits.
  const uint64_t len = uint64_t(pool->kern_pages) * 4096;
  void* p = ioctl_map_addr(handle, pool->kern_pool[node], len);
  ASSERT_NE(p, nullptr);
  static_cast<uint8_t*>(p)[len - 1] = 0x77;  // the whole range is usable memory
  // The last page of the range is mapped a second time. Its byte 4095 is byte len - 1 of the first
  // mapping, so the value just written must appear there. Both mappings count, although they
  // overlap.
  void* again = ioctl_map_addr(handle, pool->kern_pool[node] + len - 4096, 4096);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(static_cast<uint8_t*>(again)[4095], 0x77);  // the same memory
  EXPECT_EQ(mp->mappings(), 2u);
  ioctl_unmap_addr(handle, pool->kern_pool[node], p, len);
  ioctl_unmap_addr(handle, pool->kern_pool[node] + len - 4096, again, 4096);
  EXPECT_EQ(mp->mappings(), 0u);
  log.clear();
  // Unmapping returns no result, so the log is the only evidence that a repeated unmap is refused.
  // It is cleared just before, to rule out an earlier line.
  ioctl_unmap_addr(handle, pool->kern_pool[node], p, len);
  EXPECT_TRUE(log.has_line("error Failed to unmap address, error = 87")) << log.text();
  EXPECT_EQ(ioctl_map_addr(handle, 0x1000, 4096), nullptr);  // not memory of the driver

  auto mem = std::make_unique<PreallocMem>();
  ASSERT_EQ(ioctl_get_prealloc_mem(handle, mem.get()), 0);
  // The first 5221 entries are filled and the rest are zero, so a caller can tell unused entries
  // by their value. Index 5220 is the last filled one, and it is mapped below to show that it
  // leads to real memory.
  for (size_t i = 0; i < 5221; ++i) ASSERT_NE(mem->addr[i], 0u) << i;
  for (size_t i = 5221; i < TARVO_PREALLOC_ENTRIES; ++i) ASSERT_EQ(mem->addr[i], 0u) << i;
  EXPECT_EQ(mem->addr[2] - mem->addr[1], 65536u);             // drive-group submission queues
  EXPECT_EQ(mem->addr[1026] - mem->addr[1025], 32768u);       // drive submission queues
  EXPECT_NE(ioctl_map_addr(handle, mem->addr[5220], 4096), nullptr);
}

TEST_F(Miniport, DriverFactsFromTheWorld) {
  machine().world().update([](sim::Json& w) {
    w["miniport"]["version"] = "3.2.1.77";
    w["miniport"]["cpu_count"] = 24;
    w["miniport"]["test_info"] = {{"total_gpu_request", 5}, {"inflight_gpu_request", 1},
                                  {"total_cpu_request", 7}, {"inflight_cpu_request", 2}};
    return true;
  });
  std::string v;
  EXPECT_EQ(ioctl_get_driver_version(handle, v), 0);
  EXPECT_EQ(v, "3.2.1.77");
  EXPECT_EQ(ioctl_get_cpu_nr(handle), 24);
  TestInfoRecord t{};
  EXPECT_EQ(ioctl_get_test_info(handle, &t), 0);
  EXPECT_EQ(t.total_gpu_request, 5);
  EXPECT_EQ(t.inflight_gpu_request, 1);
  EXPECT_EQ(t.total_cpu_request, 7);
  EXPECT_EQ(t.inflight_cpu_request, 2);
  // Group ID 3 is the highest accepted and 4 is refused. The name matches no controller set up
  // here, so the command does not depend on one.
  EXPECT_EQ(ioctl_set_pd_dg_id(handle, "nqn.x", 3), 0);
  EXPECT_EQ(ioctl_set_pd_dg_id(handle, "nqn.x", 4), -5);

  // A fault of world.json hits the command it names.
  machine().world().update([](sim::Json& w) {
    // With a count of 1 the fault is used up by the first call, which fails with 21. The next call
    // gets the world's value of 24 again.
    w["faults"].push_back({{"call", "miniport.service"}, {"target", "IOCTL_GET_CPU_NR"}, {"error", 21}, {"count", 1}});
    return true;
  });
  EXPECT_EQ(ioctl_get_cpu_nr(handle), -5);
  EXPECT_TRUE(log.has_line("error Failed to get cpu nr, 21")) << log.text();
  EXPECT_EQ(ioctl_get_cpu_nr(handle), 24);
}

// A RAID5 group of three drive instances, 1000 blocks, optimal.
DgCreateRecord raid5_group(uint32_t dg_id, int a, int b, int c) {
  DgCreateRecord d{};
  d.dg_id = dg_id;
  d.block_num = 1000;
  // The driver checks this against the mode: RAID5 goes with one parity member, and a record
  // saying 2 is refused.
  d.parity_count = 1;
  d.nr_members = 3;
  d.state = TARVO_DG_STATE_OPTIMAL;
  d.mode = 4;  // RAID5
  // The upper 16 bits of an entry carry the drive instance, or 0xFFFF for a missing member.
  // Entries past nr_members stay zero, because the driver refuses a group with anything set there.
  d.members[0] = uint32_t(a) << 16 | 1;
  d.members[1] = uint32_t(b) << 16 | 1;
  d.members[2] = uint32_t(c) << 16 | 1;
  return d;
}

// A well-formed virtual drive of such a group: `len` blocks from `off`.
VdCreateRecord vd_record(uint32_t dg_id, uint32_t vd_id, uint64_t off, uint64_t len) {
  VdCreateRecord v{};
  v.block_offset = off;
  v.block_num = len;
  v.dg_id = dg_id;
  v.vd_id = vd_id;
  v.optimal = 1;
  v.xfer_limit = 248;
  v.data_members_m1 = 1;
  std::strcpy(v.nqn, "nqn.2024-01.io.tarvo:vd");
  // The spaces are written over the whole field before the text, so the remainder stays padded.
  // The driver refuses a model containing a zero byte, which a plain string copy would leave
  // behind.
  std::memset(v.model, ' ', 40);
  std::memcpy(v.model, "Tarvo", 5);
  std::memset(v.serial, ' ', 20);
  std::memcpy(v.serial, "00AB", 4);
  std::memset(v.fw_rev, ' ', 8);
  std::memcpy(v.fw_rev, "1.0", 3);
  v.xfer_shift = 5;
  v.redundant = 1;
  v.no_force_kmem = 1;
  return v;
}

TEST_F(Miniport, DriveGroupAndVirtualDriveRecords) {
  const int a = ioctl_alloc_id(handle), b = ioctl_alloc_id(handle), c = ioctl_alloc_id(handle);
  // Each refused case starts from a record that would otherwise be accepted and spoils one thing,
  // so the refusal can be traced to that one rule.
  auto group = [&] { return raid5_group(1, a, b, c); };
  auto vd = [&](uint32_t id, uint64_t off, uint64_t len) { return vd_record(1, id, off, len); };
  struct Case {
    const char* name;
    std::function<int()> call;
    int result;
  };
  // The cases form a sequence on group 1 and cannot be reordered. The first accepted create makes
  // the group that later cases need, and refused ones must leave nothing behind. Blocks 0 to 399
  // go to drive 0. A start at 399 overlaps it, 400 + 601 passes the end at 1000, and 400 + 600
  // just fits. A group can be destroyed only after both of its drives are gone.
  const std::vector<Case> cases = {
      {"parity not the mode's", [&] { auto d = group(); d.parity_count = 2; return ioctl_dg_create(handle, d); }, -5},
      {"reserved byte set", [&] { auto d = group(); d.rsvd156[0] = 1; return ioctl_dg_create(handle, d); }, -5},
      {"member without instance", [&] { auto d = group(); d.members[2] = 20u << 16; return ioctl_dg_create(handle, d); }, -5},
      {"entry beyond the members", [&] { auto d = group(); d.members[3] = 1; return ioctl_dg_create(handle, d); }, -5},
      {"missing member allowed", [&] { auto d = group(); d.members[2] = 0xFFFF0006u; return ioctl_dg_create(handle, d); }, 0},
      {"group exists", [&] { return ioctl_dg_create(handle, group()); }, -5},
      {"resume", [&] { DgResumeRecord r{1, TARVO_DG_STATE_DEGRADED, 0, {}}; r.members[0] = uint32_t(a) << 16; return ioctl_dg_resume(handle, r); }, 0},
      {"resume unknown group", [&] { return ioctl_dg_resume(handle, DgResumeRecord{2, 1, 0, {}}); }, -5},
      {"reset", [&] { return ioctl_dg_reset(handle, 1); }, 0},
      {"virtual drive", [&] { auto v = vd(0, 0, 400); return ioctl_vd_create(handle, &v); }, 0},
      {"overlapping virtual drive", [&] { auto v = vd(1, 399, 10); return ioctl_vd_create(handle, &v); }, -5},
      {"beyond the group", [&] { auto v = vd(1, 400, 601); return ioctl_vd_create(handle, &v); }, -5},
      {"model with a zero byte", [&] { auto v = vd(1, 400, 100); v.model[39] = 0; return ioctl_vd_create(handle, &v); }, -5},
      {"NQN without terminator", [&] { auto v = vd(1, 400, 100); std::memset(v.nqn, 'n', 223); return ioctl_vd_create(handle, &v); }, -5},
      {"redundancy flag not the mode's", [&] { auto v = vd(1, 400, 100); v.redundant = 0; return ioctl_vd_create(handle, &v); }, -5},
      {"second virtual drive", [&] { auto v = vd(1, 400, 600); return ioctl_vd_create(handle, &v); }, 0},
      {"resume virtual drive", [&] { return ioctl_vd_resume(handle, {tarvo_vd_key(1, 1), 1}); }, 0},
      {"group with virtual drives cannot go", [&] { return ioctl_dg_destroy(handle, 1); }, -5},
      {"virtual drive goes", [&] { return ioctl_vd_destroy(handle, tarvo_vd_key(1, 1)); }, 0},
      {"virtual drive already gone", [&] { return ioctl_vd_destroy(handle, tarvo_vd_key(1, 1)); }, -5},
      {"last virtual drive goes", [&] { return ioctl_vd_destroy(handle, tarvo_vd_key(1, 0)); }, 0},
      {"group goes", [&] { return ioctl_dg_destroy(handle, 1); }, 0},
      {"group already gone", [&] { return ioctl_dg_destroy(handle, 1); }, -5},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Results are checked without stopping, so one failure still lets the later cases run, though
    // these may then fail as a consequence.
    EXPECT_EQ(k.call(), k.result);
  }
  EXPECT_FALSE(mp->has_dg(1));
}

// The disk timer of a virtual drive ends with it: creating and destroying virtual drives many times
// leaves no thread behind (each would keep its stack until the driver goes).
TEST_F(Miniport, AVirtualDrivesDiskTimerEndsWithIt) {
  const int a = ioctl_alloc_id(handle), b = ioctl_alloc_id(handle), c = ioctl_alloc_id(handle);
  ASSERT_EQ(ioctl_dg_create(handle, raid5_group(0, a, b, c)), 0);
  // The count is taken before the loop, so the final comparison is about growth and does not
  // assume that the driver starts with no such thread.
  const size_t before = mp->vd_disk_timer_threads();
  for (uint32_t round = 0; round < 40; ++round) {
    // All rounds use the same 100 blocks and only four drive numbers. Creation therefore succeeds
    // only if the previous round's drive has released both its range and its number.
    VdCreateRecord v = vd_record(0, round % 4, 0, 100);
    ASSERT_EQ(ioctl_vd_create(handle, &v), 0) << round;
    ASSERT_EQ(ioctl_vd_destroy(handle, tarvo_vd_key(0, v.vd_id)), 0) << round;
  }
  EXPECT_EQ(mp->vd_disk_timer_threads(), before);
  // A group that still has a virtual drive cannot be destroyed, so success here also shows that
  // none of the 40 was left behind.
  ASSERT_EQ(ioctl_dg_destroy(handle, 0), 0);
}

}  // namespace
