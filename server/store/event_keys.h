#pragma once

#include <map>
#include <string>

// Placeholder name to value text, as every caller of TarvoEventDB::log_event builds it.
using EventKeys = std::map<std::string, std::string>;
