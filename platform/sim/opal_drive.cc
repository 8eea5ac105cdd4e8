/*
 * Simulates the TCG Opal side of a drive: security sends carry ComPackets in, and security
 * receives fetch the answers. transfer() reads the drive's settings from a world snapshot, checks
 * protocol and ComID, and hands a send to command(), which unwraps the headers, splits the body
 * into tokens and starts a session, ends one or sets the global range. The reply waits in the
 * per-drive state until a receive collects it, so a host must send first and then poll. A
 * successful Set writes the lock flag back to the world, where later discovery answers pick it up.
 * A mutex guards the drive states and the exchange log.
 */
#include "sim/opal_drive.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>

#include "sim/machine.h"
#include "sim/world_edit.h"

namespace sim {

using plat::WinError;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Uid = std::array<std::uint8_t, 8>;

constexpr std::uint8_t kProtocolTcg = 1;
// Discovery is read through this fixed ComID; session traffic uses the base ComID from the
// settings.
constexpr std::uint16_t kLevel0ComId = 0x0001;

// UIDs are 8 raw bytes as they appear on the wire. They name the invoking object, the method or
// the authority of a call, and are compared byte for byte.
constexpr Uid kSmUid = {0, 0, 0, 0, 0, 0, 0, 0xFF};
constexpr Uid kStartSessionUid = {0, 0, 0, 0, 0, 0, 0xFF, 0x02};
constexpr Uid kSyncSessionUid = {0, 0, 0, 0, 0, 0, 0xFF, 0x03};
constexpr Uid kLockingSpUid = {0, 0, 0x02, 0x05, 0, 0, 0, 0x02};
constexpr Uid kAdmin1Uid = {0, 0, 0, 0x09, 0, 0x01, 0, 0x01};
constexpr Uid kGlobalRangeUid = {0, 0, 0x08, 0x02, 0, 0, 0, 0x01};
constexpr Uid kSetUid = {0, 0, 0, 0x06, 0, 0, 0, 0x17};

// Method status codes.
constexpr std::uint8_t kSuccess = 0x00;
constexpr std::uint8_t kNotAuthorized = 0x01;
constexpr std::uint8_t kSpBusy = 0x03;
constexpr std::uint8_t kInvalidParameter = 0x0C;

const char* status_name(std::uint8_t s) {
  switch (s) {
    case kSuccess: return "SUCCESS";
    case kNotAuthorized: return "NOT_AUTHORIZED";
    case kSpBusy: return "SP_BUSY";
    case kInvalidParameter: return "INVALID_PARAMETER";
    default: return "FAIL";
  }
}

// Packet headers are big-endian, unlike the little-endian NVMe structures. Bytes are widened
// before the shift because a byte of 0x80 or more shifted by 24 would overflow an int.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
// Overwrites in place, so the buffer must already reach past `off`.
void put16(Bytes& b, std::size_t off, std::uint16_t v) {
  b[off] = std::uint8_t(v >> 8);
  b[off + 1] = std::uint8_t(v);
}
void put32(Bytes& b, std::size_t off, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = std::uint8_t(v >> (24 - 8 * i));
}

// ---- the drive's token reader ------------------------------------------------------------------

struct Token {
  enum Kind { uint, sint, bytes, start_list, end_list, start_name, end_name, call, end_of_data, end_of_session, empty };
  Kind kind = empty;
  // Holds the number of an integer token. For `sint` these are the raw bits without sign
  // extension.
  std::uint64_t value = 0;
  Bytes data;
};

// Splits a SubPacket body into tokens; nullopt (with `why`) for data the drive cannot read.
std::optional<std::vector<Token>> tokenize(std::span<const std::uint8_t> body, std::string& why) {
  std::vector<Token> out;
  std::size_t i = 0;
  // Reads one atom at `i` with `header` bytes of prefix and `n` bytes of data, then moves `i` past
  // it. It returns false with `why` set if the atom does not fit.
  auto atom = [&](bool is_bytes, bool is_signed, std::size_t header, std::size_t n) -> bool {
    if (i + header + n > body.size()) {
      why = "atom runs past the body";
      return false;
    }
    Token t;
    const std::uint8_t* v = body.data() + i + header;
    if (is_bytes) {
      t.kind = Token::bytes;
      t.data.assign(v, v + n);
    } else {
      // The value is gathered into 64 bits, so longer integers are refused rather than losing
      // their top bytes. 82 10 01 is a short atom of 2 bytes and gives 0x1001 = 4097.
      if (n > 8) {
        why = "integer longer than 8 bytes";
        return false;
      }
      t.kind = is_signed ? Token::sint : Token::uint;
      for (std::size_t k = 0; k < n; ++k) t.value = (t.value << 8) | v[k];
    }
    out.push_back(std::move(t));
    i += header + n;
    return true;
  };
  while (i < body.size()) {
    const std::uint8_t b = body[i];
    if (b <= 0x7F) {  // tiny atom
      Token t;
      // One byte holds both kind and value: 0x00 to 0x3F are the unsigned numbers 0 to 63, and
      // 0x40 to 0x7F are signed.
      t.kind = b <= 0x3F ? Token::uint : Token::sint;
      t.value = b & 0x3F;
      out.push_back(t);
      ++i;
    } else if (b <= 0xBF) {  // short atom
      // The low four bits are the length, bit 0x20 marks bytes and bit 0x10 a signed integer. A
      // UID therefore starts with A8: bytes, length 8.
      if (!atom(b & 0x20, b & 0x10, 1, b & 0x0F)) return std::nullopt;
    } else if (b <= 0xDF) {  // medium atom
      // The second length byte must exist before it is read; the data itself is checked in the
      // lambda.
      if (i + 1 >= body.size()) {
        why = "medium atom header cut short";
        return std::nullopt;
      }
      // The length has 11 bits, three here and eight in the next byte: D0 10 announces 16 bytes of
      // data.
      if (!atom(b & 0x10, b & 0x08, 2, (std::size_t(b & 0x07) << 8) | body[i + 1])) return std::nullopt;
    } else if (b <= 0xE3) {  // long atom
      if (i + 3 >= body.size()) {
        why = "long atom header cut short";
        return std::nullopt;
      }
      // Three length bytes, most significant first.
      const std::size_t n = (std::size_t(body[i + 1]) << 16) | (std::size_t(body[i + 2]) << 8) | body[i + 3];
      if (!atom(b & 0x02, b & 0x01, 4, n)) return std::nullopt;
    } else {
      Token t;
      switch (b) {
        case 0xF0: t.kind = Token::start_list; break;
        case 0xF1: t.kind = Token::end_list; break;
        case 0xF2: t.kind = Token::start_name; break;
        case 0xF3: t.kind = Token::end_name; break;
        case 0xF8: t.kind = Token::call; break;
        case 0xF9: t.kind = Token::end_of_data; break;
        case 0xFA: t.kind = Token::end_of_session; break;
        case 0xFF: t.kind = Token::empty; break;
        // One unknown control byte rejects the whole body, including the tokens already read.
        default:
          why = "unknown token";
          return std::nullopt;
      }
      out.push_back(t);
      ++i;
    }
  }
  return out;
}

// A cursor over the tokens for parsing by expectation: each read succeeds only if the next token
// has the wanted kind, and otherwise the cursor stays put. Chained with &&, the reads run left to
// right and stop at the first mismatch. It keeps a reference, so the token vector must outlive it.
class Reader {
 public:
  explicit Reader(const std::vector<Token>& t) : t_(t) {}
  bool at(Token::Kind k) const { return i_ < t_.size() && t_[i_].kind == k; }
  bool done() const { return i_ == t_.size(); }
  bool take(Token::Kind k) {
    if (!at(k)) return false;
    ++i_;
    return true;
  }
  // Callers test whether a number was there, not its value, so a 0 counts as read.
  std::optional<std::uint64_t> uint() {
    if (!at(Token::uint)) return std::nullopt;
    return t_[i_++].value;
  }
  std::optional<Bytes> bytes() {
    if (!at(Token::bytes)) return std::nullopt;
    return t_[i_++].data;
  }
  bool uid(const Uid& u) {
    auto b = bytes();
    // The four-iterator form compares lengths too, so a shorter or longer byte string does not
    // match. The token is consumed even when the comparison fails.
    return b && std::equal(b->begin(), b->end(), u.begin(), u.end());
  }
  // A status list of three unsigned integers.
  bool status_list() { return take(Token::start_list) && uint() && uint() && uint() && take(Token::end_list); }

