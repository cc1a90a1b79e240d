#pragma once

#include <string>
#include <string_view>

namespace morv::util {

/// `s` as a double-quoted literal (the %q form of messages): '"' and '\' escaped with a backslash;
/// \a \b \f \n \r \t \v; other control bytes and DEL as \xNN; each undecodable byte as \xNN;
/// other non-printable runes as \uNNNN or \UNNNNNNNN (lower-case hex); printable runes unchanged.
[[nodiscard]] std::string Quote(std::string_view s);

/// `s` made safe to show on a terminal, unquoted: every byte that is not valid UTF-8 becomes
/// \xNN, and every control character becomes the escape that Quote gives it: C0 controls
/// (tab, line feed and carriage return included) and DEL as \t, \n, \r, ... or \xNN; the C1
/// controls U+0080–U+009F and the bidirectional controls (U+061C, U+200E, U+200F,
/// U+202A–U+202E, U+2066–U+2069) as \uNNNN. Everything else, quotes and backslashes included,
/// is unchanged, so ordinary text reads as it was written.
[[nodiscard]] std::string Visible(std::string_view s);
/// Appends Visible(s) to `out`.
void AppendVisible(std::string& out, std::string_view s);

}  // namespace morv::util
