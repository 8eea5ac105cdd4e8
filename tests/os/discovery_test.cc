// Discovery on a machine with three NVMe controllers (one with two namespaces, one on the
// product's driver), a SAS disk, a virtual disk of the product and the system disk.
#include <set>

#include <gtest/gtest.h>

#include "os/discovery.h"
#include "plat/storage.h"
#include "sim_fixture.h"
#include "tarvoapi_public.pb.h"

namespace {

using hwtest::Json;
using hwtest::SimWorld;

// Each device stands for one kind that the listings must tell apart. Tests refer to the
// controllers by the order of the add_nvme calls.
Json discovery_world() {
  Json w = hwtest::small_world();
  hwtest::add_nvme(w);  // 0: two namespaces
  sim::NvmeControllerSpec s1;
  s1.lba_size = 4096;
  // The trailing blanks are deliberate: the tests expect the NQN without them.
  s1.subnqn = "nqn.2023-06.io.simdisk:nvme:ONE   ";
  hwtest::add_nvme(w, s1);  // 1
  sim::NvmeControllerSpec s2;
  s2.driver = sim::kDriverTarvo;
  hwtest::add_nvme(w, s2);  // 2: on the product's driver
  // Gives controller 0 a second disk, so two disk paths share one NQN. Size and disk number differ
  // from the first namespace's.
  w["nvme_controllers"][0]["namespaces"].push_back({{"nsid", 2},
                                                     {"size_bytes", hwtest::kGiB / 2},
                                                     {"lba_size", 512},
                                                     {"nguid", "5a170000000000000000000000000002"},
                                                     {"media", "nvme0n2.img"},
                                                     {"disk_number", 10}});
  w["disks"].push_back(hwtest::sas_disk("sas1", 5, "naa.5000cca012345678"));
  // The WWID has the T10 form: a vendor name padded to eight characters, "TARVO" and three blanks,
  // followed by the NQN by which the tests look the drive up.
  w["disks"].push_back({{"id", "vd0"}, {"bus", "scsi"}, {"vendor", "TARVO"}, {"product", "TARVO VD"},
                        {"serial", "VD0"}, {"wwid", "t10.TARVO   nqn.2024-01.io.tarvo:vd0"},
                        {"size_bytes", hwtest::kGiB}, {"media", "vd0.img"}, {"disk_number", 7},
                        {"pci", {{"bus", 0x31}}}});
  return w;
}

class Discovery : public hwtest::SimTest<discovery_world> {
 protected:
  // The index counts from 0, so 1 is the namespace with nsid 2.
  std::string ns2_path() { return sim::nvme_ns_disk_interface_path(sim_.ctrl(0), 1); }
};

TEST_F(Discovery, ListsDisksByKind) {
  // The two flags choose the kind: (false, true) lists NVMe disks, (true, false) the product's
  // virtual disks.
  std::set<std::string> nvme, scsi, own;
  EXPECT_EQ(list_disk_devpaths(nvme, false, true), 0);
  EXPECT_EQ(list_scsi_devpaths(scsi), 0);
  EXPECT_EQ(list_disk_devpaths(own, true, false), 0);
  // Controller 2 has no entry: on the product's driver its namespaces are not disks of the
  // operating system.
  EXPECT_EQ(nvme, (std::set<std::string>{sim_.disk_path(0), ns2_path(), sim_.disk_path(1)}));
  // The system disk is listed like any other SCSI disk; keeping it out of use is left to
  // is_system_disk_id.
  EXPECT_EQ(scsi, (std::set<std::string>{sim_.sys_disk_path(), disk("sas1")}));
  EXPECT_EQ(own, (std::set<std::string>{disk("vd0")}));
  EXPECT_TRUE(is_win32_devpath(disk("sas1")));
  EXPECT_FALSE(is_win32_devpath(sim_.nqn(0)));
}

TEST_F(Discovery, IdentifiesByPath) {
  std::string upper = sim_.disk_path(1);
  // The cast matters because toupper is undefined for negative values, which a plain char can
  // have.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Both namespaces of controller 0 give the same identity, so it names the controller and not the
  // single disk. For the virtual disk the call fails and leaves both outputs as they were, shown
  // by "untouched" and 99.
  struct Case {
    std::string path;
    int rc;
    std::string id;
    std::uint32_t type;
  } cases[] = {
      {sim_.disk_path(0), 0, sim_.nqn(0), tvapi::PDT_NVME_PCI},
      {ns2_path(), 0, sim_.nqn(0), tvapi::PDT_NVME_PCI},
      {upper, 0, "nqn.2023-06.io.simdisk:nvme:ONE", tvapi::PDT_NVME_PCI},
      {disk("sas1"), 0, "naa.5000CCA012345678", tvapi::PDT_SCSI},
      {disk("vd0"), -22, "untouched", 99},
  };
  for (const Case& c : cases) {
    std::string id = "untouched";
    std::uint32_t type = 99;
    EXPECT_EQ(get_devid_by_devpath(c.path, id, type), c.rc) << c.path;
    EXPECT_EQ(id, c.id) << c.path;
    EXPECT_EQ(type, c.type) << c.path;
  }
}

// The simulated device tree with one disk's interface path spelled otherwise.
class RespelledTree : public plat::DeviceTree {
 public:
  // Holds the real tree and forwards every call to it; only the answer of interfaces() is changed.
  RespelledTree(std::shared_ptr<plat::DeviceTree> inner, std::string path, std::string spelling)
      : inner_(std::move(inner)), path_(std::move(path)), spelling_(std::move(spelling)) {}
  plat::WinError present_devices(const plat::Guid& cls, std::vector<std::string>& ids) override {
    return inner_->present_devices(cls, ids);
  }
  plat::WinError open_device_info(std::string_view id) override { return inner_->open_device_info(id); }
  plat::WinError get_property(std::string_view id, plat::DevProp key, plat::DevPropValue& out) override {
    return inner_->get_property(id, key, out);
  }
  // The error is passed through unchanged, and only a path that matches letter for letter is
  // replaced.
  plat::WinError interfaces(std::string_view id, const plat::Guid& cls, std::vector<plat::DeviceInterface>& out) override {
    const plat::WinError e = inner_->interfaces(id, cls, out);
    for (auto& i : out) {
      if (i.path == path_) i.path = spelling_;
    }
    return e;
  }
  // The path goes on as received; the new spelling is not turned back into the old one.
  plat::WinError device_of_interface(std::string_view path, std::string& id) override {
    return inner_->device_of_interface(path, id);
  }
  plat::WinError compatible_drivers(std::string_view id, std::vector<plat::DriverInfo>& out) override {
    return inner_->compatible_drivers(id, out);
  }
  plat::WinError install_driver(std::string_view id, const plat::DriverInfo& d, bool& reboot) override {
    return inner_->install_driver(id, d, reboot);
  }

