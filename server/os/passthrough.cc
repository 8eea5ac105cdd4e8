/*
 * Sends storage requests to disks through Windows device control codes: NVMe identify, log page,
 * feature and trim requests, model, WWID and size queries, and plain reads and writes. Functions
 * taking a handle make the request; those taking a path open the device and mostly pass the handle
 * to them. NVMe queries go through one helper that builds the buffer, sends it and checks the
 * answer's descriptor before a caller reads the data. Nothing is kept between calls, and failures
 * are logged and returned as negative numbers.
 */
#include "os/passthrough.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "common/errors.h"
#include "common/little_endian.h"
#include "common/logger.h"
#include "os/identity.h"
#include "os/storage_util.h"
#include "plat/storage.h"

using winstor::bytes_of;
using winstor::OpenDevice;

namespace {

// One buffer type for question and answer, with N bytes of room for the returned data: 4096 for
// identify, 512 for the health log, 4 for a feature.
template <std::size_t N>
using Query = plat::NvmeProtocolQuery<N>;

// Fills and sends one NVMe protocol query; the answer lands in the same buffer.
template <std::size_t N>
bool send_protocol_query(plat::Handle h, Query<N>& q, std::uint32_t data_type, std::uint32_t value,
                         std::uint32_t sub_value, plat::WinError& error) {
  // Cleared first so that fields not set below go to the driver as zero.
  std::memset(&q, 0, sizeof(q));
  q.head.property_id = plat::kStorageAdapterProtocolSpecificProperty;
  q.head.query_type = plat::kPropertyStandardQuery;
  q.protocol.protocol_type = plat::kProtocolTypeNvme;
  q.protocol.data_type = data_type;
  q.protocol.request_value = value;
  q.protocol.request_sub_value = sub_value;
  q.protocol.data_offset = plat::kNvmeProtocolDataOffset;
  q.protocol.data_length = N;
  std::uint32_t returned = 0;
  // The request is copied because the answer is written over q; input and output must not be the
  // same memory.
  std::vector<std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(&q),
                               reinterpret_cast<const std::uint8_t*>(&q) + sizeof(q));
  return winstor::ioctl(h, plat::kIoctlStorageQueryProperty, in, bytes_of(q), returned, error);
}

template <std::size_t N>
plat::StorageProtocolDataDescriptor descriptor_of(const Query<N>& q) {
  plat::StorageProtocolDataDescriptor d;
  // Copied out rather than cast, so that the buffer is not read through a pointer to another type.
  std::memcpy(&d, &q, sizeof(d));
  return d;
}

bool descriptor_valid(const plat::StorageProtocolDataDescriptor& d) {
  // Windows puts the structure's size in both fields, so one constant checks them both.
  return d.version == plat::kStorageProtocolDataDescriptorVersion && d.size == plat::kStorageProtocolDataDescriptorVersion;
}

// Where the returned data begin in the buffer, when `want` bytes from there lie inside it.
template <std::size_t N>
const std::uint8_t* returned_data(const Query<N>& q, const plat::StorageProtocolDataDescriptor& d, std::size_t want) {
  // The driver's offset counts from the protocol data inside the descriptor, not from the start of
  // the buffer, so that part's position is added. The sum is made in 64 bits, so a huge offset
  // cannot wrap round and pass the check below.
  const std::uint64_t start = offsetof(plat::StorageProtocolDataDescriptor, data) + std::uint64_t(d.data.data_offset);
  if (start + want > sizeof(q)) return nullptr;
  return reinterpret_cast<const std::uint8_t*>(&q) + start;
}

// One kind of NVMe protocol query: what it asks and the texts and result of its failures.
struct QueryKind {
  std::uint32_t data_type;
  const char* control_failed;  // logged with ": <Windows error>" when `with_error`
  bool with_error;
  int control_rc;
  const char* header_invalid;
};

// The four kinds differ in their log texts and in the result of a failed control call: -5 for a
// feature, -22 for the others. Keep these apart when adding a kind, since callers see the number.
constexpr QueryKind kIdentifyController{plat::kNvmeDataTypeIdentify, "Identify Controller: DeviceIoControl failed",
                                        true, -22, "Get Identify Controller Data - data descriptor header not valid."};
