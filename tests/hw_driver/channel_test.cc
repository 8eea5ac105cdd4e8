/*
 * Checks the command channel to the miniport driver from both ends: the exact envelope bytes sent,
 * and the result, log line and error word handed back. Most tests call an ioctl wrapper on the
 * fixture's handle after priming the simulated miniport or the fault list, then read the recorded
 * envelopes and the captured log. Recorded envelopes and log lines pile up within a test, so they
 * are cleared before a step that must prove exactly what it sent or logged. The bounded wait is
 * tested on a hand-written DeviceIo instead, because it needs a request that never finishes by
 * itself. The end of the code pins the text form of PCI locations.
 */
#include <cstring>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "hw/driver/channel.h"
#include "hw/driver/pci_config.h"
#include "plat/platform.h"
#include "sim/faults.h"
#include "support.h"

namespace {

using hwtest::SimMachine;

// Copies the object as it lies in memory, padding included, so the expected bytes follow the
// host's layout and byte order. The caller must make sure that n bytes are readable at p.
std::vector<uint8_t> bytes_of(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return {b, b + n};
}

// Builds the expected envelope independently of the code under test: three 32-bit words (total
// size, sub-command, payload size), then the payload at offset 12. The total is the payload plus
// 16, not plus 12, so four zero bytes always trail. A 4-byte payload gives 20 bytes: 20, sub, 4,
// the payload at 12 to 15, zeros at 16 to 19.
std::vector<uint8_t> envelope(uint32_t sub, const std::vector<uint8_t>& payload) {
  const uint32_t hdr[3] = {uint32_t(payload.size() + 16), sub, uint32_t(payload.size())};
  std::vector<uint8_t> out(payload.size() + 16, 0);
  std::memcpy(out.data(), hdr, sizeof(hdr));
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!payload.empty()) std::memcpy(out.data() + 12, payload.data(), payload.size());
  return out;
}

// ---- envelope bytes --------------------------------------------------------------------------

class EnvelopeBytes : public SimMachine {};

