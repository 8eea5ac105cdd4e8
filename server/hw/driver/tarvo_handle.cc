/*
 * Locates one particular storage device in the device tree, opens it and gives the native handle a
 * shared owner. The opener walks the present storage-port devices, settles on the first whose
 * description matches and whose first interface is active, and opens that interface's path through
 * the platform's DeviceIo. Handle and DeviceIo then go together into a TarvoWinHandle, which
 * closes the one through the other when its last shared owner lets go.
 */
#include "hw/driver/tarvo_handle.h"

#include <string>
#include <string_view>
#include <vector>

#include "common/logger.h"
#include "plat/device_tree.h"
#include "plat/platform.h"
#include "plat/text.h"

namespace {

// Buffer sizes of the property and interface-detail reads, in bytes of UTF-16 text.
constexpr size_t kDescBufferBytes = 520;
constexpr size_t kDetailBufferBytes = 1024;
constexpr size_t kDetailHeaderBytes = 4;  // cbSize in front of the path

}  // namespace

TarvoWinHandle::TarvoWinHandle(plat::Handle handle, std::shared_ptr<plat::DeviceIo> io)
    : handle_(handle), io_(io ? std::move(io) : plat::platform().device_io) {}

TarvoWinHandle::~TarvoWinHandle() {
  if (handle_ != plat::kInvalidHandle && io_) io_->close(handle_);
}

std::shared_ptr<TarvoHandle> open_tarvo_handle() {
  auto log = service_logger();
  auto platform = plat::platform_ptr();
  plat::DeviceTree& tree = *platform->device_tree;
  const plat::Guid& cls = plat::kGuidDevinterfaceStoragePort;

  std::vector<std::string> devices;
  std::string path;
  if (tree.present_devices(cls, devices) == plat::kErrorSuccess) {
    for (const std::string& dev : devices) {
      plat::DevPropValue desc;
      // Sizes count UTF-16 units plus the terminating null, two bytes each: 259 units need 260 * 2
      // = 520 bytes and just fit, 260 units need 522 and the device is skipped.
      if (tree.get_property(dev, plat::DevProp::device_desc, desc) != plat::kErrorSuccess ||
          desc.type != plat::DevPropType::string ||
          (plat::utf16_length(desc.text) + 1) * 2 > kDescBufferBytes) {
        continue;
      }
      if (!plat::equals_nocase(desc.text, kTarvoMiniportDescription)) continue;

      std::vector<plat::DeviceInterface> ifaces;
      if (tree.interfaces(dev, cls, ifaces) != plat::kErrorSuccess || ifaces.empty()) {
        log->error("SetupDiEnumDeviceInterfaces failed");
        continue;
      }
      // Only the first interface counts; if it is inactive the device is passed over, even when it
      // has others.
      const plat::DeviceInterface& first = ifaces.front();
      if (!first.active) {
        log->debug("Skip inactive interface");
        continue;
      }
      if (kDetailHeaderBytes + (plat::utf16_length(first.path) + 1) * 2 > kDetailBufferBytes) {
        log->debug("SetupDiGetDeviceInterfaceDetail failed");
        continue;
      }
      path = first.path;
      log->debug("found path: {}", path);
      break;
    }
  }

  // A failed enumeration ends here too, since it leaves the path empty.
  if (path.empty()) {
    log->error("No tarvo kernel devif found....");
    return nullptr;
  }

  plat::OpenArgs args;
  args.access = plat::kGenericRead | plat::kGenericWrite;
  args.share = plat::kFileShareRead | plat::kFileShareWrite;
  args.disposition = plat::kOpenExisting;
  args.flags = plat::kFileFlagOverlapped;
  plat::WinError err = 0;
  plat::Handle h = platform->device_io->open(path, args, err);
  if (h == plat::kInvalidHandle) {
    log->error("Failed to CreateFile: {}", err);
    return nullptr;
  }
  return std::make_shared<TarvoWinHandle>(h, platform->device_io);
}
