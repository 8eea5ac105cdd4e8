/*
 * Turns the print records left in GPU memory into log lines after an assertion, and copies three
 * device pools to the host for the diagnostic report. fetch_gpu_assert_info brings over one record
 * at a time, hands it to decode_print_record and logs the collected lines once its stream is
 * destroyed. The decoder works on host memory alone and renders arguments through piece, with a C
 * type chosen from the slot's recorded length. The print channel carries state between calls:
 * after a drain its read position equals the write position that was fetched. read_gpu_diag uses
 * neither channel nor decoder.
 */
#include "raid/gpu/gpu_print.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/errors.h"
#include "common/little_endian.h"
#include "common/logger.h"
#include "plat/platform.h"
#include "raid/gpu/gpu_image.h"

namespace {

constexpr std::string_view kConversions = "%cdiouxXeEfgGaAnps";
constexpr std::size_t kMaxSlotLength = 256;
constexpr std::size_t kPieceSize = 256;

std::uint16_t rd16(const std::uint8_t* p) { return load_le<std::uint16_t>(p); }
std::uint32_t rd32(const std::uint8_t* p) { return load_le<std::uint32_t>(p); }
std::uint64_t rd64(const std::uint8_t* p) { return load_le<std::uint64_t>(p); }

// Applies one conversion with the C rules into a bounded piece. `flags` holds flags, width and
// precision only (no '*'); the length modifier has been taken off and is chosen here from the
// slot's length.
template <class T>
std::string piece(const std::string& flags, const char* modifier, char conv, T value) {
  // The caller must keep '*' out of flags, because snprintf would then expect an extra int
  // argument that is not passed here.
  const std::string spec = "%" + flags + modifier + conv;
  char buf[kPieceSize];
  const int n = std::snprintf(buf, sizeof(buf), spec.c_str(), value);
  if (n < 0) return {};
  // snprintf returns the length the full text would have had, so a 300-character result is cut to
  // the 255 characters that fit before the NUL.
  return std::string(buf, std::min<std::size_t>(std::size_t(n), sizeof(buf) - 1));
}

}  // namespace

