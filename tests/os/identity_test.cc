// Identity rules: controller NQNs, WWID forms and order, WWID matching, PCI location texts.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hw/driver/pci_config.h"
#include "os/identity.h"

namespace {

// One identifier as a test case states it. id_answer turns a list of these into the raw answer
// that wwid_from_device_id_descriptor parses, copying type, code_set and association unchanged and
// taking the size from bytes. The defaults, binary code set and association 0, let a case name
// those two fields just where they matter.
struct Id {
  std::uint32_t type;
  std::vector<std::uint8_t> bytes;
  std::uint32_t code_set = plat::kStorageIdCodeSetBinary;
  std::uint32_t association = 0;
};

std::vector<std::uint8_t> text_bytes(const std::string& s) { return {s.begin(), s.end()}; }
// The bytes count up from first and the cast wraps them past 0xFF. seq(16, 0x50) gives 0x50 to
// 0x5F, which is why the expected naa text reads 5051...5E5F.
std::vector<std::uint8_t> seq(std::size_t n, std::uint8_t first) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(first + i);
  return v;
}

// A device identifier answer in a 1036-byte buffer.
std::vector<std::uint8_t> id_answer(const std::vector<Id>& ids) {
  // The buffer keeps this fixed size whatever ids holds, and nothing below compares pos with it,
  // so the identifiers of a case must fit. The zero fill gives defined content after the last
  // identifier.
  std::vector<std::uint8_t> buf(plat::kScsiPropertyBufferSize, 0);
  std::size_t pos = offsetof(plat::StorageDeviceIdDescriptor, identifiers);
  for (const Id& id : ids) {
    plat::StorageIdentifier h{};
    h.code_set = id.code_set;
    h.type = id.type;
    h.identifier_size = static_cast<std::uint16_t>(id.bytes.size());
    // Head plus bytes, rounded up to a multiple of four so that the next head starts aligned: 31
    // becomes 32, and 32 stays 32. The last identifier gets a non-zero offset too, so the chain is
    // ended by number_of_identifiers and not by a zero offset.
    h.next_offset = static_cast<std::uint16_t>((plat::kStorageIdentifierHeadSize + id.bytes.size() + 3) & ~3u);
    h.association = id.association;
    std::memcpy(buf.data() + pos, &h, plat::kStorageIdentifierHeadSize);
    std::memcpy(buf.data() + pos + plat::kStorageIdentifierHeadSize, id.bytes.data(), id.bytes.size());
    pos += h.next_offset;
  }
  plat::StorageDeviceIdDescriptor head{};
  head.version = plat::kStorageDeviceIdDescriptorVersion;
  // The size covers the header and the padded identifiers, not the whole buffer. With an empty
  // list it is just the header.
  head.size = static_cast<std::uint32_t>(pos);
  head.number_of_identifiers = static_cast<std::uint32_t>(ids.size());
  // Just the three 32-bit header fields are copied. The first identifier already sits right behind
  // them, and a longer copy would overwrite its head.
  std::memcpy(buf.data(), &head, 12);
  return buf;
}

