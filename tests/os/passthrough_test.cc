// NVMe and SCSI pass-through against the simulated controllers and disks.
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "os/passthrough.h"
#include "plat/storage.h"
#include "sim_fixture.h"

namespace {

using hwtest::Json;
using hwtest::SimWorld;

// Sets up three NVMe controllers and two SCSI-type disks that differ in the one respect a test
// needs. Tests reach the controllers by index and the disks by id. RawDiskIo, the cache test and
// most odd answers use controller 0; the others serve as its counterparts in the capability
// checks.
Json passthrough_world() {
  Json w = hwtest::small_world();
  hwtest::add_nvme(w);  // 0: every capability
  hwtest::add_nvme(w);  // 1: none
  hwtest::add_nvme(w);  // 2: invalid identify data
  auto& c = w["nvme_controllers"];
  c[0]["oacs"] = 0x0008;
  // Sets bits 0, 2 and 3. With oacs above and the defaults from add_nvme, controller 0 reports all
  // six capabilities that the capability test expects.
  c[0]["oncs"] = 0x000D;
  c[1]["oacs"] = 0;
  c[1]["oncs"] = 0;
  // The defaults would still give controller 1 a write cache and zeroes after deallocation, so vwc
  // and dlfeat are cleared as well to bring its capabilities to 0.
  c[1]["vwc"] = 0;
  c[1]["namespaces"][0]["dlfeat"] = 0;
  c[2]["vendor_id"] = 0;
  w["disks"].push_back(hwtest::sas_disk("sas1", 5, "naa.5000cca012345678", "ST1200MM0099"));
  // With an empty identifier list the WWID lookup fails while the length can still be read, the
  // mix that ScsiIdentityAndSize needs.
  w["disks"].push_back({{"id", "bare"}, {"bus", "sata"}, {"vendor", "ATA"}, {"product", "Bare"}, {"identifiers", Json::array()},
                        {"size_bytes", hwtest::kGiB / 4}, {"media", "bare.img"}, {"disk_number", 6}, {"pci", {{"bus", 0x31}}}});
  return w;
}

class Passthrough : public hwtest::SimTest<passthrough_world> {
 protected:
  // Reads the backing file directly, so a test can check what reached the media without relying on
  // the read path under test. The 0xEE fill makes a missing or short file show up as a mismatch
  // instead of passing for zeros.
  std::vector<std::uint8_t> media_bytes(const std::string& name, std::uint64_t offset, std::size_t n) {
    std::vector<std::uint8_t> out(n, 0xEE);
    std::ifstream f(sim_.media(name), std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
    return out;
  }
};

// The simulated machine's DeviceIo with devices that answer oddly: a hook may change the answer of
// a control after the device wrote it, and writes may stop short after a number of bytes.
class OddIo : public plat::DeviceIo {
 public:
  using Hook = std::function<void(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out)>;
  // An empty hook and an absent limit are both valid, and the object then just forwards. Inner is
  // shared, so the wrapped DeviceIo stays alive as long as this one.
  OddIo(std::shared_ptr<plat::DeviceIo> inner, Hook hook, std::optional<std::uint32_t> write_limit = std::nullopt)
      : inner_(std::move(inner)), hook_(std::move(hook)), write_limit_(write_limit) {}

