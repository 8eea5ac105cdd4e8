#pragma once

// The kernel driver's service-command channel: one device I/O control
// (IOCTL_MINIPORT_PROCESS_SERVICE_IRP) carrying an envelope with a numbered sub-command and its
// payload record, and one thin wrapper per sub-command.
//
// Wrappers log a failed command at error level and return -5 unless stated otherwise; an empty
// handle pointer counts as a failed command (Windows error 6). Any thread may send at any time.
//
// Functions returning int give 0 or a negated service error (common/errors.h) unless their
// comment names another number space.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "hw/driver/records.h"
#include "hw/driver/tarvo_handle.h"
#include "plat/errors.h"
#include "plat/types.h"

// How long send_service_command waits for a command that the driver answered as pending. Beyond
// it the request is cancelled (and waited for, since the driver owns the buffers until it lets
// go) and the command fails with plat::kErrorTimeout (1460). Longer than the longest NVMe
// controller ready time-out (127.5 s), well inside a management call's 300 s deadline.
inline constexpr std::chrono::milliseconds kServiceCommandPendingLimit{180'000};

// The envelope bytes for a payload: {L + 16, sub-code, L}, the payload, a zero word.
std::vector<uint8_t> build_service_envelope(uint32_t sub_code, const void* payload, uint32_t length);

// Sends one service command. `out`/`out_size` is the caller's output buffer (nullptr and 0 for
// none). 0, or -5 with the Windows error in `*error`. After an immediate completion `*error`
// holds the platform's last error, which is 0 on success.
// The first form sends through the current platform's DeviceIo; the others through `io`, or
// through the device interface `handle` was opened on. `bytes_returned` (when given) receives the
// length of the answer.
[[nodiscard]] int send_service_command(plat::Handle handle, uint32_t sub_code, const void* payload, uint32_t length,
                         void* out, uint32_t out_size, uint32_t* error);
[[nodiscard]] int send_service_command(plat::DeviceIo& io, plat::Handle handle, uint32_t sub_code, const void* payload,
                         uint32_t length, void* out, uint32_t out_size, uint32_t* error,
                         uint32_t* bytes_returned = nullptr);
[[nodiscard]] int send_service_command(const TarvoHandle& handle, uint32_t sub_code, const void* payload, uint32_t length,
                         void* out, uint32_t out_size, uint32_t* error, uint32_t* bytes_returned = nullptr);

// A command whose answer is a record of fixed size (every wrapper below): as send_service_command
// through the handle's device interface (0 or -5), and a "successful" answer shorter than
// `out_size` (short or empty) is a failure with plat::kErrorInvalidData (13), logged at error level.
[[nodiscard]] int send_service_record(const TarvoHandle& handle, uint32_t sub_code, const void* payload, uint32_t length,
                        void* out, uint32_t out_size, uint32_t* error);

using TarvoHandlePtr = std::shared_ptr<TarvoHandle>;

// ---- memory --------------------------------------------------------------------------------
[[nodiscard]] int ioctl_get_dma_pool(const TarvoHandlePtr& h, TARVO_DMA_Pool* pool);
[[nodiscard]] int ioctl_get_prealloc_mem(const TarvoHandlePtr& h, PreallocMem* mem);
// The address at which the range is mapped into this process, or nullptr.
void* ioctl_map_addr(const TarvoHandlePtr& h, uint64_t phys_addr, uint64_t length);
void ioctl_unmap_addr(const TarvoHandlePtr& h, uint64_t phys_addr, void* mapped_addr, uint64_t length);

// ---- NVMe controllers on the product's driver ------------------------------------------------
// Sends the record (the caller zeroed it and wrote the NQN) and reads the answer back into it.
// 0, -5, or -12 when the answer reports a namespace size of zero (controller not ready yet).
[[nodiscard]] int ioctl_query_pci_nvme(const TarvoHandlePtr& h, NvmeQueryRecord* rec);
[[nodiscard]] int ioctl_pci_nvme_dealloc(const TarvoHandlePtr& h, uint32_t instance);
[[nodiscard]] int ioctl_pci_nvme_reset(const TarvoHandlePtr& h, uint32_t dg_id, uint32_t instance);
[[nodiscard]] int ioctl_pci_nvme_ctrler_disable(const TarvoHandlePtr& h, uint32_t instance);
[[nodiscard]] int ioctl_forcekmem_set(const TarvoHandlePtr& h, std::string_view nqn);
[[nodiscard]] int ioctl_dblfw_setup(const TarvoHandlePtr& h, const DblfwSetupRecord& rec);
[[nodiscard]] int ioctl_dblfw_clear(const TarvoHandlePtr& h, uint32_t instance);
// Read, write or flush through the driver. `req.buffer` points to the data (read: filled with
// req.length bytes; write: req.length bytes sent behind the header). -22 for a length the
// 32-bit envelope cannot carry.
[[nodiscard]] int ioctl_pci_internal_io(const TarvoHandlePtr& h, const InternalIoRecord& req);

// ---- drive instances and block devices ------------------------------------------------------
// A new drive instance number, or -5.
[[nodiscard]] int ioctl_alloc_id(const TarvoHandlePtr& h);
[[nodiscard]] int ioctl_free_id(const TarvoHandlePtr& h, uint32_t instance);
// The caller zeroed the record and filled the queue count and the device path. The wrapper
// resolves the PDO name, blanks the path text and sends; the answer carries the instance.
[[nodiscard]] int ioctl_blk_create(const TarvoHandlePtr& h, BlkCreateRecord* rec);
[[nodiscard]] int ioctl_blk_destroy(const TarvoHandlePtr& h, uint32_t instance);
[[nodiscard]] int ioctl_blk_reset(const TarvoHandlePtr& h, uint32_t dg_id, uint32_t instance);
// Reads the PDO name of the device whose interface path is rec->path into rec->pdo_name.
// 0, -2 (interface not found) or -22 (owner or property unreadable).
[[nodiscard]] int get_pdo_name(BlkCreateRecord* rec);

// ---- drive groups and virtual drives --------------------------------------------------------
[[nodiscard]] int ioctl_dg_create(const TarvoHandlePtr& h, const DgCreateRecord& rec);
[[nodiscard]] int ioctl_dg_resume(const TarvoHandlePtr& h, const DgResumeRecord& rec);
[[nodiscard]] int ioctl_dg_reset(const TarvoHandlePtr& h, uint32_t dg_id);
[[nodiscard]] int ioctl_dg_destroy(const TarvoHandlePtr& h, uint32_t dg_id);
// The same for a group that may not exist in the driver: 0 destroyed, -2 the driver holds no such
// group (logged at debug level), -5 any other refusal (logged as an error).
[[nodiscard]] int ioctl_dg_destroy_if_present(const TarvoHandlePtr& h, uint32_t dg_id);
[[nodiscard]] int ioctl_vd_create(const TarvoHandlePtr& h, VdCreateRecord* rec);
[[nodiscard]] int ioctl_vd_resume(const TarvoHandlePtr& h, const VdResumeRecord& rec);
[[nodiscard]] int ioctl_vd_destroy(const TarvoHandlePtr& h, uint32_t vd_key);
// The same for a drive that may not exist in the driver: 0 destroyed, -2 the driver holds no such
// drive (logged at debug level, as the caller expects it), -5 any other refusal (logged as an error).
[[nodiscard]] int ioctl_vd_destroy_if_present(const TarvoHandlePtr& h, uint32_t vd_key);
[[nodiscard]] int ioctl_set_pd_dg_id(const TarvoHandlePtr& h, std::string_view guid, int32_t dg_id);

// ---- driver facts ----------------------------------------------------------------------------
// The processor count the driver uses, or -5.
[[nodiscard]] int ioctl_get_cpu_nr(const TarvoHandlePtr& h);
[[nodiscard]] int ioctl_get_driver_version(const TarvoHandlePtr& h, std::string& version);
[[nodiscard]] int ioctl_get_test_info(const TarvoHandlePtr& h, TestInfoRecord* info);

// ---- operations this platform lacks ----------------------------------------------------------
// Removing a virtual drive's stripe-cache mapping device: not available, always -130.
[[nodiscard]] int remove_stripe_cache_dev(const std::string& name);
// Whether stripe-cache mapping devices can be made (and removed again) here: never.
bool stripe_cache_supported();
// The GPU BAR1 and GPU-page pinning operations: not available, always -1.
template <class... Args>
int bar1_kernel_op_stub(Args&&...) {
  return kErrFailed;
}
