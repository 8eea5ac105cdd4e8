#pragma once

// The disk and driver functions of `restore config`: the disks of the machine by their
// "\\.\PhysicalDrive<n>" names, their capacity, absolute seeks, and the driver swap that hands the
// NVMe controllers on the product's controller driver back to another compatible driver (so that
// their disks show), with the record needed to undo it. All of it goes through the platform's
// device tree and device I/O. Each function prints its own failure messages on standard output.

#include <cstdint>
#include <string>
#include <vector>

#include "plat/device_tree.h"
#include "plat/errors.h"
#include "plat/types.h"

namespace windowslib {

// The description of the product's NVMe controller driver.
inline constexpr const char* kTarvoNvmeDriverKeyword = "Tarvo NVMe Controller";

// The system's text for an error number ("The system cannot find the file specified.").
std::string ErrorText(plat::WinError error);

// One controller moved off the product's driver: the driver it had, to put it back.
struct DriverSwap {
  std::string instance_id;
  plat::DriverInfo previous;  // the product's driver as the device offers it
};

// Moves every present storage-port device whose driver description equals the keyword (case
// ignored) to its first compatible driver with another description. Failures are printed and do
// not stop the walk. Returns the devices moved.
std::vector<DriverSwap> FindAndUnbindDriver(const std::string& keyword);

// Installs on one device its first compatible driver whose description is not the keyword.
// True when a driver was installed; `previous` then holds the keyword's driver when the device
// offers it (description empty otherwise).
bool UnbindDriverByDevice(const std::string& instance_id, const std::string& keyword, plat::DriverInfo& previous);

// Puts back the drivers of the swaps, newest first. Failures are printed.
void UndoDriverSwaps(const std::vector<DriverSwap>& swaps);

// The disk names ("\\.\PhysicalDrive<n>") of the present disks in the listing's order, or false
// when the listing cannot be had.
bool EnumPhysicalDrives(std::vector<std::string>& names);

// The disk name of the disk behind an interface path; prints and returns the error of the open.
plat::WinError QueryPhysicalDriveByName(const std::string& interface_path, std::string& name);
plat::WinError QueryPhysicalDriveByHandle(plat::Handle h, std::string& name);

// Number of blocks and block length of the disk.
plat::WinError QueryDiskSizeByHandle(plat::Handle h, uint64_t& blocks, uint32_t& block_length);

// Sets the read position to an absolute byte offset.
plat::WinError SeekFile(plat::Handle h, uint64_t offset);

// Reads exactly buffer.size() bytes at the read position (a short read is an error).
plat::WinError ReadFull(plat::Handle h, std::string& buffer);

}  // namespace windowslib
