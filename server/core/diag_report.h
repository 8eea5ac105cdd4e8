#pragma once

// The diagnostic report written once after a GPU assertion: the GPU's diagnostic memory, gzip
// compressed and scrambled with a keystream seeded by the report time.
//
// File "<log folder>diagReport-YYYYMMDD-HHMMSS" (local time, no extension):
//   0  8 bytes  report time, signed seconds since 1970 UTC, little-endian
//   8  rest     the gzip stream of the kDiagBufferSize-byte image, XORed with the keystream

#include <cstddef>
#include <cstdint>
#include <string>

// XORs the buffer with the keystream of `seed`: a 64-bit xorshift generator (shifts 13, 7, 17)
// whose state starts at the seed and advances once before each whole 8-byte word, which is XORed
// with the new state in little-endian order; 1 to 7 trailing bytes take one more state, most
// significant byte first. Applying it twice with the same seed restores the buffer.
void scramble_diag_report(uint8_t* buffer, size_t length, uint64_t seed);

// The file name part "diagReport-YYYYMMDD-HHMMSS" of a report made at `unix_seconds`, in the
// local time of the platform.
std::string diag_report_name(int64_t unix_seconds);

// gzip (RFC 1952) of the input at the default level, window bits 15, memory level 8, default
// strategy. False when the library refuses.
[[nodiscard]] bool gzip_compress(const uint8_t* input, size_t length, std::string& out);
