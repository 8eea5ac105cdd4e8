/*
 * Sends service commands to the kernel driver and waits for their answers. The ioctl_ functions
 * fill a fixed record and pass it through command or send to send_service_record, which rejects
 * short answers, and on to send_service_command, which wraps the payload in an envelope. Every
 * command travels under one device control code, and the sub-code in the envelope header tells
 * them apart. Calls block until the driver has let go of the buffers, so records on the caller's
 * stack are fine. Nothing is kept between calls; the Windows error mostly ends in the log, while
 * callers see a negated service error.
 */
#include "hw/driver/channel.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "common/errors.h"
#include "common/logger.h"
#include "plat/device_io.h"
#include "plat/device_tree.h"
#include "plat/platform.h"
#include "plat/text.h"

namespace {

// Sends through the shared handle; an empty pointer is a failed command with ERROR_INVALID_HANDLE.
int send(const TarvoHandlePtr& h, uint32_t sub_code, const void* in, uint32_t in_len, void* out,
         uint32_t out_len, uint32_t& err) {
  if (!h) {
    err = plat::kErrorInvalidHandle;
    return kErrIo;
  }
  return send_service_record(*h, sub_code, in, in_len, out, out_len, &err);
}

// One command: 0, or -5 after logging `failure_text` at error level with the Windows error.
// `out`/`out_len` is the caller's output record (nullptr and 0 for none).
int command(const TarvoHandlePtr& h, uint32_t sub_code, const void* in, uint32_t in_len, void* out,
            uint32_t out_len, std::string_view failure_text) {
  // The Windows error is the only format argument, so failure_text may hold at most one {}
  // placeholder. It is not a compile-time constant here, hence fmt::runtime.
  uint32_t err = 0;
  if (send(h, sub_code, in, in_len, out, out_len, err) != 0) {
    service_logger()->error(fmt::runtime(failure_text), err);
    return kErrIo;
  }
  return 0;
}

// A command without output.
int simple_command(const TarvoHandlePtr& h, uint32_t sub_code, const void* in, uint32_t in_len,
                   std::string_view failure_text) {
  return command(h, sub_code, in, in_len, nullptr, 0, failure_text);
}

// A command that only fetches a record.
template <class T>
int fetch_command(const TarvoHandlePtr& h, uint32_t sub_code, T* out, std::string_view failure_text) {
  // The size of T is also the least the driver must answer: a shorter answer is a failed command,
  // so after a 0 the whole record has been written.
  return command(h, sub_code, nullptr, 0, out, sizeof(*out), failure_text);
}

int u32_command(const TarvoHandlePtr& h, uint32_t sub_code, uint32_t value, std::string_view failure_text) {
  return simple_command(h, sub_code, &value, sizeof(value), failure_text);
}

// Zeroes `field` and copies at most `limit` bytes of `text` into it.
void copy_text(char* field, size_t field_size, size_t limit, std::string_view text) {
  // The limit must not exceed field_size, as only text.size() and limit bound the copy. With limit
  // equal to field_size, a text that fills the field leaves no terminating zero.
  std::memset(field, 0, field_size);
  std::memcpy(field, text.data(), std::min(text.size(), limit));
}

}  // namespace

// Layout: header (total size, sub-code, payload length), payload, one zero word. A 4-byte payload
// gives a total of 4 + TARVO_ENVELOPE_OVERHEAD and a length of 4. The total is computed in 32 bits
// and would wrap for a length near UINT32_MAX; send_service_command refuses such lengths before it
// calls this.
std::vector<uint8_t> build_service_envelope(uint32_t sub_code, const void* payload, uint32_t length) {
  std::vector<uint8_t> env(size_t(length) + TARVO_ENVELOPE_OVERHEAD, 0);
  TarvoEnvelopeHeader hdr{length + TARVO_ENVELOPE_OVERHEAD, sub_code, length};
  std::memcpy(env.data(), &hdr, sizeof(hdr));
  if (length) std::memcpy(env.data() + sizeof(hdr), payload, length);
  return env;  // the trailing word stays zero
}