constexpr QueryKind kIdentifyNamespace{plat::kNvmeDataTypeIdentify, "Identify Namespace: DeviceIoControl failed",
                                       false, -22, "Get Identify Namespace Data - data descriptor header not valid."};
constexpr QueryKind kSmartLog{plat::kNvmeDataTypeLogPage, "Get SMART: DeviceIoControl failed", true, -22,
                              "Get SMART Data - data descriptor header not valid."};
constexpr QueryKind kFeature{plat::kNvmeDataTypeFeature, "nvme_get_feature: DeviceIoControl failed", true, -5,
                             "nvme_get_featulre: Data descriptor header not valid."};

// Allocates the query buffer, fills and sends the query (request value and sub-value) and checks
// the answer's descriptor; with `want` > 0 the returned data must also lie inside the buffer, and
// `data` then points at them. Failures are logged with the kind's texts.
template <std::size_t N>
int protocol_query(plat::Handle h, const QueryKind& kind, std::uint32_t value, std::uint32_t sub_value,
                   std::size_t want, std::unique_ptr<Query<N>>& q, plat::StorageProtocolDataDescriptor& d,
                   const std::uint8_t*& data) {
  // On success `data` points into the buffer held by `q`, so the caller must keep `q` alive while
  // it reads. With `want` 0 the pointer stays null and the caller checks the offset and length
  // itself.
  auto log = service_logger();
  // The nothrow form turns a failed allocation into kErrNoMemory instead of an exception.
  q.reset(new (std::nothrow) Query<N>);
  if (!q) {
    log->error("DeviceNVMeQueryProtocolDataTest: allocate buffer failed");
    return kErrNoMemory;
  }
  plat::WinError err = 0;
  if (!send_protocol_query(h, *q, kind.data_type, value, sub_value, err)) {
    if (kind.with_error) {
      log->error("{}: {}", kind.control_failed, err);
    } else {
      log->error(kind.control_failed);
    }
    return kind.control_rc;
  }
  d = descriptor_of(*q);
  data = nullptr;
  // The descriptor is checked before its offset is used; the assignment inside the condition runs
  // only for a valid header and a `want` above 0.
  if (!descriptor_valid(d) || (want > 0 && !(data = returned_data(*q, d, want)))) {
    log->error(kind.header_invalid);
    return kErrInvalid;
  }
  return 0;
}

}  // namespace

int nvme_identify_ctrl(plat::Handle h, NvmeIdentifyData& out) {
  std::unique_ptr<Query<4096>> q;
  plat::StorageProtocolDataDescriptor d;
  const std::uint8_t* data = nullptr;
  const int rc = protocol_query(h, kIdentifyController, plat::kNvmeIdentifyCnsController, 0, out.size(), q, d, data);
  if (rc < 0) return rc;
  plat::NvmeIdentifyController id;
  std::memcpy(&id, data, sizeof(id));
  // A controller with vendor id 0 or no namespaces is refused, which also catches an answer of all
  // zeros after a control call that reported success. The caller's buffer is filled only after
  // this test.
  if (id.vid == 0 || id.nn == 0) {
    service_logger()->error("Get Identify Controller Data not valid.");
    return kErrInvalid;
  }
  std::memcpy(out.data(), data, out.size());
  return 0;
}

int nvme_identify_ns(plat::Handle h, std::uint32_t nsid, NvmeIdentifyData& out) {
  std::unique_ptr<Query<4096>> q;
  plat::StorageProtocolDataDescriptor d;
  const std::uint8_t* data = nullptr;
  // The namespace id travels as the sub-value. `want` is 0 so that a bad offset or length is
  // reported below with its own message instead of the header's.
  const int rc = protocol_query(h, kIdentifyNamespace, plat::kNvmeIdentifyCnsNamespace, nsid, 0, q, d, data);
  if (rc < 0) return rc;
  if (d.data.data_offset <= plat::kNvmeProtocolDataOffset && d.data.data_length >= out.size()) {
    data = returned_data(*q, d, out.size());
  }
  // Reached with a null pointer both when the offset or length test fails and when the data would
  // run past the buffer.
  if (!data) {
    service_logger()->error("Get Identify Namespace Data - ProtocolData Offset/Length not valid.");
    return kErrInvalid;
  }
  std::memcpy(out.data(), data, out.size());
  return 0;
}

