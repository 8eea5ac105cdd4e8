#include "hw/driver/tarvo_handle.h"

#include <string>
#include <string_view>
#include <vector>

#include "common/logger.h"
#include "plat/device_tree.h"
#include "plat/platform.h"

namespace {

// Buffer sizes of the property and interface-detail reads, in bytes of UTF-16 text.
constexpr size_t kDescBufferBytes = 520;
constexpr size_t kDetailBufferBytes = 1024;
constexpr size_t kDetailHeaderBytes = 4;  // cbSize in front of the path

// UTF-16 code units of a UTF-8 text (a 4-byte sequence takes two units).
size_t utf16_units(std::string_view s) {
  size_t units = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += (c >= 0xF0) ? 2 : 1;
  }
  return units;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c); };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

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
      if (tree.get_property(dev, plat::DevProp::device_desc, desc) != plat::kErrorSuccess ||
          desc.type != plat::DevPropType::string ||
          (utf16_units(desc.text) + 1) * 2 > kDescBufferBytes) {
        continue;
      }
      if (!equals_ignore_case(desc.text, kTarvoMiniportDescription)) continue;

      std::vector<plat::DeviceInterface> ifaces;
      if (tree.interfaces(dev, cls, ifaces) != plat::kErrorSuccess || ifaces.empty()) {
        log->error("SetupDiEnumDeviceInterfaces failed");
        continue;
      }
      const plat::DeviceInterface& first = ifaces.front();
      if (!first.active) {
        log->debug("Skip inactive interface");
        continue;
      }
      if (kDetailHeaderBytes + (utf16_units(first.path) + 1) * 2 > kDetailBufferBytes) {
        log->debug("SetupDiGetDeviceInterfaceDetail failed");
        continue;
      }
      path = first.path;
      log->debug("found path: {}", path);
      break;
    }
  }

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
