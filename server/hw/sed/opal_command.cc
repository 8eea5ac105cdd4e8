/*
 * Builds the byte buffers of TCG Opal commands that open a session, set the locks of the global
 * range and end a session, and derives the host challenge from a password. A constructor fixes the
 * session numbers, the ComID and, for method calls, the table indexes of the object and method.
 * Build then fills the payload, and Encode wraps it in the ComPacket, Packet and SubPacket
 * headers, so Build has to run before Encode for commands that have one. The UID tables are
 * constant and shared by all commands.
 */
#include "hw/sed/opal_command.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <map>

#include "common/errors.h"

namespace {

using Table = std::map<int, OpalUid>;

// UIDs that the TCG Storage core architecture, the Opal SSC and the Enterprise SSC assign.
const Table& object_table() {
  // The key is the index that opal_object_uid() takes, so a row keeps its number; new rows go at
  // the end.
  static const Table t = {
      {0, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF}},   // SMUID
      {1, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},   // ThisSP
      {2, {0x00, 0x00, 0x02, 0x05, 0x00, 0x00, 0x00, 0x01}},   // Admin SP
      {3, {0x00, 0x00, 0x02, 0x05, 0x00, 0x00, 0x00, 0x02}},   // Locking SP
      {4, {0x00, 0x00, 0x02, 0x05, 0x00, 0x01, 0x00, 0x01}},   // Locking SP (Enterprise SSC)
      {5, {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x01}},   // Anybody
      {6, {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x06}},   // SID
      {7, {0x00, 0x00, 0x00, 0x09, 0x00, 0x01, 0x00, 0x01}},   // Admin1
      {8, {0x00, 0x00, 0x00, 0x09, 0x00, 0x03, 0x00, 0x01}},   // User1
      {9, {0x00, 0x00, 0x00, 0x09, 0x00, 0x03, 0x00, 0x02}},   // User2
      {10, {0x00, 0x00, 0x00, 0x09, 0x00, 0x01, 0xFF, 0x01}},  // PSID
      {11, {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x80, 0x01}},  // BandMaster0 (Enterprise)
      {12, {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x84, 0x01}},  // EraseMaster (Enterprise)
      {13, {0x00, 0x00, 0x08, 0x02, 0x00, 0x00, 0x00, 0x01}},  // Locking GlobalRange
      {14, {0x00, 0x00, 0x08, 0x02, 0x00, 0x03, 0x00, 0x01}},  // Locking Range1
      {15, {0x00, 0x00, 0x08, 0x02, 0x00, 0x03, 0x00, 0x02}},  // Locking Range2
      {16, {0x00, 0x00, 0x08, 0x02, 0x00, 0x03, 0x00, 0x03}},  // Locking Range3
      {17, {0x00, 0x00, 0x08, 0x02, 0x00, 0x03, 0x00, 0x04}},  // Locking Range4
      {18, {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xE0, 0x01}},  // ACE Locking Range1 Set RdLocked
      {19, {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xE8, 0x01}},  // ACE Locking Range1 Set WrLocked
      {20, {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xE0, 0x00}},  // ACE Locking GlobalRange Set RdLocked
      {21, {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xE8, 0x00}},  // ACE Locking GlobalRange Set WrLocked
      {22, {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xF8, 0x01}},  // ACE MBRControl Set DoneToDOR
      {23, {0x00, 0x00, 0x08, 0x03, 0x00, 0x00, 0x00, 0x01}},  // MBRControl
      {24, {0x00, 0x00, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00}},  // MBR table
      {25, {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00}},  // Authority table
      {26, {0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x00}},  // C_PIN table
      {27, {0x00, 0x00, 0x08, 0x01, 0x00, 0x00, 0x00, 0x01}},  // LockingInfo row
      {28, {0x00, 0x00, 0x08, 0x01, 0x00, 0x00, 0x00, 0x00}},  // LockingInfo table
      {29, {0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x84, 0x02}},  // C_PIN MSID
      {30, {0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x01}},  // C_PIN SID
      {31, {0x00, 0x00, 0x00, 0x0B, 0x00, 0x01, 0x00, 0x01}},  // C_PIN Admin1
      {32, {0x00, 0x00, 0x0C, 0x05, 0xFF, 0xFF, 0xFF, 0xFF}},  // half-UID Authority object reference
      {33, {0x00, 0x00, 0x04, 0x0E, 0xFF, 0xFF, 0xFF, 0xFF}},  // half-UID Boolean ACE
      {34, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},  // eight FF bytes
  };
  return t;
}

