/*
 * Converts between hex text and bytes for the tests, joins byte strings, and builds received
 * ComPackets around a given body.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace sedtest {

using Bytes = std::vector<uint8_t>;

// "F0 00 a8" -> bytes; blanks are ignored.
inline Bytes hex(const std::string& s) {
  Bytes out;
  std::string digits;
  for (char c : s) {
    if (c != ' ' && c != '\n') digits.push_back(c);
  }
  // Takes digits in pairs, so a single digit left at the end is dropped.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string to_hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof(b), i ? " %02X" : "%02X", p[i]);
    s += b;
  }
  return s;
}
inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace sedtest

namespace sedtest {

// A received ComPacket around `body` (lengths filled, padding to 4 bytes).
inline Bytes compacket(const Bytes& body, uint16_t comid = 0x1000, uint32_t tsn = 0, uint32_t hsn = 0) {
  // Counts the 12-byte SubPacket header plus the body, rounded up to 4: a body of 1 byte gives 16,
  // and 60 bytes in all with the 44 bytes before it. The SubPacket length written below stays at
  // the unpadded 1.
  const uint32_t p = (12 + uint32_t(body.size()) + 3) & ~3u;
  Bytes b(44 + p, 0);
  auto put32 = [&](size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (24 - 8 * i));
  };
  b[4] = uint8_t(comid >> 8);
  b[5] = uint8_t(comid);
  put32(16, p + 24);
  put32(20, tsn);
  put32(24, hsn);
  put32(40, p);
  put32(52, uint32_t(body.size()));
  std::copy(body.begin(), body.end(), b.begin() + 56);
  return b;
}

}  // namespace sedtest
