#pragma once

// Text that came from a drive, a peer or a client, made fit to be shown: on the administrator's
// terminal (tables and label lines of the client) and in one line of the service log. Neither a
// terminal nor a log reader may be driven by it: no escape sequence, bell, carriage return or line
// break stays raw.

#include <cstddef>
#include <string>
#include <string_view>

namespace tvshared {

// A copy of `text` with every control character written as an escape: "\n", "\r" and "\t"; "\xNN"
// for the other C0 controls and DEL; "\u00NN" for the C1 controls U+0080 to U+009F (U+009B alone
// starts a terminal control sequence); and "\xNN" for each byte that is not part of a valid UTF-8
// character. All other text, backslashes included, is kept as it is.
std::string escape_controls(std::string_view text);

// The longest drive identifier the service forms (a 256-byte zero-filled identity area less its
// closing zero).
inline constexpr std::size_t kMaxDriveIdLength = 255;

// True for a drive identifier as the service forms one and the client's `edit config sed` takes
// one: it begins with "nqn.", "t10." or "naa.", holds at most kMaxDriveIdLength bytes of valid
// UTF-8, and no control character (C0, DEL or C1).
bool is_drive_identifier(std::string_view text);

}  // namespace tvshared
