/*
 * Moves storage controllers from one driver to another compatible one and back, and gets the
 * names, sizes and contents of disks through the platform layer. The swaps returned by
 * FindAndUnbindDriver() must be kept, because UndoDriverSwaps() works from nothing else. Disks are
 * enumerated after the swap; on an opened disk the caller then queries the size, seeks and reads,
 * in that order. Functions that return a WinError use 0 for success, and ErrorText() turns the
 * codes into messages.
 */
#include "internal/subcmd/restore/windowslib.h"

#include <fmt/format.h>

#include <cstring>
#include <iostream>
#include <span>

#include "plat/platform.h"
#include "plat/storage.h"
#include "plat/text.h"

namespace windowslib {

std::string ErrorText(plat::WinError error) {
  switch (error) {
    case plat::kErrorSuccess: return "The operation completed successfully.";
    case plat::kErrorInvalidFunction: return "Incorrect function.";
    case plat::kErrorFileNotFound: return "The system cannot find the file specified.";
    case plat::kErrorPathNotFound: return "The system cannot find the path specified.";
    case plat::kErrorAccessDenied: return "Access is denied.";
    case plat::kErrorInvalidHandle: return "The handle is invalid.";
    case plat::kErrorNotEnoughMemory: return "Not enough memory resources are available to process this command.";
    case plat::kErrorNotReady: return "The device is not ready.";
    case plat::kErrorCrc: return "Data error (cyclic redundancy check).";
    case plat::kErrorSeek: return "The drive cannot locate a specific area or track on the disk.";
    case plat::kErrorReadFault: return "The system cannot read from the specified device.";
    case plat::kErrorGenFailure: return "A device attached to the system is not functioning.";
    case plat::kErrorSharingViolation:
      return "The process cannot access the file because it is being used by another process.";
    case plat::kErrorHandleEof: return "Reached the end of the file.";
    case plat::kErrorNotSupported: return "The request is not supported.";
    case plat::kErrorInvalidParameter: return "The parameter is incorrect.";
    case plat::kErrorInsufficientBuffer: return "The data area passed to a system call is too small.";
    case plat::kErrorNegativeSeek:
      return "An attempt was made to move the file pointer before the beginning of the file.";
    case plat::kErrorNoMoreItems: return "No more data is available.";
    case plat::kErrorIoDevice: return "The request could not be performed because of an I/O device error.";
    case plat::kErrorDeviceNotConnected: return "The device is not connected.";
    case plat::kErrorNotFound: return "Element not found.";
    case plat::kErrorNoSuchDevinst: return "The device instance does not exist.";
    case plat::kErrorNoSuchDeviceInterface: return "The requested device interface is not present in the system.";
    case plat::kErrorNoDriverSelected: return "There is no driver selected for the device information set or element.";
    // Codes without a text of their own show in decimal and hexadecimal: 1460 gives "Windows error
    // 1460 (0x000005B4)."
    default: return fmt::format("Windows error {} (0x{:08X}).", error, error);
  }
}

// Installs the first compatible driver whose description differs from keyword, ignoring case;
// without one the device is left as it is. On true, previous holds the driver to go back to, or is
// empty if no compatible driver matches keyword.
bool UnbindDriverByDevice(const std::string& instance_id, const std::string& keyword, plat::DriverInfo& previous) {
  previous = {};
  std::vector<plat::DriverInfo> drivers;
  if (const plat::WinError err = plat::device_tree().compatible_drivers(instance_id, drivers); err != 0) {
    std::cout << fmt::format("SetupDiBuildDriverInfoList() failed, err={}\n", ErrorText(err));
    return false;
  }
  const plat::DriverInfo* other = nullptr;
  for (const auto& d : drivers) {
    if (!plat::equals_nocase(d.description, keyword)) {
      other = &d;
      break;
    }
  }
  if (other == nullptr) return false;
  // The way back is recorded before the install changes the device.
  for (const auto& d : drivers) {
    if (plat::equals_nocase(d.description, keyword)) {
      previous = d;
      break;
    }
  }
  bool reboot = false;
  if (const plat::WinError err = plat::device_tree().install_driver(instance_id, *other, reboot); err != 0) {
    std::cout << fmt::format("DiInstallDevice() failed. errmsg={}\n", ErrorText(err));
    return false;
  }
  return true;
}

// Returns only the swaps that took effect. An empty list can mean that no device matched, that
// none could be moved, or that the listing failed. A device whose description cannot be read is
// passed over and the rest are still tried.
std::vector<DriverSwap> FindAndUnbindDriver(const std::string& keyword) {
  std::vector<DriverSwap> swaps;
  std::vector<std::string> devices;
  if (const plat::WinError err = plat::device_tree().present_devices(plat::kGuidDevinterfaceStoragePort, devices);
      err != 0) {
    std::cout << fmt::format("SetupDiGetClassDevsEx() failed, err={}\n", ErrorText(err));
    return swaps;
  }
  for (const auto& id : devices) {
    plat::DevPropValue desc;
    if (const plat::WinError err = plat::device_tree().get_property(id, plat::DevProp::driver_desc, desc); err != 0) {
      std::cout << fmt::format("SetupDiGetDeviceProperty() failed. err={}\n", ErrorText(err));
      continue;
    }
    if (!plat::equals_nocase(desc.text, keyword)) continue;
    DriverSwap swap{id, {}};
    if (UnbindDriverByDevice(id, keyword, swap.previous)) swaps.push_back(std::move(swap));
  }
  return swaps;
}

// Goes through the swaps in the reverse of the order they were made. Entries without a recorded
// driver are skipped, and a failed reinstall does not stop the others.
void UndoDriverSwaps(const std::vector<DriverSwap>& swaps) {
  for (auto it = swaps.rbegin(); it != swaps.rend(); ++it) {
    if (it->previous.description.empty()) continue;
    bool reboot = false;
    if (const plat::WinError err = plat::device_tree().install_driver(it->instance_id, it->previous, reboot); err != 0) {
      std::cout << fmt::format("DiInstallDevice() failed. errmsg={}\n", ErrorText(err));
    }
  }
}

plat::WinError QueryPhysicalDriveByHandle(plat::Handle h, std::string& name) {
  plat::StorageDeviceNumber number{};
  std::uint32_t returned = 0;
  plat::WinError err = 0;
  std::span<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(&number), sizeof(number));
  if (!plat::device_io().ioctl(h, plat::kIoctlStorageGetDeviceNumber, {}, out, returned, err)) return err;
  // A short answer may leave device_number unfilled; without this test its initial 0 would name
  // PhysicalDrive0, whichever disk was asked.
  if (returned < sizeof(number)) return plat::kErrorInsufficientBuffer;
  name = fmt::format("\\\\.\\PhysicalDrive{}", number.device_number);
  return 0;
}

