#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 decoding and the few Unicode properties that names, table cells and quoted texts need.
// Every function accepts arbitrary bytes: an undecodable byte is one U+FFFD rune of width 1.

namespace morv::util {

/// The replacement character, the value of every undecodable byte.
inline constexpr char32_t kRuneError = 0xFFFD;
/// The largest Unicode code point.
inline constexpr char32_t kMaxRune = 0x10FFFF;

/// One rune and the number of bytes it took.
struct DecodedRune {
  char32_t rune;
  size_t width;

  /// Whether this stands for a byte that could not be decoded, not for a U+FFFD in the text.
  [[nodiscard]] constexpr bool Undecodable() const { return width == 1 && rune == kRuneError; }
};

/// The rune that starts at byte `pos` of `s`. An invalid or truncated sequence, an overlong form,
/// a surrogate or a value above U+10FFFF gives {U+FFFD, 1}; `pos` at or past the end gives
/// {U+FFFD, 0}.
[[nodiscard]] DecodedRune DecodeRune(std::string_view s, size_t pos);

/// Whether `s` is entirely well-formed UTF-8.
[[nodiscard]] bool ValidUTF8(std::string_view s);

/// `s` with each byte that DecodeRune cannot decode replaced by U+FFFD (EF BF BD).
[[nodiscard]] std::string SanitizeUTF8(std::string_view s);

/// Appends the UTF-8 form of `r`; a surrogate or a value above U+10FFFF appends U+FFFD.
void AppendRune(std::string& out, char32_t r);

/// The number of runes in `s`, counting each undecodable byte as one.
[[nodiscard]] size_t RuneCount(std::string_view s);

/// Unicode simple case folding (the common and simple entries of the case folding data); a code
/// point without such an entry maps to itself.
[[nodiscard]] char32_t SimpleFold(char32_t r);

/// Whether `a` and `b` hold the same number of runes and equal runes under SimpleFold. Nothing is
/// trimmed; undecodable bytes compare as U+FFFD.
[[nodiscard]] bool EqualFold(std::string_view a, std::string_view b);

/// `s` with every rune replaced by its simple lower-case mapping; undecodable bytes become U+FFFD.
[[nodiscard]] std::string ToLower(std::string_view s);

/// White space: '\t', '\n', '\v', '\f', '\r', ' ', U+0085, U+00A0 and the separators (Z*).
[[nodiscard]] bool IsSpace(char32_t r);

/// `s` without leading and trailing runes for which IsSpace holds.
[[nodiscard]] std::string_view TrimSpace(std::string_view s);

/// Whether `s` is empty or white space only.
[[nodiscard]] bool IsBlank(std::string_view s);

/// Hard to see: runes beyond ASCII that a terminal shows as nothing, as a blank that is not the
/// ASCII one, or that some readers take for a line break, so a text holding them can pass for
/// another: the C1 controls U+0080–U+009F, every white space (IsSpace) beyond ASCII (U+0085,
/// U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), the format
/// characters (Cf: zero-width ones, the bidirectional controls, U+FEFF, U+00AD, the tags
/// U+E0000–U+E007F, ...), the noncharacters (U+FDD0–U+FDEF and the last two of every plane,
/// U+FFFE and U+FFFF included) and the blank letters U+115F, U+1160, U+2800, U+3164 and U+FFA0.
/// ASCII is never hard to see here: its controls are the callers' to treat.
[[nodiscard]] bool IsHardToSee(char32_t r);

/// Printable: letters, marks, numbers, punctuation, symbols (L, M, N, P, S) and the ASCII blank.
[[nodiscard]] bool IsPrint(char32_t r);

}  // namespace morv::util
