/*
 * Turns identity bytes from NVMe and SCSI queries into printable names, and compares or parses
 * such names. The shared path is safe_id_text: it takes the bytes up to the first zero, checks
 * them with is_safe_text and falls back to hexadecimal. The WWID walk and the NQN built from
 * serial and model add a prefix and pass the result through cut for the length limit. Nothing is
 * kept between calls except one constant regular expression.
 */
#include "os/identity.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <regex>

#include <fmt/format.h>

#include "common/errors.h"
#include "common/strings.h"
#include "plat/text.h"

namespace {

// Longest identity text: a 256-byte zero-filled area with its closing zero.
constexpr std::size_t kMaxIdText = 255;

std::string cut(std::string s) {
  if (s.size() > kMaxIdText) s.resize(kMaxIdText);
  // Never leave half a UTF-8 sequence at the end.
  while (!s.empty() && !is_safe_text(s)) s.pop_back();
  return s;
}

// The view points into the caller's bytes, so it must not outlive them.
std::string_view up_to_zero(std::span<const std::uint8_t> bytes) {
  const auto* p = reinterpret_cast<const char*>(bytes.data());
  const auto* z = static_cast<const char*>(std::memchr(p, 0, bytes.size()));
  return std::string_view(p, z ? std::size_t(z - p) : bytes.size());
}

}  // namespace

std::string hex_upper(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

bool is_safe_text(std::string_view s) {
  if (!plat::is_valid_utf8(s)) return false;
  // No C0 controls or DEL, and no C1 controls (U+0080 to U+009F, in UTF-8 0xC2 0x80 to 0xC2 0x9F).
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // The UTF-8 check above guarantees a continuation byte of 0x80 to 0xBF after 0xC2, so one
    // comparison finds the C1 range.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) return false;
  }
  return true;
}

std::string safe_id_text(std::span<const std::uint8_t> bytes) {
  const std::string_view text = up_to_zero(bytes);
  if (is_safe_text(text)) return std::string(text);
  // Only zeros at the end are dropped; inner ones stay in the output. Bytes 01 00 02 00 00 fail
  // the check at 01 and give "010002".
  std::size_t n = bytes.size();
  while (n > 0 && bytes[n - 1] == 0) --n;
  return hex_upper(bytes.first(n));
}

std::string nvme_field_text(const char* field, std::size_t width) {
  return safe_id_text(std::span(reinterpret_cast<const std::uint8_t*>(field), width));
}

std::string nvme_ctrl_nqn(const plat::NvmeIdentifyController& id) {
  std::string nqn =
      safe_id_text(std::span(reinterpret_cast<const std::uint8_t*>(id.subnqn), sizeof(id.subnqn)));
  // Trimming comes before the empty test, so a field holding only spaces also falls through to the
  // built name.
  rtrim(nqn, " ");
  if (!nqn.empty() && id.ver != 0) return nqn;

  // Serial and model as they stand, the whole name ending at the first zero byte.
  std::uint8_t names[sizeof(id.sn) + sizeof(id.mn)];
  std::memcpy(names, id.sn, sizeof(id.sn));
  std::memcpy(names + sizeof(id.sn), id.mn, sizeof(id.mn));
  std::string built = fmt::format("nqn.2014.08.org.nvmexpress:{:04x}{:04x}", id.vid, id.ssvid);
  // Both fields are converted in one go, so an unsafe byte ahead of the first zero turns serial
  // and model into hexadecimal together.
  built += safe_id_text(names);
  built = cut(std::move(built));
  rtrim(built, " ");
  return built;
}

std::uint64_t nvme_ns_size_bytes(const plat::NvmeIdentifyNamespace& ns) {
  const unsigned index = ns.flbas & 0x0F;
  // The mask keeps the exponent within 0 to 63, below the width of the 64-bit block count. With
  // exponent 12, 1000 blocks give 4096000 bytes.
  unsigned shift = ns.lbaf[index].lbads & 0x3F;
  if (shift == 0) shift = 9;
  if (shift >= 64) return 0;
  return ns.nsze << shift;
}