 private:
  const std::vector<Token>& t_;
  std::size_t i_ = 0;
};

// ---- the drive's token writer ------------------------------------------------------------------

void put_uint(Bytes& b, std::uint64_t v) {
  // Mirrors the tiny atom in tokenize(): 63 is written as one byte, 64 as 81 40.
  if (v < 0x40) {
    b.push_back(std::uint8_t(v));
    return;
  }
  int n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  // `n` is the smallest byte count that holds the value, and it goes in the low bits: 4097 becomes
  // 82 10 01.
  b.push_back(std::uint8_t(0x80 | n));
  for (int k = n - 1; k >= 0; --k) b.push_back(std::uint8_t(v >> (8 * k)));
}

void put_bytes(Bytes& b, std::span<const std::uint8_t> v) {
  if (v.size() < 16) {
    b.push_back(std::uint8_t(0xA0 | v.size()));
  } else {
    // A medium atom whose upper length bits are zero, so `v` may have at most 255 bytes. The calls
    // here pass 8-byte UIDs, which take the short form above.
    b.push_back(0xD0);
    b.push_back(std::uint8_t(v.size()));
  }
  b.insert(b.end(), v.begin(), v.end());
}

// Closes a method reply: end of data, then a list of the status and two zeros. status_list() reads
// the same shape from the host.
void put_status(Bytes& b, std::uint8_t status) {
  for (std::uint8_t x : {std::uint8_t(0xF9), std::uint8_t(0xF0), status, std::uint8_t(0), std::uint8_t(0),
                         std::uint8_t(0xF1)}) {
    b.push_back(x);
  }
}

// One ComPacket with one Packet with one Data SubPacket.
Bytes compacket(std::uint16_t comid, std::uint32_t tsn, std::uint32_t hsn, const Bytes& body) {
  // The SubPacket header (12 bytes) plus body, rounded up to a multiple of 4. A body of 1 byte
  // gives 16, and the whole ComPacket is 44 + 16 = 60 bytes.
  const std::uint32_t p = (12 + static_cast<std::uint32_t>(body.size()) + 3) & ~3u;
  Bytes b(44 + p, 0);
  put16(b, 4, comid);
  // Each length leaves out its own header. After the 20-byte ComPacket header come 24 bytes of
  // Packet header and `p`, so the example above gets 40 here and 16 at offset 40.
  put32(b, 16, p + 24);
  put32(b, 20, tsn);
  put32(b, 24, hsn);
  put32(b, 40, p);
  // The true body length without padding, so a reader does not take the filler zeros for tokens.
  put32(b, 52, static_cast<std::uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), b.begin() + 56);
  return b;
}

