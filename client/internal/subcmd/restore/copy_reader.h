#pragma once

// The byte side of `restore config`: one disk's configuration copy read from its metadata area
// (header, checks, the copy and its decoding), and the texts that show a copy to the administrator.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "plat/errors.h"
#include "tarvoapi_private.pb.h"

namespace restore {

// One copy found on a disk.
struct TarvoConfigInfo {
  std::string Devpath;
  int64_t Timestamp = 0;
  std::string Uuid;
  tvapi::TarvoConfig Config;
};

// Reads exactly buffer.size() bytes at the disk's read position, which moves on by as many; 0 or
// the system's error.
using ReadExactly = std::function<plat::WinError(std::string& buffer)>;

// Reads the header block at the read position and the copy behind it. Prints on standard error
// why the disk is skipped ("Skip <name>: ...") and returns nothing when it has no copy to use;
// nothing is read or allocated beyond the configuration region.
std::optional<TarvoConfigInfo> read_config_copy(const std::string& name, const ReadExactly& read);

// "2024-05-01 13:45:10 +0800 CST" in the machine's local zone; "" for 0; the seconds as they are
// for a time beyond the calendar.
std::string time_text(int64_t t);

// "<i>: Device <path>, UUID <uuid>, Epoch <epoch>, Time <time>\n".
std::string candidate_line(size_t i, const TarvoConfigInfo& c);

}  // namespace restore