PrintDecode decode_print_record(std::span<const std::uint8_t, kPrintRecordSize> rec, std::string& line) {
  line.clear();
  const std::uint8_t* r = rec.data();
  if (rd16(r) != kPrintRecordMagic) return PrintDecode::stop;
  const std::size_t fmt_off = rd16(r + 2);
  if (fmt_off >= kPrintRecordSize) return PrintDecode::stop;
  // An overflow marker still counts as a line, so the drain carries on with the next record
  // instead of ending its pass.
  if (fmt_off == 0) {
    line = "Printf buffer overflow";
    return PrintDecode::line;
  }
  // The format text: after 8 skipped bytes, up to its NUL or the record's end.
  const std::size_t text_at = std::min(fmt_off + 8, kPrintRecordSize);
  const auto* text_begin = reinterpret_cast<const char*>(r + text_at);
  const std::size_t text_max = kPrintRecordSize - text_at;
  // The length is bounded because the text may lack a NUL. A format offset of 250 gives text_at =
  // min(258, 256) = 256, hence an empty format and an empty line.
  const std::string fmt(text_begin, strnlen(text_begin, text_max));

  std::size_t slot = 8;  // next argument slot
  std::size_t pos = 0;
  while (pos < fmt.size()) {
    const std::size_t pct = fmt.find('%', pos);
    if (pct == std::string::npos) {
      line.append(fmt, pos, std::string::npos);
      break;
    }
    line.append(fmt, pos, pct - pos);
    // '%' is itself in the conversion set, so "%%" ends at pct + 1, while "%5%" ends later and is
    // copied as written further down.
    const std::size_t end = fmt.find_first_of(kConversions, pct + 1);
    if (end == std::string::npos) {
      line.append(fmt, pct, std::string::npos);
      break;
    }
    const std::string conversion = fmt.substr(pct, end + 1 - pct);
    pos = end + 1;
    const char conv = fmt[end];
    if (conv == '%' && end == pct + 1) {
      line += '%';
      continue;
    }
    // Split "%<flags/width/precision><length modifier><conv>".
    const std::string middle = fmt.substr(pct + 1, end - pct - 1);
    // For "%-8lld" the middle is "-8ll", which splits into flags "-8" and modifier "ll". Without a
    // modifier mod_at is npos and substr takes the whole middle as flags.
    std::size_t mod_at = middle.find_first_of("hljztL");
    const std::string flags = middle.substr(0, mod_at);
    const std::string modifier = mod_at == std::string::npos ? "" : middle.substr(mod_at);
    const bool flags_ok = flags.find_first_not_of("-+ #0123456789.") == std::string::npos && flags.size() < 16;
    const bool modifier_ok = modifier.empty() || modifier == "h" || modifier == "hh" || modifier == "l" ||
                             modifier == "ll" || modifier == "j" || modifier == "z" || modifier == "t" ||
                             modifier == "L";
    if (conv == '%' || conv == 'n' || !flags_ok || !modifier_ok) {
      // Nothing the C rules could safely apply: copied as written.
      line += conversion;
      // An 'n' conversion prints nothing of its argument but still steps over a minimum-size slot,
      // which keeps later conversions lined up with their values.
      if (conv == 'n') slot += 16;
      continue;
    }
    // The next argument slot, inside the record and before the format field.
    if (slot + 8 > fmt_off) {
      line += conversion;
      continue;
    }
    const std::size_t len = rd32(r + slot);
    // The check above only guarantees that the length word can be read; this one covers the value.
    // A slot at 240 with length 16 would end at 264, past the 256-byte record, so decoding stops
    // with the text gathered so far kept in line.
    if (len > kMaxSlotLength || slot + 8 + len > kPrintRecordSize) {
      line += "Corrupt printf buffer data - aborting\n";
      return PrintDecode::corrupt;
    }
    const std::uint8_t* value = r + slot + 8;
    // The 8-byte header is followed by at least 8 value bytes: length 4 advances by 16, length 12
    // by 8 + 16 = 24.
    slot += 8 + std::max<std::size_t>(16 - 8, (len + 7) / 8 * 8);
    const bool wide = len >= 8;
    switch (conv) {
      case 'c':
      case 'd':
      case 'i': {
        // The slot length decides as well as the modifier: "%ld" with a 4-byte slot takes the
        // 32-bit branch, where 0xFFFFFFFF prints as -1. A length below 4 prints as 0.
        if (wide && (modifier == "l" || modifier == "ll" || modifier == "j" || modifier == "z" || modifier == "t"))
          line += piece(flags, "ll", conv, static_cast<long long>(rd64(value)));
        else
          line += piece(flags, conv == 'c' ? "" : (modifier == "h" || modifier == "hh" ? modifier.c_str() : ""), conv,
                        static_cast<int>(len >= 4 ? rd32(value) : 0));
        break;
      }
      case 'o':
      case 'u':
      case 'x':
      case 'X': {
        if (wide && (modifier == "l" || modifier == "ll" || modifier == "j" || modifier == "z" || modifier == "t"))
          line += piece(flags, "ll", conv, static_cast<unsigned long long>(rd64(value)));
        else
          line += piece(flags, modifier == "h" || modifier == "hh" ? modifier.c_str() : "", conv,
                        static_cast<unsigned>(len >= 4 ? rd32(value) : 0));
        break;
      }
      case 'p':
        line += piece(flags, "", conv,
                      reinterpret_cast<const void*>(wide ? rd64(value) : std::uint64_t(len >= 4 ? rd32(value) : 0)));
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'g':
      case 'G':
      case 'a':
      case 'A': {
        double d = 0;
        // A 4-byte value is widened to double because that is what printf conversions take;
        // lengths that are neither 4 nor at least 8 leave d at 0.
        if (len == 4) {
          float f;
          std::memcpy(&f, value, 4);
          d = f;
        } else if (len >= 8) {
          std::memcpy(&d, value, 8);
        }
        line += piece(flags, "", conv, d);
        break;
      }
      case 's': {
        // The string may fill its slot without a NUL, so the copy stops at len and c_str()
        // supplies the terminator that snprintf needs.
        const std::string s(reinterpret_cast<const char*>(value), strnlen(reinterpret_cast<const char*>(value), len));
        line += piece(flags, "", conv, s.c_str());
        break;
      }
      default:
        line += conversion;
    }
  }
  return PrintDecode::line;
}