std::optional<Bytes> from_hex(const std::string& s) {
  // Two digits per byte, so an odd count is refused; empty text gives empty bytes.
  if (s.size() % 2) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = nib(s[i]), lo = nib(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(std::uint8_t(hi << 4 | lo));
  }
  return out;
}

// The world entry of a device ("nvme:<id>" or "disk:<id>"), or null.
template <class J>
J* device_entry(J& world, const std::string& device) {
  if (device.rfind("nvme:", 0) == 0) {
    // stoll throws when the id has no leading number or is out of range. Such a name is treated as
    // an unknown device.
    try {
      return find_nvme_controller(world, std::stoll(device.substr(5)));
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  if (device.rfind("disk:", 0) == 0) {
    auto it = world.find("disks");
    if (it == world.end() || !it->is_array()) return nullptr;
    for (auto& d : *it) {
      // The object test comes first because value() throws on other JSON types.
      if (d.is_object() && d.value("id", std::string()) == device.substr(5)) return &d;
    }
  }
  return nullptr;
}

// What the world says of one drive.
struct Config {
  std::uint16_t ssc = 0x0203;
  std::uint16_t base_comid = 0x1000;
  bool locking_enabled = true;
  bool locked = true;
  Bytes pin;
  std::uint32_t max_compacket = 4096;
  int answer_after_polls = 0;
  std::uint32_t first_tsn = 4097;
  bool sync_params = false;
  bool refuse_set = false;
};

std::optional<Config> config_of(const Json& world, const std::string& device) {
  const Json* d = device_entry(world, device);
  if (!d) return std::nullopt;
  // A device without an "opal" object is not an Opal drive; transfer() then succeeds without
  // interpreting the data.
  auto it = d->find("opal");
  if (it == d->end() || !it->is_object()) return std::nullopt;
  const Json& o = *it;
  Config c;
  const std::string ssc = o.value("ssc", std::string("opal2"));
  // The number is the feature code shown in discovery. Unknown text gives 0, which makes level0()
  // leave that descriptor out.
  c.ssc = ssc == "opal2" ? 0x0203 : ssc == "opal1" ? 0x0200 : ssc == "enterprise" ? 0x0100 : 0;
  c.base_comid = o.value("base_comid", std::uint16_t(0x1000));
  c.locking_enabled = o.value("locking_enabled", true);
  c.locked = o.value("locked", true);
  // An absent or unreadable PIN becomes empty, which start_session() treats as "no PIN set".
  c.pin = from_hex(o.value("admin1_pin", std::string())).value_or(Bytes{});
  c.max_compacket = o.value("max_compacket_size", std::uint32_t(4096));
  c.answer_after_polls = o.value("answer_after_polls", 0);
  c.first_tsn = o.value("first_tsn", std::uint32_t(4097));
  c.sync_params = o.value("sync_params", false);
  c.refuse_set = o.value("refuse_set", false);
  return c;
}

// Level 0 Discovery: a 48-byte header and the feature descriptors.
Bytes level0(const Config& c) {
  Bytes b(48, 0);
  // Appends a 4-byte descriptor header and its data. The version goes in the upper half of the
  // third byte, and the length excludes the header: code 0x0203, version 2 and 16 data bytes start
  // with 02 03 20 10.
  auto feature = [&](std::uint16_t code, std::uint8_t version, Bytes data) {
    b.push_back(std::uint8_t(code >> 8));
    b.push_back(std::uint8_t(code));
    b.push_back(std::uint8_t(version << 4));
    b.push_back(std::uint8_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
  };
  Bytes tper(12, 0);
  tper[0] = 0x11;  // sync supported, streaming supported
  feature(0x0001, 1, tper);
  Bytes locking(12, 0);
  // Bit 0 is locking supported, bit 1 enabled, bit 2 locked and bit 3 media encryption. An enabled
  // and locked drive shows 0x0F, and 0x0B once unlocked.
  locking[0] = std::uint8_t(0x01 | (c.locking_enabled ? 0x02 : 0) | (c.locked ? 0x04 : 0) | 0x08);
  feature(0x0002, 1, locking);
  Bytes geometry(28, 0);
  geometry[0] = 1;   // alignment required
  geometry[10] = 2;  // logical block size 512
  geometry[19] = 8;  // alignment granularity 8 blocks
  feature(0x0003, 1, geometry);
  if (c.ssc) {
    Bytes ssc(16, 0);
    // Tells the host which ComID to use for sessions; command() and transfer() drop or refuse
    // others.
    ssc[0] = std::uint8_t(c.base_comid >> 8);
    ssc[1] = std::uint8_t(c.base_comid);
    ssc[3] = 1;  // one ComID
    if (c.ssc == 0x0203) {
      ssc[6] = 4;  // Locking SP admin authorities
      ssc[8] = 8;  // Locking SP user authorities
    }
    feature(c.ssc, c.ssc == 0x0203 ? 2 : 1, ssc);
    if (c.ssc == 0x0203) feature(0x0202, 1, Bytes(12, 0));
  }
  Bytes& hdr = b;
  // Must come after the last feature, since it depends on the final size. The field leaves out its
  // own 4 bytes: with "opal2" the answer has 148 bytes and says 144.
  put32(hdr, 0, static_cast<std::uint32_t>(b.size() - 4));
  put32(hdr, 4, 1);  // data structure revision
  return b;
}

// The pair of session numbers is what later packets are matched against. `write` comes from
// StartSession, and without it Set is refused.
struct Session {
  std::uint32_t tsn = 0;
  std::uint32_t hsn = 0;
  bool write = false;
};

// Lives as long as the OpalDrives object and is created at a device's first transfer. It holds one
// session and one waiting answer at most.
struct DriveState {
  std::optional<Session> session;
  // Empty until the first successful StartSession, then counts up across sessions.
  std::optional<std::uint32_t> next_tsn;
  Bytes pending;  // the answer that waits for the next receive
  // How many receives still get "not ready" before `pending` is handed out.
  int polls_left = 0;
};

struct Registry {
  // Guards `map` alone. The pointers in it are weak, so being listed here does not keep a
  // machine's drives alive.
  std::mutex mu;
  std::map<const Machine*, std::weak_ptr<OpalDrives>> map;
};
Registry& registry() {
  // Allocated once and not freed, so it can still be used while other static objects are being
  // destroyed.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

struct OpalDrives::Impl {
  explicit Impl(Machine& m) : machine(m) {}
  Machine& machine;
  // Guards `drives` and `log`. The helpers below do not take it; transfer() already holds it when
  // it calls them.
  mutable std::mutex mu;
  std::map<std::string, DriveState> drives;
  std::vector<OpalExchange> log;

  void record(const OpalTransfer& t, std::uint32_t length, std::string what) {
    OpalExchange e;
    e.device = t.device;
    e.send = t.send;
    e.protocol = t.protocol;
    e.comid = t.comid;
    e.length = length;
    e.at = machine.clock().steady_now();
    e.what = std::move(what);
    log.push_back(std::move(e));
  }

  void set_locked(const std::string& device, bool locked) {
    machine.world().update([&](Json& w) {
      // Looks the entry up again in the world being edited, because the settings in use came from
      // an earlier snapshot. The result tells whether anything was changed.
      Json* d = device_entry(w, device);
      if (!d || !d->contains("opal")) return false;
      (*d)["opal"]["locked"] = locked;
      return true;
    });
  }

  // Reads one sent ComPacket and prepares the answer; returns what the drive made of it.
  std::string command(const Config& c, DriveState& s, const OpalTransfer& t);
  std::string start_session(const Config& c, DriveState& s, std::uint16_t comid, Reader& r);
  std::string set(const Config& c, DriveState& s, std::uint16_t comid, Reader& r, const std::string& device);
};

std::string OpalDrives::Impl::command(const Config& c, DriveState& s, const OpalTransfer& t) {
  const Bytes& d = t.data;
  // 20 bytes of ComPacket header, 24 of Packet header and 12 of SubPacket header. This makes the
  // fixed offsets up to 55 readable below.
  if (d.size() < 56) return "dropped: shorter than the three headers";
  const std::uint16_t comid = be16(&d[4]);
  // Lengths are kept in 64 bits so that adding a header size to a value near 4 GiB cannot wrap and
  // slip past the checks.
  const std::uint64_t cp_len = be32(&d[16]);
  if (comid != c.base_comid) return "dropped: ComPacket for another ComID";
  if (cp_len + 20 > d.size()) return "dropped: ComPacket length beyond the transfer";
  const std::uint32_t tsn = be32(&d[20]);
  const std::uint32_t hsn = be32(&d[24]);
  const std::uint64_t p_len = be32(&d[40]);
  // Both sides are measured from the start of the transfer, so each layer must end within the one
  // around it. For a 1-byte body with lengths 40, 16 and 1, the ends are 60, 60 and 57.
  if (p_len + 44 > cp_len + 20) return "dropped: Packet length beyond the ComPacket";
  if (be16(&d[50]) != 0) return "dropped: not a data SubPacket";
  const std::uint64_t sp_len = be32(&d[52]);
  if (sp_len + 56 > p_len + 44) return "dropped: SubPacket length beyond the Packet";
  std::string why;
  // The whole body is split before any of it is acted on, so unreadable tokens cannot leave a
  // session half changed.
  auto tokens = tokenize(std::span<const std::uint8_t>(d.data() + 56, sp_len), why);
  if (!tokens) return "dropped: " + why;
  Reader r(*tokens);

  // Zero in both numbers addresses the session manager. An open session cannot have that pair,
  // because start_session() refuses a host number of 0.
  if (tsn == 0 && hsn == 0) return start_session(c, s, comid, r);
  // Both numbers must match. set() relies on this test, as it uses `s.session` without checking
  // it.
  if (!s.session || s.session->tsn != tsn || s.session->hsn != hsn) return "dropped: no such session";
  if (r.take(Token::end_of_session)) {
    if (!r.done()) return "dropped: tokens after the end of session";
    // Saved first because the reset destroys the session it is read from.
    const std::uint32_t closed = s.session->tsn;
    s.session.reset();
    s.pending = compacket(comid, tsn, hsn, Bytes{0xFA});
    return "EndSession tsn " + std::to_string(closed);
  }
  return set(c, s, comid, r, t.device);
}

std::string OpalDrives::Impl::start_session(const Config& c, DriveState& s, std::uint16_t comid, Reader& r) {
  // A call that is malformed is dropped without an answer, so the host's next receive finds
  // nothing. A well-formed call that is refused gets a reply with a status instead.
  if (!(r.take(Token::call) && r.uid(kSmUid) && r.uid(kStartSessionUid) && r.take(Token::start_list))) {
    return "dropped: not a Session Manager call";
  }
  const auto hsn = r.uint();
  const auto sp = r.bytes();
  const auto write = r.uint();
  // The host number goes into a 32-bit header field, so larger values are turned away here and the
  // later cast loses nothing.
  if (!hsn || !sp || !write || *hsn == 0 || *hsn > UINT32_MAX) return "dropped: StartSession parameters";
  std::optional<Bytes> challenge;
  std::optional<Bytes> authority;
  // Named parameters may come in any order, and a repeated one replaces the earlier value. Names
  // other than 0 and 3 are accepted and ignored as long as their value is bytes.
  while (r.take(Token::start_name)) {
    const auto name = r.uint();
    auto value = r.bytes();
    if (!name || !value || !r.take(Token::end_name)) return "dropped: StartSession named parameter";
    if (*name == 0) challenge = std::move(value);
    else if (*name == 3) authority = std::move(value);
  }
  if (!(r.take(Token::end_list) && r.take(Token::end_of_data) && r.status_list() && r.done())) {
    return "dropped: StartSession call not closed";
  }

  std::uint8_t status = kSuccess;
  // The order of these tests decides which status is reported: a wrong SP comes before authority
  // and PIN, and "busy" is told only to a caller whose credentials were right.
  if (!std::equal(sp->begin(), sp->end(), kLockingSpUid.begin(), kLockingSpUid.end())) {
    status = kInvalidParameter;
  } else if (!authority || !std::equal(authority->begin(), authority->end(), kAdmin1Uid.begin(), kAdmin1Uid.end())) {
    status = kNotAuthorized;
  } else if (c.pin.empty() ? challenge.has_value() : (!challenge || *challenge != c.pin)) {
    // With a PIN set, the challenge must equal it exactly. Without one, the host must leave the
    // challenge out; sending any is refused.
    status = kNotAuthorized;
  } else if (s.session) {
    // The open session stays as it is; the newcomer has to wait until it ends.
    status = kSpBusy;
  }

  Bytes body{0xF8};
  put_bytes(body, kSmUid);
  put_bytes(body, kSyncSessionUid);
  body.push_back(0xF0);
  std::uint32_t tsn = 0;
  if (status == kSuccess) {
    // `first_tsn` matters for the first session only. With the default, sessions get 4097, 4098
    // and so on.
    if (!s.next_tsn) s.next_tsn = c.first_tsn;
    tsn = (*s.next_tsn)++;
    s.session = Session{tsn, static_cast<std::uint32_t>(*hsn), *write != 0};
    put_uint(body, *hsn);
    put_uint(body, tsn);
    if (c.sync_params) {  // TransTimeout
      // A named parameter as the host must parse it: F2 03 82 75 30 F3, where 0x7530 is 30000.
      body.push_back(0xF2);
      put_uint(body, 3);
      put_uint(body, 30000);
      body.push_back(0xF3);
    }
  }
  // On refusal nothing was put between F0 and F1, so the host sees an empty parameter list
  // followed by the status.
  body.push_back(0xF1);
  put_status(body, status);
  // Sent with zero session numbers even on success, as it comes from the session manager; the new
  // numbers are in the body.
  s.pending = compacket(comid, 0, 0, body);
  if (status != kSuccess) return std::string("StartSession refused ") + status_name(status);
  return "StartSession ok tsn " + std::to_string(tsn);
}

std::string OpalDrives::Impl::set(const Config& c, DriveState& s, std::uint16_t comid, Reader& r,
                                  const std::string& device) {
  // The column list is nested: the method's parameter list holds the named parameter 1, whose
  // value is itself a list. The closing tokens below undo these levels in reverse.
  if (!(r.take(Token::call) && r.uid(kGlobalRangeUid) && r.uid(kSetUid) && r.take(Token::start_list) &&
        r.take(Token::start_name) && r.uint() == 1u && r.take(Token::start_list))) {
    return "dropped: not a Set of the global range";
  }
  std::optional<std::uint64_t> read_locked, write_locked;
  // Each pair is a column number and its new value. Columns 7 and 8 are the read and write locks;
  // others are read and ignored.
  while (r.take(Token::start_name)) {
    const auto column = r.uint();
    const auto value = r.uint();
    if (!column || !value || !r.take(Token::end_name)) return "dropped: Set value";
    if (*column == 7) read_locked = value;
    else if (*column == 8) write_locked = value;
  }
  if (!(r.take(Token::end_list) && r.take(Token::end_name) && r.take(Token::end_list) && r.take(Token::end_of_data) &&
        r.status_list() && r.done())) {
    return "dropped: Set call not closed";
  }
  std::uint8_t status = kSuccess;
  // A session opened without write access cannot change the range. This comes before the check
  // that at least one lock column was sent.
  if (c.refuse_set || !s.session->write) status = kNotAuthorized;
  else if (!read_locked && !write_locked) status = kInvalidParameter;

  // An empty result list; Set returns nothing but its status.
  Bytes body{0xF0, 0xF1};
  put_status(body, status);
  s.pending = compacket(comid, s.session->tsn, s.session->hsn, body);
  if (status != kSuccess) return std::string("Set refused ") + status_name(status);
  // A column that was not sent keeps the current state, for which the world has one flag. On a
  // locked drive, a Set of column 7 to 0 alone gives read 0 and write 1.
  const bool rl = read_locked.value_or(c.locked) != 0;
  const bool wl = write_locked.value_or(c.locked) != 0;
  // The single flag stays true while either lock is on, so the drive unlocks only when both end up
  // 0.
  set_locked(device, rl || wl);
  return "Set ReadLocked " + std::to_string(rl) + " WriteLocked " + std::to_string(wl) + " ok";
}

OpalDrives::OpalDrives(Machine& machine) : impl_(std::make_unique<Impl>(machine)) {}
// Defined here, where Impl is a complete type, as the unique_ptr needs for deleting it.
OpalDrives::~OpalDrives() = default;

std::shared_ptr<OpalDrives> OpalDrives::of(Machine& machine) {
  Registry& r = registry();
  std::lock_guard g(r.mu);
  auto it = r.map.find(&machine);
  // Gives nullptr both for a machine without an entry and for one whose drives are already gone.
  return it == r.map.end() ? nullptr : it->second.lock();
}

WinError OpalDrives::transfer(const OpalTransfer& t, std::span<std::uint8_t> out) {
  // One snapshot serves the whole call, so all settings used for this transfer belong to the same
  // state of the world.
  const auto world = impl_->machine.world().snapshot();
  std::lock_guard g(impl_->mu);
  const std::uint32_t length = t.send ? static_cast<std::uint32_t>(t.data.size()) : static_cast<std::uint32_t>(out.size());
  const auto cfg = config_of(*world, t.device);
  if (!cfg) {
    // Both directions succeed. For a receive `out` is left as the caller passed it, since nothing
    // is written here.
    impl_->record(t, length, t.send ? "taken" : "zeros");
    return 0;
  }
  DriveState& s = impl_->drives[t.device];
  if (t.protocol != kProtocolTcg) {
    impl_->record(t, length, "refused: security protocol " + std::to_string(t.protocol));
    return plat::kErrorInvalidParameter;
  }
  if (t.send) {
    if (t.comid != cfg->base_comid) {
      impl_->record(t, length, "refused: ComID " + std::to_string(t.comid));
      return plat::kErrorInvalidParameter;
    }
    if (length > cfg->max_compacket) {
      impl_->record(t, length, "refused: " + std::to_string(length) + " bytes, more than the drive takes");
      return plat::kErrorInvalidParameter;
    }
    // A new command discards an answer that was not collected. The refusals above return earlier
    // and leave it waiting.
    s.pending.clear();
    std::string what = impl_->command(*cfg, s, t);
    // The wait restarts for each new answer. With a setting of 2, two receives report "not ready"
    // and the third gets the data.
    if (!s.pending.empty()) s.polls_left = cfg->answer_after_polls;
    impl_->record(t, length, std::move(what));
    // The transfer succeeds even if the command was dropped; the host notices by receiving an
    // empty ComPacket. The reason is kept in the log.
    return 0;
  }

  // Discovery needs no session and does not disturb a waiting answer or its poll count.
  if (t.comid == kLevel0ComId) {
    const Bytes l0 = level0(*cfg);
    std::copy_n(l0.begin(), std::min(l0.size(), out.size()), out.begin());
    impl_->record(t, length, "level0");
    return 0;
  }
  if (t.comid != cfg->base_comid) {
    impl_->record(t, length, "refused: ComID " + std::to_string(t.comid));
    return plat::kErrorInvalidParameter;
  }
  // Just the ComPacket header with zero lengths, which tells the host that no payload follows.
  Bytes empty(20, 0);
  put16(empty, 4, cfg->base_comid);
  if (!s.pending.empty() && s.polls_left > 0) {
    --s.polls_left;
    put32(empty, 8, 1);  // outstanding data: the answer is not ready yet
    std::copy_n(empty.begin(), std::min(empty.size(), out.size()), out.begin());
    impl_->record(t, length, "not ready");
    return 0;
  }
  if (s.pending.empty()) {
    std::copy_n(empty.begin(), std::min(empty.size(), out.size()), out.begin());
    impl_->record(t, length, "nothing");
    return 0;
  }
  std::copy_n(s.pending.begin(), std::min(s.pending.size(), out.size()), out.begin());
  // An answer is handed out once; the next receive gets the empty ComPacket.
  s.pending.clear();
  impl_->record(t, length, "answer");
  return 0;
}

std::vector<OpalExchange> OpalDrives::exchanges() const {
  // Returns a copy made under the lock, so the caller can read it while transfers go on.
  std::lock_guard g(impl_->mu);
  return impl_->log;
}

std::vector<OpalExchange> OpalDrives::exchanges(const std::string& device) const {
  std::lock_guard g(impl_->mu);
  std::vector<OpalExchange> out;
  for (const auto& e : impl_->log) {
    if (e.device == device) out.push_back(e);
  }
  return out;
}

std::vector<std::string> OpalDrives::transcript(const std::string& device) const {
  std::vector<std::string> out;
  // The lock is taken inside exchanges() and must not be held here, since the mutex is not
  // recursive. Lines look like "send StartSession ok tsn 4097" or "recv answer".
  for (const auto& e : exchanges(device)) out.push_back((e.send ? "send " : "recv ") + e.what);
  return out;
}

void OpalDrives::clear_exchanges() {
  std::lock_guard g(impl_->mu);
  // Clears the log alone; sessions and waiting answers remain.
  impl_->log.clear();
}

bool OpalDrives::session_open(const std::string& device) const {
  std::lock_guard g(impl_->mu);
  // Uses find() so that asking about a device does not create a state for it.
  auto it = impl_->drives.find(device);
  return it != impl_->drives.end() && it->second.session.has_value();
}

namespace {

// Installed after the miniport ("miniport" < "opal_drive").
const ComponentRegistration kOpalRegistration("opal_drive", [](Machine& m) {
  auto mp = Miniport::of(m);
  // Transfers reach the drives through the miniport, so a machine without one gets no Opal
  // support.
  if (!mp) return;
  auto drives = std::make_shared<OpalDrives>(m);
  // The responder holds a strong pointer, so the drives live as long as it does. They keep a
  // reference to the machine and must not be used after it is gone.
  mp->set_opal_responder([drives](const OpalTransfer& t, std::span<std::uint8_t> out) { return drives->transfer(t, out); });
  Registry& r = registry();
  std::lock_guard g(r.mu);
  // Drops entries whose drives are gone, so the map does not grow as machines come and go. erase()
  // returns the next position, which keeps the loop valid.
  for (auto it = r.map.begin(); it != r.map.end();) {
    it = it->second.expired() ? r.map.erase(it) : std::next(it);
  }
  r.map[&m] = drives;
});

}  // namespace

}  // namespace sim