// The helper has already checked that the whole log lies inside the buffer, so the copy needs no
// further test; on failure `out` keeps its old contents.
int nvme_get_smart(plat::Handle h, NvmeSmartLog& out) {
  std::unique_ptr<Query<512>> q;
  plat::StorageProtocolDataDescriptor d;
  const std::uint8_t* data = nullptr;
  const int rc = protocol_query(h, kSmartLog, plat::kNvmeLogPageHealthInfo, 0, out.size(), q, d, data);
  if (rc < 0) return rc;
  std::memcpy(out.data(), data, out.size());
  return 0;
}

int nvme_get_feature(plat::Handle h, std::uint32_t fid, std::uint32_t cdw11, std::uint32_t& dw0) {
  std::unique_ptr<Query<4>> q;
  plat::StorageProtocolDataDescriptor d;
  const std::uint8_t* data = nullptr;
  // `want` is 0 because the feature's value comes back in the descriptor itself, in
  // fixed_return_data, and not in the data area behind it.
  const int rc = protocol_query(h, kFeature, fid, cdw11, 0, q, d, data);
  if (rc < 0) return rc;
  if (d.data.data_offset < plat::kNvmeProtocolDataOffset || d.data.data_length < 4) {
    service_logger()->error(
        "nvme_get_featulre: ProtocolSpecificData got invalid NVME_CDW11_FEATURES data size and offset.");
    return kErrInvalid;
  }
  dw0 = d.data.fixed_return_data;
  return 0;
}

// Uses a set request with its own buffer layout, so it cannot share the query helper, but keeps
// the same order: clear, fill, send, check the descriptor.
int nvme_set_feature(plat::Handle h, std::uint32_t fid, std::uint32_t cdw11) {
  auto log = service_logger();
  std::unique_ptr<plat::NvmeSetFeatureBuffer> b(new (std::nothrow) plat::NvmeSetFeatureBuffer);
  if (!b) {
    log->error("nvme_set_feature: failed to alloc buffer: {}", plat::kErrorNotEnoughMemory);
    return kErrNoMemory;
  }
  std::memset(b.get(), 0, sizeof(*b));
  b->head.property_id = plat::kStorageAdapterProtocolSpecificProperty;
  b->head.set_type = plat::kPropertyStandardSet;
  b->protocol.protocol_type = plat::kProtocolTypeNvme;
  b->protocol.data_type = plat::kNvmeDataTypeFeature;
  b->protocol.data_value = fid;
  // The feature id is the value and its new setting the sub-value; the data area behind them stays
  // zero.
  b->protocol.data_sub_value = cdw11;
  b->protocol.data_offset = plat::kNvmeProtocolDataOffset;
  b->protocol.data_length = 4;
  // A copy again, since the control call writes its answer into b, where the descriptor is then
  // read.
  const std::vector<std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(b.get()),
                                     reinterpret_cast<const std::uint8_t*>(b.get()) + sizeof(*b));
  std::uint32_t returned = 0;
  plat::WinError err = 0;
  if (!winstor::ioctl(h, plat::kIoctlStorageSetProperty, in, bytes_of(*b), returned, err)) {
    log->error("nvme_set_feature: DeviceIoControl failed: {}", err);
    return kErrIo;
  }
  plat::StorageProtocolDataDescriptor d;
  std::memcpy(&d, b.get(), sizeof(d));
  if (!descriptor_valid(d)) {
    log->error("nvme_set_featulre: Data descriptor header not valid.");
    return kErrInvalid;
  }
  return 0;
}

// Trims the whole device, so its contents must be treated as lost afterwards. The handle has to
// belong to a disk that nobody needs any more.
int nvme_dealloc(plat::Handle h) {
  auto log = service_logger();
  plat::DeviceDsmAttributes dsm{};
  dsm.size = sizeof(dsm);
  dsm.action = plat::kDeviceDsmActionTrim;
  // The entire-range flag stands in for a list of ranges, so the structure is sent alone with
  // nothing behind it.
  dsm.flags = plat::kDeviceDsmFlagEntireDataSetRange | plat::kDeviceDsmFlagTrimNotFsAllocated;
  plat::DeviceDsmAttributes answer = dsm;
  std::uint32_t returned = 0;
  plat::WinError err = 0;
  if (!winstor::ioctl(h, plat::kIoctlStorageManageDataSetAttributes, bytes_of(dsm), bytes_of(answer), returned,
                      err)) {
    log->error("nvme_dealloc: DeviceIoControl failed");
    return kErrInvalid;
  }
  return 0;
}