void fetch_gpu_assert_info(GpuPrintChannel& ch) {
  auto log = service_logger();
  plat::Cuda& c = plat::cuda();
  plat::CudaStream s = 0;
  if (plat::CudaError rc = c.stream_create(s)) {
    log->error("Failed to get assert info, {}", rc);
    return;
  }
  std::vector<std::string> lines;
  // Every exit after stream creation goes through here, so the stream is released and lines
  // decoded before a failed copy are still logged.
  auto finish = [&] {
    c.stream_destroy(s);
    for (const auto& l : lines) log->error("{}", l);
  };
  if (!ch.buffer || ch.size < kPrintRecordSize) {
    log->error("Failed to get assert info, {}", 52);
    finish();
    return;
  }
  std::uint16_t magic = 0;
  plat::CudaError rc =
      c.memcpy_async(reinterpret_cast<std::uint64_t>(&magic), ch.buffer, 2, plat::CudaMemcpyKind::device_to_host, s);
  if (rc == 0) rc = c.stream_synchronize(s);
  // The first record's magic tells whether anything was printed; without it the drain ends quietly
  // and read_pos stays as it was.
  if (rc || magic != kPrintRecordMagic) {
    finish();
    return;
  }
  std::uint64_t write_pos = 0;
  rc = c.memcpy_from_symbol_async(&write_pos, &gpu_vars::printfBufferPtr, 8, 0, plat::CudaMemcpyKind::device_to_host, s);
  if (rc == 0) rc = c.stream_synchronize(s);
  if (rc) {
    log->error("Failed to get assert info, {}", rc);
    finish();
    return;
  }
  // Rounding down to whole records keeps a copy from running past the buffer: 1000 bytes count as
  // 768. The earlier size check keeps this from being 0, which the modulo below relies on.
  const std::uint64_t start = ch.buffer, size = ch.size / kPrintRecordSize * kPrintRecordSize;
  // Offsets within the buffer, on record boundaries (positions wrap modulo the size).
  const std::uint64_t end = (write_pos - start) % size / kPrintRecordSize * kPrintRecordSize;
  const std::uint64_t from = (ch.read_pos - start) % size / kPrintRecordSize * kPrintRecordSize;

  std::array<std::uint8_t, kPrintRecordSize> rec{};
  // Decodes records at [first, last) (wrapping at the buffer's end); false when the pass stopped.
  auto pass = [&](std::uint64_t first, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t off = (first + i * kPrintRecordSize) % size;
      plat::CudaError e = c.memcpy_async(reinterpret_cast<std::uint64_t>(rec.data()), start + off, kPrintRecordSize,
                                         plat::CudaMemcpyKind::device_to_host, s);
      // The copy is asynchronous, so rec must not be decoded or reused for the next record until
      // the stream has caught up.
      if (e == 0) e = c.stream_synchronize(s);
      if (e) return;
      std::string line;
      const PrintDecode d = decode_print_record(rec, line);
      if (d == PrintDecode::stop) return;
      lines.push_back(std::move(line));
      if (d == PrintDecode::corrupt) return;
    }
  };
  // Records left from before a wrap lie from the write position to the buffer's end.
  pass(end, (size - end) / kPrintRecordSize);
  // Then the newer ones from the read position up to the write position.
  const std::uint64_t newer = (end + size - from) % size / kPrintRecordSize;
  pass(from, newer);
  // Moves on even if a pass stopped early, so the next drain's second pass starts from this write
  // position.
  ch.read_pos = write_pos;
  finish();
}

int read_gpu_diag(std::uint8_t* buffer) {
  auto log = service_logger();
  plat::Cuda& c = plat::cuda();
  plat::CudaStream s = 0;
  if (plat::CudaError rc = c.stream_create(s)) {
    log->error("Failed to create diag stream, {}", rc);
    return kErrFailed;
  }
  // The offsets lay the pools end to end after an 8-byte counter, so the third starts at 8 +
  // kRaidCmdPoolSize; a changed pool size shifts the report's layout.
  const struct {
    const GpuSymbol& sym;
    std::size_t offset;
    const char* message;
  } copies[] = {
      {gpu_vars::raid_pool_used, 0, "Failed to copy RCMD pool used, {}"},
      {gpu_vars::raid_cmd_pool, 8, "Failed to copy RCMD pool, {}"},
      {gpu_vars::pjob_pool, 8 + kRaidCmdPoolSize, "Failed to copy Parity Job pool, {}"},
  };
  for (const auto& cp : copies) {
    if (plat::CudaError rc = c.memcpy_from_symbol_async(buffer + cp.offset, &cp.sym, cp.sym.size, 0,
                                                        plat::CudaMemcpyKind::device_to_host, s)) {
      log->error(fmt::runtime(cp.message), rc);
      // Copies queued by earlier rounds may still be writing into the caller's buffer, so they are
      // waited for before returning the error.
      c.stream_synchronize(s);
      c.stream_destroy(s);
      return kErrFailed;
    }
  }
  if (plat::CudaError rc = c.stream_synchronize(s)) {
    log->error("Failed to synchronize diag stream, {}", rc);
    c.stream_destroy(s);
    return kErrFailed;
  }
  c.stream_destroy(s);
  return 0;
}
