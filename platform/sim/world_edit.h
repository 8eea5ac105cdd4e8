#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/world.h"

// Building and editing the world document: the built-in default machine and the changes that
// tarvo-sim and tests make (add, remove or fail an NVMe controller). These work on the document
// only; WorldStore::update makes them one locked, atomic change.
namespace sim {

inline constexpr std::int64_t kWorldSchema = 1;
inline constexpr const char* kDriverStornvme = "stornvme";  // the operating system's NVMe driver
inline constexpr const char* kDriverTarvo = "tarvo";        // the product's NVMe controller driver
inline constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// What a new NVMe controller looks like; unset fields get values derived from its id.
struct NvmeControllerSpec {
  std::optional<std::int64_t> id;          // default: lowest free id
  std::uint64_t size_bytes = 384 * kGiB;   // namespace 1
  std::uint32_t lba_size = 512;
  std::optional<std::string> model;
  std::optional<std::string> serial;
  std::optional<std::string> firmware;
  std::optional<std::string> subnqn;
  std::optional<std::int32_t> numa_node;
  std::string driver = kDriverStornvme;
};

// The built-in default machine: eight NVMe controllers on the operating system's driver, a system
// disk holding the Windows volume C:, the product's miniport, one GPU, no BMC.
Json default_world();

// Adds a controller (with namespace 1 on media file "nvme<id>n1.img", or "nvme<id>n1-<k>.img" for
// the k-th drive put in after that id's first one was removed); returns its id.
// Throws WorldError when the id is taken.
std::int64_t add_nvme_controller(Json& world, const NvmeControllerSpec& spec);

// Removes a controller; false when there is none with that id. Its media file stays. One on the
// product's driver raises that driver's removal event for it, as unplugging does.
bool remove_nvme_controller(Json& world, std::int64_t id);

// Hot removal and its return: an unplugged controller moves to world "unplugged_nvme_controllers"
// (absent for every device, its id and media file kept) and plugging moves it back as it was.
// False when there is no such controller; plugging throws WorldError when its id was taken since.
// A controller on the product's driver ("driver": "tarvo") also raises the driver's event for it
// (world "driver_events": code 1 when unplugged, 0 when plugged back, with its NQN).
inline constexpr const char* kUnpluggedControllers = "unplugged_nvme_controllers";
// The serials of the NVMe controllers removed for good; a controller added later gets another.
inline constexpr const char* kRemovedSerials = "removed_nvme_serials";
bool unplug_nvme_controller(Json& world, std::int64_t id);
bool plug_nvme_controller(Json& world, std::int64_t id);

// Merges `values` (keys of the controller's "smart" object) into the controller's SMART values.
bool set_nvme_smart(Json& world, std::int64_t id, const Json& values);

// Sets how long (machine clock) the controller answers "not ready" after it is first asked for
// on the product's driver.
bool set_nvme_ready_delay(Json& world, std::int64_t id, std::uint64_t delay_ms);

// Sets or clears the failed flag of a controller; false when there is none with that id.
bool set_nvme_failed(Json& world, std::int64_t id, bool failed);

// The controller with this id, or null.
Json* find_nvme_controller(Json& world, std::int64_t id);
const Json* find_nvme_controller(const Json& world, std::int64_t id);

}  // namespace sim
