#pragma once

// The SED key file of `edit config sed file`: one drive per line, "<NQN or WWID>, <key>".

#include <cstdint>
#include <string>

#include "pkg/common/error.h"
#include "tarvoapi_public.enums.h"

namespace edit {

// The largest key file read: the service keeps at most 64 drives' keys of at most 256 bytes, and a
// line of the file is a drive identifier (at most 255 bytes), a comma, the key and the blanks and
// line end around them; 64 KiB holds 64 such lines with room to spare.
inline constexpr uint64_t kMaxSedKeyFileSize = 64 * 1024;

// Fills conf's key map from the file (a later line for the same drive replaces an earlier one).
// Blanks around the GUID and the key are dropped, blanks inside a key are kept; an empty key is
// refused. Errors never quote a key. A file that is not a regular file, or is larger than
// kMaxSedKeyFileSize, is refused before it is read; a read error is returned as it is.
common::Error ReadSedKey(const std::string& file_name, tvapi::SedConfig& conf);

}  // namespace edit