// Compares whole envelopes rather than single fields, so a change in a record's layout, a
// truncation length or the padding shows up here.
TEST_F(EnvelopeBytes, EachCommandSendsItsRecordInTheEnvelope) {
  static std::vector<uint8_t> data(4096);
  // Since 7 is odd, the pattern runs through all 256 byte values before it repeats. Data copied
  // from a wrong offset therefore differs unless the shift is a multiple of 256.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 1);
  const std::string long_text(300, 'q');

  // The record carries the buffer's address as an integer, so the buffer has to outlive the call.
  // The last member is the transfer length, here the full 4096 bytes of data.
  InternalIoRecord write_req{3, 5, TARVO_IO_WRITE, 0, reinterpret_cast<uintptr_t>(data.data()), 8192, 4096};
  // A write carries its data inline behind the record: 40 + 4096 = 4136 bytes. The resize has to
  // come before the memcpy, which writes past the record's own bytes.
  std::vector<uint8_t> write_payload = bytes_of(&write_req, sizeof(write_req));
  write_payload.resize(sizeof(write_req) + data.size());
  std::memcpy(write_payload.data() + sizeof(write_req), data.data(), data.size());

  static std::vector<uint8_t> read_buf(8192);
  // A read sends the 40-byte record alone, and its length, 8192, is expected as the envelope's
  // output size instead.
  InternalIoRecord read_req{3, 5, TARVO_IO_READ, 0, reinterpret_cast<uintptr_t>(read_buf.data()), 0, 8192};

  // Value-initialised because 228 raw bytes are compared: what lies behind the 223 copied
  // characters, apart from dg_id, has to be zero. The text is 300 long, so 77 characters are
  // dropped.
  SetPdDgIdRecord guid_rec{};
  std::memcpy(guid_rec.guid, long_text.data(), 223);
  guid_rec.dg_id = 2;

  // The last member is the access width: read16 asks for 2 bytes at offset 0x78. The answer buffer
  // is still 4 bytes, as the case's output size says.
  PciConfigRecord cfg{make_pci_location(0, 0x40, 1, 0), 0x78, 0, 2};

  // One wrapper call with the sub-command, payload and output size its envelope must carry. The
  // wrappers' own results are discarded, as only the bytes sent are judged here.
  struct Case {
    const char* name;
    std::function<void(const TarvoHandlePtr&)> send;
    uint32_t sub;
    std::vector<uint8_t> payload;
    uint32_t out_size;
  };
  // The u32 case also pins the packing of a virtual disk key: tarvo_vd_key(1, 3) is 0x00010003,
  // which little-endian memory holds as 3, 0, 1, 0.
  const std::vector<Case> cases = {
      {"empty payload", [](auto& h) { (void)ioctl_alloc_id(h); }, IOCTL_ALLOC_ID, {}, 4},
      {"internal write of 4096 bytes",
       [&](auto& h) { (void)ioctl_pci_internal_io(h, write_req); }, IOCTL_PCI_INTERNAL_IO, write_payload, 0},
      {"internal read is the 40-byte header",
       [&](auto& h) { (void)ioctl_pci_internal_io(h, read_req); }, IOCTL_PCI_INTERNAL_IO, bytes_of(&read_req, 40), 8192},
      {"force-kmem NQN cut to 223 bytes",
       [&](auto& h) { (void)ioctl_forcekmem_set(h, long_text); }, IOCTL_FORCEKMEM_SET,
       std::vector<uint8_t>(long_text.begin(), long_text.begin() + 223), 0},
      {"drive-group-ID GUID cut to 223 bytes",
       [&](auto& h) { (void)ioctl_set_pd_dg_id(h, long_text, 2); }, IOCTL_SET_PD_DG_ID, bytes_of(&guid_rec, 228), 0},
      {"u32 payload", [](auto& h) { (void)ioctl_vd_destroy(h, tarvo_vd_key(1, 3)); }, IOCTL_VD_DESTROY,
       {3, 0, 1, 0}, 0},
      {"PCI config read record",
       [](auto& h) { PciConfigSpace(make_pci_location(0, 0x40, 1, 0), h).read16(0x78); }, IOCTL_PCI_CONFIG_READ,
       bytes_of(&cfg, sizeof(cfg)), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the envelopes of earlier cases would still be counted and the size check for
    // exactly one would fail.
    mp->clear_envelopes();
    c.send(handle);
    const auto got = mp->envelopes();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].control_code, IOCTL_MINIPORT_PROCESS_SERVICE_IRP);
    EXPECT_EQ(got[0].bytes, envelope(c.sub, c.payload));
    EXPECT_EQ(got[0].out_size, c.out_size);
    EXPECT_TRUE(got[0].valid);
  }
  // Guards the expectation itself: a mistake in the helper or in the record size would otherwise
  // go into both sides of the reasoning unseen.
  EXPECT_EQ(envelope(IOCTL_ALLOC_ID, {}).size(), 16u);
  EXPECT_EQ(write_payload.size(), 4136u);
}

// ---- each wrapper's failure ------------------------------------------------------------------

class WrapperFailures : public SimMachine {};