  plat::Handle open(std::string_view path, const plat::OpenArgs& args, plat::WinError& error) override {
    return inner_->open(path, args, error);
  }
  bool close(plat::Handle h) override { return inner_->close(h); }
  bool ioctl(plat::Handle h, std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
             std::uint32_t& returned, plat::WinError& error) override {
    const bool ok = inner_->ioctl(h, code, in, out, returned, error);
    // The hook runs after a successful call, so it edits a finished answer and the caller sees the
    // edit. The returned byte count and the error stay as the device set them, and failed calls
    // are passed on untouched.
    if (ok && hook_) hook_(code, in, out);
    return ok;
  }
  // Overlapped requests bypass the hook, so an odd answer can be staged just for code that uses
  // the plain ioctl.
  bool ioctl_overlapped(plat::Handle h, std::uint32_t code, std::span<const std::uint8_t> in,
                        std::span<std::uint8_t> out, plat::Overlapped& ov, std::uint32_t& returned,
                        plat::WinError& error) override {
    return inner_->ioctl_overlapped(h, code, in, out, ov, returned, error);
  }
  bool get_overlapped_result(plat::Handle h, plat::Overlapped& ov, std::uint32_t& returned,
                             std::optional<std::chrono::milliseconds> wait, plat::WinError& error) override {
    return inner_->get_overlapped_result(h, ov, returned, wait, error);
  }
  bool cancel_io(plat::Handle h, const plat::Overlapped& ov, plat::WinError& error) override {
    return inner_->cancel_io(h, ov, error);
  }
  bool read(plat::Handle h, std::span<std::uint8_t> buffer, std::uint32_t& n, plat::WinError& error) override {
    return inner_->read(h, buffer, n, error);
  }
  bool write(plat::Handle h, std::span<const std::uint8_t> buffer, std::uint32_t& n, plat::WinError& error) override {
    // Cuts the request before it is forwarded, so the write succeeds with a smaller count: with a
    // limit of 1024, 4096 bytes become 1024. A request of exactly the limit passes whole.
    if (write_limit_ && buffer.size() > *write_limit_) buffer = buffer.first(*write_limit_);
    return inner_->write(h, buffer, n, error);
  }
  bool seek(plat::Handle h, std::int64_t distance, plat::SeekFrom from, std::uint64_t& position,
            plat::WinError& error) override {
    return inner_->seek(h, distance, from, position, error);
  }
  bool flush(plat::Handle h, plat::WinError& error) override { return inner_->flush(h, error); }
  bool numa_node(plat::Handle h, std::uint16_t& node, plat::WinError& error) override {
    return inner_->numa_node(h, node, error);
  }

  // Installs an OddIo over the current platform's DeviceIo for the life of the returned scope.
  static std::unique_ptr<plat::ScopedPlatform> install(Hook hook, std::optional<std::uint32_t> write_limit = {}) {
    // Works on a copy of the current platform, so its other services stay available and the
    // original object is not changed.
    auto p = std::make_shared<plat::Platform>(*plat::platform_ptr());
    // The old device_io is handed to OddIo as the inner one before the assignment replaces it. The
    // caller must keep the returned scope, and whatever the hook captures by reference must
    // outlive it.
    p->device_io = std::make_shared<OddIo>(p->device_io, std::move(hook), write_limit);
    return std::make_unique<plat::ScopedPlatform>(std::move(p));
  }

