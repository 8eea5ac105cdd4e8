/*
 * Checks the bytes that the Opal commands encode, and the password hashing behind the session
 * challenge. A command is built, encoded into a buffer and compared as hex text with headers
 * computed by hand plus the expected token stream. Further tests cover the UID tables and PBKDF2,
 * including failing and edge input. The same length rule runs through the packet tests: payload
 * plus 12, rounded up to 4, is the Packet length; 24 more is the ComPacket length; and 20 more is
 * the total.
 */
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "hex.h"
#include "hw/sed/opal_command.h"

using namespace sedtest;

namespace {

Bytes encode(COpalCommand& cmd, size_t capacity = 4096) {
  // The 0xEE filler makes bytes that the encoder counted but did not write stand out in the
  // comparison, padding included.
  Bytes b(capacity, 0xEE);
  const size_t n = cmd.Encode(b.data(), b.size());
  b.resize(n);
  return b;
}

uint32_t be32_at(const Bytes& b, size_t off) {
  return (uint32_t(b[off]) << 24) | (uint32_t(b[off + 1]) << 16) | (uint32_t(b[off + 2]) << 8) | b[off + 3];
}

// The three headers: ComID, ComPacket length, TSN, HSN, Packet length, SubPacket length.
std::string headers(uint16_t comid, uint32_t cp, uint32_t tsn, uint32_t hsn, uint32_t p, uint32_t sp) {
  char b[512];
  std::snprintf(b, sizeof(b),
                "00000000 %04X 0000 00000000 00000000 %08X "
                "%08X %08X 00000000 0000 0000 00000000 %08X "
                "000000000000 0000 %08X",
                comid, cp, tsn, hsn, p, sp);
  // Going through bytes and back turns the uneven groups of the format into the evenly spaced form
  // that to_hex gives for the encoded packet.
  return to_hex(hex(b));
}

const char* kStartSessionHead =
    "F8 A8 00 00 00 00 00 00 00 FF A8 00 00 00 00 00 00 FF 02 F0 84 00 00 01 01 A8 00 00 02 05 00 00 00 02 01";
const char* kStartSessionTail = "F2 03 A8 00 00 00 09 00 01 00 01 F3 F1 F9 F0 00 00 00 F1";

// Fails in both entry points, so the error path is reached whichever of them the caller uses.
class FailingHash : public COpalPwdHash {
 public:
  int32_t DeriveInto(const std::vector<uint8_t>&, uint32_t, const std::vector<uint8_t>&,
                     std::vector<uint8_t>&) const override {
    return -1;
  }
  int32_t Derive(const uint8_t*, size_t, uint32_t, const uint8_t*, size_t, uint8_t*, size_t) const override {
    return -1;
  }
};

}  // namespace

TEST(OpalCommand, StartSessionWithoutChallenge) {
  CCmdStartSession cmd(0x1000);
  ASSERT_EQ(cmd.Build(0x101, kOpalObjLockingSP, kOpalObjAdmin1, true, ""), 0);
  const Bytes b = encode(cmd);
  // Head and tail are 35 + 19 = 54 bytes. 54 + 12 = 66 is padded by 2 to 68, then 68 + 24 = 92 and
  // 92 + 20 = 112.
  ASSERT_EQ(b.size(), 112u);
  EXPECT_EQ(cmd.padding_length(), 2u);
  // The Session Manager's session: TSN 0, HSN 0 in the Packet; 0x101 in the HostSessionID.
  EXPECT_EQ(to_hex(b), headers(0x1000, 92, 0, 0, 68, 54) + " " + to_hex(hex(kStartSessionHead)) + " " +
                           to_hex(hex(kStartSessionTail)) + " 00 00");
  // No password at all is the same.
  CCmdStartSession none(0x1000);
  ASSERT_EQ(none.Build(0x101, kOpalObjLockingSP, kOpalObjAdmin1, true, nullptr), 0);
  EXPECT_EQ(encode(none), b);
}