namespace {

// One SCSI property query in the 1036-byte buffer.
bool scsi_property_query(plat::Handle h, std::uint32_t property_id, std::vector<std::uint8_t>& buf,
                         plat::WinError& err) {
  // The buffer is refilled with zeros for each query, so fields the driver does not write read as
  // 0 and nothing from an earlier answer remains.
  buf.assign(plat::kScsiPropertyBufferSize, 0);
  plat::StoragePropertyQueryHead head{property_id, plat::kPropertyStandardQuery};
  std::memcpy(buf.data(), &head, sizeof(head));
  // The query sits at the front of buf, which is also the output, so a copy serves as input.
  const std::vector<std::uint8_t> in(buf);
  std::uint32_t returned = 0;
  return winstor::ioctl(h, plat::kIoctlStorageQueryProperty, in, buf, returned, err);
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& buf, std::size_t off) {
  // Reading past the end gives 0, which the callers then meet as a wrong version or as an absent
  // offset.
  return off + 4 <= buf.size() ? load_le<std::uint32_t>(buf.data() + off) : 0;
}

}  // namespace

int scsi_get_dev_model(plat::Handle h, std::string& model) {
  auto log = service_logger();
  std::vector<std::uint8_t> buf;
  plat::WinError err = 0;
  if (!scsi_property_query(h, plat::kStorageDeviceProperty, buf, err)) {
    log->error("scsi_get_dev_model: DeviceIoControl failed: {}", err);
    return kErrInvalid;
  }
  if (u32_at(buf, offsetof(plat::StorageDeviceDescriptor, version)) != plat::kStorageDeviceDescriptorVersion) {
    log->error("scsi_get_dev_model: data descriptor header not valid.");
    return kErrInvalid;
  }
  const std::uint32_t off = u32_at(buf, offsetof(plat::StorageDeviceDescriptor, product_id_offset));
  // Offset 0 means the device reports no product id. An offset at or beyond the end is treated
  // alike, which keeps the subspan below inside the buffer.
  if (off == 0 || off >= buf.size()) {
    log->error("scsi_get_dev_model: no product id found");
    return kErrNotFound;
  }
  model = safe_id_text(std::span(buf).subspan(off));
  return 0;
}

int scsi_get_dev_wwid(plat::Handle h, std::string& wwid) {
  auto log = service_logger();
  std::vector<std::uint8_t> buf;
  plat::WinError err = 0;
  if (!scsi_property_query(h, plat::kStorageDeviceIdProperty, buf, err)) {
    log->error("scsi_get_dev_wwid: DeviceIoControl failed: {}", err);
    return kErrInvalid;
  }
  if (u32_at(buf, offsetof(plat::StorageDeviceIdDescriptor, version)) != plat::kStorageDeviceIdDescriptorVersion) {
    log->error("scsi_get_dev_wwid: data descriptor header not valid.");
    return kErrInvalid;
  }
  // The version is checked first, so the parser is given only a descriptor of the expected layout;
  // its result is returned unchanged.
  return wwid_from_device_id_descriptor(buf, wwid);
}

int scsi_get_dev_size(plat::Handle h, std::uint64_t& size) {
  plat::DiskLengthInfo len{};
  std::uint32_t returned = 0;
  plat::WinError err = 0;
  // This control code takes no input, hence the empty braces; the length comes back in bytes.
  if (!winstor::ioctl(h, plat::kIoctlDiskGetLengthInfo, {}, bytes_of(len), returned, err)) {
    service_logger()->error("scsi_get_dev_size: DeviceIoControl failed: {}", err);
    return kErrIo;
  }
  size = static_cast<std::uint64_t>(len.length);
  return 0;
}

