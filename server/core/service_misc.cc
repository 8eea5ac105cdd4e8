// The small calls (version, ping, status, the driver's counters and version) and the inventory of
// the machine's candidate disks.

#include <set>
#include <string>

#include "common/logger.h"
#include "core/service.h"
#include "hw/driver/channel.h"
#include "hw/drives/physical_drive.h"
#include "os/discovery.h"
#include "os/nvme_inventory.h"
#include "os/passthrough.h"
#include "store/program_version.h"
#include "tarvoapi_private.pb.h"
#include "tarvoapi_public.pb.h"
#include "tvshared/ping_handshake.h"

namespace {

// Answers read-only queries: what the server and its driver report about themselves, and which
// disks of the machine could still be taken as drives. The small calls copy service members,
// constants or a driver reply into the answer. Both NVMe lists run through offered_namespaces,
// which scans the machine and filters the result against the system disks and pd_map_; they differ
// just in how much of each entry they return. The SCSI list does its own scan and keeps disks that
// are already drives, marking them instead of dropping them.
constexpr int32_t kGpuType = 7;

}  // namespace

// ---- version, ping, status -----------------------------------------------------------------------

grpc::Status TarvoService::Version(grpc::ServerContext*, const tvapi::VersionRequest&, tvapi::VersionReply* reply) {
  reply->set_server_version(std::string(program_version_text()));
  reply->set_uuid_low(uuid_low_);
  reply->set_uuid_high(uuid_high_);
  reply->set_gpu_type(kGpuType);
  reply->set_product_line(std::string(product_line_name()));
  return grpc::Status::OK;
}

// XOR with a fixed constant undoes itself, so a caller that knows the constant applies it to the
// reply and must get its own seed back.
grpc::Status TarvoService::Ping(grpc::ServerContext*, const tvapi::PingRequest& req, tvapi::PingReply* reply) {
  reply->set_seed(req.seed() ^ tvshared::kPingHandshake);
  return grpc::Status::OK;
}

grpc::Status TarvoService::ServiceStatus(grpc::ServerContext*, const tvapi::ServiceStatusRequest&,
                                         tvapi::ServiceStatusReply* reply) {
  // The two flags are loaded one after the other, so the reply is not a single snapshot of both.
  reply->set_service_ready(ready_.load());
  reply->set_controller_available(true);
  reply->set_need_reboot(hags_reboot_pending_.load());
  return grpc::Status::OK;
}

grpc::Status TarvoService::Test(grpc::ServerContext*, const tvapi::TestRequest&, tvapi::TestReply* reply) {
  TestInfoRecord info{};
  // A null handle and a failed driver call give the same error, and the counters are copied only
  // after success.
  if (!handle_ || ioctl_get_test_info(handle_, &info) != 0)
    return grpc::Status(grpc::StatusCode::INTERNAL, "Failed to get test info");
  reply->set_total_gpu_request(info.total_gpu_request);
  reply->set_inflight_gpu_request(info.inflight_gpu_request);
  reply->set_total_cpu_request(info.total_cpu_request);
  reply->set_inflight_cpu_request(info.inflight_cpu_request);
  return grpc::Status::OK;
}

grpc::Status TarvoService::ExtendedVersion(grpc::ServerContext*, const tvapi::ExtendedVersionRequest&,
                                           tvapi::ExtendedVersionReply* reply) {
  std::string version;
  // Without a handle, or when the query fails, the field stays unset and the call still succeeds;
  // callers must take an empty version as unknown.
  if (handle_ && ioctl_get_driver_version(handle_, version) == 0) reply->set_kmod_version(version);
  return grpc::Status::OK;
}

// ---- inventory -----------------------------------------------------------------------------------

namespace {

// Borrows from the inventory it was built from: disk and ns point into its maps, so that inventory
// must outlive the entry and stay unchanged.
struct OfferedNs {
  std::string id;
  const NVMeDiskInfo* disk;
  const NVMeNsEntry* ns;
};

// The NVMe namespaces that could become drives: not the system disk, not a drive already, and of a
// PCIe disk only when it has a single namespace. A negative result is the enumeration's error.
int offered_namespaces(const TarvoService::PdMap& pds, NVMeDiskInventory& inv, std::vector<OfferedNs>& out) {
  std::set<std::string> system_ids;
  (void)get_system_disk_ids(system_ids);  // unknown: no filter
  // An error returns before anything is added to out; any result of zero or more counts as success
  // and comes back as 0.
  const int rc = list_nvme_disks(inv);
  if (rc < 0) return rc;
  for (const auto& [nqn, disk] : inv.disks) {
    const bool fabric = disk.is_fabric();
    // A PCIe disk is identified by its NQN alone, so two namespaces would share one ID. One with
    // two namespaces, or none, is skipped whole, while a fabric disk with three can yield three
    // entries.
    if (!fabric && disk.namespaces.size() != 1) continue;
    for (const auto& [nsid, ns] : disk.namespaces) {
      // The ID must have the same form as the keys of pd_map_, or the filter below would offer
      // existing drives again.
      const std::string& id = fabric ? ns.wwid : disk.nqn;
      if (system_ids.count(id) != 0 || pds.count(id) != 0) continue;
      // disk and ns are references to the map elements, so these addresses stay valid after the
      // loop.
      out.push_back({id, &disk, &ns});
    }
  }
  return 0;
}

}  // namespace