TEST(OpalCommand, StartSessionWithChallenge) {
  CCmdStartSession cmd(0x07FE);
  ASSERT_EQ(cmd.Build(0x101, kOpalObjLockingSP, kOpalObjAdmin1, true, "drive key"), 0);
  const Bytes b = encode(cmd);
  // The challenge adds 37 bytes to the 54: four before it, the 32 of the digest and one after it.
  // 91 + 12 = 103 needs one byte of padding.
  ASSERT_EQ(b.size(), 148u);
  EXPECT_EQ(cmd.padding_length(), 1u);
  std::array<uint8_t, 32> challenge{};
  ASSERT_EQ(opal_host_challenge("drive key", challenge, COpalPwdHash_OpenSSL()), 0);
  EXPECT_EQ(to_hex(b), headers(0x07FE, 128, 0, 0, 104, 91) + " " + to_hex(hex(kStartSessionHead)) +
                           " F2 00 D0 20 " + to_hex(challenge.data(), 32) + " F3 " + to_hex(hex(kStartSessionTail)) +
                           " 00");
  // The challenge is PBKDF2-HMAC-SHA1 of the key text (up to its first zero byte) under the
  // session salt, 75000 iterations.
  std::array<uint8_t, 32> expected{};
  const auto& salt = opal_session_salt();
  ASSERT_EQ(PKCS5_PBKDF2_HMAC_SHA1("drive key", 9, salt.data(), int(salt.size()), 75000, 32, expected.data()), 1);
  EXPECT_EQ(challenge, expected);
  std::array<uint8_t, 32> cut{};
  ASSERT_EQ(opal_host_challenge(std::string("drive key\0tail", 14).c_str(), cut, COpalPwdHash_OpenSSL()), 0);
  EXPECT_EQ(cut, expected);
}

TEST(OpalCommand, WriteFlagFalseIsTinyZero) {
  CCmdStartSession cmd(0x1000);
  ASSERT_EQ(cmd.Build(0x101, kOpalObjLockingSP, kOpalObjAdmin1, false, ""), 0);
  const Bytes b = encode(cmd);
  ASSERT_EQ(b.size(), 112u);
  // The headers take 56 bytes, and the write flag is the last of the 35 bytes in the head, at
  // index 34.
  EXPECT_EQ(b[56 + 34], 0x00);
}

TEST(OpalCommand, FailedKeyDerivationBuildsNothingToSend) {
  CCmdStartSession cmd(0x1000);
  EXPECT_EQ(cmd.Build(0x101, kOpalObjLockingSP, kOpalObjAdmin1, true, "key", FailingHash()), -1);
  EXPECT_EQ(cmd.payload().params().count(), 0u);
  std::array<uint8_t, 32> c{};
  // Filled beforehand so that the all-zero result proves the failed call cleared the buffer.
  c.fill(0xAA);
  EXPECT_EQ(opal_host_challenge("key", c, FailingHash()), -1);
  EXPECT_EQ(c, (std::array<uint8_t, 32>{}));
}

TEST(OpalCommand, SetOfTheGlobalRange) {
  // The arguments are host session, TPer session and ComID; the Packet header carries them the
  // other way round, TSN 0x1001 before HSN 0x101.
  CLockGlobalRange cmd(0x101, 0x1001, 0x1000);
  cmd.Build(0, 0);
  const Bytes b = encode(cmd);
  ASSERT_EQ(b.size(), 96u);
  EXPECT_EQ(cmd.padding_length(), 0u);
  EXPECT_EQ(to_hex(b), headers(0x1000, 76, 0x1001, 0x101, 52, 40) +
                           " F8 A8 00 00 08 02 00 00 00 01 A8 00 00 00 06 00 00 00 17 "
                           "F0 F2 01 F0 F2 07 00 F3 F2 08 00 F3 F1 F3 F1 F9 F0 00 00 00 F1");
}

// The payload is the single byte FA without a status list after it: 1 + 12 = 13, padded by 3 to
// 16.
TEST(OpalCommand, EndSession) {
  CCmdEndSession cmd(0x101, 0x1001, 0x1000);
  const Bytes b = encode(cmd);
  ASSERT_EQ(b.size(), 60u);
  EXPECT_EQ(cmd.padding_length(), 3u);
  EXPECT_EQ(to_hex(b), headers(0x1000, 40, 0x1001, 0x101, 16, 1) + " FA 00 00 00");
}

TEST(OpalCommand, TooSmallCapacityWritesNothing) {
  CLockGlobalRange set(0x101, 0x1001, 0x1000);
  set.Build(0, 0);
  // One byte less than the 96 this command needs. The filler must survive, so the size has to be
  // checked before the first write.
  Bytes b(95, 0xEE);
  EXPECT_EQ(set.Encode(b.data(), b.size()), 0u);
  EXPECT_EQ(b, Bytes(95, 0xEE));
  CCmdEndSession end(0x101, 0x1001, 0x1000);
  Bytes e(59, 0xEE);
  EXPECT_EQ(end.Encode(e.data(), e.size()), 0u);
  // After the refused attempt the same command still encodes properly; offset 16 holds the
  // ComPacket length.
  EXPECT_EQ(be32_at(encode(end), 16), 40u);
}