// Only the size decides the result. A failed WWID or model query is logged and leaves that
// argument as the caller passed it, so callers must test for an empty WWID themselves.
int scsi_get_dev_info(const std::string& path, std::string& wwid, std::string& model, std::uint64_t& size,
                      bool& media) {
  return winstor::with_open_path(path, [&](plat::Handle h) {
    auto log = service_logger();
    int rc = scsi_get_dev_wwid(h, wwid);
    if (rc < 0) log->warn("Faid to get WWID of {}: {}", path, rc);
    rc = scsi_get_dev_model(h, model);
    if (rc < 0) log->warn("Faid to get model of {}: {}", path, rc);
    rc = scsi_get_dev_size(h, size);
    if (rc < 0) log->error("Faid to get size of {}: {}", path, rc);
    // Set to false for each device that opens; no query is made for it.
    media = false;
    return rc;
  });
}

namespace {

// The narrow-text open of the disk helpers (read and write, shared read and write, existing only,
// no attribute flags, so transfers go through the system cache), then `op` on the handle. A failed
// open logs "Failed to CreateFile <path>: <error>" and gives -13.
template <class Op>
int with_narrow_open(const std::string& path, Op&& op) {
  plat::OpenArgs args;
  // No flags means cached access, so the buffer and length given to raw_disk_io need no sector
  // alignment for the sake of unbuffered input and output.
  args.flags = 0;
  OpenDevice dev(path, args);
  if (!dev) {
    service_logger()->error("Failed to CreateFile {}: {}", path, dev.error());
    return kErrDenied;
  }
  return op(dev.get());
}

}  // namespace

int get_dev_size(const std::string& path, std::uint64_t& size) {
  return with_narrow_open(path, [&](plat::Handle h) {
    auto log = service_logger();
    const int rc = scsi_get_dev_size(h, size);
    if (rc < 0) {
      log->error("Faid to get size of {}: {}", path, rc);
    } else {
      log->debug("Got total size of {} => {}", path, size);
    }
    return rc;
  });
}

// Opens the disk anew for each call, so no file position carries over and calls do not depend on
// each other's order.
int raw_disk_io(const std::string& path, void* buffer, std::uint64_t offset, std::uint32_t length, bool read) {
  return with_narrow_open(path, [&](plat::Handle h) {
    auto log = service_logger();
    plat::DeviceIo& io = plat::device_io();
    plat::WinError err = 0;
    // A freshly opened handle already stands at 0, so only other offsets need a seek. The position
    // reached is compared too, because reading or writing elsewhere would touch the wrong data.
    if (offset != 0) {
      std::uint64_t reached = 0;
      const bool ok = io.seek(h, static_cast<std::int64_t>(offset), plat::SeekFrom::begin, reached, err);
      if (!ok || reached != offset) {
        log->error("SetFilePointer failed. desired offset({}), actual offset({})", offset, ok ? reached : 0);
        return kErrIo;
      }
    }

    constexpr std::uint32_t kBounce = 4096;
    std::vector<std::uint8_t> bounce;
    std::uint8_t* data = static_cast<std::uint8_t*>(buffer);
    std::uint32_t transfer = length;
    // Shorter requests go through a zeroed 4096-byte buffer. A 512-byte read fetches 4096 bytes
    // and hands back the first 512; a 512-byte write puts 4096 bytes on the disk, the last 3584 of
    // them zero. Callers must own that whole range.
    if (length < kBounce) {
      bounce.assign(kBounce, 0);
      if (!read && length > 0) std::memcpy(bounce.data(), buffer, length);
      data = bounce.data();
      transfer = kBounce;
    }

    // Success is judged by the caller's length, not the transfer's: a 512-byte read that moves
    // 1024 of 4096 bytes still succeeds.
    std::uint32_t moved = 0;
    const bool ok = read ? io.read(h, std::span(data, transfer), moved, err)
                         : io.write(h, std::span<const std::uint8_t>(data, transfer), moved, err);
    const char* direction = read ? "read" : "write";
    if (!ok) {
      log->error("Failed to {} offset({})-({})bytes => {}", direction, offset, transfer, err);
      return kErrIo;
    }
    // Fewer bytes than the caller's would leave the caller with stale data or a partial write.
    if (moved < length) {
      log->error("Short {} at offset({}): {} of {} bytes", direction, offset, moved, length);
      return kErrIo;
    }
    // Copies only the caller's length, as its buffer may be smaller than 4096 bytes. Longer reads
    // went straight into it.
    if (read && data != buffer && length > 0) std::memcpy(buffer, bounce.data(), length);
    return 0;
  });
}