const Table& method_table() {
  // Get and Set appear twice, in rows 4 and 5 for the Enterprise SSC and in rows 11 and 12
  // otherwise; a command has to pick the row that suits the drive's SSC.
  static const Table t = {
      {0, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x01}},   // Properties
      {1, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x02}},   // StartSession
      {2, {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x02, 0x02}},   // Revert
      {3, {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x02, 0x03}},   // Activate
      {4, {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x06}},   // Get (Enterprise)
      {5, {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x07}},   // Set (Enterprise)
      {6, {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x08}},   // Next
      {7, {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x0C}},   // EAuthenticate
      {8, {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x0D}},   // GetACL
      {9, {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x10}},   // GenKey
      {10, {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x11}},  // RevertSP
      {11, {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x16}},  // Get
      {12, {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x17}},  // Set
      {13, {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x1C}},  // Authenticate
      {14, {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x06, 0x01}},  // Random
      {15, {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x08, 0x03}},  // Erase
  };
  return t;
}

// Both tables exist before the service's main function runs.
[[maybe_unused]] const bool kTablesBuilt = (object_table(), method_table(), true);

// Header fields are big-endian whatever the host's byte order: 0x1234 is stored as 12 34. The
// caller provides the room.
void put_be16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// HostSessionID and the other parameter names of StartSession, Set's Values, the Locking table's
// columns.
constexpr uint8_t kParamHostChallenge = 0;
// The name numbers of the optional StartSession parameters; the required ones carry no name and
// are known by their position.
constexpr uint8_t kParamHostSigningAuthority = 3;
constexpr uint8_t kParamValues = 1;
constexpr uint8_t kColumnReadLocked = 7;
constexpr uint8_t kColumnWriteLocked = 8;

}  // namespace

// This ties the row constants to the numbers written here and does not count the tables, so a new
// row means changing table, constant and assertion together.
static_assert(kOpalObjectRows == 35 && kOpalMethodRows == 16);

// An index without a row makes at() throw std::out_of_range. The reference stays valid because the
// table is a function-local static.
const OpalUid& opal_object_uid(int index) { return object_table().at(index); }
const OpalUid& opal_method_uid(int index) { return method_table().at(index); }

// ---- ComPacket ---------------------------------------------------------------------------------

COpalCommand::COpalCommand(uint32_t hsn, uint32_t tsn, uint16_t comid) : comid_(comid), hsn_(hsn), tsn_(tsn) {}

// A command whose body is not a method call supplies its own version, as CCmdEndSession does. The
// bytes written must equal BodySize(), or Encode gives 0.
size_t COpalCommand::EncodeBody(uint8_t* buffer, size_t capacity) { return payload_.Encode(buffer, capacity); }

// Uses the padding_ that Encode has just worked out, 0 to 3 bytes, and relies on Encode's capacity
// check for the room.
size_t COpalCommand::EncodePadding(uint8_t* buffer) {
  std::memset(buffer, 0, padding_);
  return padding_;
}

size_t COpalCommand::BodySize() { return payload_.Size(); }

// Each Build calls this right after clearing the payload, so the call is addressed afresh from the
// indexes set in the constructor.
void COpalCommand::set_call_uids() {
  payload_.invoking_uid() = COpalDataAtom(opal_object_uid(object_index_));
  payload_.method_uid() = COpalDataAtom(opal_method_uid(method_index_));
}

