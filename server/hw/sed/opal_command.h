#pragma once

// The TCG security-protocol commands that the service sends to a self-encrypting drive
// (StartSession to the Session Manager, a Set of the global locking range's locks, the end of a
// session), each encoded as one ComPacket holding one Packet holding one Data SubPacket; the two
// tables of TCG UIDs they take their invoking and method UIDs from; and the derivation that turns
// a drive's SED key into the StartSession host challenge.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hw/sed/opal_data.h"

// Rows of the object UID table that the commands use (the table has 35 rows, 0..34).
enum OpalObjectIndex : int {
  kOpalObjSMUID = 0,
  kOpalObjThisSP = 1,
  kOpalObjAdminSP = 2,
  kOpalObjLockingSP = 3,
  kOpalObjEnterpriseLockingSP = 4,
  kOpalObjAnybody = 5,
  kOpalObjSID = 6,
  kOpalObjAdmin1 = 7,
  kOpalObjGlobalRange = 13,
};
inline constexpr int kOpalObjectRows = 35;

// Rows of the method UID table that the commands use (the table has 16 rows, 0..15).
enum OpalMethodIndex : int {
  kOpalMethodProperties = 0,
  kOpalMethodStartSession = 1,
  kOpalMethodGet = 11,
  kOpalMethodSet = 12,
};
inline constexpr int kOpalMethodRows = 16;

// The 8 UID bytes of a row. Only existing rows are asked for (std::out_of_range otherwise); the
// tables are read-only.
const OpalUid& opal_object_uid(int index);
const OpalUid& opal_method_uid(int index);

// Sizes of the three headers of a ComPacket.
inline constexpr size_t kOpalComPacketHeader = 20;
inline constexpr size_t kOpalPacketHeader = 24;
inline constexpr size_t kOpalSubPacketHeader = 12;

class COpalCommand {
 public:
  // Object index 0 and method index 1 until a derived class sets its own.
  COpalCommand(uint32_t hsn, uint32_t tsn, uint16_t comid);
  virtual ~COpalCommand() = default;
  COpalCommand(const COpalCommand&) = delete;
  COpalCommand& operator=(const COpalCommand&) = delete;

  // Writes the ComPacket; bytes written, 0 when it does not fit `capacity`.
  [[nodiscard]] size_t Encode(uint8_t* buffer, size_t capacity);

  // The body: the payload's encoding.
  [[nodiscard]] virtual size_t EncodeBody(uint8_t* buffer, size_t capacity);
  // The padding: `padding_length()` zero bytes.
  virtual size_t EncodePadding(uint8_t* buffer);
  virtual size_t BodySize();

  // Valid after Encode.
  uint32_t padding_length() const { return padding_; }
  uint32_t total_length() const { return total_; }

  uint16_t comid() const { return comid_; }
  uint32_t hsn() const { return hsn_; }
  uint32_t tsn() const { return tsn_; }
  COpalCmdPayload& payload() { return payload_; }

 protected:
  // Sets the payload's invoking and method UIDs from the command's table rows.
  void set_call_uids();

  COpalCmdPayload payload_;
  uint32_t padding_ = 0;
  uint32_t total_ = 0;
  uint16_t comid_;
  uint32_t hsn_;
  uint32_t tsn_;
  int32_t object_index_ = kOpalObjSMUID;
  int32_t method_index_ = kOpalMethodStartSession;
};

// The password derivation: PBKDF2 (RFC 8018) with HMAC-SHA1.
class COpalPwdHash {
 public:
  virtual ~COpalPwdHash() = default;
  // Makes room for at least 32 bytes in `out` and derives as many bytes as it then holds.
  [[nodiscard]] virtual int32_t DeriveInto(const std::vector<uint8_t>& password, uint32_t iterations,
                             const std::vector<uint8_t>& salt, std::vector<uint8_t>& out) const = 0;
  // 0 on success (also for an output length of 0, when nothing is written), -1 on failure (no
  // output buffer, 0 iterations, a count or length the hash cannot take, a failed hash step).
  [[nodiscard]] virtual int32_t Derive(const uint8_t* password, size_t password_length, uint32_t iterations, const uint8_t* salt,
                         size_t salt_length, uint8_t* out, size_t out_length) const = 0;
};

// PBKDF2-HMAC-SHA1 computed with OpenSSL.
class COpalPwdHash_OpenSSL final : public COpalPwdHash {
 public:
  [[nodiscard]] int32_t DeriveInto(const std::vector<uint8_t>& password, uint32_t iterations, const std::vector<uint8_t>& salt,
                     std::vector<uint8_t>& out) const override;
  [[nodiscard]] int32_t Derive(const uint8_t* password, size_t password_length, uint32_t iterations, const uint8_t* salt,
                 size_t salt_length, uint8_t* out, size_t out_length) const override;
};

// The derivation's parameters: 75000 iterations under the session salt, 32 bytes out. The salt is
// the same for every drive and key; a drive's Admin1 credential is the derivation of its key.
inline constexpr uint32_t kOpalPwdIterations = 75000;
inline constexpr size_t kOpalChallengeLength = 32;
const std::array<uint8_t, 20>& opal_session_salt();

// The host challenge for a key text (up to its first zero byte): 0, or -1 when the derivation
// fails (`out` is then zero).
[[nodiscard]] int32_t opal_host_challenge(const char* password, std::array<uint8_t, kOpalChallengeLength>& out,
                            const COpalPwdHash& hash);

// StartSession, sent to the Session Manager (HSN 0, TSN 0 in the Packet header).
class CCmdStartSession : public COpalCommand {
 public:
  explicit CCmdStartSession(uint16_t comid);
  ~CCmdStartSession() override = default;

  // HostSessionID hsn, SPID sp, Write, the host challenge when a non-empty password is given,
  // HostSigningAuthority authority. 0, or -1 when the key derivation fails: then the command
  // holds no call and must not be sent.
  [[nodiscard]] int32_t Build(uint32_t hsn, int sp, int authority, bool write, const char* password);
  [[nodiscard]] int32_t Build(uint32_t hsn, int sp, int authority, bool write, const char* password, const COpalPwdHash& hash);
};

// Set of the global locking range's ReadLocked and WriteLocked columns.
class CLockGlobalRange : public COpalCommand {
 public:
  CLockGlobalRange(uint32_t hsn, uint32_t tsn, uint16_t comid);
  ~CLockGlobalRange() override = default;

  void Build(uint8_t read_locked, uint8_t write_locked);
};

// The end of a session: the end-of-session token alone.
class CCmdEndSession : public COpalCommand {
 public:
  CCmdEndSession(uint32_t hsn, uint32_t tsn, uint16_t comid);
  ~CCmdEndSession() override = default;

  [[nodiscard]] size_t EncodeBody(uint8_t* buffer, size_t capacity) override;
  size_t BodySize() override { return 1; }
};