int send_service_command(plat::Handle handle, uint32_t sub_code, const void* payload, uint32_t length,
                         void* out, uint32_t out_size, uint32_t* error) {
  // The local reference keeps the platform, and with it the device interface, alive until the
  // command has ended.
  auto platform = plat::platform_ptr();
  return send_service_command(*platform->device_io, handle, sub_code, payload, length, out, out_size, error);
}

int send_service_command(const TarvoHandle& handle, uint32_t sub_code, const void* payload, uint32_t length,
                         void* out, uint32_t out_size, uint32_t* error, uint32_t* bytes_returned) {
  // The handle's own device interface comes first, so a command goes through the interface the
  // handle carries; the process-wide platform serves only handles without one. Both references are
  // held until the call returns.
  std::shared_ptr<plat::DeviceIo> io = handle.device_io();
  std::shared_ptr<plat::Platform> platform;
  if (!io) {
    platform = plat::platform_ptr();
    io = platform->device_io;
  }
  return send_service_command(*io, handle.get(), sub_code, payload, length, out, out_size, error, bytes_returned);
}

// Adds the length check for fixed records: a command that succeeds but fills less than out_size is
// turned into a failure. For example, a 4-byte fetch answered with 0 bytes gives kErrIo with
// ERROR_INVALID_DATA, so callers don't read a half-filled record. With a null out there is nothing
// to check.
int send_service_record(const TarvoHandle& handle, uint32_t sub_code, const void* payload, uint32_t length,
                        void* out, uint32_t out_size, uint32_t* error) {
  uint32_t scratch = 0;
  if (!error) error = &scratch;
  uint32_t bytes = 0;
  if (send_service_command(handle, sub_code, payload, length, out, out_size, error, &bytes) != 0) return kErrIo;
  if (!out || bytes >= out_size) return 0;
  service_logger()->error("Service command {:#x} answered {} bytes instead of {}", sub_code, bytes, out_size);
  *error = plat::kErrorInvalidData;
  return kErrIo;
}

// The overload the others end in. It starts the request overlapped, takes an immediate result if
// there is one, and otherwise waits. On return the driver no longer uses the envelope or out, and
// bytes_returned is 0 unless the command succeeded.
int send_service_command(plat::DeviceIo& io, plat::Handle handle, uint32_t sub_code, const void* payload,
                         uint32_t length, void* out, uint32_t out_size, uint32_t* error, uint32_t* bytes_returned) {
  uint32_t scratch = 0, bytes_scratch = 0;
  if (!error) error = &scratch;
  if (!bytes_returned) bytes_returned = &bytes_scratch;
  *bytes_returned = 0;
  // Checked before the envelope is built: a larger length would wrap the 32-bit total in the
  // header, and a null payload with a length would be read by the copy.
  if (length > UINT32_MAX - TARVO_ENVELOPE_OVERHEAD || (length && !payload)) {
    *error = plat::kErrorInvalidParameter;
    return kErrIo;
  }
  if (!out) out_size = 0;

  const std::vector<uint8_t> env = build_service_envelope(sub_code, payload, length);
  std::span<uint8_t> out_span(static_cast<uint8_t*>(out), out ? out_size : 0);
  plat::Overlapped ov;
  uint32_t bytes = 0;
  plat::WinError err = 0;
  bool ok = io.ioctl_overlapped(handle, IOCTL_MINIPORT_PROCESS_SERVICE_IRP, env, out_span, ov, bytes, err);
  // Anything but ERROR_IO_PENDING is final, success or failure, so there is no overlapped result
  // to wait for.
  if (ok || err != plat::kErrorIoPending) {
    *error = err;
    service_logger()->debug("DeviceIoControl() err={}", err);
    *bytes_returned = ok ? bytes : 0;
    return ok ? 0 : kErrIo;
  }

  // The first wait is bounded so that a stuck driver is noticed and logged.
  ok = io.get_overlapped_result(handle, ov, bytes, kServiceCommandPendingLimit, err);
  if (!ok && err == plat::kWaitTimeout) {
    // The driver still owns the envelope and the output buffer: cancel, then wait for it to let go.
    service_logger()->error("Service command {:#x} pending for more than {} ms, cancelling", sub_code,
                            kServiceCommandPendingLimit.count());
    plat::WinError cancel_err = 0;
    io.cancel_io(handle, ov, cancel_err);
    // This wait has no limit on purpose. env and ov are locals and out belongs to the caller, so
    // returning while the request is still active would let the driver write into released memory.
    // A command that completes before the cancel takes effect still counts as a success.
    ok = io.get_overlapped_result(handle, ov, bytes, std::nullopt, err);
    // The abort was caused by the cancel above, so the caller is told of a time-out instead.
    if (!ok && err == plat::kErrorOperationAborted) err = plat::kErrorTimeout;
  }
  if (!ok) {
    *error = err;
    return kErrIo;
  }
  *error = 0;
  *bytes_returned = bytes;
  return 0;
}

