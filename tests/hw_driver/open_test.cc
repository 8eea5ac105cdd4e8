/*
 * Runs open_tarvo_handle against an in-memory platform and checks which storage-port device it
 * opens, with what arguments, and what it logs. A FakeTree answers the device enumeration from a
 * list of FakeNode entries, while a FakeIo records opens and closes. The test is a table: a case
 * gets fresh fakes, which a ScopedPlatform installs before the call, and the returned handle, the
 * recorded open and the log are then compared with what the case expects. Overrides the test does
 * not rely on just report a fixed result.
 */
#include <gtest/gtest.h>

#include "hw/driver/tarvo_handle.h"
#include "plat/platform.h"
#include "support.h"

namespace {

// One present device. The lookups below find it by `id`, and `desc` is the text the search for the
// driver's device is matched against; empty `ifaces` stands for a device that exposes no
// interface.
struct FakeNode {
  std::string id;
  std::string desc;
  std::vector<plat::DeviceInterface> ifaces;
};

// Storage-port devices as SetupAPI would list them.
class FakeTree : public plat::DeviceTree {
 public:
  std::vector<FakeNode> nodes;
  plat::WinError present_devices(const plat::Guid& cls, std::vector<std::string>& ids) override {
    EXPECT_EQ(cls, plat::kGuidDevinterfaceStoragePort);
    for (const auto& n : nodes) ids.push_back(n.id);
    return 0;
  }
  plat::WinError open_device_info(std::string_view) override { return 0; }
  // Answers just the device description; another key, or an id that is not in `nodes`, gives
  // kErrorNotFound.
  plat::WinError get_property(std::string_view id, plat::DevProp key, plat::DevPropValue& out) override {
    for (const auto& n : nodes) {
      if (n.id == id && key == plat::DevProp::device_desc) {
        out.type = plat::DevPropType::string;
        out.text = n.desc;
        return 0;
      }
    }
    return plat::kErrorNotFound;
  }
  // An unknown id leaves `out` as it came in, so the result relies on the caller passing an empty
  // vector. A node without interfaces is reported as kErrorNoMoreItems, not as success with an
  // empty list.
  plat::WinError interfaces(std::string_view id, const plat::Guid&, std::vector<plat::DeviceInterface>& out) override {
    for (const auto& n : nodes) {
      if (n.id == id) out = n.ifaces;
    }
    return out.empty() ? plat::kErrorNoMoreItems : 0;
  }
  plat::WinError device_of_interface(std::string_view, std::string&) override { return plat::kErrorNoSuchDeviceInterface; }
  plat::WinError compatible_drivers(std::string_view, std::vector<plat::DriverInfo>&) override { return 0; }
  plat::WinError install_driver(std::string_view, const plat::DriverInfo&, bool&) override { return 1; }
};

class FakeIo : public plat::DeviceIo {
 public:
  plat::WinError open_error = 0;
  // Gets an entry even when the open is refused, so its size counts attempts, not successes.
  std::vector<std::string> opened;
  plat::OpenArgs args;
  int closes = 0;
  plat::Handle open(std::string_view path, const plat::OpenArgs& a, plat::WinError& e) override {
    opened.emplace_back(path);
    args = a;
    e = open_error;
    return open_error ? plat::kInvalidHandle : 0x42;
  }
  bool close(plat::Handle h) override {
    // Counts just the handle value that open gave out, so closing some other value cannot pass for
    // the expected close.
    closes += h == 0x42;
    return true;
  }
  // The comma expression sets the error to 1 and then yields false; the stubs below fail the same
  // way.
  bool ioctl(plat::Handle, uint32_t, std::span<const uint8_t>, std::span<uint8_t>, uint32_t&, plat::WinError& e) override { return e = 1, false; }
  bool ioctl_overlapped(plat::Handle, uint32_t, std::span<const uint8_t>, std::span<uint8_t>, plat::Overlapped&, uint32_t&,
                        plat::WinError& e) override { return e = 1, false; }
  bool get_overlapped_result(plat::Handle, plat::Overlapped&, uint32_t&, std::optional<std::chrono::milliseconds>,
                             plat::WinError& e) override { return e = 1, false; }
  bool cancel_io(plat::Handle, const plat::Overlapped&, plat::WinError& e) override { return e = 1, false; }
  bool read(plat::Handle, std::span<uint8_t>, uint32_t&, plat::WinError& e) override { return e = 1, false; }
  bool write(plat::Handle, std::span<const uint8_t>, uint32_t&, plat::WinError& e) override { return e = 1, false; }
  bool seek(plat::Handle, int64_t, plat::SeekFrom, uint64_t&, plat::WinError& e) override { return e = 1, false; }
  bool flush(plat::Handle, plat::WinError& e) override { return e = 1, false; }
  bool numa_node(plat::Handle, uint16_t&, plat::WinError& e) override { return e = 1, false; }
};

plat::DeviceInterface iface(std::string path, bool active = true) {
  return {plat::kGuidDevinterfaceStoragePort, std::move(path), active};
}

TEST(OpenTarvoHandle, WalksTheStoragePortDevices) {
  // Has an active interface but the wrong description. It stands before the matching device in the
  // third case, so a walk that ignored descriptions would open its path instead.
  const FakeNode nvme{"PCI\\A", "Standard NVM Express Controller", {iface("\\\\?\\pci#a")}};
  struct Case {
    const char* name;
    std::vector<FakeNode> nodes;
    plat::WinError open_error;
    std::string opened;  // empty: nothing opened
    std::vector<std::string> lines;
  };
  // A skipped device does not end the walk: where ROOT\M0 is unusable, ROOT\M1 is still opened.
  // The device with the oversized path (4 + 600 = 604 characters) is alone in its case, so the
  // skip is followed by the not-found error.
  const std::vector<Case> cases = {
      {"no storage-port device", {}, 0, "", {"error No tarvo kernel devif found...."}},
      {"only other devices", {nvme}, 0, "", {"error No tarvo kernel devif found...."}},
      {"description matched without regard to case",
       {nvme, {"ROOT\\M", "tarvo VIRTUAL nvme controller", {iface("\\\\?\\root#m")}}}, 0, "\\\\?\\root#m",
       {"debug found path: \\\\?\\root#m"}},
      {"inactive interface skipped, later device taken",
       {{"ROOT\\M0", "Tarvo Virtual NVMe Controller", {iface("\\\\?\\root#m0", false)}},
        {"ROOT\\M1", "Tarvo Virtual NVMe Controller", {iface("\\\\?\\root#m1")}}},
       0, "\\\\?\\root#m1", {"debug Skip inactive interface", "debug found path: \\\\?\\root#m1"}},
      {"device without interface skipped",
       {{"ROOT\\M0", "Tarvo Virtual NVMe Controller", {}},
        {"ROOT\\M1", "Tarvo Virtual NVMe Controller", {iface("\\\\?\\root#m1")}}},
       0, "\\\\?\\root#m1", {"error SetupDiEnumDeviceInterfaces failed"}},
      {"detail that does not fit its buffer skipped",
       {{"ROOT\\M0", "Tarvo Virtual NVMe Controller", {iface("\\\\?\\" + std::string(600, 'x'))}}}, 0, "",
       {"debug SetupDiGetDeviceInterfaceDetail failed", "error No tarvo kernel devif found...."}},
      {"open refused", {{"ROOT\\M", "Tarvo Virtual NVMe Controller", {iface("\\\\?\\root#m")}}}, 5, "",
       {"error Failed to CreateFile: 5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hwtest::LogCapture log;
    auto tree = std::make_shared<FakeTree>();
    tree->nodes = c.nodes;
    auto io = std::make_shared<FakeIo>();
    io->open_error = c.open_error;
    auto p = std::make_shared<plat::Platform>();
    p->device_tree = tree;
    p->device_io = io;
    // Must be in place before the open. Being declared ahead of `h`, it also outlives it, so a
    // handle still held when the case ends is released with the fakes installed.
    plat::ScopedPlatform scope(p);

    auto h = open_tarvo_handle();
    // The refused open also has an empty `opened`, although FakeIo records the attempt; this line
    // compares the returned handle, not the calls.
    EXPECT_EQ(bool(h), !c.opened.empty());
    if (!c.opened.empty()) {
      ASSERT_EQ(io->opened.size(), 1u);
      EXPECT_EQ(io->opened[0], c.opened);
      // Compared for equality, so an extra access, share or flag bit fails the case as well.
      EXPECT_EQ(io->args.access, plat::kGenericRead | plat::kGenericWrite);
      EXPECT_EQ(io->args.share, plat::kFileShareRead | plat::kFileShareWrite);
      EXPECT_EQ(io->args.disposition, plat::kOpenExisting);
      EXPECT_EQ(io->args.flags, plat::kFileFlagOverlapped);
      EXPECT_EQ(h->get(), 0x42u);
      h.reset();
      EXPECT_EQ(io->closes, 1);  // closed with the last holder
    }
    // Looks for the listed lines in any order; further log lines do not fail the case.
    for (const auto& line : c.lines) EXPECT_TRUE(log.has_line(line)) << line << "\n" << log.text();
  }
}

}  // namespace
