// The Windows disk of a virtual drive: clearing its partition layout and switching its caches on,
// the two marks a creation leaves for the disk's first arrival.

#include "os/storage_util.h"
#include "raid/sets/virtual_drive.h"

namespace {

// Runs `code` on the drive's disk (read and write, shared, existing only); the open failure and
// the control's failure are logged at debug level, the latter with `failed_text`.
void disk_control(const TarvoVirtualDrive& vd, std::uint32_t code, std::span<const std::uint8_t> in,
                  const char* failed_text) {
  auto log = service_logger();
  const std::string path = vd.devpath();
  winstor::OpenDevice dev(path);
  if (!dev) {
    log->debug("failed to open devpath[{}] for DG{}/VD{} LastError={}", path, vd.dg_id(), vd.vd_id(), dev.error());
    return;
  }
  std::uint32_t returned = 0;
  plat::WinError err = 0;
  if (!winstor::ioctl(dev.get(), code, in, {}, returned, err)) log->debug(fmt::runtime(failed_text), err);
}

}  // namespace

void TarvoVirtualDrive::clean_disk_layout() {
  disk_control(*this, plat::kIoctlDiskDeleteDriveLayout, {}, "Clean VD failed. LastError={}");
}

void TarvoVirtualDrive::enable_disk_write_cache() {
  plat::DiskCacheInformation info{};
  info.parameters_savable = 1;
  info.read_cache_enabled = 1;
  info.write_cache_enabled = 1;
  disk_control(*this, plat::kIoctlDiskSetCacheInformation, winstor::bytes_of(info), "Enable disk wb failed. LastError={}");
}