// ---- memory --------------------------------------------------------------------------------

int ioctl_get_dma_pool(const TarvoHandlePtr& h, TARVO_DMA_Pool* pool) {
  return fetch_command(h, IOCTL_GET_DMA_POOL, pool, "Failed to get DMA pool, error = {}");
}

int ioctl_get_prealloc_mem(const TarvoHandlePtr& h, PreallocMem* mem) {
  return fetch_command(h, IOCTL_GET_PREALLOC_MEM, mem, "Failed to get prealloc memory, error = {}");
}

void* ioctl_map_addr(const TarvoHandlePtr& h, uint64_t phys_addr, uint64_t length) {
  MapAddrRecord rec{phys_addr, 0, length};
  // The same record serves as input and output. That works because the payload is copied into the
  // envelope before the request starts, so the driver's answer can't overwrite its own input.
  if (command(h, IOCTL_MAP_ADDR, &rec, sizeof(rec), &rec, sizeof(rec), "Failed to map address, error = {}") < 0) {
    return nullptr;
  }
  return reinterpret_cast<void*>(static_cast<uintptr_t>(rec.mapped_addr));
}

// The record carries all three values of the mapping. A failure is logged but not returned, so the
// caller can't tell whether the mapping is gone.
void ioctl_unmap_addr(const TarvoHandlePtr& h, uint64_t phys_addr, void* mapped_addr, uint64_t length) {
  MapAddrRecord rec{phys_addr, reinterpret_cast<uintptr_t>(mapped_addr), length};
  simple_command(h, IOCTL_UNMAP_ADDR, &rec, sizeof(rec), "Failed to unmap address, error = {}");
}

// ---- NVMe controllers -----------------------------------------------------------------------

int ioctl_query_pci_nvme(const TarvoHandlePtr& h, NvmeQueryRecord* rec) {
  uint32_t err = 0;
  // Uses send rather than command because the log line names the controller as well as the error.
  // strnlen bounds the name, which may fill its field without a terminator.
  if (send(h, IOCTL_QUERY_PCI_NVME, rec, sizeof(*rec), rec, sizeof(*rec), err) != 0) {
    service_logger()->error("Failed to query pci-nvme {}, error = {}",
                            std::string(rec->nqn, strnlen(rec->nqn, sizeof(rec->nqn))), err);
    return kErrIo;
  }
  // A command that succeeds but reports no sectors gives -12, apart from the kErrIo of a failed
  // command; the record has been filled in by then.
  return rec->nr_sectors == 0 ? -12 : 0;
}

int ioctl_pci_nvme_dealloc(const TarvoHandlePtr& h, uint32_t instance) {
  return u32_command(h, IOCTL_PCI_NVME_DEALLOC, instance, "IOCTL_PCI_NVME_DEALLOC with error {}");
}

int ioctl_pci_nvme_reset(const TarvoHandlePtr& h, uint32_t dg_id, uint32_t instance) {
  DevResetRecord rec{dg_id, instance};
  return simple_command(h, IOCTL_PCI_NVME_RESET, &rec, sizeof(rec), "IOCTL_PCI_NVME_RESET with error {}");
}