grpc::Status TarvoService::NVMeDriveList(grpc::ServerContext*, const tvapi::NVMeDriveListRequest&,
                                         tvapi::NVMeDriveListReply* reply) {
  // Declared before offered and kept to the end of the call, because the entries point into it.
  NVMeDiskInventory inv;
  std::vector<OfferedNs> offered;
  if (const int rc = offered_namespaces(pd_map_, inv, offered); rc < 0) {
    const std::string text = "Failed to get system NVMe device: " + std::to_string(rc);
    service_logger()->warn("ListNVMe: {}", text);
    return grpc::Status(grpc::StatusCode::INTERNAL, text);
  }
  for (const auto& o : offered) {
    tvapi::NVMeDrive* d = reply->add_nvme_drives();
    // For a fabric namespace this field carries the WWID, not the disk's NQN.
    d->set_nqn(o.id);
    d->set_model(o.disk->model);
    d->set_serial(o.disk->serial);
    d->set_fw_rev(o.disk->fw_rev);
    d->set_dev_path(o.ns->dev_path);
    d->set_capacity(o.ns->size);
    d->set_nsid(o.ns->nsid);
    d->set_address(o.disk->first_ctrl_pci_address());
    d->set_numa_node(o.disk->first_ctrl_numa_node());
    // Always false here: namespaces whose ID is in pd_map_ were filtered out before.
    d->set_binded(false);
  }
  return grpc::Status::OK;
}

grpc::Status TarvoService::NVMeDriveListPath(grpc::ServerContext*, const tvapi::NVMeDriveListPathRequest&,
                                             tvapi::NVMeDriveListPathReply* reply) {
  NVMeDiskInventory inv;
  std::vector<OfferedNs> offered;
  if (const int rc = offered_namespaces(pd_map_, inv, offered); rc < 0) {
    const std::string text = "Failed to get system NVMe device: " + std::to_string(rc);
    service_logger()->warn("ListNVMe: {}", text);
    return grpc::Status(grpc::StatusCode::INTERNAL, text);
  }
  // Same selection and order as NVMeDriveList, since both walk the helper's result unchanged.
  for (const auto& o : offered) reply->add_nvme_paths(o.ns->dev_path);
  return grpc::Status::OK;
}

grpc::Status TarvoService::SCSIDriveList(grpc::ServerContext*, const tvapi::SCSIDriveListRequest&,
                                         tvapi::SCSIDriveListReply* reply) {
  std::set<std::string> system_ids;
  (void)get_system_disk_ids(system_ids);  // unknown: no filter
  std::set<std::string> paths;
  if (const int rc = list_scsi_devpaths(paths); rc < 0) {
    const std::string text = "Failed to get system SCSI device: " + std::to_string(rc);
    service_logger()->warn("SCSIDriveList: {}", text);
    return grpc::Status(grpc::StatusCode::INTERNAL, text);
  }
  for (const auto& path : paths) {
    // Fresh for each path, so nothing read from one disk can show up in the record of the next.
    std::string wwid, model;
    uint64_t size = 0;
    bool media = false;
    // One unreadable disk is logged and left out; the rest of the list is still returned.
    if (const int rc = scsi_get_dev_info(path, wwid, model, size, media); rc < 0) {
      service_logger()->warn("Failed to get info of SCSI disk {}: {}", path, rc);
      continue;
    }
    if (system_ids.count(wwid) != 0) continue;
    tvapi::SCSIDrive* d = reply->add_scsi_drives();
    d->set_wwid(wwid);
    d->set_model(model);
    d->set_dev_path(path);
    d->set_capacity(size);
    // An existing drive stays in this list and is told apart by this flag, unlike in the NVMe
    // lists.
    d->set_binded(pd_map_.count(wwid) != 0);
  }
  return grpc::Status::OK;
}