int nvme_dealloc_path(const std::string& path) { return winstor::with_open_path(path, nvme_dealloc); }

int nvme_get_smart_path(const std::string& path, NvmeSmartLog& out) {
  return winstor::with_open_path(path, [&](plat::Handle h) {
    NvmeSmartLog local{};
    const int rc = nvme_get_smart(h, local);
    if (rc == 0) out = local;
    return rc;
  });
}

int nvme_get_vwc(const std::string& path, bool& enabled) {
  return winstor::with_open_path(path, [&](plat::Handle h) {
    std::uint32_t dw0 = 0;
    const int rc = nvme_get_feature(h, plat::kNvmeFeatureVolatileWriteCache, 0, dw0);
    // Any non-zero value counts as enabled; on failure `enabled` keeps the caller's value, so the
    // result must be checked first.
    if (rc == 0) enabled = dw0 != 0;
    return rc;
  });
}

int nvme_set_vwc(const std::string& path, bool enable) {
  return winstor::with_open_path(path, [&](plat::Handle h) {
    // Bit 0 of the setting is the write cache switch, so 1 turns it on and 0 turns it off.
    return nvme_set_feature(h, plat::kNvmeFeatureVolatileWriteCache, enable ? 1 : 0);
  });
}

int winstor::identify_ns1(plat::Handle h, const std::string& path, plat::NvmeIdentifyNamespace& ns) {
  NvmeIdentifyData data{};
  // Asks for namespace 1 whatever disk the path names; `path` serves the log message only.
  const int rc = nvme_identify_ns(h, 1, data);
  if (rc < 0) {
    service_logger()->error("Failed to identify {} ns: {}", path, rc);
    return rc;
  }
  std::memcpy(&ns, data.data(), sizeof(ns));
  return 0;
}

// Gathers flags in two steps, from the controller's data and then from namespace 1. If the second
// fails, caps already holds the controller's flags, so it is meaningful only with result 0.
int nvme_get_caps(const std::string& path, std::uint64_t& caps) {
  return winstor::with_open_path(path, [&](plat::Handle h) {
    caps = 0;
    NvmeIdentifyData data{};
    int rc = nvme_identify_ctrl(h, data);
    if (rc < 0) {
      service_logger()->error("Failed to identify {}: {}", path, rc);
      return rc;
    }
    plat::NvmeIdentifyController ctrl;
    std::memcpy(&ctrl, data.data(), sizeof(ctrl));
    // Each test picks one bit that the NVMe standard assigns to an optional command or feature. An
    // oncs of 0x0C, for example, has bits 2 and 3 set and gives DSM and WRITE_ZEROES but not
    // COMPARE.
    if (ctrl.oacs & (1u << 3)) caps |= NVME_CAP_NS_MGMT;
    if (ctrl.oncs & (1u << 2)) caps |= NVME_CAP_DSM;
    if (ctrl.oncs & (1u << 3)) caps |= NVME_CAP_WRITE_ZEROES;
    if (ctrl.oncs & (1u << 0)) caps |= NVME_CAP_COMPARE;
    if (ctrl.vwc & 0x01) caps |= NVME_CAP_VWC;

    plat::NvmeIdentifyNamespace ns;
    rc = winstor::identify_ns1(h, path, ns);
    if (rc < 0) return rc;
    // The low three bits tell what a deallocated block reads as, and 1 means zeros. The mask drops
    // the higher bits, so 0x09 counts as well while 0x02 does not.
    if ((ns.dlfeat & 0x07) == 1) caps |= NVME_CAP_DEALLOC_ZEROES;
    return 0;
  });
}

std::shared_ptr<TarvoHandle> open_disk_handle(const std::string& path) {
  OpenDevice dev(path);
  if (!dev) {
    service_logger()->error("Failed to CreateFile() {}: {}", path, dev.error());
    return nullptr;
  }
  // release() takes the handle away from dev, whose destructor would otherwise close it on return
  // while the shared object still refers to it. Callers must test for null, which is the only sign
  // of a failed open.
  return std::make_shared<TarvoWinHandle>(dev.release(), plat::platform().device_io);
}
