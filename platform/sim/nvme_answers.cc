/*
 * Builds the binary replies that simulated NVMe controllers and disks give to storage queries,
 * from their JSON entries. Small lookup helpers turn absent or wrongly typed keys into defaults,
 * and the identify, health log and feature builders use them to fill NVMe structures.
 * answer_nvme_query validates a request, picks a builder by data type and writes a descriptor plus
 * payload into the caller's buffer. Device identifiers take two steps: a list is gathered from the
 * JSON, then answer_device_id packs it into bytes. The one piece of shared state is an atomic
 * count of identify-controller answers; the rest depends on the arguments alone.
 */
#include "sim/nvme_answers.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace sim {
namespace {

std::atomic<std::uint64_t> g_identify_controller_answers{0};

// Falls back to `dflt` when the key is absent or holds anything but an integer, so a string or a
// fraction counts as missing. The value is read as signed 64-bit and cut to its low 32 bits: -1
// becomes 0xFFFFFFFF.
std::uint32_t u32(const Json& j, const char* key, std::uint32_t dflt) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return dflt;
  return static_cast<std::uint32_t>(it->get<std::int64_t>());
}

std::uint64_t u64(const Json& j, const char* key, std::uint64_t dflt) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return dflt;
  return it->get<std::uint64_t>();
}

std::string text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A fixed-width identify text field: the text, padded with blanks.
void put_field(char* field, std::size_t width, const std::string& s) {
  // The blanks go in first, so the copy just has to overwrite the front. Text longer than the
  // field is cut at `width`, and no terminating zero is added: "AB" in a field of 4 gives "AB" and
  // two blanks.
  std::memset(field, ' ', width);
  std::memcpy(field, s.data(), std::min(width, s.size()));
}

// Writes the low `bytes` bytes of `v`, least significant first, at any alignment: 308 (0x0134)
// with a count of 2 gives 34 01.
void put_le(std::uint8_t* p, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The result points into `ctrl`, so it stays valid only while that JSON lives unchanged. With
// duplicate ids the first entry wins.
const Json* find_namespace(const Json& ctrl, std::uint32_t nsid) {
  auto it = ctrl.find("namespaces");
  if (it == ctrl.end() || !it->is_array()) return nullptr;
  for (const auto& ns : *it) {
    if (u32(ns, "nsid", 0) == nsid) return &ns;
  }
  return nullptr;
}

QueryAnswer fail(plat::WinError e) { return {false, e, 0}; }

// Callers must have checked that `out` holds a whole descriptor, since nothing is checked here.
// The copy goes through a local structure, so `out` needs no particular alignment.
void put_answer_header(std::span<std::uint8_t> out, const plat::StorageProtocolSpecificData& protocol) {
  plat::StorageProtocolDataDescriptor d{};
  d.version = plat::kStorageProtocolDataDescriptorVersion;
  d.size = plat::kStorageProtocolDataDescriptorVersion;
  d.data = protocol;
  std::memcpy(out.data(), &d, sizeof(d));
}

}  // namespace

