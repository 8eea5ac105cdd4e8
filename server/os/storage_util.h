#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/logger.h"
#include "plat/device_io.h"
#include "plat/device_tree.h"
#include "plat/platform.h"
#include "plat/storage.h"
#include "plat/text.h"

// Small helpers shared by the storage layer's sources (not part of its interface).
namespace winstor {

// A device opened through the platform's DeviceIo, closed when the object goes.
class OpenDevice {
 public:
  OpenDevice(std::string_view path, const plat::OpenArgs& args = {})
      : io_(plat::platform().device_io), handle_(io_->open(path, args, error_)) {}
  ~OpenDevice() {
    if (handle_ != plat::kInvalidHandle) io_->close(handle_);
  }
  OpenDevice(const OpenDevice&) = delete;
  OpenDevice& operator=(const OpenDevice&) = delete;

  explicit operator bool() const { return handle_ != plat::kInvalidHandle; }
  plat::Handle get() const { return handle_; }
  // The Windows error of a failed open.
  [[nodiscard]] plat::WinError error() const { return error_; }
  // Hands the handle over; the object no longer closes it.
  plat::Handle release() {
    const plat::Handle h = handle_;
    handle_ = plat::kInvalidHandle;
    return h;
  }

 private:
  std::shared_ptr<plat::DeviceIo> io_;
  plat::WinError error_ = 0;
  plat::Handle handle_;
};

// Opens `path` (read and write, shared read and write, existing only) and runs `op` on the open
// handle; a failed open logs "Failed to CreateFile <path>: <error>" and gives the negated Windows
// error. The handle is closed when `op` returns.
template <class Op>
[[nodiscard]] int with_open_path(const std::string& path, Op&& op) {
  OpenDevice dev(path);
  if (!dev) {
    service_logger()->error("Failed to CreateFile {}: {}", path, dev.error());
    return -static_cast<int>(dev.error());
  }
  return op(dev.get());
}

// Identify Namespace 1 of an open NVMe device as a record; a failure is logged
// ("Failed to identify <path> ns: <result>") and returned.
[[nodiscard]] int identify_ns1(plat::Handle h, const std::string& path, plat::NvmeIdentifyNamespace& ns);

// DeviceIoControl on the current platform.
inline bool ioctl(plat::Handle h, std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                  std::uint32_t& returned, plat::WinError& error) {
  return plat::device_io().ioctl(h, code, in, out, returned, error);
}

template <class T>
std::span<const std::uint8_t> bytes_of(const T& v) {
  return std::span(reinterpret_cast<const std::uint8_t*>(&v), sizeof(T));
}
template <class T>
std::span<std::uint8_t> bytes_of(T& v) {
  return std::span(reinterpret_cast<std::uint8_t*>(&v), sizeof(T));
}

// The number of an open disk (IOCTL_STORAGE_GET_DEVICE_NUMBER); false with `error` set when the
// device does not answer it.
inline bool disk_number(plat::Handle h, std::uint32_t& number, plat::WinError& error) {
  plat::StorageDeviceNumber n{};
  std::uint32_t returned = 0;
  if (!ioctl(h, plat::kIoctlStorageGetDeviceNumber, {}, bytes_of(n), returned, error)) return false;
  number = n.device_number;
  return true;
}

// The path a disk is opened by through its number: "\\.\PHYSICALDRIVE<n>".
inline std::string disk_number_path(std::uint32_t number) { return "\\\\.\\PHYSICALDRIVE" + std::to_string(number); }

// Whether a UTF-8 text, as UTF-16 with its closing NUL, fits a property buffer of `bytes` bytes.
inline bool fits_utf16(std::string_view s, std::size_t bytes) { return (plat::utf16_length(s) + 1) * 2 <= bytes; }

// A string property of a device read into a buffer of `buffer_bytes`: false when it is missing,
// not of string type or too long for the buffer; `error` then holds the reason.
inline bool read_string_property(plat::DeviceTree& tree, std::string_view instance, plat::DevProp key,
                                 std::size_t buffer_bytes, std::string& out, plat::WinError& error) {
  plat::DevPropValue v;
  error = tree.get_property(instance, key, v);
  if (error != plat::kErrorSuccess) return false;
  if (v.type != plat::DevPropType::string) {
    error = plat::kErrorInvalidData;
    return false;
  }
  if (!fits_utf16(v.text, buffer_bytes)) {
    error = plat::kErrorInsufficientBuffer;
    return false;
  }
  out = std::move(v.text);
  return true;
}

}  // namespace winstor
