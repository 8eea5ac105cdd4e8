#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "hw/driver/records.h"
#include "plat/storage.h"

// Identity rules of the storage layer: how NVMe identify data and SCSI identifier descriptors
// become the text identities (NQN, WWID) that name drives in the configuration, the API and the
// logs, how a WWID matches a virtual drive's identifier, and how a Windows location text becomes a
// PciLocation.
//
// Every identity text is valid UTF-8 without control characters: bytes that are not (binary
// identifiers, garbage in identify data) are written as upper-case hexadecimal instead, because
// these texts travel in protobuf string fields and JSON documents.

// Upper-case hexadecimal, two digits per byte.
std::string hex_upper(std::span<const std::uint8_t> bytes);

// True when the bytes are valid UTF-8 and hold no control character (below 0x20, or 0x7F).
bool is_safe_text(std::string_view bytes);

// The bytes up to their first zero byte when that is safe text, else the hexadecimal form of all
// the bytes (trailing zero bytes dropped first).
std::string safe_id_text(std::span<const std::uint8_t> bytes);

// A fixed-width text field of identify data (model, serial, firmware revision): the field as it
// stands, padding included, up to its first zero byte; hexadecimal when it is not safe text.
std::string nvme_field_text(const char* field, std::size_t width);

// The NQN of a controller from its identify data: the subsystem NQN up to its first zero byte with
// trailing spaces removed, or, when that is empty or the version field is 0, the name the NVMe
// standard prescribes: "nqn.2014.08.org.nvmexpress:" + PCI vendor id and subsystem vendor id as
// four lower-case hexadecimal digits each + the serial number + the model number, at most 255
// characters, trailing spaces removed.
std::string nvme_ctrl_nqn(const plat::NvmeIdentifyController& id);

// Size in bytes of a namespace: its size in blocks shifted by the data-size exponent of its current
// LBA format (exponent 0 counts as 9).
std::uint64_t nvme_ns_size_bytes(const plat::NvmeIdentifyNamespace& ns);

// The WWID of a device from the answer of the device identifier property (the whole answer buffer):
// identifiers of the device itself are walked in order, never past the buffer or the announced
// count; each one taken replaces the one before:
//   type 1 (vendor id)   "t10." + the text, when nothing or only type-1 identifiers were taken;
//   type 2 (EUI-64)      "eui." + hexadecimal (or the text of a text-coded one), length 8, 12 or 16,
//                        unless the last one taken is of type 3;
//   type 3 (NAA)         "naa." + upper-case hexadecimal, length 8 or 16;
//   type 8 (SCSI name)   the text, always.
// Each result is cut to 255 characters. Returns 0 with `wwid` set, or -2 when the answer holds no
// identifier or none was taken (`wwid` unchanged). The caller checks the descriptor's version.
[[nodiscard]] int wwid_from_device_id_descriptor(std::span<const std::uint8_t> answer, std::string& wwid);

// Whether a disk's WWID `a` names the identity `b`: equal; or both differ only in their first
// character and `a` begins with 'i' ("iqn." against "nqn."); or `a` without its first 12 characters
// ("t10." and an eight-character vendor field) equals `b`.
bool wwid_matches(std::string_view a, std::string_view b);

// A Windows location text ("PCI bus 59, device 0, function 0", "PCI Segment 2, bus 3, device 0,
// function 1") as a PciLocation (text form by format_bdf): domain (17 bits), bus, device, function. Text that does not have
// that form gives 0. Never fails.
PciLocation parse_pci_location(std::string_view text);
