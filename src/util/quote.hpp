#pragma once

#include <string>
#include <string_view>

namespace morv::util {

/// `s` as a double-quoted literal (the %q form of messages): '"' and '\' escaped with a backslash;
/// \a \b \f \n \r \t \v; other control bytes and DEL as \xNN; each undecodable byte as \xNN;
/// other non-printable runes, and those that are hard to see (IsHardToSee), as \uNNNN or
/// \UNNNNNNNN (lower-case hex); other printable runes unchanged.
[[nodiscard]] std::string Quote(std::string_view s);

/// `s` made safe to show on a terminal, unquoted: every byte that is not valid UTF-8 becomes
/// \xNN, and every control character becomes the escape that Quote gives it: C0 controls
/// (tab, line feed and carriage return included) and DEL as \t, \n, \r, ... or \xNN; every rune
/// that is hard to see (IsHardToSee: the C1 controls, blanks other than the ASCII one such as
/// U+00A0 and U+3000, line and paragraph separators, zero-width and bidirectional controls,
/// U+FEFF, noncharacters such as U+FFFE) as \uNNNN, or \UNNNNNNNN above U+FFFF. Everything else,
/// quotes and backslashes included, is unchanged, so ordinary text reads as it was written.
[[nodiscard]] std::string Visible(std::string_view s);
/// Appends Visible(s) to `out`.
void AppendVisible(std::string& out, std::string_view s);

/// A name as a listing shows it among other words: as it is, unless it is empty or begins or
/// ends with white space, which would leave it unseen or make it run into the words around it;
/// then Quote(name). (What is hard to see inside it is the writer's Visible to escape.)
[[nodiscard]] std::string ShownName(std::string_view name);

}  // namespace morv::util
