#pragma once

// Argument and ID parsing shared by the commands: ID lists and ranges checked against bounds,
// device names with index lists, attribute-value pairs, argument counts, device identifiers, and
// the small functions that compute shell-completion candidates. Nothing here prints: a refusal
// comes back as a text or as an Error, and the calling command turns it into a status error.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/error.h"

namespace common {

using IdList = std::vector<uint32_t>;
// Attribute name -> its valid values. A valid value is a literal text or a bounded-ID pattern
// "lo...hi" (any ID list within lo..hi); "<DG_ID>" and "<PD_ID>" are placeholders that
// ReplaceExistIDs turns into the IDs that exist.
using AttrTable = std::map<std::string, std::vector<std::string>>;

// The largest ID that a range of ParseRangedStr2Uint32 / ParseRangedStr2Int32 may reach. Far above
// any ID the service or the md configuration hands out; a range past it is refused rather than
// expanded into millions of IDs.
inline constexpr uint32_t kMaxRangeId = 65535;

// A decimal integer with an optional sign, the whole text, that fits in `bits` bits as a signed
// number (32: a signed 32-bit number; 4: -8..7). The error names the input: parsing "x": invalid
// syntax, or parsing "x": value out of range.
Error ParseInt(std::string_view text, int bits, int64_t& out);

// One ID, or the error of a text that is no integer, or "Out of range: Min=%d, Max=%d, Input=%d".
Error RangedAtoi(std::string_view text, uint32_t min, uint32_t max, uint32_t& out);
// "a-b" (every ID from a to b) or one ID; a range outside the bounds or with a > b gives
// "Invalid ID range: Min=%d, Max=%d, Input=%s".
Error ExpandRangeId(std::string_view text, uint32_t min, uint32_t max, IdList& out);
// Comma-separated pieces, each expanded by ExpandRangeId; repeats stay.
Error ExpandRangeIdList(std::string_view text, uint32_t min, uint32_t max, IdList& out);
// Every argument expanded by ExpandRangeIdList; repeats dropped (first occurrence kept).
Error ExpandRangeIdListArgs(const std::vector<std::string>& args, uint32_t min, uint32_t max, IdList& out);

// The virtual-drive ID form: IDs and ranges without bounds (ranges up to kMaxRangeId); a failing
// argument makes a plain error whose text is the argument.
Error ParseRangedStr2Uint32(const std::vector<std::string>& args, std::vector<uint32_t>& out);
// The listing commands' form: as above, ranges must be the whole argument, single IDs are signed.
Error ParseRangedStr2Int32(const std::vector<std::string>& args, std::vector<int32_t>& out);

// A device prefix followed by an ID list ("/dev/nvme0-3,7") gives one name per ID; a text that
// begins with no prefix in that form is returned unchanged.
Error ExpandRangeArg(const std::vector<std::string>& prefixes, std::string_view text, uint32_t min,
                     uint32_t max, std::vector<std::string>& out);

// "" when every text begins with one of the prefixes, else "Invalid prefix: %s (Expects: %v)".
std::string CheckValidPrefix(const std::vector<std::string>& prefixes, const std::vector<std::string>& texts);
// texts[0] is the attribute, texts[1] its value: "" when valid, else the refusal message.
std::string CheckValidAttr(const AttrTable& table, const std::vector<std::string>& texts);
bool IsValidVal(std::string_view value, std::string_view valid);
std::string GenerateValidAttrStr(const AttrTable& table);

std::string MinArgs(const std::vector<std::string>& args, int n);
std::string ExactArgs(const std::vector<std::string>& args, int n);

// True for a drive identifier as the service forms one: "nqn.", "t10." or "naa." first, at most
// 255 bytes of UTF-8 text without control characters (tvshared::is_drive_identifier).
bool IsValidGUID(std::string_view text);

// A list shown as its items separated by blanks inside square brackets ("[a b]").
std::string FormatList(const std::vector<std::string>& items);

// ---- completion ------------------------------------------------------------------------------
enum class CompDirective {
  no_file_comp,  // the shell offers nothing but the candidates
  no_space,      // the shell adds no blank after a completed word
};
struct Completion {
  std::vector<std::string> candidates;
  CompDirective directive = CompDirective::no_file_comp;
};

std::vector<std::string> GetAllMatchedPrefix(const std::vector<std::string>& candidates, std::string_view typed);
std::vector<std::string> RemoveExistArgs(std::vector<std::string> candidates, const std::vector<std::string>& args);
Completion CompleteValidAttr(const AttrTable& table, const std::vector<std::string>& args, std::string_view typed);
void ReplaceExistIDs(AttrTable& table, const std::vector<std::string>& dg_ids, const std::vector<std::string>& pd_ids);
// The candidates less those already on the line, that begin with the typed text. No space when
// fewer than two were left before the typed text was applied, else no file completion.
Completion CompleteRemaining(const std::vector<std::string>& candidates, const std::vector<std::string>& on_line,
                             std::string_view typed);
// The candidates that begin with the typed text, with no file completion.
Completion CompleteFrom(const std::vector<std::string>& candidates, std::string_view typed);

// ---- programs and devices ----------------------------------------------------------------------
// The service program installed with the client: "tarvo_server" in the client's own folder when
// it is there, else "<program files>/Corvalspire/bin/tarvo_server". Always an absolute path, so
// running it never searches the program path.
std::string TarvoServerBin();
// The same for a client in `client_dir`.
std::string TarvoServerBinFor(const std::string& client_dir);

// Linux: the short device name behind an fstab device ("UUID=..." or a path, links resolved).
Error GetFSTABDevName(std::string_view text, std::string& out);
// Linux: the device under a stripe-cache device-mapper target, or the name unchanged. Only a
// device-mapper name ("dm-<n>") is handed to dmsetup, and only a "major:minor" field is looked up.
std::string GetStripecacheBackendDev(const std::string& name);
// The same with every path taken below `root` ("" is the real root; tests use a fake tree, whose
// links must be relative so that they resolve inside it).
Error GetFSTABDevName(std::string_view text, std::string& out, const std::string& root);
std::string GetStripecacheBackendDev(const std::string& name, const std::string& root);
// True for a device-mapper device name, "dm-" and a decimal number.
bool IsDeviceMapperName(std::string_view name);

}  // namespace common
