#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "plat/errors.h"
#include "plat/types.h"

// DeviceIo: opening devices and talking to them, shaped like CreateFile, DeviceIoControl
// (synchronous, or pending with the overlapped result fetched later), ReadFile, WriteFile,
// SetFilePointerEx, FlushFileBuffers, CloseHandle and the NUMA node of a handle.
//
// Every call that can fail returns false (or kInvalidHandle) and puts the Windows error number
// into `error`; on success `error` is set to 0. Paths are UTF-8 text (device interface paths
// such as "\\?\scsi#disk&ven_...#{...}", "\\.\PhysicalDrive3", volume GUID paths). Control codes
// are defined by the callers, not here. All calls may be made from any thread at once.
namespace plat {

// CreateFile's access rights, sharing mode, creation disposition and flags, with their values.
inline constexpr std::uint32_t kGenericRead = 0x80000000u;
inline constexpr std::uint32_t kGenericWrite = 0x40000000u;
inline constexpr std::uint32_t kFileShareRead = 0x1u;
inline constexpr std::uint32_t kFileShareWrite = 0x2u;
inline constexpr std::uint32_t kFileShareDelete = 0x4u;
inline constexpr std::uint32_t kCreateNew = 1;
inline constexpr std::uint32_t kCreateAlways = 2;
inline constexpr std::uint32_t kOpenExisting = 3;
inline constexpr std::uint32_t kOpenAlways = 4;
inline constexpr std::uint32_t kTruncateExisting = 5;
inline constexpr std::uint32_t kFileAttributeNormal = 0x80u;
inline constexpr std::uint32_t kFileFlagBackupSemantics = 0x02000000u;
inline constexpr std::uint32_t kFileFlagNoBuffering = 0x20000000u;
inline constexpr std::uint32_t kFileFlagOverlapped = 0x40000000u;
inline constexpr std::uint32_t kFileFlagWriteThrough = 0x80000000u;

struct OpenArgs {
  std::uint32_t access = kGenericRead | kGenericWrite;  // 0: query only
  std::uint32_t share = kFileShareRead | kFileShareWrite;
  std::uint32_t disposition = kOpenExisting;
  std::uint32_t flags = kFileAttributeNormal;  // kFileFlagOverlapped for pending controls
};

enum class SeekFrom : std::uint32_t { begin = 0, current = 1, end = 2 };

// One overlapped request in flight. The caller keeps it, and the output buffer it named, alive
// until get_overlapped_result reports completion (or the request was cancelled and then waited for).
struct Overlapped {
  std::uint64_t token = 0;  // set by ioctl_overlapped; 0 when nothing is in flight
};

class DeviceIo {
 public:
  virtual ~DeviceIo() = default;

  // CreateFile. Returns the new handle, or kInvalidHandle with the error (2 when the path names
  // nothing, 5 when access is refused, 32 on a sharing conflict).
  virtual Handle open(std::string_view path, const OpenArgs& args, WinError& error) = 0;

  // CloseHandle. False with kErrorInvalidHandle for an unknown handle.
  virtual bool close(Handle h) = 0;

  // DeviceIoControl without an OVERLAPPED: returns when the control has completed. `in` is copied
  // at the call; `out` receives at most out.size() bytes and bytes_returned tells how many.
  virtual bool ioctl(Handle h, std::uint32_t code, std::span<const std::uint8_t> in,
                     std::span<std::uint8_t> out, std::uint32_t& bytes_returned, WinError& error) = 0;

  // DeviceIoControl with an OVERLAPPED, on a handle opened with kFileFlagOverlapped.
  // True: completed at once (bytes_returned valid, ov.token stays 0). False with
  // kErrorIoPending: the control runs on; `out` must stay valid until get_overlapped_result
  // reports the end. False with any other error: failed at once.
  virtual bool ioctl_overlapped(Handle h, std::uint32_t code, std::span<const std::uint8_t> in,
                                std::span<std::uint8_t> out, Overlapped& ov,
                                std::uint32_t& bytes_returned, WinError& error) = 0;

  // GetOverlappedResult(Ex). `wait`: nullopt waits without limit; zero only looks (false with
  // kErrorIoIncomplete while it runs); otherwise waits at most that long (false with kWaitTimeout
  // when it has not ended; the request stays in flight). When the request has ended, returns its
  // result and error, fills bytes_returned and resets ov.token.
  virtual bool get_overlapped_result(Handle h, Overlapped& ov, std::uint32_t& bytes_returned,
                                     std::optional<std::chrono::milliseconds> wait, WinError& error) = 0;

  // CancelIoEx for one request: asks it to end early (it then ends with kErrorOperationAborted,
  // still to be collected with get_overlapped_result). False with kErrorNotFound when not in flight.
  virtual bool cancel_io(Handle h, const Overlapped& ov, WinError& error) = 0;

  // ReadFile / WriteFile at the handle's position, which moves by the bytes transferred.
  virtual bool read(Handle h, std::span<std::uint8_t> buffer, std::uint32_t& bytes_read, WinError& error) = 0;
  virtual bool write(Handle h, std::span<const std::uint8_t> buffer, std::uint32_t& bytes_written,
                     WinError& error) = 0;

  // SetFilePointerEx: moves the position and reports where it ended up.
  virtual bool seek(Handle h, std::int64_t distance, SeekFrom from, std::uint64_t& new_position,
                    WinError& error) = 0;

  // FlushFileBuffers.
  virtual bool flush(Handle h, WinError& error) = 0;

  // The NUMA node of the device behind the handle.
  virtual bool numa_node(Handle h, std::uint16_t& node, WinError& error) = 0;
};

}  // namespace plat