// The order of ids within a case matters, since an identifier is judged against the one already
// taken: t10 followed by naa16 gives the naa text, while eui8 followed by t10 keeps the eui text.
TEST(Identity, WwidFormsAndOrder) {
  const Id t10{1, text_bytes("ATA     SimBoot"), plat::kStorageIdCodeSetAscii};
  const Id naa16{3, seq(16, 0x50)};
  const Id naa8{3, {0x50, 0x00, 0xC5, 0x00, 0x5A, 0x17, 0x00, 0x01}};
  const Id eui8{2, {0x00, 0x25, 0x38, 0xAB, 0xCD, 0xEF, 0x01, 0x9A}};
  const Id name{8, text_bytes("iqn.2024-01.io.example:disk7"), plat::kStorageIdCodeSetUtf8};
  struct Case {
    const char* what;
    std::vector<Id> ids;
    int rc;
    std::string wwid;
  } cases[] = {
      {"t10, then naa replaces it, eui after naa not taken", {t10, naa16, eui8}, 0,
       "naa.505152535455565758595A5B5C5D5E5F"},
      {"eui, then t10 is not taken", {eui8, t10}, 0, "eui.002538ABCDEF019A"},
      {"a trailing name string wins", {naa8, eui8, name}, 0, "iqn.2024-01.io.example:disk7"},
      {"t10 after t10 replaces it", {t10, Id{1, text_bytes("NVMe    Other"), 2}}, 0, "t10.NVMe    Other"},
      {"naa of 12 bytes and eui of 20 are ignored", {t10, Id{3, seq(12, 1)}, Id{2, seq(20, 1)}}, 0,
       "t10.ATA     SimBoot"},
      {"identifiers of the port are ignored", {Id{3, seq(8, 1), 1, 1}, t10}, 0, "t10.ATA     SimBoot"},
      {"binary t10 bytes become hexadecimal", {Id{1, {0x41, 0xFF, 0x10}}}, 0, "t10.41FF10"},
      {"a text ends at its first zero byte", {Id{1, {0x41, 0x00, 0xFF}}}, 0, "t10.A"},
      {"a binary name string becomes hexadecimal", {Id{8, {0xC3, 0x28, 0x01}}}, 0, "C32801"},
      {"a text-coded eui stays text", {Id{2, text_bytes("0011223344556677"), 2}}, 0, "eui.0011223344556677"},
      {"nothing usable", {Id{3, seq(12, 1)}}, -2, "unchanged"},
      {"no identifiers", {}, -2, "unchanged"},
  };
  for (const Case& c : cases) {
    // A recognisable start value shows that a result of -2 leaves the caller's string alone, which
    // an empty start value could not tell from a cleared one.
    std::string wwid = "unchanged";
    EXPECT_EQ(wwid_from_device_id_descriptor(id_answer(c.ids), wwid), c.rc) << c.what;
    EXPECT_EQ(wwid, c.wwid) << c.what;
  }
}

TEST(Identity, WwidWalkStaysInsideTheAnswer) {
  // The count announces more identifiers than the buffer holds; the chain must not run past it.
  auto buf = id_answer({Id{3, seq(8, 1)}});
  plat::StorageDeviceIdDescriptor head{};
  std::memcpy(&head, buf.data(), 12);
  // One identifier is real and the other 999 are not. The walk must still return the real one with
  // result 0 instead of failing on the bad count.
  head.number_of_identifiers = 1000;
  std::memcpy(buf.data(), &head, 12);
  std::string wwid;
  EXPECT_EQ(wwid_from_device_id_descriptor(buf, wwid), 0);
  EXPECT_EQ(wwid, "naa.0102030405060708");

  // An identifier claiming more bytes than remain is not read.
  plat::StorageIdentifier h{};
  // The head is read back first so that type, code set and next_offset stay valid and the size is
  // the one field at fault.
  std::memcpy(&h, buf.data() + 12, plat::kStorageIdentifierHeadSize);
  // 2000 bytes exceed the whole 1036-byte buffer. The inflated count from above is still in place,
  // so the walk has to reject this identifier and also find nothing usable after it.
  h.identifier_size = 2000;
  std::memcpy(buf.data() + 12, &h, plat::kStorageIdentifierHeadSize);
  wwid = "x";
  EXPECT_EQ(wwid_from_device_id_descriptor(buf, wwid), -2);
  EXPECT_EQ(wwid, "x");
}

// Builds identify data with the padding the NQN rules depend on: sn and mn are filled up with
// spaces, subnqn with zeros. Longer texts are cut to the field, and a subnqn that fills its field
// has no terminating zero. The fixed vid and ssvid appear in built names as 1f5a00ab.
plat::NvmeIdentifyController ctrl_id(const std::string& subnqn, std::uint32_t ver, const std::string& sn,
                                     const std::string& mn) {
  plat::NvmeIdentifyController id;
  std::memset(&id, 0, sizeof(id));
  id.vid = 0x1F5A;
  id.ssvid = 0x00AB;
  id.ver = ver;
  std::memset(id.sn, ' ', sizeof(id.sn));
  std::memcpy(id.sn, sn.data(), std::min(sn.size(), sizeof(id.sn)));
  std::memset(id.mn, ' ', sizeof(id.mn));
  std::memcpy(id.mn, mn.data(), std::min(mn.size(), sizeof(id.mn)));
  std::memcpy(id.subnqn, subnqn.data(), std::min(subnqn.size(), sizeof(id.subnqn)));
  return id;
}