int wwid_from_device_id_descriptor(std::span<const std::uint8_t> answer, std::string& wwid) {
  if (answer.size() < offsetof(plat::StorageDeviceIdDescriptor, identifiers)) return kErrNotFound;
  plat::StorageDeviceIdDescriptor head{};
  std::memcpy(&head, answer.data(), offsetof(plat::StorageDeviceIdDescriptor, identifiers));
  if (head.number_of_identifiers == 0) return kErrNotFound;

  // Type of the identifier taken last; the cases below use it to decide whether a later one may
  // replace it.
  std::uint32_t last_type = 0;  // 0: none taken yet
  std::size_t pos = offsetof(plat::StorageDeviceIdDescriptor, identifiers);
  for (std::uint32_t n = 0; n < head.number_of_identifiers; ++n) {
    if (pos + plat::kStorageIdentifierHeadSize > answer.size()) break;
    plat::StorageIdentifier id{};
    std::memcpy(&id, answer.data() + pos, plat::kStorageIdentifierHeadSize);
    const std::size_t body = pos + plat::kStorageIdentifierHeadSize;
    // The announced size must fit before subspan is called, which does not check its range. What
    // was taken earlier stays valid.
    if (body + id.identifier_size > answer.size()) break;
    const auto bytes = answer.subspan(body, id.identifier_size);
    const std::size_t len = id.identifier_size;

    if (id.association == plat::kStorageIdAssocDevice) {
      std::string text;
      bool take = false;
      switch (id.type) {
        case plat::kStorageIdTypeVendorId:
          take = last_type == 0 || last_type == plat::kStorageIdTypeVendorId;
          if (take) text = "t10." + safe_id_text(bytes);
          break;
        case plat::kStorageIdTypeEui64:
          // Only the last type taken counts: for the order 3, 8, 2 the type 8 name replaces the
          // NAA one, and the EUI-64 then replaces that.
          take = (len == 8 || len == 12 || len == 16) && last_type != plat::kStorageIdTypeFcphName;
          if (take) {
            text = "eui." + (id.code_set == plat::kStorageIdCodeSetBinary ? hex_upper(bytes) : safe_id_text(bytes));
          }
          break;
        case plat::kStorageIdTypeFcphName:
          take = len == 8 || len == 16;
          if (take) text = "naa." + hex_upper(bytes);
          break;
        case plat::kStorageIdTypeScsiNameString:
          take = true;
          text = safe_id_text(bytes);
          break;
        default:
          break;
      }
      if (take) {
        wwid = cut(std::move(text));
        last_type = id.type;
      }
    }
    if (id.next_offset == 0) break;  // a malformed chain would otherwise loop on one identifier
    // The offset counts from the start of this identifier's head, not from its body.
    pos += id.next_offset;
  }
  return last_type == 0 ? -2 : 0;
}

bool wwid_matches(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (!a.empty() && a[0] == 'i' && !b.empty() && a.substr(1) == b.substr(1)) return true;
  // The length test must come first, because substr throws when its start lies past the end.
  return a.size() >= 12 && a.substr(12) == b;
}

PciLocation parse_pci_location(std::string_view text) {
  // The first number may be empty. "PCI bus 59, device 0, function 0" has three numbers, so
  // backtracking leaves the domain group empty and 59 becomes the bus.
  static const std::regex kPattern("^PCI[^0-9]*(\\d*)[^0-9]+(\\d+)[^0-9]+(\\d+)[^0-9]+(\\d+)$",
                                   std::regex::ECMAScript);
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(text.begin(), text.end(), m, kPattern)) return 0;
  std::uint64_t v[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    const auto& g = m[i + 1];
    // An absent domain stays 0; from_chars would report an error for an empty range.
    if (g.length() == 0) continue;
    const char* first = &*g.first;
    const auto r = std::from_chars(first, first + g.length(), v[i]);
    if (r.ec != std::errc()) return 0;
  }
  return make_pci_location(std::uint32_t(v[0] & 0x1FFFF), std::uint32_t(v[1] & 0xFF), std::uint32_t(v[2] & 0xFF),
                           std::uint32_t(v[3] & 0xFF));
}
