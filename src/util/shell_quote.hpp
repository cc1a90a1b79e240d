#pragma once

// Words as a shell reads them from its command line: what a typed word means (quotes taken
// away, nothing expanded) and how to write a value so that the shell reads it back exactly,
// whatever it holds. Completion puts text from the service on a command line that a person then
// runs; nothing here may let such text become syntax.

#include <string>
#include <string_view>

namespace morv::util {

/// Whether `s` can go on a command line at all: non-empty, valid UTF-8, and every rune printable
/// (util::IsPrint: no C0, DEL, C1, bidirectional or other format controls, no line or
/// paragraph separator). A value that fails cannot be shown on the line as what it is.
[[nodiscard]] bool Typeable(std::string_view s);

/// The quote a POSIX shell word is still inside where it ends.
enum class OpenQuote { kNone, kSingle, kDouble };

/// A word as typed at a POSIX shell (bash, zsh): `text` is its value with the quoting removed
/// (backslashes, '…', "…" with the backslash escapes of double quotes), nothing expanded; `open`
/// is the quote still open at its end. A trailing lone backslash is dropped.
struct PosixWord {
  std::string text;
  OpenQuote open = OpenQuote::kNone;
};
[[nodiscard]] PosixWord UnquotePosix(std::string_view typed);

/// `value` as one word of a POSIX shell: unchanged when it holds only characters no shell treats
/// specially (ASCII letters, digits and `%+,-./:=@_`, not starting with `=`, which zsh expands),
/// else in single quotes, each `'` written as `'\''`.
[[nodiscard]] std::string QuotePosix(std::string_view value);

/// `rest` written so that it continues a word whose quote `open` is still open, and leaves it
/// open: inside '…' a `'` is written as `'\''`; inside "…" `$`, `` ` ``, `"` and `\` take a
/// backslash and `!` (history expansion) is written as `"'!'"`; outside quotes every character
/// but ASCII letters, digits and `%+,-./:=@_` takes a backslash.
[[nodiscard]] std::string ContinuePosix(OpenQuote open, std::string_view rest);

/// A word as typed at PowerShell: its value with the quoting removed ('…' with doubled quotes,
/// "…" and bare text with backtick escapes; the typographic quotes PowerShell accepts count as
/// quotes), nothing expanded. An unclosed quote ends with the word.
[[nodiscard]] std::string UnquotePowerShell(std::string_view typed);

/// `value` as one PowerShell argument: unchanged when it holds only ASCII letters, digits and
/// `-./:=_` (and, when it starts with `-`, no `.`, `/` or `:`, which PowerShell would split off),
/// else in single quotes with every single quote (', ‘, ’, ‚, ‛) doubled.
[[nodiscard]] std::string QuotePowerShell(std::string_view value);

}  // namespace morv::util