// Spells out hexadecimal padding: rep("20", 18) stands for the 18 spaces that follow a two-byte
// serial number in its 20-byte field.
std::string rep(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Identity, ControllerNqn) {
  // The name expected when the subsystem NQN is not used: vid and ssvid as lower-case hexadecimal,
  // the serial number with its padding (5 characters and 15 spaces make 20), then the model
  // without trailing spaces.
  const std::string built = "nqn.2014.08.org.nvmexpress:1f5a00abSN123" + std::string(15, ' ') + "SimDisk NVMe";
  struct Case {
    const char* what;
    plat::NvmeIdentifyController id;
    std::string nqn;
  } cases[] = {
      {"subsystem NQN, trailing spaces removed", ctrl_id("nqn.2023-06.io.simdisk:nvme:A   ", 0x10400, "SN123", "SimDisk NVMe"),
       "nqn.2023-06.io.simdisk:nvme:A"},
      {"blank subsystem NQN", ctrl_id(std::string(256, ' '), 0x10400, "SN123", "SimDisk NVMe"), built},
      {"empty subsystem NQN", ctrl_id("", 0x10400, "SN123", "SimDisk NVMe"), built},
      {"controller of version 0", ctrl_id("nqn.2023-06.io.simdisk:nvme:A", 0, "SN123", "SimDisk NVMe"), built},
      {"binary serial number: serial and model as hexadecimal", ctrl_id("", 0x10400, std::string("\x01\x02", 2), "M"),
       "nqn.2014.08.org.nvmexpress:1f5a00ab0102" + rep("20", 18) + "4D" + rep("20", 39)},
  };
  // In the binary serial case the padding is kept for both fields: 2 + 18 serial bytes and 1 + 39
  // model bytes all appear as hexadecimal pairs, although the model itself is plain text.
  for (const Case& c : cases) EXPECT_EQ(nvme_ctrl_nqn(c.id), c.nqn) << c.what;
}

TEST(Identity, NamespaceSize) {
  plat::NvmeIdentifyNamespace ns;
  std::memset(&ns, 0, sizeof(ns));
  ns.nsze = 1000;
  ns.lbaf[0].lbads = 9;
  ns.lbaf[1].lbads = 12;
  // Selects lbaf[1], whose exponent 12 gives blocks of 4096 bytes.
  ns.flbas = 1;
  EXPECT_EQ(nvme_ns_size_bytes(ns), 1000u * 4096);
  // Bit 0x10 is set to show that it takes no part in the index. Entry 2 still has the zero
  // exponent from the memset.
  ns.flbas = 0x10 | 2;  // index 2: a descriptor with exponent 0 counts as 512-byte blocks
  EXPECT_EQ(nvme_ns_size_bytes(ns), 1000u * 512);
}

// The two arguments are not interchangeable: "iqn.x" matches "nqn.x", but not the other way round.
// A t10 text matches on what follows its first 12 characters, so "t10.ABCDEFGH" leaves nothing and
// matches an empty text, while "short" and "i" must not.
TEST(Identity, WwidMatches) {
  struct Case {
    const char* a;
    const char* b;
    bool match;
  } cases[] = {
      {"naa.1", "naa.1", true},          {"iqn.x", "nqn.x", true},      {"t10.ABCDEFGHnqn.x", "nqn.x", true},
      {"naa.1", "naa.2", false},         {"nqn.x", "iqn.x", false},     {"short", "", false},
      {"i", "", false},                  {"t10.ABCDEFGH", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(wwid_matches(c.a, c.b), c.match) << c.a << " / " << c.b;
}

TEST(Identity, PciLocationText) {
  struct Case {
    const char* text;
    const char* bdf;
  } cases[] = {
      {"PCI Segment 2, bus 3, device 0, function 1", "0002:03:00.1"},
      {"PCI bus 59, device 0, function 0", "0000:3b:00.0"},
      {"PCI bus 59, device 0, function 0 (slot 3)", "0000:00:00.0"},
      {"PCI Segment 131073, bus 300, device 2, function 7", "0001:2c:02.7"},
      {"Bus Number 0, Target Id 0, LUN 0", "0000:00:00.0"},
      {"", "0000:00:00.0"},
  };
  // Parsing and formatting are checked together. Decimal numbers come out as hexadecimal (bus 59
  // is 3b) and large ones keep their low bits: segment 131073 is 0x20001 and gives 0001, bus 300
  // is 0x12C and gives 2c. A text with anything after the function number yields location zero,
  // like an unrelated text.
  for (const Case& c : cases) EXPECT_EQ(format_bdf(parse_pci_location(c.text)), c.bdf) << c.text;
}

}  // namespace