int ioctl_pci_nvme_ctrler_disable(const TarvoHandlePtr& h, uint32_t instance) {
  return u32_command(h, IOCTL_PCI_NVME_CTRLER_DISABLE, instance, "IOCTL_PCI_NVME_CTRLER_DISABLE with error {}");
}

int ioctl_forcekmem_set(const TarvoHandlePtr& h, std::string_view nqn) {
  char rec[TARVO_FORCEKMEM_FIELD];
  copy_text(rec, sizeof(rec), sizeof(rec), nqn);
  return simple_command(h, IOCTL_FORCEKMEM_SET, rec, sizeof(rec), "IOCTL_FORCEKMEM_SET with error {}");
}

int ioctl_dblfw_setup(const TarvoHandlePtr& h, const DblfwSetupRecord& rec) {
  return simple_command(h, IOCTL_DBLFW_SETUP, &rec, sizeof(rec), "IOCTL_DBLFW_SETUP with error {}");
}

int ioctl_dblfw_clear(const TarvoHandlePtr& h, uint32_t instance) {
  return u32_command(h, IOCTL_DBLFW_CLEAR, instance, "IOCTL_DBLFW_CLEAR with error {}");
}

// req.buffer is an address in this process. Write data is appended to the record in the payload,
// while read data lands directly in the caller's buffer. A 4096-byte write sends the record plus
// 4096 bytes and expects no output; a 4096-byte read sends the record alone and fails if fewer
// than 4096 bytes come back. For other types the buffer and length are passed on in the record but
// not used here.
int ioctl_pci_internal_io(const TarvoHandlePtr& h, const InternalIoRecord& req) {
  // The largest length for which record, data and envelope overhead still fit in 32 bits, so the
  // casts to uint32_t below lose nothing.
  constexpr uint64_t kMaxLength = UINT32_MAX - sizeof(InternalIoRecord) - TARVO_ENVELOPE_OVERHEAD;
  const bool is_read = req.type == TARVO_IO_READ;
  const bool is_write = req.type == TARVO_IO_WRITE;
  if ((is_read || is_write) && req.length > kMaxLength) {
    service_logger()->error("IOCTL_PCI_INTERNAL_IO length {} too large", req.length);
    return kErrInvalid;
  }
  std::vector<uint8_t> rec(sizeof(InternalIoRecord) + (is_write ? req.length : 0));
  std::memcpy(rec.data(), &req, sizeof(req));
  if (is_write && req.length) {
    std::memcpy(rec.data() + sizeof(req), reinterpret_cast<const void*>(static_cast<uintptr_t>(req.buffer)),
                req.length);
  }
  void* out = is_read ? reinterpret_cast<void*>(static_cast<uintptr_t>(req.buffer)) : nullptr;
  uint32_t out_size = is_read ? static_cast<uint32_t>(req.length) : 0;
  return command(h, IOCTL_PCI_INTERNAL_IO, rec.data(), static_cast<uint32_t>(rec.size()), out, out_size,
                 "IOCTL_PCI_INTERNAL_IO with error {}");
}

// ---- drive instances and block devices ------------------------------------------------------

int ioctl_alloc_id(const TarvoHandlePtr& h) {
  uint32_t id = 0xFFFFFFFFu;
  if (fetch_command(h, IOCTL_ALLOC_ID, &id, "Failed to alloc ID, error = {}") < 0) return kErrIo;
  return static_cast<int>(id);
}

int ioctl_free_id(const TarvoHandlePtr& h, uint32_t instance) {
  return u32_command(h, IOCTL_FREE_ID, instance, "Failed to free ID, error = {}");
}

