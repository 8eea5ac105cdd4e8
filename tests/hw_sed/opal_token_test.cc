/*
 * Checks the Opal token layer on plain byte buffers, with no drive or driver involved. Atoms,
 * lists, name pairs and calls are encoded and compared as hex; decoding is judged by the number of
 * bytes consumed, where 0 means refused. The response tests wrap tokens in a packet with compacket
 * and hand it to COpalMethodResp or COpalSessionResp. Their status() is kOpalStatusFail when the
 * answer cannot be decoded, which keeps that apart from a refusal sent by the drive.
 */
#include <gtest/gtest.h>

#include "hex.h"
#include "hw/sed/opal_data.h"

using namespace sedtest;

namespace {

template <class T>
std::string encoded(const T& item) {
  // Eight spare bytes let an Encode that writes more than Size() show up in the count instead of
  // being stopped by the capacity. The 0xEE fill makes a byte that was counted but not written
  // visible in the hex.
  Bytes b(item.Size() + 8, 0xEE);
  const size_t n = item.Encode(b.data(), b.size());
  EXPECT_EQ(n, item.Size());
  b.resize(n);
  return to_hex(b);
}

// The call token and the two UIDs that open a SyncSession answer; the tests append the parameter
// list, the end of data and the status list.
const Bytes kSyncHead = hex("F8 A8 00 00 00 00 00 00 00 FF A8 00 00 00 00 00 00 FF 03");

}  // namespace

TEST(OpalAtom, EncodesIntegersUidsAndStrings) {
  const OpalUid uid = {0, 0, 2, 5, 0, 0, 0, 2};
  Bytes s32(32);
  for (size_t i = 0; i < s32.size(); ++i) s32[i] = uint8_t(i);
  Bytes s5 = hex("01 02 03 04 05");
  EXPECT_EQ(encoded(COpalDataAtom(uint8_t(7))), "07");
  EXPECT_EQ(encoded(COpalDataAtom(uint8_t(63))), "3F");
  EXPECT_EQ(encoded(COpalDataAtom(uint8_t(64))), "81 40");  // no longer a tiny atom
  // UInt32 keeps all four bytes even for a small value, so 0x101 is not shortened to 82 01 01.
  EXPECT_EQ(encoded(COpalDataAtom::UInt32(0x101)), "84 00 00 01 01");
  EXPECT_EQ(encoded(COpalDataAtom(uid)), "A8 00 00 02 05 00 00 00 02");
  // A short string has its length in the low bits of the header, A5 for 5 bytes; the 32-byte
  // string needs the two-byte header D0 20.
  EXPECT_EQ(encoded(COpalDataAtom(s5.data(), s5.size())), "A5 01 02 03 04 05");
  EXPECT_EQ(encoded(COpalDataAtom(s32.data(), s32.size())), "D0 20 " + to_hex(s32));
  EXPECT_EQ(encoded(COpalDataAtom(s32.data(), 1)), "A1 00");  // a one-byte string keeps its header

  // Lengths outside 1..32 give an empty atom, which encodes to nothing.
  Bytes s33(33, 1);
  COpalDataAtom too_long(s33.data(), s33.size());
  EXPECT_TRUE(too_long.empty());
  // Four bytes are too few for the UID atom, which takes 9; Encode then returns 0 rather than a
  // partial count.
  uint8_t buf[4];
  EXPECT_EQ(too_long.Encode(buf, sizeof(buf)), 0u);
  // Never past the capacity.
  EXPECT_EQ(COpalDataAtom(uid).Encode(buf, sizeof(buf)), 0u);
}