 private:
  std::shared_ptr<plat::DeviceIo> inner_;
  Hook hook_;
  std::optional<std::uint32_t> write_limit_;
};

// Copies the bytes because the offset need not be aligned for a 32-bit read. The value is in the
// machine's byte order, and off + 4 must not exceed the size of b.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t off) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

TEST_F(Passthrough, RawDiskIo) {
  const std::string path = sim_.disk_path(0);
  // This is 1048576, the offset that the short write message below must contain.
  const std::uint64_t at = 1 << 20;
  // Fills the block with non-zero bytes first. Otherwise the zeros expected after the 512-byte
  // write could be old content and would prove nothing.
  std::vector<std::uint8_t> full(4096, 0xAA);
  ASSERT_EQ(raw_disk_io(path, full.data(), at, 4096, false), 0);

  // A 512-byte write goes out as 4096 bytes: the 512 given and zeros after them.
  std::vector<std::uint8_t> small(512, 0x5A);
  ASSERT_EQ(raw_disk_io(path, small.data(), at, 512, false), 0);
  std::vector<std::uint8_t> expect(4096, 0);
  std::fill(expect.begin(), expect.begin() + 512, 0x5A);
  EXPECT_EQ(media_bytes("nvme0n1.img", at, 4096), expect);

  std::vector<std::uint8_t> back(512, 0);
  ASSERT_EQ(raw_disk_io(path, back.data(), at, 512, true), 0);
  EXPECT_EQ(back, small);

  std::vector<std::uint8_t> big(8192, 0);
  ASSERT_EQ(raw_disk_io(path, big.data(), 0, 8192, true), 0);
  EXPECT_EQ(big, media_bytes("nvme0n1.img", 0, 8192));

  // Fewer bytes than asked for is a failure, not a success with stale data.
  EXPECT_EQ(raw_disk_io(path, big.data(), hwtest::kGiB - 4096, 8192, true), -5);
  EXPECT_TRUE(log_.contains("Short read"));
  {
    // The limit cuts both writes below to 1024 bytes. That is too few for the 4096-byte request,
    // but the 512-byte request, padded to 4096, still gets all of the caller's data out and
    // succeeds.
    auto odd = OddIo::install(nullptr, 1024);
    EXPECT_EQ(raw_disk_io(path, full.data(), at, 4096, false), -5);
    EXPECT_TRUE(log_.contains("error Short write at offset(1048576): 1024 of 4096 bytes"));
    EXPECT_EQ(raw_disk_io(path, small.data(), at, 512, false), 0);  // the caller's 512 bytes went out
  }
  EXPECT_EQ(raw_disk_io("\\\\?\\scsi#disk&ven_gone#x", big.data(), 0, 8192, true), -13);
  // Checked after the failing calls as well, so an error path that keeps its handle open is caught
  // here.
  EXPECT_EQ(sim_.machine().device_io().open_handles(), 0u);
}

TEST_F(Passthrough, NvmeCapabilitiesAndIdentifyChecks) {
  std::uint64_t caps = 0;
  EXPECT_EQ(nvme_get_caps(sim_.disk_path(0), caps), 0);
  EXPECT_EQ(caps, NVME_CAP_NS_MGMT | NVME_CAP_DSM | NVME_CAP_DEALLOC_ZEROES | NVME_CAP_WRITE_ZEROES |
                      NVME_CAP_COMPARE | NVME_CAP_VWC);
  // caps still holds the bits of controller 0, so the 0 expected next shows that the call
  // overwrites the value and does not add to it.
  EXPECT_EQ(nvme_get_caps(sim_.disk_path(1), caps), 0);
  EXPECT_EQ(caps, 0u);
  // Controller 2 answers the request, but its vendor id is 0, so the data is refused with -22. The
  // SAS disk below returns the same code for another reason, as the request itself fails; the log
  // texts tell the two apart.
  EXPECT_EQ(nvme_get_caps(sim_.disk_path(2), caps), -22);
  EXPECT_TRUE(log_.contains("Get Identify Controller Data not valid."));
  EXPECT_EQ(nvme_get_caps(disk("sas1"), caps), -22);  // no NVMe behind a SAS disk
  EXPECT_TRUE(log_.contains("Identify Controller: DeviceIoControl failed: 50"));
}

TEST_F(Passthrough, WriteCacheSmartAndDeallocate) {
  const std::string path = sim_.disk_path(0);
  bool on = false;
  EXPECT_EQ(nvme_get_vwc(path, on), 0);
  EXPECT_TRUE(on);
  EXPECT_EQ(nvme_set_vwc(path, false), 0);
  // Looks at the simulated controller's own state, so the set call is confirmed without depending
  // on nvme_get_vwc.
  EXPECT_EQ(sim_.ctrl(0)["features"]["6"], 0);
  EXPECT_EQ(nvme_get_vwc(path, on), 0);
  EXPECT_FALSE(on);
  // A failed feature request gives -5 here, whereas the capability and deallocate calls return -22
  // for the same disk.
  EXPECT_EQ(nvme_get_vwc(disk("sas1"), on), -5);

  NvmeSmartLog smart{};
  EXPECT_EQ(nvme_get_smart_path(path, smart), 0);
  // A 16-bit value stored low byte first: 0x34 and 0x01 make 0x134, which is 308. The shift binds
  // tighter than the or, so no parentheses are needed.
  EXPECT_EQ(smart[1] | smart[2] << 8, 308);
  EXPECT_EQ(smart[3], 100);

  std::vector<std::uint8_t> data(4096, 0x77);
  // Puts non-zero data on the media first, so that the zeros found afterwards must come from the
  // deallocation. The trim count of 1 shows that it took a single request.
  ASSERT_EQ(raw_disk_io(path, data.data(), 0, 4096, false), 0);
  EXPECT_EQ(nvme_dealloc_path(path), 0);
  EXPECT_EQ(media_bytes("nvme0n1.img", 0, 4096), std::vector<std::uint8_t>(4096, 0));
  EXPECT_EQ(sim_.world()["nvme_controllers"][0]["namespaces"][0]["trim_count"], 1);
  EXPECT_EQ(nvme_dealloc_path(disk("sas1")), -22);
}

TEST_F(Passthrough, ScsiIdentityAndSize) {
  std::string wwid = "before", model;
  std::uint64_t size = 0;
  // Starts as true so that the false expected below must have been written by the call.
  bool media = true;
  EXPECT_EQ(scsi_get_dev_info(disk("sas1"), wwid, model, size, media), 0);
  EXPECT_EQ(wwid, "naa.5000CCA012345678");
  EXPECT_EQ(model, "ST1200MM0099");
  EXPECT_EQ(size, hwtest::kGiB);
  EXPECT_FALSE(media);

  // Without identifiers the call still succeeds on the length, the WWID left as it was.
  wwid = "before";
  EXPECT_EQ(scsi_get_dev_info(disk("bare"), wwid, model, size, media), 0);
  EXPECT_EQ(wwid, "before");
  EXPECT_EQ(size, hwtest::kGiB / 4);
  EXPECT_TRUE(log_.contains("warning Faid to get WWID of " + disk("bare") + ": -2"));

  EXPECT_EQ(get_dev_size(disk("sas1"), size), 0);
  EXPECT_EQ(size, hwtest::kGiB);
  EXPECT_EQ(get_dev_size("\\\\?\\scsi#disk&ven_gone#x", size), -13);
  // The same missing path gives -2 here but -13 from get_dev_size, so callers cannot treat the two
  // codes alike.
  EXPECT_EQ(scsi_get_dev_info("\\\\?\\scsi#disk&ven_gone#x", wwid, model, size, media), -2);
}

// Answers whose descriptor or data placement is not valid are refused with the checks' own texts.
TEST_F(Passthrough, OddAnswersAreRefused) {
  // Offsets in a protocol answer: descriptor version and size, then the protocol part's data
  // offset and length; in a SCSI answer: the version and the product id offset.
  constexpr std::size_t kVersion = 0, kSize = 4, kDataOffset = 24, kDataLength = 28, kProductIdOffset = 16;
  // A storage property query for `property` (and, for the NVMe protocol property, data type and
  // request value; ~0u: any).
  auto asks = [](std::uint32_t property, std::uint32_t type = ~0u, std::uint32_t value = ~0u) {
    return [=](std::uint32_t code, std::span<const std::uint8_t> in) {
      // The control code is tested first, so the input of an unrelated control, which may be
      // shorter than four bytes, is not read.
      if (code != plat::kIoctlStorageQueryProperty || u32_at(in, 0) != property) return false;
      // Data type and request value are compared just for the protocol property; for other
      // properties the property number alone decides.
      if (property != plat::kStorageAdapterProtocolSpecificProperty) return true;
      return (type == ~0u || u32_at(in, 12) == type) && (value == ~0u || u32_at(in, 16) == value);
    };
  };
  // Setting a feature uses its own control code, so the code is enough and the input is ignored.
  auto set_feature = [](std::uint32_t code, std::span<const std::uint8_t>) {
    return code == plat::kIoctlStorageSetProperty;
  };
  // nvme_get_caps asks for controller data and for namespace data. Separate predicates let a
  // namespace case spoil the second answer while the first one still passes its checks.
  const auto identify_ctrl = asks(49, plat::kNvmeDataTypeIdentify, plat::kNvmeIdentifyCnsController);
  const auto identify_ns = asks(49, plat::kNvmeDataTypeIdentify, plat::kNvmeIdentifyCnsNamespace);
  const std::string nvme = sim_.disk_path(0);
  const std::string sas = disk("sas1");
  std::uint64_t caps = 0;
  NvmeSmartLog smart{};
  bool on = false;
  std::string text;
  // Gives the functions that take a handle an open one on the SAS disk and closes it when the call
  // is done. If the open fails the result is -99, which no case expects, so it cannot pass for a
  // refusal.
  auto on_handle = [&](auto op) {
    auto h = open_disk_handle(sas);
    return h ? op(h->get()) : -99;
  };

  // A case overwrites the four bytes at offset with value in each answer that which selects, then
  // expects call to return rc and to log the text. The rest of the answer stays as the device
  // wrote it, so a refusal can be traced to that one field.
  struct Case {
    const char* what;
    std::function<bool(std::uint32_t, std::span<const std::uint8_t>)> which;
    std::size_t offset;
    std::uint32_t value;
    std::function<int()> call;
    int rc;
    const char* log;
  } cases[] = {
      {"identify controller, descriptor version", identify_ctrl, kVersion, 47, [&] { return nvme_get_caps(nvme, caps); },
       -22, "Get Identify Controller Data - data descriptor header not valid."},
      {"identify controller, data past the buffer", identify_ctrl, kDataOffset, 41,
       [&] { return nvme_get_caps(nvme, caps); }, -22, "Get Identify Controller Data - data descriptor header not valid."},
      {"identify namespace, descriptor size", identify_ns, kSize, 40, [&] { return nvme_get_caps(nvme, caps); }, -22,
       "Get Identify Namespace Data - data descriptor header not valid."},
      {"identify namespace, data offset", identify_ns, kDataOffset, 44, [&] { return nvme_get_caps(nvme, caps); }, -22,
       "Get Identify Namespace Data - ProtocolData Offset/Length not valid."},
      {"identify namespace, data length", identify_ns, kDataLength, 4095, [&] { return nvme_get_caps(nvme, caps); },
       -22, "Get Identify Namespace Data - ProtocolData Offset/Length not valid."},
      {"SMART log, descriptor version", asks(49, plat::kNvmeDataTypeLogPage), kVersion, 0,
       [&] { return nvme_get_smart_path(nvme, smart); }, -22, "Get SMART Data - data descriptor header not valid."},
      {"get feature, descriptor version", asks(49, plat::kNvmeDataTypeFeature), kVersion, 0,
       [&] { return nvme_get_vwc(nvme, on); }, -22, "nvme_get_featulre: Data descriptor header not valid."},
      {"get feature, data offset", asks(49, plat::kNvmeDataTypeFeature), kDataOffset, 36,
       [&] { return nvme_get_vwc(nvme, on); }, -22,
       "nvme_get_featulre: ProtocolSpecificData got invalid NVME_CDW11_FEATURES data size and offset."},
      {"set feature, descriptor size", set_feature, kSize, 0, [&] { return nvme_set_vwc(nvme, true); }, -22,
       "nvme_set_featulre: Data descriptor header not valid."},
      {"device property, version", asks(plat::kStorageDeviceProperty), kVersion, 39,
       [&] { return on_handle([&](plat::Handle h) { return scsi_get_dev_model(h, text); }); }, -22,
       "scsi_get_dev_model: data descriptor header not valid."},
      {"device property, no product id", asks(plat::kStorageDeviceProperty), kProductIdOffset, 0,
       [&] { return on_handle([&](plat::Handle h) { return scsi_get_dev_model(h, text); }); }, -2,
       "scsi_get_dev_model: no product id found"},
      {"identifier property, version", asks(plat::kStorageDeviceIdProperty), kVersion, 15,
       [&] { return on_handle([&](plat::Handle h) { return scsi_get_dev_wwid(h, text); }); }, -22,
       "scsi_get_dev_wwid: data descriptor header not valid."},
  };
  for (const Case& c : cases) {
    // The hook refers to c, and odd ends with this pass of the loop, so the platform is restored
    // before the next case installs its own fault.
    auto odd = OddIo::install([&](std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
      if (c.which(code, in)) std::memcpy(out.data() + c.offset, &c.value, 4);
    });
    // A new capture for each case keeps a text logged by an earlier case from satisfying this one;
    // several cases expect the same message.
    hwtest::LogCapture log;
    text = "unchanged";
    EXPECT_EQ(c.call(), c.rc) << c.what;
    EXPECT_TRUE(log.contains(std::string("error ") + c.log)) << c.what;
    // Matters for the model and WWID cases, which pass text as the output: a refused answer must
    // not leave a partial result in it.
    EXPECT_EQ(text, "unchanged") << c.what;
  }
  EXPECT_EQ(sim_.machine().device_io().open_handles(), 0u);
}

// The object returned by open_disk_handle owns the handle: the count of open handles is 1 while it
// lives and 0 after the reset. A path that cannot be opened gives an empty result and logs the
// system error, here 2.
TEST_F(Passthrough, DiskHandle) {
  auto h = open_disk_handle(disk("sas1"));
  ASSERT_TRUE(h);
  EXPECT_EQ(sim_.machine().device_io().open_handles(), 1u);
  std::uint64_t size = 0;
  EXPECT_EQ(scsi_get_dev_size(h->get(), size), 0);
  h.reset();
  EXPECT_EQ(sim_.machine().device_io().open_handles(), 0u);
  EXPECT_FALSE(open_disk_handle("\\\\?\\scsi#disk&ven_gone#x"));
  EXPECT_TRUE(log_.contains("Failed to CreateFile() \\\\?\\scsi#disk&ven_gone#x: 2"));
}

}  // namespace
