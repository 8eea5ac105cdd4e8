#pragma once

// Functions returning int give 0 or a negated service error (common/errors.h) unless their
// comment names another number space.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "hw/driver/tarvo_handle.h"
#include "plat/types.h"

// NVMe and SCSI pass-through through the Windows storage stack, without the product's kernel
// driver: identify, the SMART / health log, features, whole-device deallocate, the SCSI product id,
// WWID and length, raw reads and writes at a byte offset, and a disk handle for the drive objects.
//
// Device-level operations take an open handle (and never close it); path-level operations open the
// path (read and write, shared read and write, existing only), run one device-level operation and
// close it. All return 0 or a negative error number; every failure is logged once, here.

using NvmeIdentifyData = std::array<std::uint8_t, 4096>;
using NvmeSmartLog = std::array<std::uint8_t, 512>;

// Capability bits of nvme_get_caps.
inline constexpr std::uint64_t NVME_CAP_NS_MGMT = 0x01;
inline constexpr std::uint64_t NVME_CAP_DSM = 0x02;
inline constexpr std::uint64_t NVME_CAP_DEALLOC_ZEROES = 0x04;
inline constexpr std::uint64_t NVME_CAP_WRITE_ZEROES = 0x08;
inline constexpr std::uint64_t NVME_CAP_COMPARE = 0x10;
inline constexpr std::uint64_t NVME_CAP_VWC = 0x20;

// ---- device level ---------------------------------------------------------------------------------
// Identify Controller; -22 when the control fails or the answer is not valid (vendor id or namespace
// count zero).
[[nodiscard]] int nvme_identify_ctrl(plat::Handle h, NvmeIdentifyData& out);
// Identify Namespace `nsid`.
[[nodiscard]] int nvme_identify_ns(plat::Handle h, std::uint32_t nsid, NvmeIdentifyData& out);
// SMART / health information log page.
[[nodiscard]] int nvme_get_smart(plat::Handle h, NvmeSmartLog& out);
// Get Features: completion dword 0 of feature `fid` with command dword 11 `cdw11`; -5 when the
// control fails, -22 for an invalid answer.
[[nodiscard]] int nvme_get_feature(plat::Handle h, std::uint32_t fid, std::uint32_t cdw11, std::uint32_t& dw0);
// Set Features; -5 when the control fails, -22 for an invalid answer.
[[nodiscard]] int nvme_set_feature(plat::Handle h, std::uint32_t fid, std::uint32_t cdw11);
// Deallocates (trims) the whole device; -22 when the control fails.
[[nodiscard]] int nvme_dealloc(plat::Handle h);

// Product id of the device as it stands (trailing blanks kept); -2 when it has none.
[[nodiscard]] int scsi_get_dev_model(plat::Handle h, std::string& model);
// WWID in its "naa.", "eui.", "t10." or SCSI-name form; -2 when the device has no usable identifier.
[[nodiscard]] int scsi_get_dev_wwid(plat::Handle h, std::string& wwid);
// Length of the disk in bytes; -5 when the control fails.
[[nodiscard]] int scsi_get_dev_size(plat::Handle h, std::uint64_t& size);

// ---- path level -----------------------------------------------------------------------------------
// A failed open gives the negated Windows error ("Failed to CreateFile {}: {}").

// WWID, model and size of a disk. The result is that of the size query: a missing WWID or model is
// logged and leaves that text as it was. The media flag is always false on this platform.
[[nodiscard]] int scsi_get_dev_info(const std::string& path, std::string& wwid, std::string& model, std::uint64_t& size,
                      bool& media);
// Disk length in bytes; -13 when the path cannot be opened.
[[nodiscard]] int get_dev_size(const std::string& path, std::uint64_t& size);
// Reads `length` bytes into, or writes them from, `buffer` at byte `offset` of the disk. A transfer
// under 4096 bytes goes through a zero-filled 4096-byte bounce buffer (a short write thus zeroes the
// rest of its 4096 bytes on the device). -13 when the path cannot be opened, -5 when the position
// cannot be reached, the transfer fails or moves fewer than `length` bytes.
[[nodiscard]] int raw_disk_io(const std::string& path, void* buffer, std::uint64_t offset, std::uint32_t length, bool read);
[[nodiscard]] int nvme_dealloc_path(const std::string& path);
[[nodiscard]] int nvme_get_smart_path(const std::string& path, NvmeSmartLog& out);
// Volatile write cache (feature 6) enabled: true for any non-zero completion dword 0.
[[nodiscard]] int nvme_get_vwc(const std::string& path, bool& enabled);
[[nodiscard]] int nvme_set_vwc(const std::string& path, bool enable);
// The NVME_CAP_* word from Identify Controller and Identify Namespace 1. When the namespace cannot be
// identified, the result is that failure and the controller bits stay set.
[[nodiscard]] int nvme_get_caps(const std::string& path, std::uint64_t& caps);
// The disk opened for reading and writing, held by a shared TarvoWinHandle; empty on failure.
std::shared_ptr<TarvoHandle> open_disk_handle(const std::string& path);
