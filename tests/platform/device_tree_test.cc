/*
 * Checks the device tree that the simulated machine derives from its world data. Devices are
 * listed by interface class, and their instance ids then lead to properties, parents, interface
 * paths and compatible drivers. Changes run both ways: installing a driver shows up in the world's
 * JSON, and editing that JSON changes what the tree reports next. Each test gets a fresh machine,
 * so the counts start from the default of eight NVMe controllers, their eight disks and one system
 * disk.
 */
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "sim/machine.h"
#include "sim/names.h"
#include "sim/world_edit.h"
#include "tarvo_test/temp_dir.h"

namespace {

using tarvo_test::TempDir;

using plat::DevProp;

std::string text_prop(plat::DeviceTree& t, const std::string& id, DevProp key) {
  plat::DevPropValue v;
  if (t.get_property(id, key, v) != 0 || v.type != plat::DevPropType::string) return "<none>";
  return v.text;
}

struct Tree : ::testing::Test {
  TempDir dir;
  std::shared_ptr<sim::Machine> m = sim::Machine::open(dir.path());
  plat::DeviceTree& tree = m->device_tree();

  // Uses EXPECT because GoogleTest's ASSERT macros work only in functions returning void; after a
  // failure the list is still returned.
  std::vector<std::string> devices(const plat::Guid& cls) {
    std::vector<std::string> ids;
    EXPECT_EQ(tree.present_devices(cls, ids), 0u);
    return ids;
  }
  // Storage-port devices by driver description.
  std::vector<std::string> ports_with_driver(const std::string& desc) {
    std::vector<std::string> out;
    for (const auto& id : devices(plat::kGuidDevinterfaceStoragePort)) {
      if (text_prop(tree, id, DevProp::driver_desc) == desc) out.push_back(id);
    }
    return out;
  }
};

TEST_F(Tree, DefaultMachineShowsControllersDisksAndTheMiniport) {
  const auto stornvme = ports_with_driver("Standard NVM Express Controller");
  ASSERT_EQ(stornvme.size(), 8u);
  for (const auto& id : stornvme) {
    EXPECT_EQ(text_prop(tree, id, DevProp::driver_inf_path), "stornvme.inf");
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with". The path checks below use the same form.
    EXPECT_EQ(text_prop(tree, id, DevProp::location_info).rfind("PCI bus ", 0), 0u);
    const std::string parent = text_prop(tree, id, DevProp::parent);
    EXPECT_EQ(tree.open_device_info(parent), 0u);
    EXPECT_EQ(text_prop(tree, parent, DevProp::location_info).rfind("PCI bus 64, device ", 0), 0u);
  }
  EXPECT_TRUE(ports_with_driver("Tarvo NVMe Controller").empty());

  // The miniport, found as the driver channel finds it.
  std::string miniport;
  for (const auto& id : devices(plat::kGuidDevinterfaceStoragePort)) {
    if (text_prop(tree, id, DevProp::device_desc) == "Tarvo Virtual NVMe Controller") miniport = id;
  }
  ASSERT_FALSE(miniport.empty());
  std::vector<plat::DeviceInterface> ifs;
  ASSERT_EQ(tree.interfaces(miniport, plat::kGuidDevinterfaceStoragePort, ifs), 0u);
  ASSERT_EQ(ifs.size(), 1u);
  EXPECT_TRUE(ifs[0].active);
  EXPECT_EQ(ifs[0].path, sim::miniport_interface_path());

  // Disks: eight NVMe disks in the \\?\scsi#disk&ven_nvme&prod_... form and the system disk.
  int nvme = 0, other = 0;
  for (const auto& id : devices(plat::kGuidDevinterfaceDisk)) {
    ASSERT_EQ(tree.interfaces(id, plat::kGuidDevinterfaceDisk, ifs), 0u);
    const std::string& path = ifs[0].path;
    const std::string suffix = "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
    // Guards the subtraction below: the sizes are unsigned, so a path shorter than the suffix
    // would wrap around to a huge offset.
    ASSERT_GT(path.size(), suffix.size());
    EXPECT_EQ(path.substr(path.size() - suffix.size()), suffix);
    EXPECT_EQ(path.rfind("\\\\?\\scsi#disk&ven_", 0), 0u) << path;
    if (path.rfind("\\\\?\\scsi#disk&ven_nvme&prod_", 0) == 0) {
      ++nvme;
    } else {
      ++other;
    }
    EXPECT_NE(text_prop(tree, id, DevProp::friendly_name).substr(0, 5), "Tarvo");
    // Closes the circle: the id gave the path, and looking up the path must give the same id.
    std::string owner;
    // Closes the circle: the id gave the path, and looking up the path must lead back to the same
    // id.
    ASSERT_EQ(tree.device_of_interface(path, owner), 0u);  // letter case ignored below too
    EXPECT_EQ(owner, id);
  }
  EXPECT_EQ(nvme, 8);
  EXPECT_EQ(other, 1);
}

TEST_F(Tree, InstallingTheOwnDriverFlipsTheBindingInTheWorld) {
  const std::string ctrl = ports_with_driver("Standard NVM Express Controller").front();
  std::vector<plat::DriverInfo> drivers;
  ASSERT_EQ(tree.compatible_drivers(ctrl, drivers), 0u);
  ASSERT_EQ(drivers.size(), 2u);
  const auto own = std::find_if(drivers.begin(), drivers.end(),
                                [](const auto& d) { return d.description == "Tarvo NVMe Controller"; });
  // Has to be fatal, because the iterator is dereferenced for the install.
  ASSERT_NE(own, drivers.end());
  // Starts as true so that the check after the install proves the call wrote false.
  bool reboot = true;
  ASSERT_EQ(tree.install_driver(ctrl, *own, reboot), 0u);
  EXPECT_FALSE(reboot);

  EXPECT_EQ(text_prop(tree, ctrl, DevProp::driver_desc), "Tarvo NVMe Controller");
  EXPECT_EQ(ports_with_driver("Tarvo NVMe Controller").size(), 1u);
  EXPECT_EQ(devices(plat::kGuidDevinterfaceDisk).size(), 8u);  // its disk is gone
  int bound = 0;
  const auto world = m->world().snapshot();  // held while the loop looks at it
  // The comparison is made first and adds 0 or 1, so bound counts the controllers whose entry
  // names the own driver.
  for (const auto& c : (*world)["nvme_controllers"]) bound += c["driver"] == "tarvo";
  EXPECT_EQ(bound, 1);

  // And back to the operating system's driver; a driver not offered is refused.
  const auto os = std::find_if(drivers.begin(), drivers.end(),
                               [](const auto& d) { return d.inf_path == "C:\\Windows\\INF\\stornvme.inf"; });
  ASSERT_EQ(tree.install_driver(ctrl, *os, reboot), 0u);
  // The disk count went from 9 to 8 with the own driver and is back at 9 with the operating
  // system's.
  EXPECT_EQ(devices(plat::kGuidDevinterfaceDisk).size(), 9u);
  EXPECT_EQ(tree.install_driver(ctrl, {"Other", "C:\\Windows\\INF\\other.inf", "", ""}, reboot), plat::kErrorNoDriverSelected);
}

TEST_F(Tree, AChangedEntryIsShownAnewAndTheOtherDevicesKeepTheirNames) {
  // Copies the names out by instance id, so the map taken before a change stays valid after it.
  // at() throws for a node without a pdo_name, so every node must have one.
  auto pdo_names = [&] {
    std::map<std::string, std::string> out;
    for (const auto& n : *m->device_tree().nodes()) out[n->instance_id] = n->properties.at(DevProp::pdo_name).text;
    return out;
  };
  const auto before = pdo_names();
  const std::string ctrl = ports_with_driver("Standard NVM Express Controller").front();
  std::vector<plat::DriverInfo> drivers;
  ASSERT_EQ(tree.compatible_drivers(ctrl, drivers), 0u);
  bool reboot = false;
  // Relies on the own driver being last in the list; the check on the next line stops the test if
  // that order changes.
  ASSERT_EQ(tree.install_driver(ctrl, drivers.back(), reboot), 0u);
  ASSERT_EQ(text_prop(tree, ctrl, DevProp::driver_desc), "Tarvo NVMe Controller");
  const auto after = pdo_names();
  EXPECT_EQ(after.size(), before.size() - 1);  // its disk went
  std::set<std::string> distinct;
  // Devices present before must keep their name exactly. The set also catches two devices sharing
  // one, as insert reports false for a name already there.
  for (const auto& [id, pdo] : after) {
    if (before.count(id)) {
      EXPECT_EQ(pdo, before.at(id)) << id;
    }
    EXPECT_TRUE(distinct.insert(pdo).second) << pdo;
  }

  // An edit of another controller's entry, then of the driver settings every controller depends on.
  m->world().update([](sim::Json& w) {
    w["nvme_controllers"][1]["model"] = "Renamed Model";
    return true;
  });
  int renamed = 0;
  // The disk's friendly name is "NVMe " followed by the controller's model, so one edited entry
  // must rename exactly one disk.
  for (const auto& id : devices(plat::kGuidDevinterfaceDisk)) renamed += text_prop(tree, id, DevProp::friendly_name) == "NVMe Renamed Model";
  EXPECT_EQ(renamed, 1);
  m->world().update([](sim::Json& w) {
    w["drivers"]["tarvo_nvme_installed"] = false;
    return true;
  });
  // Seven controllers are left on the standard driver. ctrl is still bound to the own driver and
  // so not among them; adding it by hand makes eight.
  auto nvme = ports_with_driver("Standard NVM Express Controller");
  nvme.push_back(ctrl);
  ASSERT_EQ(nvme.size(), 8u);
  for (const auto& id : nvme) {
    ASSERT_EQ(tree.compatible_drivers(id, drivers), 0u);
    EXPECT_EQ(drivers.size(), 1u) << id;
  }
}

// Keeps four cases apart: an unknown device, an unknown interface path, a known device lacking a
// property, and a known device with no interface of the class asked for.
TEST_F(Tree, LookupsOfUnknownThingsAnswerWindowsErrors) {
  plat::DevPropValue v;
  std::string id;
  std::vector<plat::DeviceInterface> ifs;
  EXPECT_EQ(tree.get_property("PCI\\NOPE\\0", DevProp::device_desc, v), plat::kErrorNoSuchDevinst);
  EXPECT_EQ(tree.open_device_info("PCI\\NOPE\\0"), plat::kErrorNoSuchDevinst);
  EXPECT_EQ(tree.device_of_interface("\\\\?\\nothing#here", id), plat::kErrorNoSuchDeviceInterface);
  EXPECT_EQ(tree.get_property(sim::kMiniportInstanceId, DevProp::friendly_name, v), plat::kErrorNotFound);
  EXPECT_EQ(tree.interfaces(sim::kMiniportInstanceId, plat::kGuidDevinterfaceDisk, ifs), plat::kErrorNoMoreItems);
  // Upper-case path of the miniport still finds it.
  std::string upper = sim::miniport_interface_path();
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(tree.device_of_interface(upper, id), 0u);
  EXPECT_EQ(id, sim::kMiniportInstanceId);
}

TEST_F(Tree, ComponentsAddNodesAndWorldFaultsFailCalls) {
  // The provider's node joins the nine disks of the default machine without any edit of the world,
  // making ten.
  m->device_tree().add_provider("test", [](const sim::Json&, std::vector<sim::DeviceNode>& nodes) {
    sim::DeviceNode n;
    n.instance_id = "SCSI\\Disk&Ven_TARVO&Prod_VD\\1&0";
    n.properties[DevProp::friendly_name] = sim::prop_text("TARVO VD");
    n.interfaces.push_back({plat::kGuidDevinterfaceDisk, "\\\\?\\scsi#disk&ven_tarvo&prod_vd#1&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}", true});
    nodes.push_back(n);
  });
  EXPECT_EQ(devices(plat::kGuidDevinterfaceDisk).size(), 10u);

  m->world().update([](sim::Json& w) {
    // This fault travels through the world's JSON. With a count of 2, the first two property reads
    // on the miniport return 13 unchanged and the third succeeds.
    w["faults"].push_back({{"call", "device_tree.get_property"}, {"target", "scsiadapter"}, {"error", 13}, {"count", 2}});
    return true;
  });
  plat::DevPropValue v;
  EXPECT_EQ(tree.get_property(sim::kMiniportInstanceId, DevProp::device_desc, v), 13u);
  EXPECT_EQ(tree.get_property(sim::kMiniportInstanceId, DevProp::device_desc, v), 13u);
  EXPECT_EQ(tree.get_property(sim::kMiniportInstanceId, DevProp::device_desc, v), 0u);
  EXPECT_TRUE((*m->world().snapshot())["faults"].empty());  // used up and removed
}

}  // namespace
