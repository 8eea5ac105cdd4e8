#pragma once

// The GPU print channel and the diagnostic dump: after a GPU assertion the service drains the
// print records the GPU code left in the print buffer (fetch_gpu_assert_info logs one line per
// record) and copies three of the GPU's internal pools for the diagnostic report (read_gpu_diag).
//
// Print record (256 bytes at a multiple of 256 from the buffer start, little-endian):
//   0 magic 0xC811 | 2 offset of the format field (0: lost to overflow) | 4 block | 6 thread |
//   8.. argument slots: unsigned 32-bit length at +0, value at +8 (integers 4 or 8 bytes, floats
//       4, doubles 8, strings in place); a slot takes 8 + its length rounded up to 8 (at least 16)
//   format offset: 8 bytes skipped, then the NUL-terminated format text.
// Decoding never reads outside the record: a slot, string or format text is cut at the record's
// end, and a slot longer than 256 bytes or reaching past the record ends the pass.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

inline constexpr std::size_t kPrintRecordSize = 256;
inline constexpr std::uint16_t kPrintRecordMagic = 0xC811;
inline constexpr std::size_t kDiagBufferSize = 140525600;

// Decodes one record into `line`. False when the pass must stop: the magic is wrong, the format
// offset is 256 or more, or the arguments are corrupt (then `line` ends with the corrupt-data
// text and a line break and is still logged).
enum class PrintDecode { line, stop, corrupt };
PrintDecode decode_print_record(std::span<const std::uint8_t, kPrintRecordSize> record, std::string& line);

// The print buffer of a launch and the read position of the records already drained.
struct GpuPrintChannel {
  std::uint64_t buffer = 0;     // device address, 0 when none
  std::uint64_t size = 0;
  std::uint64_t read_pos = 0;   // device address
};

// Drains the channel's print buffer and logs each line at error level. The calling thread has
// the GPU selected.
void fetch_gpu_assert_info(GpuPrintChannel& channel);

// Copies raid_pool_used (offset 0), raid_cmd_pool (8) and pjob_pool (4210696) into `buffer`
// (kDiagBufferSize bytes, zeroed by the caller): 0 or -1.
[[nodiscard]] int read_gpu_diag(std::uint8_t* buffer);