size_t COpalCommand::Encode(uint8_t* buffer, size_t capacity) {
  const size_t body = BodySize();
  // The upper limit keeps the 32-bit sums below from wrapping: the largest is p + 44, at most 59
  // more than the body.
  if (body == 0 || body > UINT32_MAX - 64) return 0;
  const uint32_t b = static_cast<uint32_t>(body);
  // A body of 50 bytes gives p = 65 & ~3 = 64, so 2 bytes of padding and a total of 108: 56 bytes
  // of headers, 50 of body, 2 of padding.
  const uint32_t p = (b + 15) & ~3u;  // SubPacket header, body and padding: a multiple of 4
  padding_ = p - 12 - b;
  total_ = p + 44;
  // padding_ and total_ are already set here, so they hold the sizes for this body even when a
  // null or short buffer makes the call return 0.
  if (!buffer || capacity < total_) return 0;

  // Clearing all three headers first leaves the reserved fields, and those not written below such
  // as the sequence number, at zero.
  std::memset(buffer, 0, kOpalComPacketHeader + kOpalPacketHeader + kOpalSubPacketHeader);
  // ComPacket: reserved, ComID, ComID extension, outstanding data, minimum transfer, length.
  put_be16(buffer + 4, comid_);
  // Counts what follows the ComPacket header: the 24 bytes of the Packet header plus p. For the
  // body of 50 that is 88, and 20 more make the total of 108.
  put_be32(buffer + 16, p + 24);
  // Packet: TPer session number, host session number, sequence number, reserved, acknowledgement
  // type, acknowledgement, length.
  put_be32(buffer + 20, tsn_);
  put_be32(buffer + 24, hsn_);
  // This length includes the padding, while the SubPacket length below leaves it out, which lets
  // the receiver tell where the body ends.
  put_be32(buffer + 40, p);
  // Data SubPacket: reserved, kind 0, length.
  put_be32(buffer + 52, b);

  size_t pos = kOpalComPacketHeader + kOpalPacketHeader + kOpalSubPacketHeader;
  const size_t written = EncodeBody(buffer + pos, capacity - pos);
  // The lengths in the headers were written from BodySize(), so a body of another size would
  // contradict them. The buffer is then partly filled and must not be sent.
  if (written != body) return 0;
  pos += written;
  pos += EncodePadding(buffer + pos);
  return pos;
}

// ---- StartSession ------------------------------------------------------------------------------

CCmdStartSession::CCmdStartSession(uint16_t comid) : COpalCommand(0, 0, comid) {
  object_index_ = kOpalObjSMUID;
  method_index_ = kOpalMethodStartSession;
}

int32_t CCmdStartSession::Build(uint32_t hsn, int sp, int authority, bool write, const char* password) {
  return Build(hsn, sp, authority, write, password, COpalPwdHash_OpenSSL());
}

int32_t CCmdStartSession::Build(uint32_t hsn, int sp, int authority, bool write, const char* password,
                                const COpalPwdHash& hash) {
  payload_.Clear();
  std::array<uint8_t, kOpalChallengeLength> challenge{};
  // A null or empty password opens the session without a challenge; the signing authority is still
  // named.
  const bool with_challenge = password && password[0] != '\0';
  // The derivation runs before anything is appended, so a failure leaves the cleared payload and
  // not half a call.
  if (with_challenge && opal_host_challenge(password, challenge, hash) != 0) return kErrFailed;

  set_call_uids();
  COpalList& params = payload_.params();
  // Host session number, SP and write flag are recognised by position, so their order must not
  // change; named parameters follow them.
  params.Append(std::make_unique<COpalDataAtom>(COpalDataAtom::UInt32(hsn)));
  params.Append(std::make_unique<COpalDataAtom>(opal_object_uid(sp)));
  params.Append(std::make_unique<COpalDataAtom>(uint8_t(write ? 1 : 0)));
  if (with_challenge) {
    params.Append(std::make_unique<COpalNamePair>(
        kParamHostChallenge, std::make_unique<COpalDataAtom>(challenge.data(), challenge.size())));
    // OPENSSL_cleanse is used because the compiler may drop a plain memset on an array that is not
    // read again.
    OPENSSL_cleanse(challenge.data(), challenge.size());
  }
  params.Append(std::make_unique<COpalNamePair>(kParamHostSigningAuthority,
                                                std::make_unique<COpalDataAtom>(opal_object_uid(authority))));
  return 0;
}

// ---- Set of the global range -------------------------------------------------------------------

CLockGlobalRange::CLockGlobalRange(uint32_t hsn, uint32_t tsn, uint16_t comid) : COpalCommand(hsn, tsn, comid) {
  object_index_ = kOpalObjGlobalRange;
  method_index_ = kOpalMethodSet;
}

