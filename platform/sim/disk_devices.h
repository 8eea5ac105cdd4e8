#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sim/device_io_sim.h"
#include "sim/world.h"

// The storage devices of the simulated machine as DeviceIo opens them:
//  - an NVMe controller by its storage-port interface path (on either driver): the NVMe protocol
//    queries (identify, SMART log, get and set feature);
//  - each namespace of a controller on the operating system's driver by its disk interface path
//    (namespace 1 under the controller's disk path, the others under paths of their own, which
//    the device tree shows as further disk nodes) and by "\\.\PhysicalDrive<n>": the protocol
//    queries, trim, the device and identifier properties, length, capacity (block length: the
//    namespace's "lba_size"), device number, SCSI address, disk attributes, reads and writes on
//    its media file;
//  - every disk of world "disks" by its interface path and "\\.\PhysicalDrive<n>": the same
//    without the NVMe queries and trim (capacity in blocks of the disk's "block_length", 512 by
//    default).
// Everything is looked up in world.json on each call, so controllers that tarvo-sim adds,
// removes, fails or moves to the other driver show at once. A failed controller answers every
// call with ERROR_IO_DEVICE; a namespace whose controller left the OS driver, ERROR_DEVICE_NOT_CONNECTED.
// Disk attributes are kept in the disk's (or namespace's) "disk_attributes" (1 offline,
// 2 read-only): an offline disk answers reads and writes with ERROR_NOT_READY, a read-only disk
// refuses writes with ERROR_WRITE_PROTECT.
namespace sim {

class Machine;

struct StorageTarget {
  enum class Kind { none, nvme_ctrl, nvme_ns, disk } kind = Kind::none;
  std::int64_t ctrl_id = -1;
  std::uint32_t nsid = 0;
  std::string disk_key;  // world "disks": the "id"
};

// What the paths of one world name: interface paths of controllers, namespaces and disks (letter
// case ignored) and "\\.\PhysicalDrive<n>".
class StoragePaths {
 public:
  explicit StoragePaths(const Json& world);
  StorageTarget resolve(std::string_view path) const;

 private:
  std::unordered_map<std::string, StorageTarget> by_path_;     // lower case
  std::unordered_map<std::int64_t, StorageTarget> by_number_;  // Windows disk numbers
};

// Disk interface path of namespace number `index` (0-based, in "namespaces" order) of a controller.
std::string nvme_ns_disk_interface_path(const Json& ctrl, std::size_t index);
// Windows disk number of that namespace: its "disk_number", for the first one the controller's.
std::optional<std::int64_t> nvme_ns_disk_number(const Json& ctrl, std::size_t index);

// The world objects behind a target (all null when it is gone).
struct StorageObjects {
  const Json* ctrl = nullptr;
  const Json* ns = nullptr;
  std::size_t ns_index = 0;
  const Json* disk = nullptr;
};
StorageObjects storage_objects(const Json& world, const StorageTarget& t);

// Opens a device file for a target (the volumes pass their storage queries to their disk this way).
std::shared_ptr<DeviceFile> open_storage_device(Machine& m, const StorageTarget& t, const plat::OpenArgs& args,
                                                plat::WinError& error);

// The Windows disk number of a volume extent's "disk" reference: a world disk's "id", or
// "nvme<controller id>n<nsid>"; the target is filled for a reference that resolves.
std::optional<std::int64_t> extent_disk_number(const Json& world, const std::string& ref, StorageTarget* target = nullptr);

}  // namespace sim