std::optional<std::vector<std::uint8_t>> parse_hex(const std::string& t) {
  // Two digits make one byte, so an odd count is refused outright. Empty text passes and gives an
  // empty vector, not nullopt; callers that need a certain length check the size themselves.
  if (t.size() % 2) return std::nullopt;
  std::vector<std::uint8_t> out;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < t.size(); i += 2) {
    const int hi = digit(t[i]), lo = digit(t[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "a3" gives 10 << 4 | 3 = 0xA3.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

plat::NvmeIdentifyController nvme_identify_controller(const Json& c) {
  plat::NvmeIdentifyController id;
  // Clears reserved areas too, so any field not set below reads as zero.
  std::memset(&id, 0, sizeof(id));
  id.vid = static_cast<std::uint16_t>(u32(c, "vendor_id", 0));
  id.ssvid = static_cast<std::uint16_t>(u32(c, "subsystem_vendor_id", 0));
  put_field(id.sn, sizeof(id.sn), text(c, "serial"));
  put_field(id.mn, sizeof(id.mn), text(c, "model"));
  put_field(id.fr, sizeof(id.fr), text(c, "firmware"));
  // The major version sits in the upper 16 bits and the minor in bits 8 to 15, so the default
  // reads as 1.4.
  id.ver = u32(c, "nvme_version", 0x00010400);
  id.oacs = static_cast<std::uint16_t>(u32(c, "oacs", 0));
  id.oncs = static_cast<std::uint16_t>(u32(c, "oncs", 0x000C));
  id.vwc = static_cast<std::uint8_t>(u32(c, "vwc", 1));
  // Reports the highest namespace id, not the number of entries: ids 1 and 3 give 3. Without
  // namespaces it stays 0.
  std::uint32_t nn = 0;
  if (auto it = c.find("namespaces"); it != c.end() && it->is_array()) {
    for (const auto& ns : *it) nn = std::max(nn, u32(ns, "nsid", 0));
  }
  id.nn = nn;
  const std::string nqn = text(c, "subnqn");
  // Unlike the blank-padded fields above, this one is padded with the zeros left by the memset. A
  // name that fills the field has no terminating zero.
  std::memcpy(id.subnqn, nqn.data(), std::min(sizeof(id.subnqn), nqn.size()));
  return id;
}

std::optional<plat::NvmeIdentifyNamespace> nvme_identify_namespace(const Json& c, std::uint32_t nsid) {
  const Json* ns = find_namespace(c, nsid);
  if (!ns) return std::nullopt;
  plat::NvmeIdentifyNamespace id;
  std::memset(&id, 0, sizeof(id));
  const std::uint32_t lba = u32(*ns, "lba_size", 512);
  // A block size of 0 is replaced by 512 to avoid dividing by zero. A partial last block is
  // dropped: 10000 bytes in 4096-byte blocks give 2.
  const std::uint64_t blocks = u64(*ns, "size_bytes", 0) / (lba ? lba : 512);
  // Size, capacity and use are the same number, so the namespace appears fully allocated.
  id.nsze = id.ncap = id.nuse = blocks;
  id.nlbaf = 1;  // two formats, counted from 0
  // `lbads` is a power of two: 9 means 512-byte blocks and 12 means 4096-byte blocks.
  id.lbaf[0].lbads = 9;
  id.lbaf[1].lbads = 12;
  // An index into `lbaf`, so it must follow the order of the two entries above.
  id.flbas = lba == 4096 ? 1 : 0;
  id.dlfeat = static_cast<std::uint8_t>(u32(*ns, "dlfeat", 1));
  return id;
}

std::vector<std::uint8_t> nvme_smart_log(const Json& c) {
  std::vector<std::uint8_t> log(512, 0);
  // Without a "smart" object the lookups below run on an empty one, and their defaults describe a
  // healthy drive.
  const Json s = c.value("smart", Json::object());
  log[0] = static_cast<std::uint8_t>(u32(s, "critical_warning", 0));
  // The temperature is a two-byte field at an odd offset, hence the bytewise write. The default of
  // 308 kelvin is about 35 degrees Celsius.
  put_le(&log[1], u32(s, "temperature_kelvin", 308), 2);
  log[3] = static_cast<std::uint8_t>(u32(s, "available_spare", 100));
  log[4] = static_cast<std::uint8_t>(u32(s, "available_spare_threshold", 10));
  log[5] = static_cast<std::uint8_t>(u32(s, "percentage_used", 0));
  // These counters are 16 bytes wide in the log and 16 bytes apart. Just the low 8 are written;
  // the upper 8 keep the zeros of the fresh vector.
  put_le(&log[128], u64(s, "power_on_hours", 0), 8);
  put_le(&log[144], u64(s, "unsafe_shutdowns", 0), 8);
  put_le(&log[160], u64(s, "media_errors", 0), 8);
  return log;
}

std::uint32_t nvme_feature(const Json& c, std::uint32_t fid) {
  const Json f = c.value("features", Json::object());
  // JSON keys are text, so feature 6 is looked up as "6" in decimal. An entry found here wins over
  // the "vwc" fallback below.
  if (auto it = f.find(std::to_string(fid)); it != f.end() && it->is_number_integer()) {
    return static_cast<std::uint32_t>(it->get<std::int64_t>());
  }
  // Keeps bit 0 alone, the enable bit of this feature, so a "vwc" of 3 still yields 1.
  if (fid == plat::kNvmeFeatureVolatileWriteCache) return u32(c, "vwc", 1) & 1;
  return 0;
}

// Relaxed order is enough because the counter stands alone and publishes no other data.
std::uint64_t identify_controller_answers() { return g_identify_controller_answers.load(std::memory_order_relaxed); }

QueryAnswer answer_nvme_query(const Json& c, std::span<const std::uint8_t> request, std::span<std::uint8_t> out) {
  // Serves twice: as the fixed part a request must contain, and as the offset of the payload in
  // the reply.
  constexpr std::size_t kHead = sizeof(plat::StoragePropertyQueryHead) + sizeof(plat::StorageProtocolSpecificData);
  if (request.size() < kHead) return fail(plat::kErrorInvalidParameter);
  plat::StoragePropertyQueryHead head;
  plat::StorageProtocolSpecificData p;
  // Copied out rather than cast, because the request bytes carry no alignment guarantee. It also
  // keeps the fields intact if `request` and `out` are the same memory, which is zeroed further
  // down.
  std::memcpy(&head, request.data(), sizeof(head));
  std::memcpy(&p, request.data() + sizeof(head), sizeof(p));
  // Both buffers must hold the head plus the requested data length. The sum is done in 64 bits so
  // that a length near 4 GiB cannot wrap round and pass.
  if (head.query_type != plat::kPropertyStandardQuery || p.protocol_type != plat::kProtocolTypeNvme ||
      p.data_offset != plat::kNvmeProtocolDataOffset || out.size() < kHead + std::uint64_t(p.data_length) ||
      request.size() < kHead + std::uint64_t(p.data_length)) {
    return fail(plat::kErrorInvalidParameter);
  }
  std::vector<std::uint8_t> data;
  std::uint32_t dw0 = 0;
  switch (p.data_type) {
    case plat::kNvmeDataTypeIdentify:
      // Identify data is one 4096-byte block. A shorter request is refused instead of being given
      // a cut block, and a longer one still gets 4096 bytes.
      if (p.data_length < 4096) return fail(plat::kErrorInvalidParameter);
      data.resize(4096);
      if (p.request_value == plat::kNvmeIdentifyCnsController) {
        g_identify_controller_answers.fetch_add(1, std::memory_order_relaxed);
        const auto id = nvme_identify_controller(c);
        std::memcpy(data.data(), &id, sizeof(id));
      } else if (p.request_value == plat::kNvmeIdentifyCnsNamespace) {
        const auto id = nvme_identify_namespace(c, p.request_sub_value);
        // An unknown namespace id is an invalid parameter, whereas an unknown kind of identify is
        // reported as not supported.
        if (!id) return fail(plat::kErrorInvalidParameter);
        std::memcpy(data.data(), &*id, sizeof(*id));
      } else {
        return fail(plat::kErrorNotSupported);
      }
      break;
    case plat::kNvmeDataTypeLogPage:
      // The page is checked before the length, so an unknown log page reports "not supported" even
      // when the buffer is too short as well.
      if (p.request_value != plat::kNvmeLogPageHealthInfo) return fail(plat::kErrorNotSupported);
      if (p.data_length < 512) return fail(plat::kErrorInvalidParameter);
      data = nvme_smart_log(c);
      break;
    case plat::kNvmeDataTypeFeature:
      if (p.data_length < 4) return fail(plat::kErrorInvalidParameter);
      // The feature value is returned twice: as the 4 data bytes and in `fixed_return_data` of the
      // header.
      dw0 = nvme_feature(c, p.request_value);
      data.assign(4, 0);
      put_le(data.data(), dw0, 4);
      break;
    default:
      return fail(plat::kErrorNotSupported);
  }
  // Reached on success alone, so a refused query leaves `out` untouched. Bytes past the answer
  // become zero.
  std::fill(out.begin(), out.end(), 0);
  // Now states what is delivered, not what was asked: an identify request for 8192 bytes reports
  // 4096. The payload fits because each case required `data_length` to be at least its size.
  p.data_length = static_cast<std::uint32_t>(data.size());
  p.fixed_return_data = dw0;
  put_answer_header(out, p);
  std::memcpy(out.data() + kHead, data.data(), data.size());
  return {true, 0, static_cast<std::uint32_t>(kHead + data.size())};
}

// Validates and acknowledges without changing the simulated controller; applying `value` is left
// to the caller. On failure `fid`, `value` and `out` are not written.
QueryAnswer check_nvme_set_feature(std::span<const std::uint8_t> request, std::span<std::uint8_t> out,
                                   std::uint32_t& fid, std::uint32_t& value) {
  if (request.size() < sizeof(plat::NvmeSetFeatureBuffer) || out.size() < sizeof(plat::StorageProtocolDataDescriptor)) {
    return fail(plat::kErrorInvalidParameter);
  }
  plat::NvmeSetFeatureBuffer b;
  std::memcpy(&b, request.data(), sizeof(b));
  if (b.head.set_type != plat::kPropertyStandardSet || b.protocol.protocol_type != plat::kProtocolTypeNvme ||
      b.protocol.data_type != plat::kNvmeDataTypeFeature || b.protocol.data_offset != plat::kNvmeProtocolDataOffset ||
      b.protocol.data_length < 4) {
    return fail(plat::kErrorInvalidParameter);
  }
  fid = b.protocol.data_value;
  value = b.protocol.data_sub_value;
  // The reply header is built afresh from a zeroed structure, so just the checked fields and the
  // echoed id and value go back.
  plat::StorageProtocolSpecificData p{};
  p.protocol_type = plat::kProtocolTypeNvme;
  p.data_type = plat::kNvmeDataTypeFeature;
  p.request_value = fid;
  p.request_sub_value = value;
  p.data_offset = plat::kNvmeProtocolDataOffset;
  p.data_length = 4;
  std::fill(out.begin(), out.end(), 0);
  put_answer_header(out, p);
  return {true, 0, static_cast<std::uint32_t>(sizeof(plat::StorageProtocolDataDescriptor))};
}

namespace {

std::vector<SimIdentifier> explicit_identifiers(const Json& obj, bool& present) {
  std::vector<SimIdentifier> out;
  auto it = obj.find("identifiers");
  // `present` is true for an empty array too. That lets a world entry give a disk no identifiers
  // at all, instead of the ones derived from its names.
  present = it != obj.end() && it->is_array();
  if (!present) return out;
  for (const auto& e : *it) {
    SimIdentifier id;
    id.type = u32(e, "type", 0);
    id.association = u32(e, "association", 0);
    // "hex" takes precedence when both keys are there. Hex that cannot be parsed leaves the
    // identifier in the list with no bytes.
    if (auto h = e.find("hex"); h != e.end() && h->is_string()) {
      id.bytes = parse_hex(h->get<std::string>()).value_or(std::vector<std::uint8_t>{});
      id.code_set = u32(e, "code_set", plat::kStorageIdCodeSetBinary);
    } else {
      const std::string t = text(e, "text");
      id.bytes.assign(t.begin(), t.end());
      id.code_set = u32(e, "code_set", plat::kStorageIdCodeSetAscii);
    }
    out.push_back(std::move(id));
  }
  return out;
}

SimIdentifier text_identifier(std::uint32_t type, const std::string& t, std::uint32_t code_set = plat::kStorageIdCodeSetAscii) {
  SimIdentifier id;
  id.type = type;
  id.code_set = code_set;
  id.bytes.assign(t.begin(), t.end());
  return id;
}

}  // namespace

std::vector<SimIdentifier> nvme_ns_identifiers(const Json& c, const Json& ns) {
  bool present = false;
  auto out = explicit_identifiers(ns, present);
  if (present) return out;
  // The vendor part is padded to the 8 characters of a T10 vendor field: "NVMe" and four blanks.
  out.push_back(text_identifier(plat::kStorageIdTypeVendorId, "NVMe    " + text(c, "model") + "_" + text(c, "serial")));
  std::optional<std::vector<std::uint8_t>> eui = parse_hex(text(ns, "nguid"));
  // An absent key yields an empty vector, which the size test rejects. An all-zero value counts as
  // not set, and in each of these cases the shorter id is tried.
  if (!eui || eui->size() != 16 || std::all_of(eui->begin(), eui->end(), [](std::uint8_t b) { return b == 0; })) {
    eui = parse_hex(text(ns, "eui64"));
  }
  // Repeats the size test because `eui` may now come from either key: 16 bytes for an NGUID, 8 for
  // an EUI-64. If neither fits, the vendor id stands alone.
  if (eui && (eui->size() == 8 || eui->size() == 16)) {
    SimIdentifier id;
    id.type = plat::kStorageIdTypeEui64;
    id.code_set = plat::kStorageIdCodeSetBinary;
    id.bytes = *eui;
    out.push_back(std::move(id));
  }
  return out;
}

std::vector<SimIdentifier> disk_identifiers(const Json& d) {
  bool present = false;
  auto out = explicit_identifiers(d, present);
  if (present) return out;
  const std::string wwid = text(d, "wwid");
  // rfind with position 0 is a prefix test. For this prefix the text after it replaces the name
  // built from vendor, product and serial.
  if (wwid.rfind("t10.", 0) == 0) {
    out.push_back(text_identifier(plat::kStorageIdTypeVendorId, wwid.substr(4)));
    return out;
  }
  out.push_back(text_identifier(plat::kStorageIdTypeVendorId,
                                text(d, "vendor") + " " + text(d, "product") + " " + text(d, "serial")));
  if (wwid.rfind("naa.", 0) == 0 || wwid.rfind("eui.", 0) == 0) {
    // If the digits do not parse, control falls through and the whole text, prefix included, is
    // shown as a name string.
    if (auto bytes = parse_hex(wwid.substr(4))) {
      SimIdentifier id;
      id.type = wwid[0] == 'n' ? plat::kStorageIdTypeFcphName : plat::kStorageIdTypeEui64;
      id.code_set = plat::kStorageIdCodeSetBinary;
      id.bytes = std::move(*bytes);
      out.push_back(std::move(id));
      return out;
    }
  }
  if (!wwid.empty()) out.push_back(text_identifier(plat::kStorageIdTypeScsiNameString, wwid, plat::kStorageIdCodeSetUtf8));
  return out;
}

QueryAnswer answer_device_id(const std::vector<SimIdentifier>& ids, std::span<std::uint8_t> out) {
  // Starts with the fixed head up to `identifiers`, not the full structure size, because the first
  // identifier begins at that offset. The head is filled in after the loop, once the total is
  // known.
  std::vector<std::uint8_t> buf(offsetof(plat::StorageDeviceIdDescriptor, identifiers), 0);
  for (const auto& id : ids) {
    const std::size_t start = buf.size();
    const std::size_t len = plat::kStorageIdentifierHeadSize + id.bytes.size();
    // Rounds up to a multiple of 4 so that the next identifier starts aligned: 17 becomes 20. The
    // padding is zero, while `identifier_size` keeps the true length.
    const std::size_t next = (len + 3) & ~std::size_t(3);
    buf.resize(start + next, 0);
    plat::StorageIdentifier h{};
    h.code_set = id.code_set;
    h.type = id.type;
    h.identifier_size = static_cast<std::uint16_t>(id.bytes.size());
    // The last identifier gets an offset as well, so a reader has to stop by
    // `number_of_identifiers`.
    h.next_offset = static_cast<std::uint16_t>(next);
    h.association = id.association;
    std::memcpy(buf.data() + start, &h, plat::kStorageIdentifierHeadSize);
    std::memcpy(buf.data() + start + plat::kStorageIdentifierHeadSize, id.bytes.data(), id.bytes.size());
  }
  plat::StorageDeviceIdDescriptor head{};
  head.version = plat::kStorageDeviceIdDescriptorVersion;
  // The full size is stated even if `out` is smaller. A caller can pass a short buffer, read the
  // size and ask again; the short answer still counts as success.
  head.size = static_cast<std::uint32_t>(buf.size());
  head.number_of_identifiers = static_cast<std::uint32_t>(ids.size());
  std::memcpy(buf.data(), &head, offsetof(plat::StorageDeviceIdDescriptor, identifiers));
  std::fill(out.begin(), out.end(), 0);
  const std::size_t n = std::min(out.size(), buf.size());
  std::memcpy(out.data(), buf.data(), n);
  return {true, 0, static_cast<std::uint32_t>(n)};
}

QueryAnswer answer_device_descriptor(const std::string& vendor, const std::string& product, const std::string& revision,
                                     const std::string& serial, std::uint32_t bus_type, std::span<std::uint8_t> out) {
  std::vector<std::uint8_t> buf(sizeof(plat::StorageDeviceDescriptor), 0);
  // Appends a zero-terminated string and returns its offset from the start of the descriptor. With
  // a structure of S bytes, vendor "ATA" lands at S and the product at S + 4. Empty text still
  // gets an offset, to a lone zero.
  auto add = [&](const std::string& s) -> std::uint32_t {
    const auto off = static_cast<std::uint32_t>(buf.size());
    buf.insert(buf.end(), s.begin(), s.end());
    buf.push_back(0);
    return off;
  };
  plat::StorageDeviceDescriptor d{};
  d.version = plat::kStorageDeviceDescriptorVersion;
  d.vendor_id_offset = add(vendor);
  d.product_id_offset = add(product);
  d.product_revision_offset = add(revision);
  d.serial_number_offset = add(serial);
  d.bus_type = bus_type;
  d.command_queueing = 1;
  // Has to follow the four add() calls, since they grow the buffer. As with the identifiers, the
  // size is the full one even when the copy below is cut.
  d.size = static_cast<std::uint32_t>(buf.size());
  std::memcpy(buf.data(), &d, sizeof(d));
  std::fill(out.begin(), out.end(), 0);
  const std::size_t n = std::min(out.size(), buf.size());
  std::memcpy(out.data(), buf.data(), n);
  return {true, 0, static_cast<std::uint32_t>(n)};
}

}  // namespace sim