// Sends Values = [7 = read_locked, 8 = write_locked] and leaves the other columns of the range as
// they are. Build(0, 1) keeps reading open and blocks writing. The bytes go in as given, without a
// range check.
void CLockGlobalRange::Build(uint8_t read_locked, uint8_t write_locked) {
  payload_.Clear();
  set_call_uids();
  auto values = std::make_unique<COpalList>();
  values->Append(std::make_unique<COpalNamePair>(kColumnReadLocked, std::make_unique<COpalDataAtom>(read_locked)));
  values->Append(std::make_unique<COpalNamePair>(kColumnWriteLocked, std::make_unique<COpalDataAtom>(write_locked)));
  payload_.params().Append(std::make_unique<COpalNamePair>(kParamValues, std::move(values)));
}

// ---- EndSession ----------------------------------------------------------------------------

CCmdEndSession::CCmdEndSession(uint32_t hsn, uint32_t tsn, uint16_t comid) : COpalCommand(hsn, tsn, comid) {}

size_t CCmdEndSession::EncodeBody(uint8_t* buffer, size_t capacity) {
  if (!buffer || capacity < 1) return 0;
  // The body is this single token with no method call around it, so the payload is not used.
  // Encode adds 3 bytes of padding, which makes 60 bytes in all.
  buffer[0] = kOpalEndOfSession;
  return 1;
}

// ---- key derivation ----------------------------------------------------------------------------

const std::array<uint8_t, 20>& opal_session_salt() {
  // "Tarvo-SED-Admin1-Key"
  static const std::array<uint8_t, 20> salt = {0x54, 0x61, 0x72, 0x76, 0x6F, 0x2D, 0x53, 0x45, 0x44, 0x2D,
                                               0x41, 0x64, 0x6D, 0x69, 0x6E, 0x31, 0x2D, 0x4B, 0x65, 0x79};
  return salt;
}

int32_t COpalPwdHash_OpenSSL::Derive(const uint8_t* password, size_t password_length, uint32_t iterations,
                                     const uint8_t* salt, size_t salt_length, uint8_t* out,
                                     size_t out_length) const {
  // A request for no bytes succeeds before any other argument is looked at.
  if (out_length == 0) return 0;
  // OpenSSL takes the lengths and the count as int, so larger values would turn negative in the
  // casts below. A null password or salt is accepted only with length 0.
  if (!out || iterations == 0 || iterations > INT_MAX || password_length > INT_MAX || salt_length > INT_MAX ||
      out_length > INT_MAX || (password_length && !password) || (salt_length && !salt)) {
    return kErrFailed;
  }
  static const char kEmpty = 0;
  // The data() of an empty vector may be null, so an empty input points at kEmpty instead, with
  // length 0.
  const char* pass = password_length ? reinterpret_cast<const char*>(password) : &kEmpty;
  const unsigned char* s = salt_length ? salt : reinterpret_cast<const unsigned char*>(&kEmpty);
  if (PKCS5_PBKDF2_HMAC_SHA1(pass, static_cast<int>(password_length), s, static_cast<int>(salt_length),
                             static_cast<int>(iterations), static_cast<int>(out_length), out) != 1) {
    OPENSSL_cleanse(out, out_length);
    return kErrFailed;
  }
  return 0;
}

int32_t COpalPwdHash_OpenSSL::DeriveInto(const std::vector<uint8_t>& password, uint32_t iterations,
                                         const std::vector<uint8_t>& salt, std::vector<uint8_t>& out) const {
  // The size of out on entry chooses the key length: empty or 20 bytes become 32, while 48 stay
  // 48.
  if (out.size() < 32) out.resize(32);
  return Derive(password.data(), password.size(), iterations, salt.data(), salt.size(), out.data(), out.size());
}

int32_t opal_host_challenge(const char* password, std::array<uint8_t, kOpalChallengeLength>& out,
                            const COpalPwdHash& hash) {
  out.fill(0);
  // Null is an error here, but an empty string is derived like any other; the StartSession Build
  // keeps empty passwords away from this call.
  if (!password) return kErrFailed;
  const auto& salt = opal_session_salt();
  // Salt, iteration count and output length all shape the result, so changing one gives a
  // different challenge for the same password, and a PIN set from the earlier value would no
  // longer match.
  if (hash.Derive(reinterpret_cast<const uint8_t*>(password), std::strlen(password), kOpalPwdIterations, salt.data(),
                  salt.size(), out.data(), out.size()) != 0) {
    // Wiped here as well, because `hash` may be another implementation that leaves partial output
    // when it fails.
    OPENSSL_cleanse(out.data(), out.size());
    return kErrFailed;
  }
  return 0;
}
