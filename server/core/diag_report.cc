// The diagnostic report after a GPU assertion.

#include "core/diag_report.h"

#include <zlib.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "common/logger.h"
#include "core/service.h"
#include "os/paths.h"
#include "plat/platform.h"
#include "raid/gpu/gpu_launch.h"
#include "raid/gpu/gpu_print.h"

namespace {

// Each step can be undone, so a non-zero state never turns into zero, while zero maps to itself.
uint64_t xorshift64(uint64_t x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

}  // namespace

void scramble_diag_report(uint8_t* buffer, size_t length, uint64_t seed) {
  uint64_t state = seed;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    state = xorshift64(state);
    for (int b = 0; b < 8; ++b) buffer[i + size_t(b)] ^= uint8_t(state >> (8 * b));
  }
  // A length of 11 leaves bytes 8, 9 and 10 for this part; they take bits 63-56, 55-48 and 47-40
  // of the new state.
  if (i < length) {
    state = xorshift64(state);
    for (int b = 0; i < length; ++i, ++b) buffer[i] ^= uint8_t(state >> (56 - 8 * b));
  }
}

std::string diag_report_name(int64_t unix_seconds) {
  const plat::LocalZone zone = plat::system().local_zone(unix_seconds);
  // With the offset already added, gmtime_r applies no zone of its own: 23:30 UTC with an offset
  // of 3600 becomes 00:30 of the next day.
  const time_t local = time_t(unix_seconds + zone.offset_seconds);
  std::tm tm{};
  gmtime_r(&local, &tm);
  return fmt::format("diagReport-{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool gzip_compress(const uint8_t* input, size_t length, std::string& out) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  const size_t step = length / 2 + 1024;
  out.assign(step, '\0');
  zs.next_in = const_cast<Bytef*>(input);
  zs.avail_in = uInt(length);
  size_t produced = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // Growing may move the string, so next_out is worked out again from produced on each pass. For
    // 4096 input bytes the buffer is 3072 bytes, then 6144 if needed.
    if (produced == out.size()) out.resize(out.size() + step);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = uInt(out.size() - produced);
    rc = deflate(&zs, Z_FINISH);
    produced = out.size() - zs.avail_out;
    // Z_OK and Z_BUF_ERROR mean the output ran full, so the loop goes on with more room.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      deflateEnd(&zs);
      return false;
    }
  }
  deflateEnd(&zs);
  out.resize(produced);
  return true;
}

void TarvoService::generate_diag_report() {
  IPCPage* page = ipc_;
  if (!page || page->get_report_done() || page->get_assert_code() == 0) return;
  auto log = service_logger();
  const int64_t now = platform_->system->unix_seconds();
  log->error("GPU assertion occured");
  fetch_gpu_assert_info(gpu_resources_->print_channel());
  log->info("Generating diagnostic report...");

  std::unique_ptr<uint8_t[]> image(new uint8_t[kDiagBufferSize]());
  if (read_gpu_diag(image.get()) < 0) {
    log->error("Failed to get diag report");
  } else {
    std::string packed;
    if (!gzip_compress(image.get(), kDiagBufferSize, packed)) {
      log->error("Failed to compress diag report");
    } else {
      image.reset();
      scramble_diag_report(reinterpret_cast<uint8_t*>(packed.data()), packed.size(), uint64_t(now));
      std::string file(8, '\0');
      // The time goes in front unscrambled, since it is the seed needed to undo the scrambling;
      // seed, prefix and file name all use the same now.
      for (int b = 0; b < 8; ++b) file[size_t(b)] = char(uint8_t(uint64_t(now) >> (8 * b)));
      file += packed;
      const std::string dir = get_log_dir();
      const std::string path = dir + diag_report_name(now);
      if (!dir.empty() && write_file(path, file) == 0) log->info("Diagnostic report created: {}", path);
    }
  }
  // Set after a failure too, so a report that could not be made is not tried again on the next
  // call.
  page->set_report_done(true);
}