TEST(OpalUidTables, RowsTheCommandsUse) {
  EXPECT_EQ(to_hex(opal_object_uid(kOpalObjSMUID).data(), 8), "00 00 00 00 00 00 00 FF");
  EXPECT_EQ(to_hex(opal_object_uid(kOpalObjLockingSP).data(), 8), "00 00 02 05 00 00 00 02");
  EXPECT_EQ(to_hex(opal_object_uid(kOpalObjAdmin1).data(), 8), "00 00 00 09 00 01 00 01");
  EXPECT_EQ(to_hex(opal_object_uid(kOpalObjGlobalRange).data(), 8), "00 00 08 02 00 00 00 01");
  EXPECT_EQ(to_hex(opal_method_uid(kOpalMethodStartSession).data(), 8), "00 00 00 00 00 00 FF 02");
  EXPECT_EQ(to_hex(opal_method_uid(kOpalMethodSet).data(), 8), "00 00 00 06 00 00 00 17");
  EXPECT_EQ(to_hex(opal_object_uid(34).data(), 8), "FF FF FF FF FF FF FF FF");
  // The row count is the first index past the end, and it throws instead of returning a filler row
  // like the one above.
  EXPECT_THROW(opal_object_uid(kOpalObjectRows), std::out_of_range);
  EXPECT_THROW(opal_method_uid(kOpalMethodRows), std::out_of_range);
}

// RFC 6070 test vectors for PBKDF2-HMAC-SHA1.
TEST(OpalPwdHash, Rfc6070Vectors) {
  struct Case {
    std::string password, salt;
    uint32_t iterations;
    const char* dk;
  } cases[] = {
      {"password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  COpalPwdHash_OpenSSL h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    const Bytes want = hex(c.dk);
    // The expected text sets the output length. The 25-byte vector is longer than one SHA-1 digest
    // of 20 bytes, so it also covers the joining of two blocks.
    Bytes out(want.size());
    ASSERT_EQ(h.Derive(reinterpret_cast<const uint8_t*>(c.password.data()), c.password.size(), c.iterations,
                       reinterpret_cast<const uint8_t*>(c.salt.data()), c.salt.size(), out.data(), out.size()),
              0);
    EXPECT_EQ(out, want);
  }
}

TEST(OpalPwdHash, LongPasswordsAreHashedFirstAndEdgeResults) {
  COpalPwdHash_OpenSSL h;
  const uint8_t salt[] = {1, 2, 3, 4};
  auto derive = [&](const Bytes& pw) {
    Bytes out(32);
    EXPECT_EQ(h.Derive(pw.data(), pw.size(), 2, salt, sizeof(salt), out.data(), out.size()), 0);
    return out;
  };
  auto sha1 = [](const Bytes& b) {
    Bytes d(SHA_DIGEST_LENGTH);
    SHA1(b.data(), b.size(), d.data());
    return d;
  };
  // The HMAC-SHA1 block is 64 bytes, so these two lengths sit on either side of the limit.
  const Bytes p65(65, 'k'), p64(64, 'k');
  EXPECT_EQ(derive(p65), derive(sha1(p65)));  // longer than the block: its digest is the key
  EXPECT_NE(derive(p64), derive(sha1(p64)));  // a full block is the key unchanged

  uint8_t out[4] = {9, 9, 9, 9};
  // Asking for zero bytes succeeds, while zero iterations or a null output with a nonzero length
  // fail.
  EXPECT_EQ(h.Derive(p64.data(), p64.size(), 2, salt, sizeof(salt), out, 0), 0);
  EXPECT_EQ(out[0], 9);  // nothing written
  EXPECT_EQ(h.Derive(p64.data(), p64.size(), 0, salt, sizeof(salt), out, sizeof(out)), -1);
  EXPECT_EQ(h.Derive(p64.data(), p64.size(), 2, salt, sizeof(salt), nullptr, 4), -1);

  // Passed in empty: DeriveInto sizes the vector itself, to 32 bytes.
  std::vector<uint8_t> v;
  EXPECT_EQ(h.DeriveInto(p64, 2, Bytes(salt, salt + 4), v), 0);
  EXPECT_EQ(v.size(), 32u);
  EXPECT_EQ(v, derive(p64));
}