// Goes from the interface path to the device instance, then to its PDO name property, stored as
// UTF-16. An unknown interface gives kErrNotFound, any other failure kErrInvalid.
int get_pdo_name(BlkCreateRecord* rec) {
  auto log = service_logger();
  auto platform = plat::platform_ptr();
  plat::DeviceTree& tree = *platform->device_tree;
  const std::string path(rec->path, strnlen(rec->path, sizeof(rec->path)));

  std::string instance_id;
  plat::WinError err = tree.device_of_interface(path, instance_id);
  if (err == plat::kErrorNoSuchDeviceInterface) {
    log->error("SetupDiOpenDeviceInterface failed: {}", err);
    return kErrNotFound;
  }
  if (err != plat::kErrorSuccess) {
    log->error("SetupDiGetDeviceInterfaceDetail failed: {}", err);
    return kErrInvalid;
  }

  // Clearing first supplies the terminator, which the copy at the end leaves out, and makes sure a
  // failed property lookup leaves an empty name rather than an old one.
  std::memset(rec->pdo_name, 0, sizeof(rec->pdo_name));
  plat::DevPropValue value;
  err = tree.get_property(instance_id, plat::DevProp::pdo_name, value);
  // A wrong type, and below it a name that is too long, become Windows errors, so a single check
  // logs and returns for all three cases.
  if (err == plat::kErrorSuccess && value.type != plat::DevPropType::string) err = plat::kErrorInvalidData;
  std::u16string name;
  if (err == plat::kErrorSuccess) {
    name = plat::utf8_to_utf16(value.text);
    // Counted in UTF-16 units plus the terminator: a 20-unit name needs 21 elements.
    if (name.size() + 1 > std::size(rec->pdo_name)) err = plat::kErrorInsufficientBuffer;
  }
  if (err != plat::kErrorSuccess) {
    log->error("SetupDiGetDeviceProperty failed: {}", err);
    return kErrInvalid;
  }
  std::memcpy(rec->pdo_name, name.data(), name.size() * sizeof(char16_t));
  return 0;
}

int ioctl_blk_create(const TarvoHandlePtr& h, BlkCreateRecord* rec) {
  // Must run before the path is cleared, since the name is looked up from it. If the lookup fails,
  // the path is still intact; if the command itself fails, its first byte is already gone.
  int rc = get_pdo_name(rec);
  if (rc < 0) {
    service_logger()->error("Failed to get PDO name of {}", std::string(rec->path, strnlen(rec->path, sizeof(rec->path))));
    return rc;
  }
  rec->path[0] = '\0';  // the PDO name identifies the device; the rest of the path bytes stay
  return command(h, IOCTL_BLK_CREATE, rec, sizeof(*rec), rec, sizeof(*rec), "IOCTL_BLK_CREATE with error {}");
}

int ioctl_blk_destroy(const TarvoHandlePtr& h, uint32_t instance) {
  return u32_command(h, IOCTL_BLK_DESTROY, instance, "IOCTL_BLK_DESTROY with error {}");
}

int ioctl_blk_reset(const TarvoHandlePtr& h, uint32_t dg_id, uint32_t instance) {
  DevResetRecord rec{dg_id, instance};
  return simple_command(h, IOCTL_BLK_RESET, &rec, sizeof(rec), "IOCTL_BLK_RESET with error {}");
}

// ---- drive groups and virtual drives --------------------------------------------------------

int ioctl_dg_create(const TarvoHandlePtr& h, const DgCreateRecord& rec) {
  return simple_command(h, IOCTL_DG_CREATE, &rec, sizeof(rec), "IOCTL_DG_CREATE with error {}");
}

int ioctl_dg_resume(const TarvoHandlePtr& h, const DgResumeRecord& rec) {
  return simple_command(h, IOCTL_DG_RESUME, &rec, sizeof(rec), "IOCTL_DG_RESUME with error {}");
}

int ioctl_dg_reset(const TarvoHandlePtr& h, uint32_t dg_id) {
  return u32_command(h, IOCTL_DG_RESET, dg_id, "IOCTL_DG_RESET with error {}");
}

int ioctl_dg_destroy(const TarvoHandlePtr& h, uint32_t dg_id) {
  return u32_command(h, IOCTL_DG_DESTROY, dg_id, "IOCTL_DG_DESTROY with error {}");
}