 private:
  std::shared_ptr<plat::DeviceTree> inner_;
  std::string path_, spelling_;
};

// The enumeration looks for "ven_nvme" or "VEN_NVME" as spelled; identification by path ignores
// letter case.
TEST_F(Discovery, NvmeDiskPathInMixedCase) {
  const std::string path = sim_.disk_path(1);
  // The prefix is 22 characters long, 4 for the leading "\\?\" and 9 each for "scsi#disk" and
  // "&ven_nvme". The assertion protects the substr below, which would otherwise cut at the wrong
  // place if the simulator's paths changed.
  ASSERT_EQ(path.substr(0, 22), "\\\\?\\scsi#disk&ven_nvme");
  const std::string mixed = "\\\\?\\SCSI#Disk&Ven_Nvme" + path.substr(22);
  // A copy of the current platform, so replacing the device tree leaves the original untouched and
  // the other parts keep working on the same simulated machine.
  auto p = std::make_shared<plat::Platform>(*plat::platform_ptr());
  // The argument is read before the assignment, so the wrapper holds the simulator's tree and not
  // itself.
  p->device_tree = std::make_shared<RespelledTree>(p->device_tree, path, mixed);
  plat::ScopedPlatform scope(p);

  std::set<std::string> nvme, scsi;
  (void)list_disk_devpaths(nvme, false, true);
  (void)list_scsi_devpaths(scsi);
  // In this spelling the disk falls out of the NVMe list and into the SCSI list, while its
  // identity is still an NQN with the NVMe type. Code that goes by the list a path came from can
  // thus disagree with get_devid_by_devpath.
  EXPECT_FALSE(nvme.count(mixed) || nvme.count(path));
  EXPECT_TRUE(scsi.count(mixed));
  std::string id;
  std::uint32_t type = 0;
  EXPECT_EQ(get_devid_by_devpath(mixed, id, type), 0);
  EXPECT_EQ(id, "nqn.2023-06.io.simdisk:nvme:ONE");
  EXPECT_EQ(type, std::uint32_t(tvapi::PDT_NVME_PCI));
}

TEST_F(Discovery, NvmeIdentity) {
  std::string nqn, model, serial, fw, transport;
  std::uint64_t size = 0;
  NVMeLimits limits;
  // Set to a value the call must overwrite: 0 is expected afterwards.
  limits.mdts = 7;
  ASSERT_EQ(tarvo_os_nvme_get_info(sim_.disk_path(1), nqn, model, serial, fw, size, transport, &limits), 0);
  const Json c = sim_.ctrl(1);
  EXPECT_EQ(nqn, "nqn.2023-06.io.simdisk:nvme:ONE");
  // Model, serial and firmware keep the fixed widths of the NVMe identify data, 40, 20 and 8
  // characters, padded with blanks. Only the NQN is trimmed, so comparing a model with an unpadded
  // name fails.
  EXPECT_EQ(model, c["model"].get<std::string>() + std::string(40 - c["model"].get<std::string>().size(), ' '));
  EXPECT_EQ(serial.size(), 20u);
  EXPECT_EQ(fw, "1.0.0   ");
  // Given in bytes, whatever the block size of the namespace.
  EXPECT_EQ(size, hwtest::kGiB);  // namespace 1 in 4096-byte blocks
  EXPECT_EQ(transport, "pcie");
  EXPECT_EQ(limits.mdts, 0u);
  EXPECT_EQ(limits.max_queue_entries, kNvmeLimitsUnknown);

  // The limits argument is optional and left out here.
  EXPECT_EQ(tarvo_os_nvme_get_info("\\\\?\\scsi#disk&ven_nvme&prod_gone#1#{x}", nqn, model, serial, fw, size, transport),
            -2);
  EXPECT_TRUE(log_.contains("Failed to CreateFile"));
}

// The flag picks the driver: false finds controllers on the operating system's driver, true those
// on the product's. A controller is never in both sets.
TEST_F(Discovery, ControllersByDriverAndNqn) {
  std::set<std::string> os_ctrls, own_ctrls;
  (void)tarvo_os_nvme_list(os_ctrls, false);
  (void)tarvo_os_nvme_list(own_ctrls, true);
  EXPECT_EQ(os_ctrls, (std::set<std::string>{sim_.ctrl_path(0), sim_.ctrl_path(1)}));
  EXPECT_EQ(own_ctrls, (std::set<std::string>{sim_.ctrl_path(2)}));

  std::string path;
  // Two trailing blanks here, three in the controller's own NQN: the match ignores them on both
  // sides.
  EXPECT_EQ(get_devpath_by_nqn("nqn.2023-06.io.simdisk:nvme:ONE  ", path, false), 0);
  EXPECT_EQ(path, sim_.ctrl_path(1));
  // The controller exists but is on the other driver, which counts as not found.
  EXPECT_EQ(get_devpath_by_nqn(sim_.nqn(2), path, false), -2);
  EXPECT_EQ(get_devpath_by_nqn(sim_.nqn(2), path, true), 0);
  EXPECT_EQ(path, sim_.ctrl_path(2));

  // A controller added to the machine shows at once.
  std::int64_t id = -1;
  // The new controller's id is only known inside the edit, so it is handed out through the
  // captured variable.
  sim_.edit([&](Json& w) { id = hwtest::add_nvme(w); });
  os_ctrls.clear();
  (void)tarvo_os_nvme_list(os_ctrls, false);
  EXPECT_TRUE(os_ctrls.count(sim_.ctrl_path(id)));
  EXPECT_EQ(get_devpath_by_nqn(sim_.nqn(id), path, false), 0);
  std::set<std::string> disks;
  (void)list_disk_devpaths(disks, false, true);
  EXPECT_TRUE(disks.count(sim_.disk_path(id)));
}

TEST_F(Discovery, DiskByWwidAndVirtualDrivePath) {
  std::string path;
  // The search uses the upper-case form that the library reports, not the lower-case spelling of
  // the world.
  EXPECT_EQ(get_devpath_by_wwid("naa.5000CCA012345678", path), 0);
  EXPECT_EQ(path, disk("sas1"));
  EXPECT_TRUE(log_.contains("info scsi_get_dev_wwid: " + disk("sas1") + ": naa.5000CCA012345678"));
  EXPECT_EQ(get_devpath_by_wwid("naa.0", path), -2);

  std::string out;
  EXPECT_EQ(get_physical_drive_path("nqn.2024-01.io.tarvo:vd0", out), 0);
  // The 7 is the disk_number of vd0.
  EXPECT_EQ(out, "\\\\.\\PHYSICALDRIVE7");
  EXPECT_EQ(get_physical_drive_path("nqn.2024-01.io.tarvo:vd9", out), -2);
  // On failure the output is set to "N/A" and does not keep the path found before.
  EXPECT_EQ(out, "N/A");

  // Limited to paths containing "ven_tarvo" and to the query for the device number. Without a
  // number the function falls back to the interface path and still returns 0, so callers must
  // accept either form.
  sim_.machine().faults().add({"device_io.ioctl", "ven_tarvo", plat::kIoctlStorageGetDeviceNumber, 31, 1});
  EXPECT_EQ(get_physical_drive_path("nqn.2024-01.io.tarvo:vd0", out), 0);
  EXPECT_EQ(out, disk("vd0"));
}

TEST_F(Discovery, SystemDisk) {
  std::set<std::string> ids;
  EXPECT_EQ(get_system_disk_ids(ids), 0);
  // One identity, in the same upper-case form that is_system_disk_id is asked with.
  EXPECT_EQ(ids, (std::set<std::string>{"naa.5000C5005A170001"}));
  EXPECT_TRUE(is_system_disk_id("naa.5000C5005A170001"));
  EXPECT_FALSE(is_system_disk_id("naa.5000CCA012345678"));
  EXPECT_FALSE(is_system_disk_id(sim_.nqn(0)));
}

// When the disk that holds Windows cannot be identified, every disk counts as possibly the system disk.
TEST(SystemDisk, UnknownSystemDiskFailsClosed) {
  // Each case builds its own world, since it breaks the machine in a different place; hence a
  // plain TEST without the fixture.
  struct Case {
    const char* what;
    std::function<void(SimWorld&)> break_it;
  } cases[] = {
      {"volume of the Windows directory unknown",
       [](SimWorld& s) { s.machine().faults().add({"system.volume_path_name", "", {}, 3, -1}); }},
      {"system disk without identities", [](SimWorld& s) { s.edit([](Json& w) { w["disks"][0]["identifiers"] = Json::array(); }); }},
  };
  for (const Case& c : cases) {
    hwtest::LogCapture log;
    SimWorld s(discovery_world());
    c.break_it(s);
    // An old entry shows that a failure empties the set. A caller left with stale identities could
    // take another disk for the system disk.
    std::set<std::string> ids = {"stale"};
    EXPECT_EQ(get_system_disk_ids(ids), -19) << c.what;
    EXPECT_TRUE(ids.empty()) << c.what;
    // With the system disk unknown the answer is yes for an unrelated SAS disk and for an NVMe
    // controller alike.
    EXPECT_TRUE(is_system_disk_id("naa.5000CCA012345678")) << c.what;
    EXPECT_TRUE(is_system_disk_id(s.nqn(0))) << c.what;

    // Once the machine answers, the identities are found.
    s.machine().faults().clear();
    // Removing the key is not the same as the empty array of the second case: without the key the
    // disk has an identity again.
    s.edit([](Json& w) { w["disks"][0].erase("identifiers"); });
    EXPECT_EQ(get_system_disk_ids(ids), 0) << c.what;
    EXPECT_FALSE(is_system_disk_id("naa.5000CCA012345678")) << c.what;
  }
}

TEST(SystemDisk, WindowsOnAnNvmeDiskGivesNqnAndWwid) {
  hwtest::LogCapture log;
  Json w = discovery_world();
  // Moves the Windows volume onto the disk of controller 1; the system disk is found through the
  // volume's extents and not by a fixed disk number.
  w["volumes"][0]["extents"][0]["disk"] = "nvme1";
  SimWorld s(w);
  std::set<std::string> ids;
  EXPECT_EQ(get_system_disk_ids(ids), 0);
  // An NVMe disk yields two names, the controller's trimmed NQN and the namespace's identifier
  // with upper-case digits, so the system disk is recognised under either.
  EXPECT_EQ(ids, (std::set<std::string>{"nqn.2023-06.io.simdisk:nvme:ONE", "eui.5A170000000000010000000000000001"}));
}

}  // namespace