TEST(OpalAtom, Decodes) {
  // `type` is the header as the decoder reports it: a tiny atom counts as 0x81, and a medium
  // string keeps both header bytes, D0 11. Integers are big-endian, so 82 01 02 is 258. In the
  // third row the trailing FF is not part of the atom and is not consumed.
  struct Case {
    const char* bytes;
    size_t consumed;
    uint16_t type;
    uint64_t value;  // integers
  } cases[] = {
      {"05", 1, 0x81, 5},
      {"82 01 02", 3, 0x82, 258},
      {"84 00 00 10 01 FF", 5, 0x84, 0x1001},
      {"83 01 02 03", 4, 0x83, 0x010203},
      {"88 00 00 00 01 00 00 00 02", 9, 0x88, 0x100000002ull},
      {"A3 41 42 43", 4, 0xA3, 0},
      {"D0 11 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10", 19, 0xD011, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const Bytes b = hex(c.bytes);
    COpalDataAtom a;
    EXPECT_EQ(a.Decode(b.data(), b.size()), c.consumed);
    EXPECT_EQ(a.type(), c.type);
    // The string rows hold 0 as value only to fill the column; it is not compared.
    if (a.is_uint()) {
      EXPECT_EQ(a.uint_value(), c.value);
    }
  }
  COpalDataAtom a;
  const Bytes s = hex("A3 41 42 43");
  ASSERT_EQ(a.Decode(s.data(), s.size()), s.size());
  // The stored bytes leave out the header, A3.
  EXPECT_EQ(a.bytes(), hex("41 42 43"));
}

TEST(OpalAtom, RefusesWhatItDoesNotRead) {
  // The control tokens F0 and F9 are refused too: an atom decoder must leave them to the list and
  // frame code.
  for (const char* bad : {"A5 01 02",            // string cut short
                          "D0 21",               // medium string above 32 bytes
                          "D0 05 01 02",         // medium string cut short
                          "92 00 01",            // signed short integer
                          "A0",                  // empty byte string
                          "E2 00 00 01 00",      // long atom
                          "F0", "F9", ""}) {
    SCOPED_TRACE(bad);
    const Bytes b = hex(bad);
    COpalDataAtom a;
    EXPECT_EQ(a.Decode(b.data(), b.size()), 0u);
  }
}

TEST(OpalList, EncodesAndDecodesNestedItems) {
  COpalList inner;
  // A name pair is written as F2, name, value, F3, and a list as F0, items, F1. This inner list
  // alone is F0 F2 07 00 F3 F1.
  inner.Append(std::make_unique<COpalNamePair>(uint8_t(7), std::make_unique<COpalDataAtom>(uint8_t(0))));
  COpalList outer;
  outer.Append(std::make_unique<COpalDataAtom>(uint8_t(1)));
  // The pair owns a copy of `inner`, made here, as the value of name 1.
  outer.Append(std::make_unique<COpalNamePair>(uint8_t(1), std::make_unique<COpalList>(inner)));
  EXPECT_EQ(encoded(outer), "F0 01 F2 01 F0 F2 07 00 F3 F1 F3 F1");
  EXPECT_EQ(encoded(COpalList()), "F0 F1");

  const Bytes b = hex("F0 01 F2 01 F0 F2 07 00 F3 F1 F3 F1 FF");
  COpalList back;
  // The input has 13 bytes; the FF after the closing token stays unread.
  EXPECT_EQ(back.Decode(b.data(), b.size()), 12u);
  EXPECT_EQ(encoded(back), "F0 01 F2 01 F0 F2 07 00 F3 F1 F3 F1");

  // Clones are deep.
  auto clone = outer.Clone();
  outer.Clear();
  EXPECT_EQ(encoded(*clone), "F0 01 F2 01 F0 F2 07 00 F3 F1 F3 F1");

  // Closing tokens missing inside the data, or an item it does not read: nothing consumed.
  for (const char* bad : {"F0 01 02", "F0 F2 01 02", "F0 F2 01 02 F3", "F0 92 00 01 F1", "01 F1"}) {
    SCOPED_TRACE(bad);
    const Bytes x = hex(bad);
    COpalList l;
    EXPECT_EQ(l.Decode(x.data(), x.size()), 0u);
    // A failed decode also leaves no half-read items in the list.
    EXPECT_EQ(l.count(), 0u);
  }
  // A runaway nesting is not followed.
  Bytes deep(200, 0xF0);
  // All 200 levels are properly closed, so it is the depth alone that makes the decoder refuse.
  deep.insert(deep.end(), 200, 0xF1);
  COpalList l;
  EXPECT_EQ(l.Decode(deep.data(), deep.size()), 0u);
}

TEST(OpalMethodStatus, DefaultsAndDecoding) {
  COpalMethodStatus st;
  EXPECT_EQ(encoded(st), "F0 00 00 00 F1");
  // Until an answer has been decoded the status is a failure, although the encoded list shows
  // zeros. An answer that was never read can therefore not pass for success.
  EXPECT_EQ(st.status(), kOpalStatusFail);

  const Bytes refused = hex("F0 01 00 00 F1");
  EXPECT_EQ(st.Decode(refused.data(), refused.size()), 5u);
  EXPECT_EQ(st.status(), 1);
  // A failed decode keeps the status and restores [0, 0, 0].
  const Bytes bad = hex("F9 00");
  COpalMethodStatus fresh;
  EXPECT_EQ(fresh.Decode(bad.data(), bad.size()), 0u);
  EXPECT_EQ(fresh.status(), kOpalStatusFail);
  EXPECT_EQ(encoded(fresh), "F0 00 00 00 F1");
}

TEST(OpalCmdPayload, EmptyCallEncodesAsTheFrameAlone) {
  COpalCmdPayload call;
  call.invoking_uid().SetUid({0, 0, 0, 0, 0, 0, 0, 0xFF});
  call.method_uid().SetUid({0, 0, 0, 0, 0, 0, 0xFF, 0x02});
  // After the two UIDs come an empty parameter list F0 F1, the end of data F9 and the status list
  // with three zeros.
  EXPECT_EQ(encoded(call), "F8 A8 00 00 00 00 00 00 00 FF A8 00 00 00 00 00 00 FF 02 F0 F1 F9 F0 00 00 00 F1");
}

TEST(OpalMethodResp, SetAnswers) {
  // The status is the first number of the list after the end-of-data token F9. Without F9 the
  // zeros that follow do not count as success.
  struct Case {
    const char* name;
    Bytes packet;
    int32_t status;
  } cases[] = {
      {"success", compacket(hex("F0 F1 F9 F0 00 00 00 F1")), 0},
      {"refused", compacket(hex("F0 F1 F9 F0 01 00 00 F1")), 1},
      {"no end of data", compacket(hex("F0 F1 F0 00 00 00 F1")), kOpalStatusFail},
      {"close session instead", compacket(hex("FA")), kOpalStatusFail},
      {"nothing ready", Bytes(2048, 0), kOpalStatusFail},
      {"shorter than a header", hex("00 00 00 00"), kOpalStatusFail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    COpalMethodResp r(c.packet.data(), c.packet.size());
    EXPECT_EQ(r.status(), c.status);
  }
  // The copy never goes past what was received, whatever the length field says.
  Bytes lying = compacket(hex("F0 F1 F9 F0 00 00 00 F1"));
  // Bytes 16 to 19 hold a big-endian length, so this one byte raises it to 0x7F000000 and more.
  // total_length() reports that claim plus the 20 bytes up to the end of the field, while the
  // reading stays within the 60 bytes passed in.
  lying[16] = 0x7F;
  COpalMethodResp r(lying.data(), 60);
  EXPECT_EQ(r.total_length(), 0x7F000000u + lying[19] + 20);
  EXPECT_EQ(r.status(), kOpalStatusFail);
}

TEST(OpalSessionResp, SpSessionNumberIsTheLastValueOtherThanTheHsn) {
  const char* kNone = "SyncSession carries no SP session number";
  const char* kUnsupported = "Unsupported ATOM type!!!";
  // An integer or one-byte string that differs from the host number replaces the one found before
  // it, so 0x102 then 0x1001 gives 0x1001. The width does not matter for the comparison: 82 01 01
  // equals the host number 0x101. A 9-byte integer discards even a number already found.
  struct Case {
    const char* name;
    Bytes params;
    uint32_t tsn;  // 0: none
    const char* error;
  } cases[] = {
      {"HSN, then TSN", hex("84 00 00 01 01 84 00 00 10 01"), 0x1001, ""},
      {"TSN, then HSN", hex("84 00 00 10 01 84 00 00 01 01"), 0x1001, ""},
      {"tiny TSN", hex("84 00 00 01 01 05"), 5, ""},
      {"one-byte string", hex("84 00 00 01 01 A1 07"), 7, ""},
      {"16-bit TSN", hex("84 00 00 01 01 82 12 34"), 0x1234, ""},
      {"24-bit TSN", hex("84 00 00 01 01 83 12 34 56"), 0x123456, ""},
      {"8-byte TSN gives its low 32 bits", hex("84 00 00 01 01 88 00 00 00 01 00 00 10 01"), 0x1001, ""},
      {"the last of two values other than the HSN", hex("84 00 00 01 02 84 00 00 10 01"), 0x1001, ""},
      // Items that carry no number leave the number found before them.
      {"a named value after the numbers", hex("84 00 00 01 01 84 00 00 10 01 F2 03 82 75 30 F3"), 0x1001, ""},
      {"a 5-byte integer and a longer string after the numbers",
       hex("84 00 00 01 01 84 00 00 10 01 85 00 00 00 00 07 A4 00 00 10 02"), 0x1001, ""},
      {"TSN as a 4-byte string", hex("84 00 00 01 01 A4 00 00 10 01"), 0, kNone},
      {"TSN equal to the HSN", hex("84 00 00 01 01 82 01 01"), 0, kNone},
      {"only the HSN", hex("84 00 00 01 01"), 0, kNone},
      {"9-byte integer", hex("84 00 00 01 01 84 00 00 10 01 89 00 00 00 00 00 00 00 00 01"), 0, kUnsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes packet = compacket(cat({kSyncHead, hex("F0"), c.params, hex("F1 F9 F0 00 00 00 F1")}));
    COpalSessionResp r(packet.data(), packet.size());
    // The status is 0 in every case, also where no number is found, so a caller must check
    // SpSessionId as well.
    EXPECT_EQ(r.status(), 0);
    std::string why;
    EXPECT_EQ(r.SpSessionId(0x101, &why), c.tsn);
    // The reason stays empty when a number was found.
    EXPECT_EQ(why, c.error);
  }
}

TEST(OpalSessionResp, RefusalsAndUndecodableAnswers) {
  const Bytes refused = compacket(cat({kSyncHead, hex("F0 F1 F9 F0 01 00 00 F1")}));
  EXPECT_EQ(COpalSessionResp(refused.data(), refused.size()).status(), 1);
  // The parameters are fine and the status list holds zeros, but F9 is missing before it.
  const Bytes no_eod = compacket(cat({kSyncHead, hex("F0 84 00 00 01 01 05 F1 F0 00 00 00 F1")}));
  EXPECT_EQ(COpalSessionResp(no_eod.data(), no_eod.size()).status(), kOpalStatusFail);
  const Bytes empty(2048, 0);
  COpalSessionResp nothing(empty.data(), empty.size());
  EXPECT_EQ(nothing.status(), kOpalStatusFail);
  // The reason argument may be left out; the result is 0 all the same.
  EXPECT_EQ(nothing.SpSessionId(0x101), 0u);
}