// Sends directly so that a group the driver doesn't know is told apart from a real failure:
// kErrNotFound with a debug line, instead of kErrIo with an error line. ioctl_dg_destroy reports
// both as kErrIo.
int ioctl_dg_destroy_if_present(const TarvoHandlePtr& h, uint32_t dg_id) {
  uint32_t err = 0;
  if (send(h, IOCTL_DG_DESTROY, &dg_id, sizeof(dg_id), nullptr, 0, err) == 0) return 0;
  if (err == plat::kErrorNotFound) {
    service_logger()->debug("IOCTL_DG_DESTROY: no group {} in the driver", dg_id);
    return kErrNotFound;
  }
  service_logger()->error("IOCTL_DG_DESTROY with error {}", err);
  return kErrIo;
}

// The driver's answer replaces the caller's record. After a failure its contents can't be relied
// on, as a short answer may have overwritten part of it.
int ioctl_vd_create(const TarvoHandlePtr& h, VdCreateRecord* rec) {
  return command(h, IOCTL_VD_CREATE, rec, sizeof(*rec), rec, sizeof(*rec), "IOCTL_VD_CREATE with error {}");
}

int ioctl_vd_resume(const TarvoHandlePtr& h, const VdResumeRecord& rec) {
  return simple_command(h, IOCTL_VD_RESUME, &rec, sizeof(rec), "IOCTL_VD_RESUME with error {}");
}

int ioctl_vd_destroy(const TarvoHandlePtr& h, uint32_t vd_key) {
  return u32_command(h, IOCTL_VD_DESTROY, vd_key, "IOCTL_VD_DESTROY with error {}");
}

// The counterpart of ioctl_dg_destroy_if_present for a virtual drive: ERROR_NOT_FOUND is an
// expected outcome here and is not logged as an error.
int ioctl_vd_destroy_if_present(const TarvoHandlePtr& h, uint32_t vd_key) {
  uint32_t err = 0;
  if (send(h, IOCTL_VD_DESTROY, &vd_key, sizeof(vd_key), nullptr, 0, err) == 0) return 0;
  if (err == plat::kErrorNotFound) {
    service_logger()->debug("IOCTL_VD_DESTROY: no drive {:#x} in the driver", vd_key);
    return kErrNotFound;
  }
  service_logger()->error("IOCTL_VD_DESTROY with error {}", err);
  return kErrIo;
}

int ioctl_set_pd_dg_id(const TarvoHandlePtr& h, std::string_view guid, int32_t dg_id) {
  SetPdDgIdRecord rec{};
  // The copy stops at TARVO_NQN_FIELD bytes; a longer guid is cut without an error.
  copy_text(rec.guid, sizeof(rec.guid), TARVO_NQN_FIELD, guid);
  rec.dg_id = dg_id;
  return simple_command(h, IOCTL_SET_PD_DG_ID, &rec, sizeof(rec), "IOCTL_SET_PD_DG_ID with error {}");
}

// ---- driver facts ----------------------------------------------------------------------------

int ioctl_get_cpu_nr(const TarvoHandlePtr& h) {
  uint32_t nr = 0;
  if (fetch_command(h, IOCTL_GET_CPU_NR, &nr, "Failed to get cpu nr, {}") < 0) return kErrIo;
  return static_cast<int>(nr);
}

int ioctl_get_driver_version(const TarvoHandlePtr& h, std::string& version) {
  char text[TARVO_VERSION_FIELD] = {};
  // Passing the address of the array makes T the whole array, so the full field is requested and
  // must be answered, not a single char.
  if (fetch_command(h, IOCTL_GET_VERSION, &text, "IOCTL_GET_VERSION with error {}") < 0) return kErrIo;
  // The length is bounded by the field, so a version that fills it without a terminator is still
  // read correctly.
  version.assign(text, strnlen(text, sizeof(text)));
  return 0;
}

int ioctl_get_test_info(const TarvoHandlePtr& h, TestInfoRecord* info) {
  return fetch_command(h, IOCTL_GET_TEST_INFO, info, "IOCTL_GET_TEST_INFO with error {}");
}

// ---- operations this platform lacks ----------------------------------------------------------

int remove_stripe_cache_dev(const std::string& name) {
  (void)name;
  return kErrNotAvailable;
}

bool stripe_cache_supported() { return false; }
