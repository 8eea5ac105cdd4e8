// The NVMe disk inventory and the PCI locations of controllers and slots.
#include <algorithm>

#include <gtest/gtest.h>

#include "os/nvme_inventory.h"
#include "plat/storage.h"
#include "sim_fixture.h"

namespace {

using hwtest::Json;
using hwtest::SimWorld;

// Builds the machine that the Inventory tests address by controller index, so the order of the
// add_nvme calls must not change. Controllers 0 and 2 get NUMA node 1, which the tests expect
// back: once from a listed disk and once from the controller that the inventory leaves out.
Json inventory_world() {
  Json w = hwtest::small_world();
  sim::NvmeControllerSpec s0;
  s0.numa_node = 1;
  hwtest::add_nvme(w, s0);  // 0: two namespaces, in PCI segment 2
  hwtest::add_nvme(w);      // 1
  sim::NvmeControllerSpec own;
  own.driver = sim::kDriverTarvo;
  own.numa_node = 1;
  hwtest::add_nvme(w, own);  // 2: on the product's driver
  hwtest::add_nvme(w);       // 3: its disk length cannot be read
  // Taken after the last controller is added, because growing a JSON array can move its elements
  // and leave an earlier reference dangling.
  Json& c0 = w["nvme_controllers"][0];
  c0["pci"] = {{"segment", 2}, {"bus", 3}, {"device", 0}, {"function", 1}};
  // The slot differs from the controller in bus, device and function, so a lookup that returns one
  // address for the other is noticed.
  c0["slot"] = {{"segment", 2}, {"bus", 2}, {"device", 4}, {"function", 0}};
  // A second namespace with its own size, disk number and nguid. The nguid comes back in upper
  // case as the WWID eui.5A17...02.
  c0["namespaces"].push_back({{"nsid", 2},
                              {"size_bytes", hwtest::kGiB / 2},
                              {"nguid", "5a170000000000000000000000000002"},
                              {"media", "nvme0n2.img"},
                              {"disk_number", 10}});
  return w;
}

class Inventory : public hwtest::SimTest<inventory_world> {
 protected:
  // The fault is in place before a test body runs. It names one path and one control code, so
  // other requests to disk 3 and length requests to other disks are not touched.
  Inventory() {
    sim_.machine().faults().add({"device_io.ioctl", sim_.disk_path(3), plat::kIoctlDiskGetLengthInfo, 1117, -1});
  }
};

TEST_F(Inventory, OneRecordPerControllerWithEachNamespace) {
  NVMeDiskInventory inv;
  ASSERT_EQ(list_nvme_disks(inv), 0);
  ASSERT_EQ(inv.disks.size(), 2u);  // the bound controller and the unreadable disk are left out
  const std::string nqn0 = sim_.nqn(0);
  ASSERT_TRUE(inv.disks.count(nqn0));
  ASSERT_TRUE(inv.disks.count(sim_.nqn(1)));
  EXPECT_TRUE(log_.contains("warning Failed to get disk info: " + sim_.disk_path(3)));

  const NVMeDiskInfo& d = inv.disks.at(nqn0);
  EXPECT_EQ(d.name, "");
  EXPECT_EQ(d.nqn, nqn0);
  EXPECT_EQ(d.model, sim_.ctrl(0)["model"].get<std::string>());  // the disk's product id
  EXPECT_EQ(d.serial.size(), 20u);
  ASSERT_EQ(d.namespaces.size(), 2u);
  const NVMeNsEntry& ns1 = d.namespaces.at(1);
  const NVMeNsEntry& ns2 = d.namespaces.at(2);
  EXPECT_EQ(ns1.kind, "ns");
  EXPECT_EQ(ns1.nsid, 1);
  EXPECT_EQ(ns1.size, hwtest::kGiB);
  EXPECT_EQ(ns1.dev_path, sim_.disk_path(0));
  EXPECT_EQ(ns1.wwid, "eui.5A170000000000000000000000000001");
  EXPECT_EQ(ns2.nsid, 2);
  EXPECT_EQ(ns2.size, hwtest::kGiB / 2);
  // Namespace ids start at 1 but the index given here starts at 0, so nsid 2 has index 1.
  EXPECT_EQ(ns2.dev_path, sim::nvme_ns_disk_interface_path(sim_.ctrl(0), 1));
  EXPECT_EQ(ns2.wwid, "eui.5A170000000000000000000000000002");
  // The index leads from a WWID to the NQN that keys inv.disks and the nsid that keys its
  // namespaces.
  EXPECT_EQ(inv.wwid_index.at(ns1.wwid), std::make_pair(nqn0, 1));
  EXPECT_EQ(inv.wwid_index.at(ns2.wwid), std::make_pair(nqn0, 2));

  ASSERT_EQ(d.controllers.size(), 1u);
  const NVMeCtrlEntry& c = d.controllers.at("ctrl");
  EXPECT_EQ(c.pci_address, "0002:03:00.1");
  EXPECT_EQ(c.transport, "pcie");
  EXPECT_EQ(c.numa_node, 1);
  EXPECT_EQ(d.first_ctrl_pci_address(), "0002:03:00.1");
  EXPECT_EQ(d.first_ctrl_numa_node(), 1);
  EXPECT_FALSE(d.is_fabric());
}

TEST_F(Inventory, PciLocations) {
  // A non-zero start value makes both a stored location and the later reset to 0 visible.
  PciLocation loc = 1;
  EXPECT_EQ(get_pci_bdf_by_nqn(sim_.nqn(0), loc, false), 0);
  EXPECT_EQ(loc, make_pci_location(2, 3, 0, 1));
  EXPECT_EQ(get_slot_bdf_by_nqn(sim_.nqn(0), loc, false), 0);
  EXPECT_EQ(loc, make_pci_location(2, 2, 4, 0));
  // The last argument selects where to look: true finds controller 2, which is bound to the
  // product's driver, and false finds controller 0.
  EXPECT_EQ(get_pci_bdf_by_nqn(sim_.nqn(2), loc, true), 0);
  EXPECT_NE(loc, 0u);

  // Controller 0 exists but is not on the product's driver, so this search gives -2 and clears
  // loc, which still held the address found before.
  EXPECT_EQ(get_slot_bdf_by_nqn(sim_.nqn(0), loc, true), -2);
  EXPECT_EQ(loc, 0u);
  EXPECT_TRUE(log_.contains("[get_slot_bdf_by_nqn]Failed to get devpath of nqn " + sim_.nqn(0)));
  // Here the controller is found but its port's location cannot be read, which gives -22 and not
  // the -2 of an unknown NQN.
  sim_.machine().faults().add({"device_tree.get_property", sim::nvme_port_instance_id(sim_.ctrl(1)), {}, 1168, -1});
  EXPECT_EQ(get_slot_bdf_by_nqn(sim_.nqn(1), loc, false), -22);
  EXPECT_TRUE(log_.contains("warning Get parent device location info failed: 1168"));
}

TEST_F(Inventory, NumaNode) {
  std::int32_t node = 7;
  EXPECT_EQ(get_numa_node_by_nqn(sim_.nqn(2), node), 0);  // found on the product's driver
  EXPECT_EQ(node, 1);
  EXPECT_EQ(get_numa_node_by_nqn("nqn.2024-01.io.none:x", node), -2);
  // An unknown NQN overwrites the node with -1, so the 1 from the call before does not survive.
  EXPECT_EQ(node, -1);
}

// Disks that cannot be identified or located stay out; two controllers with one NQN leave one
// record, built from the disk whose path sorts last, and a WWID index entry for each disk.
TEST(InventoryFilters, UnusableDisksAndSharedNqn) {
  hwtest::LogCapture log;
  Json w = hwtest::small_world();
  for (int i = 0; i < 4; ++i) hwtest::add_nvme(w);
  w["nvme_controllers"][1]["subnqn"] = w["nvme_controllers"][0]["subnqn"];
  w["nvme_controllers"][2]["failed"] = true;
  // The simulation is built from w, so the shared NQN and the failed state are set before this.
  // Each controller then plays one part: 0 and 1 share an NQN, 2 cannot be identified, and 3 gets
  // a property fault below.
  SimWorld s(w);
  s.machine().faults().add({"device_tree.get_property", sim::nvme_ctrl_instance_id(s.ctrl(3)), {}, 1168, -1});

  NVMeDiskInventory inv;
  ASSERT_EQ(list_nvme_disks(inv), 0);
  const std::string nqn = s.nqn(0);
  ASSERT_EQ(inv.disks.size(), 1u);
  ASSERT_TRUE(inv.disks.count(nqn));
  EXPECT_TRUE(log.contains("debug Failed to identify nvme ctrl/ns: " + s.disk_path(2)));
  EXPECT_TRUE(log.contains("warning Failed to get slot bdf: " + s.nqn(3)));

  // Which of the two paths sorts last does not follow from the controller index, so it is worked
  // out here.
  const std::string last = std::max(s.disk_path(0), s.disk_path(1));
  const NVMeDiskInfo& d = inv.disks.at(nqn);
  ASSERT_EQ(d.namespaces.size(), 1u);
  EXPECT_EQ(d.namespaces.at(1).dev_path, last);
  EXPECT_EQ(d.controllers.at("ctrl").dev_path, last);
  ASSERT_EQ(inv.wwid_index.size(), 2u);
  // Both disks have nsid 1, so both WWIDs lead to the same pair, even though the record holds the
  // path of just one of them.
  for (const auto& [wwid, where] : inv.wwid_index) EXPECT_EQ(where, std::make_pair(nqn, 1)) << wwid;
}

// A record without controllers counts as fabric and gives an empty address and node -1. One pcie
// controller is enough to make it non-fabric, even beside a tcp one.
TEST(InventoryRecord, Fabric) {
  NVMeDiskInfo none;
  EXPECT_TRUE(none.is_fabric());
  EXPECT_EQ(none.first_ctrl_pci_address(), "");
  EXPECT_EQ(none.first_ctrl_numa_node(), -1);
  NVMeDiskInfo tcp;
  tcp.controllers["ctrl"].transport = "tcp";
  EXPECT_TRUE(tcp.is_fabric());
  tcp.controllers["ctrl2"].transport = "pcie";
  EXPECT_FALSE(tcp.is_fabric());
}

}  // namespace
