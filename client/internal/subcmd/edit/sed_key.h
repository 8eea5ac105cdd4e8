#pragma once

// The SED key file of `edit config sed file`: one drive per line, "<NQN or WWID>, <key>".

#include <string>

#include "pkg/common/error.h"
#include "tarvoapi_public.enums.h"

namespace edit {

// Fills conf's key map from the file (a later line for the same drive replaces an earlier one).
// Blanks around the GUID and the key are dropped, blanks inside a key are kept; an empty key is
// refused. Errors never quote a key.
common::Error ReadSedKey(const std::string& file_name, tvapi::SedConfig& conf);

}  // namespace edit