TEST_F(WrapperFailures, InjectedErrorGivesTheTextAndResult) {
  // Static so that the lambdas below can use these objects without capturing them.
  static TARVO_DMA_Pool pool;
  static PreallocMem prealloc;
  static NvmeQueryRecord query;
  static BlkCreateRecord blk;
  static VdCreateRecord vd;
  static TestInfoRecord info;
  static std::string version;
  static char buf[512];

  // The result is 64 bits wide so that one column can hold both the wrappers' int results and the
  // pointer returned by ioctl_map_addr.
  struct Case {
    uint32_t sub;
    std::function<int64_t(const TarvoHandlePtr&)> call;
    int64_t result;
    std::string text;
  };
  // Integer wrappers turn the injected error into -5, while the mapping call yields null, seen as
  // 0. The unmap case returns its own 0, so only the log line proves that failure. The texts
  // differ in form between commands and are matched literally, so rewording a message in a wrapper
  // breaks its case.
  const std::vector<Case> cases = {
      {IOCTL_GET_DMA_POOL, [](auto& h) { return ioctl_get_dma_pool(h, &pool); }, -5,
       "Failed to get DMA pool, error = 1117"},
      {IOCTL_MAP_ADDR, [](auto& h) { return int64_t(reinterpret_cast<intptr_t>(ioctl_map_addr(h, 0x1000, 4096))); },
       0, "Failed to map address, error = 1117"},
      {IOCTL_UNMAP_ADDR, [](auto& h) { ioctl_unmap_addr(h, 0x1000, buf, 4096); return int64_t(0); }, 0,
       "Failed to unmap address, error = 1117"},
      {IOCTL_GET_PREALLOC_MEM, [](auto& h) { return ioctl_get_prealloc_mem(h, &prealloc); }, -5,
       "Failed to get prealloc memory, error = 1117"},
      {IOCTL_QUERY_PCI_NVME,
       [](auto& h) {
         // Reset first, so the name is the only content; the failure text quotes it.
         query = {};
         std::strcpy(query.nqn, "nqn.test:1");
         return ioctl_query_pci_nvme(h, &query);
       },
       -5, "Failed to query pci-nvme nqn.test:1, error = 1117"},
      {IOCTL_PCI_NVME_DEALLOC, [](auto& h) { return ioctl_pci_nvme_dealloc(h, 1); }, -5,
       "IOCTL_PCI_NVME_DEALLOC with error 1117"},
      {IOCTL_PCI_NVME_RESET, [](auto& h) { return ioctl_pci_nvme_reset(h, 0, 1); }, -5,
       "IOCTL_PCI_NVME_RESET with error 1117"},
      {IOCTL_ALLOC_ID, [](auto& h) { return ioctl_alloc_id(h); }, -5, "Failed to alloc ID, error = 1117"},
      {IOCTL_FREE_ID, [](auto& h) { return ioctl_free_id(h, 1); }, -5, "Failed to free ID, error = 1117"},
      {IOCTL_BLK_CREATE,
       [this](auto& h) {
         // The path has to name a real interface of the simulated machine. The PDO name is looked
         // up before anything is sent, so a bad path would end in -2 and the injected command
         // failure would never be reached. Zeroing the record also terminates the path, which
         // memcpy copies without its terminator.
         blk = {};
         blk.nr_queues = TARVO_BLK_QUEUES;
         const std::string path = system_disk_path();
         std::memcpy(blk.path, path.data(), path.size());
         return ioctl_blk_create(h, &blk);
       },
       -5, "IOCTL_BLK_CREATE with error 1117"},
      {IOCTL_BLK_DESTROY, [](auto& h) { return ioctl_blk_destroy(h, 1); }, -5, "IOCTL_BLK_DESTROY with error 1117"},
      {IOCTL_BLK_RESET, [](auto& h) { return ioctl_blk_reset(h, 0, 1); }, -5, "IOCTL_BLK_RESET with error 1117"},
      {IOCTL_DG_CREATE, [](auto& h) { return ioctl_dg_create(h, DgCreateRecord{}); }, -5,
       "IOCTL_DG_CREATE with error 1117"},
      {IOCTL_DG_DESTROY, [](auto& h) { return ioctl_dg_destroy(h, 0); }, -5, "IOCTL_DG_DESTROY with error 1117"},
      {IOCTL_VD_CREATE, [](auto& h) { return ioctl_vd_create(h, &vd); }, -5, "IOCTL_VD_CREATE with error 1117"},
      {IOCTL_VD_DESTROY, [](auto& h) { return ioctl_vd_destroy(h, 0); }, -5, "IOCTL_VD_DESTROY with error 1117"},
      {IOCTL_VD_RESUME, [](auto& h) { return ioctl_vd_resume(h, VdResumeRecord{}); }, -5,
       "IOCTL_VD_RESUME with error 1117"},
      {IOCTL_GET_CPU_NR, [](auto& h) { return ioctl_get_cpu_nr(h); }, -5, "Failed to get cpu nr, 1117"},
      {IOCTL_DG_RESET, [](auto& h) { return ioctl_dg_reset(h, 0); }, -5, "IOCTL_DG_RESET with error 1117"},
      {IOCTL_DBLFW_SETUP, [](auto& h) { return ioctl_dblfw_setup(h, DblfwSetupRecord{1, 4, 0}); }, -5,
       "IOCTL_DBLFW_SETUP with error 1117"},
      {IOCTL_DBLFW_CLEAR, [](auto& h) { return ioctl_dblfw_clear(h, 1); }, -5, "IOCTL_DBLFW_CLEAR with error 1117"},
      {IOCTL_GET_VERSION, [](auto& h) { return ioctl_get_driver_version(h, version); }, -5,
       "IOCTL_GET_VERSION with error 1117"},
      {IOCTL_FORCEKMEM_SET, [](auto& h) { return ioctl_forcekmem_set(h, "nqn.x"); }, -5,
       "IOCTL_FORCEKMEM_SET with error 1117"},
      {IOCTL_PCI_INTERNAL_IO,
       [](auto& h) {
         return ioctl_pci_internal_io(h, InternalIoRecord{0, 1, TARVO_IO_READ, 0, reinterpret_cast<uintptr_t>(buf), 0, 512});
       },
       -5, "IOCTL_PCI_INTERNAL_IO with error 1117"},
      {IOCTL_SET_PD_DG_ID, [](auto& h) { return ioctl_set_pd_dg_id(h, "nqn.x", 1); }, -5,
       "IOCTL_SET_PD_DG_ID with error 1117"},
      {IOCTL_PCI_NVME_CTRLER_DISABLE, [](auto& h) { return ioctl_pci_nvme_ctrler_disable(h, 1); }, -5,
       "IOCTL_PCI_NVME_CTRLER_DISABLE with error 1117"},
      {IOCTL_DG_RESUME, [](auto& h) { return ioctl_dg_resume(h, DgResumeRecord{}); }, -5,
       "IOCTL_DG_RESUME with error 1117"},
      {IOCTL_GET_TEST_INFO, [](auto& h) { return ioctl_get_test_info(h, &info); }, -5,
       "IOCTL_GET_TEST_INFO with error 1117"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    log.clear();
    // Armed for one command only, so the next case starts with a miniport that answers normally
    // again.
    mp->fail_command(c.sub, 1117, 1);
    EXPECT_EQ(c.call(handle), c.result);
    EXPECT_TRUE(log.has_line("error " + c.text)) << log.text();
  }
}

// Covers results outside the usual -5: a refusal before sending, an answer that arrives but is
// unusable, and answers at the edge of what is accepted.
TEST_F(WrapperFailures, SpecialResults) {
  // A query answer with a namespace size of zero is -12, without an error line.
  const std::string nqn = bind(0);
  // The command itself succeeds and returns 384 zero bytes, so -12 comes from judging the content,
  // not from a failed request.
  mp->answer_odd(IOCTL_QUERY_PCI_NVME, std::vector<uint8_t>(384, 0), 1);
  NvmeQueryRecord q{};
  std::memcpy(q.nqn, nqn.data(), nqn.size());
  EXPECT_EQ(ioctl_query_pci_nvme(handle, &q), -12);
  EXPECT_EQ(log.text().find("error "), std::string::npos);

  // A block device whose path names no interface: -2 before anything is sent.
  mp->clear_envelopes();
  BlkCreateRecord blk{};
  std::strcpy(blk.path, "\\\\?\\scsi#disk&ven_none#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
  EXPECT_EQ(ioctl_blk_create(handle, &blk), -2);
  EXPECT_TRUE(log.has_line("error Failed to get PDO name of \\\\?\\scsi#disk&ven_none#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"))
      << log.text();
  EXPECT_TRUE(mp->envelopes().empty());

  // An empty handle pointer is a failed command, not a crash.
  log.clear();
  // The 6 in the log line is the Windows code for an invalid handle.
  EXPECT_EQ(ioctl_get_cpu_nr(nullptr), -5);
  EXPECT_TRUE(log.has_line("error Failed to get cpu nr, 6")) << log.text();
  EXPECT_EQ(ioctl_map_addr(nullptr, 0x1000, 4096), nullptr);

  // A version answer without a terminator is taken up to its 64 bytes.
  mp->answer_odd(IOCTL_GET_VERSION, std::vector<uint8_t>(64, 'A'), 1);
  std::string v;
  EXPECT_EQ(ioctl_get_driver_version(handle, v), 0);
  EXPECT_EQ(v, std::string(64, 'A'));

  // A read too large for the 32-bit envelope is refused before sending.
  mp->clear_envelopes();
  // The length is chosen to catch truncation: (1 << 32) + 16 cut to 32 bits is 16, exactly the
  // size of b, and would look like a valid small read.
  static char b[16];
  EXPECT_EQ(ioctl_pci_internal_io(handle, InternalIoRecord{0, 0, TARVO_IO_READ, 0, reinterpret_cast<uintptr_t>(b), 0,
                                                           (1ull << 32) + 16}),
            -22);
  EXPECT_TRUE(mp->envelopes().empty());

  EXPECT_EQ(remove_stripe_cache_dev("dg0vd1"), -130);
  EXPECT_EQ(bar1_kernel_op_stub(0, 0x17, 0), -1);
}

// The PDO name look-up of a block device: each failing step gives its text and result, and
// nothing is sent; the name read is the device's own, in UTF-16.
TEST_F(WrapperFailures, PdoNameLookUp) {
  const std::string path = system_disk_path();
  struct Case {
    const char* call;
    plat::WinError error;
    int result;
    std::string text;
  };
  // The same call appears twice because its error decides the result: a missing interface gives
  // -2, while another error such as 1117 gives -22 and a different text. A property that is not
  // found also gives -22.
  const std::vector<Case> cases = {
      {"device_tree.device_of_interface", plat::kErrorNoSuchDeviceInterface, -2,
       "SetupDiOpenDeviceInterface failed: " + std::to_string(plat::kErrorNoSuchDeviceInterface)},
      {"device_tree.device_of_interface", 1117, -22, "SetupDiGetDeviceInterfaceDetail failed: 1117"},
      {"device_tree.get_property", plat::kErrorNotFound, -22, "SetupDiGetDeviceProperty failed: 1168"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    log.clear();
    mp->clear_envelopes();
    sim::Fault f;
    f.call = c.call;
    f.error = c.error;
    // One failure per case, so a leftover fault cannot hit the look-ups of the next case or the
    // successful one below.
    f.count = 1;
    machine().faults().add(f);
    BlkCreateRecord blk{};
    blk.nr_queues = TARVO_BLK_QUEUES;
    std::memcpy(blk.path, path.data(), path.size());
    EXPECT_EQ(ioctl_blk_create(handle, &blk), c.result);
    EXPECT_TRUE(log.has_line("error " + c.text)) << log.text();
    EXPECT_TRUE(log.has_line("error Failed to get PDO name of " + path)) << log.text();
    EXPECT_TRUE(mp->envelopes().empty());
    EXPECT_EQ(std::string(blk.path), path);  // the path is left alone when nothing is sent
  }

  BlkCreateRecord blk{};
  std::memcpy(blk.path, path.data(), path.size());
  // Filled with 0xFF so that stale bytes behind the name would show; a zeroed record would hide a
  // missing zero fill.
  std::memset(blk.pdo_name, 0xFF, sizeof(blk.pdo_name));
  ASSERT_EQ(get_pdo_name(&blk), 0);
  std::string instance;
  plat::DevPropValue pdo;
  ASSERT_EQ(plat::platform().device_tree->device_of_interface(path, instance), 0u);
  ASSERT_EQ(plat::platform().device_tree->get_property(instance, plat::DevProp::pdo_name, pdo), 0u);
  ASSERT_FALSE(pdo.text.empty());
  // Widening char by char gives correct UTF-16 only for ASCII.
  const std::u16string want(pdo.text.begin(), pdo.text.end());  // an ASCII name
  std::u16string field(256, u'?');
  // Reads the field by raw position, 512 bytes (256 UTF-16 units) at offset 264, so the test also
  // fixes where the record holds the name.
  std::memcpy(field.data(), reinterpret_cast<const char*>(&blk) + 264, 512);
  EXPECT_EQ(field, want + std::u16string(256 - want.size(), u'\0'));  // zero-filled behind the name
}

// ---- synchronous and pending completion ------------------------------------------------------

class Completion : public SimMachine {};

TEST_F(Completion, ImmediateCompletionLogsTheDebugLine) {
  EXPECT_GE(ioctl_get_cpu_nr(handle), 1);
  EXPECT_TRUE(log.has_line("debug DeviceIoControl() err=0")) << log.text();

  // An immediate failure hands its error over in the error word.
  log.clear();
  mp->fail_command(IOCTL_GET_CPU_NR, 1117, 1);
  uint32_t out = 0, err = 0;
  // Calls the layer beneath the wrappers directly, since they only log the error word and return
  // the result.
  EXPECT_EQ(send_service_command(handle->get(), IOCTL_GET_CPU_NR, nullptr, 0, &out, sizeof(out), &err), -5);
  EXPECT_EQ(err, 1117u);
  EXPECT_TRUE(log.has_line("debug DeviceIoControl() err=1117")) << log.text();
}

TEST_F(Completion, PendingCommandCompletesLater) {
  machine().world().update([](sim::Json& w) {
    // Twelve is set explicitly so that the value below must have come through the pending answer's
    // buffer.
    w["miniport"]["cpu_count"] = 12;
    return true;
  });
  mp->answer_pending(IOCTL_GET_CPU_NR, std::chrono::milliseconds(20), 1);
  EXPECT_EQ(ioctl_get_cpu_nr(handle), 12);
  EXPECT_EQ(log.text().find("DeviceIoControl() err="), std::string::npos);  // not the immediate path

  mp->answer_pending(IOCTL_FREE_ID, std::chrono::milliseconds(5), 1);
  EXPECT_EQ(ioctl_free_id(handle, 9), -5);  // the pending answer carries the driver's refusal
  EXPECT_TRUE(log.has_line("error Failed to free ID, error = 87")) << log.text();
}

// A DeviceIo whose control stays pending: the wait is bounded, the request cancelled and awaited.
class PendingIo : public plat::DeviceIo {
 public:
  // Picks how the wait after the cancel ends: false gives an aborted request, true one that
  // finished before the cancel took effect.
  bool completes_after_cancel_with_success = false;
  // The time limit of each wait in call order; an empty optional stands for a wait without limit.
  std::vector<std::optional<std::chrono::milliseconds>> waits;
  int cancels = 0;

  plat::Handle open(std::string_view, const plat::OpenArgs&, plat::WinError& e) override { return e = 0, 7; }
  bool close(plat::Handle) override { return true; }
  // The plain call fails outright, so the command can only get through on the overlapped path.
  bool ioctl(plat::Handle, uint32_t, std::span<const uint8_t>, std::span<uint8_t>, uint32_t&, plat::WinError& e) override {
    e = plat::kErrorInvalidFunction;
    return false;
  }
  bool ioctl_overlapped(plat::Handle, uint32_t, std::span<const uint8_t>, std::span<uint8_t> out, plat::Overlapped& ov,
                        uint32_t&, plat::WinError& e) override {
    // The output buffer is kept because a pending request may still write to it after this call
    // has returned. It must stay valid until the final wait reports completion.
    out_ = out;
    ov.token = 1;
    e = plat::kErrorIoPending;
    return false;
  }
  // A wait with a limit times out at once, without sleeping, and leaves the request pending. Only
  // the unlimited wait completes it, so a caller that skips the second wait never sees the request
  // end.
  bool get_overlapped_result(plat::Handle, plat::Overlapped& ov, uint32_t& bytes,
                             std::optional<std::chrono::milliseconds> wait, plat::WinError& e) override {
    waits.push_back(wait);
    if (wait) {
      e = plat::kWaitTimeout;
      return false;
    }
    ov.token = 0;
    if (completes_after_cancel_with_success) {
      // Writes the answer through the kept buffer, as a late completion would, and reports its 4
      // bytes; the caller should then return 3.
      const uint32_t v = 3;
      std::memcpy(out_.data(), &v, 4);
      bytes = 4;
      e = 0;
      return true;
    }
    e = plat::kErrorOperationAborted;
    return false;
  }
  // Only counts and accepts the request. As on Windows, a successful cancel does not mean the I/O
  // has ended, which is why the caller has to wait again.
  bool cancel_io(plat::Handle, const plat::Overlapped&, plat::WinError& e) override {
    ++cancels;
    e = 0;
    return true;
  }
  bool read(plat::Handle, std::span<uint8_t>, uint32_t&, plat::WinError& e) override { return e = 1, false; }
  bool write(plat::Handle, std::span<const uint8_t>, uint32_t&, plat::WinError& e) override { return e = 1, false; }
  bool seek(plat::Handle, int64_t, plat::SeekFrom, uint64_t&, plat::WinError& e) override { return e = 1, false; }
  bool flush(plat::Handle, plat::WinError& e) override { return e = 1, false; }
  bool numa_node(plat::Handle, uint16_t&, plat::WinError& e) override { return e = 1, false; }

 private:
  std::span<uint8_t> out_;
};

// After the limit passes, the command must be cancelled once and then awaited without limit, since
// buffer and overlapped state may not be released while the request is in flight. An aborted
// request is logged as 1460, the time-out, rather than as the abort code of the last wait. If the
// request succeeded after all, its answer counts and the result is 3.
TEST(PendingLimit, WaitIsBoundedThenCancelledAndAwaited) {
  struct Case {
    bool late_success;
    int result;
    std::string text;
  };
  for (const Case& c : {Case{false, -5, "error Failed to get cpu nr, 1460"}, Case{true, 3, ""}}) {
    hwtest::LogCapture log;
    auto io = std::make_shared<PendingIo>();
    io->completes_after_cancel_with_success = c.late_success;
    auto p = std::make_shared<plat::Platform>();
    p->device_io = io;
    // Makes the fake platform current for this round only; each round builds its own, so waits and
    // cancels start from zero.
    plat::ScopedPlatform scope(p);
    auto h = std::make_shared<TarvoWinHandle>(7, io);
    EXPECT_EQ(ioctl_get_cpu_nr(h), c.result);
    ASSERT_EQ(io->waits.size(), 2u);
    EXPECT_EQ(io->waits[0], kServiceCommandPendingLimit);
    EXPECT_EQ(io->waits[1], std::nullopt);
    EXPECT_EQ(io->cancels, 1);
    if (!c.text.empty()) {
      EXPECT_TRUE(log.has_line(c.text)) << log.text();
    }
  }
  // Fixes the real limit at three minutes; the rounds above do not take that long because the fake
  // never sleeps.
  EXPECT_EQ(kServiceCommandPendingLimit, std::chrono::seconds(180));
}

// ---- text form of a PCI location ---------------------------------------------------------------

TEST(FormatBdf, Table) {
  // Fields are lowercase hex padded to 4, 2, 2 and 1 digits. The width is a minimum: domain
  // 0x10000 prints five digits and is not cut to 0000. The last line checks that a packed location
  // unpacks to the same four parts.
  EXPECT_EQ(format_bdf(0, 0x3b, 0, 1), "0000:3b:00.1");
  EXPECT_EQ(format_bdf(0x1a, 0xff, 0x1f, 7), "001a:ff:1f.7");
  EXPECT_EQ(format_bdf(0x10000, 0, 0, 0), "10000:00:00.0");
  EXPECT_EQ(format_bdf(make_pci_location(2, 0x41, 3, 4)), "0002:41:03.4");
}

}  // namespace