plat::WinError QueryPhysicalDriveByName(const std::string& interface_path, std::string& name) {
  plat::OpenArgs args;
  args.access = plat::kGenericRead;
  args.share = plat::kFileShareRead | plat::kFileShareWrite;
  args.disposition = plat::kOpenExisting;
  plat::WinError err = 0;
  const plat::Handle h = plat::device_io().open(interface_path, args, err);
  if (h == plat::kInvalidHandle) {
    std::cout << fmt::format("CreateFile() failed, errmsg = {}\n", ErrorText(err));
    // A failed open must not come back as 0, because EnumPhysicalDrives() takes 0 to mean that
    // name is set.
    return err ? err : plat::kErrorGenFailure;
  }
  err = QueryPhysicalDriveByHandle(h, name);
  plat::device_io().close(h);
  return err;
}

// Returns false only when the disk listing itself fails. A disk that cannot be queried is left
// out, so true can come with an empty list.
bool EnumPhysicalDrives(std::vector<std::string>& names) {
  names.clear();
  std::vector<std::string> devices;
  if (plat::device_tree().present_devices(plat::kGuidDevinterfaceDisk, devices) != 0) return false;
  for (const auto& id : devices) {
    std::vector<plat::DeviceInterface> interfaces;
    if (plat::device_tree().interfaces(id, plat::kGuidDevinterfaceDisk, interfaces) != 0) continue;
    for (const auto& itf : interfaces) {
      std::string name;
      if (QueryPhysicalDriveByName(itf.path, name) == 0) names.push_back(name);
    }
  }
  return true;
}

// Both outputs are written only on success. Their product is the disk size in bytes: 2097152
// blocks of 512 bytes make 1 GiB.
plat::WinError QueryDiskSizeByHandle(plat::Handle h, uint64_t& blocks, uint32_t& block_length) {
  plat::StorageReadCapacity cap{};
  cap.version = plat::kStorageReadCapacityVersion;
  std::uint32_t returned = 0;
  plat::WinError err = 0;
  std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(&cap), sizeof(cap));
  plat::StorageReadCapacity answer{};
  std::span<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(&answer), sizeof(answer));
  if (!plat::device_io().ioctl(h, plat::kIoctlStorageReadCapacity, in, out, returned, err) ||
      returned < sizeof(answer)) {
    // The call can succeed and still return too few bytes, with err at 0. A code is put in so that
    // the caller does not take the unset sizes as an answer.
    if (err == 0) err = plat::kErrorInsufficientBuffer;
    std::cout << fmt::format("IOCTL_STORAGE_READ_CAPACITY failed. errmsg={}\n", ErrorText(err));
    return err;
  }
  blocks = answer.number_of_blocks;
  block_length = answer.block_length;
  return 0;
}

plat::WinError SeekFile(plat::Handle h, uint64_t offset) {
  // The platform's seek takes a signed offset, and a larger value would turn negative in the cast.
  if (offset > static_cast<uint64_t>(INT64_MAX)) return plat::kErrorNegativeSeek;
  std::uint64_t at = 0;
  plat::WinError err = 0;
  if (!plat::device_io().seek(h, static_cast<std::int64_t>(offset), plat::SeekFrom::begin, at, err)) return err;
  // A seek that reports success but ends elsewhere counts as a failure, since the next read starts
  // from that position.
  return at == offset ? 0 : plat::kErrorSeek;
}

// Fills the whole buffer or returns an error, by which time part of it may be overwritten. The
// read position moves on with each piece, which is how read_config_copy() reaches the copy behind
// the header. An empty buffer succeeds without a read.
plat::WinError ReadFull(plat::Handle h, std::string& buffer) {
  size_t done = 0;
  while (done < buffer.size()) {
    // Requests are capped at 1 MiB: a buffer of 2.5 MiB takes reads of 1, 1 and 0.5 MiB, or more
    // if some come back short.
    const size_t piece = std::min<size_t>(buffer.size() - done, 1u << 20);
    std::uint32_t got = 0;
    plat::WinError err = 0;
    std::span<std::uint8_t> span(reinterpret_cast<std::uint8_t*>(buffer.data() + done), piece);
    if (!plat::device_io().read(h, span, got, err)) return err ? err : plat::kErrorReadFault;
    // A read of zero bytes makes no progress, so without this exit the loop could run forever at
    // the end of the disk.
    if (got == 0) return plat::kErrorHandleEof;
    done += got;
  }
  return 0;
}

}  // namespace windowslib
