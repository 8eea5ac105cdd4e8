/*
 * Turns the build's version text into one 64-bit number and back. parse_version_text matches the
 * text, converts its four numbers, clamps the build and hands them to pack_version;
 * version_to_string undoes the packing. A text of the wrong form gives -1, while a major, minor or
 * patch too large for its field ends the process.
 */
#include "store/program_version.h"

#include <cstdlib>
#include <regex>
#include <string>

#include "common/logger.h"
#include "common/startup.h"

#ifndef TARVO_VERSION_TEXT
#define TARVO_VERSION_TEXT "2.1.0-1"
#endif

namespace {

constexpr uint64_t kMaxBuild = 65535;

[[noreturn]] void version_check_failed(int check) {
  log_bugcheck_failure("BUGCHECK FAILED: {} : {}", "tarvo_version", &check);
  service_logger()->flush();
  std::exit(999);
}

bool to_unsigned(const std::string& digits, uint64_t* out) {
  // Digits only (the expression guarantees that); refuse what does not fit 64 bits.
  try {
    std::size_t used = 0;
    *out = std::stoull(digits, &used, 10);
    return used == digits.size();
  } catch (const std::exception&) {
    // stoull throws above 2^64-1, so a field such as 99999999999999999999 ends as a failed parse,
    // not as an escaping exception.
    return false;
  }
}

}  // namespace

uint64_t pack_version(uint64_t major, uint64_t minor, uint64_t patch, uint64_t build) {
  if (major >= 256) version_check_failed(35);
  if (minor >= 256) version_check_failed(36);
  if (patch >= 65536) version_check_failed(37);
  if (build >= 65536) version_check_failed(38);
  // The limits above keep the fields from overlapping: 1.2.2-65535 packs to 0x1020002FFFF.
  return major << 40 | minor << 32 | patch << 16 | build;
}

std::string version_to_string(uint64_t packed) {
  return std::to_string((packed >> 40) & 0xFF) + "." + std::to_string((packed >> 32) & 0xFF) + "." +
         std::to_string((packed >> 16) & 0xFFFF) + "-" + std::to_string(packed & 0xFFFF);
}

std::string_view program_version_text() { return TARVO_VERSION_TEXT; }

int64_t parse_version_text(std::string_view text) {
  // The first (.*) is greedy, so the build follows the last hyphen that has a digit after it:
  // "2.1.0-5-7" has suffix "-5" and build 7.
  static const std::regex re(R"(^([0-9]+)\.([0-9]+)\.([0-9]+)(.*)-([0-9]+)(.*)$)",
                             std::regex::ECMAScript);
  const std::string s(text);
  std::smatch m;
  uint64_t major = 0, minor = 0, patch = 0, build = 0;
  if (!std::regex_match(s, m, re) || !to_unsigned(m[1].str(), &major) ||
      !to_unsigned(m[2].str(), &minor) || !to_unsigned(m[3].str(), &patch) ||
      !to_unsigned(m[5].str(), &build)) {
    service_logger()->error("Faile to parse Tarvo version string: {}", s);
    return -1;
  }
  service_logger()->debug("Tarvo running version: {}.{}.{}{}-{}", major, minor, patch, m[4].str(),
                          build);
  // Must come before pack_version, which would end the process on a build of 65536.
  if (build > kMaxBuild) {
    service_logger()->warn("Local build number {} detected; Build number set to {}", build,
                           kMaxBuild);
    build = kMaxBuild;
  }
  return static_cast<int64_t>(pack_version(major, minor, patch, build));
}

int64_t parse_running_version() { return parse_version_text(program_version_text()); }

std::string_view product_line_name() { return "Corvalspire QV"; }
