/*
 * Converts between values and shell words, for POSIX shells and for PowerShell. The POSIX side
 * works byte by byte, the PowerShell side rune by rune, because PowerShell also takes multi-byte
 * typographic quotes. Both unquoting functions are state machines over the quote that is open. The
 * state in which UnquotePosix ends is what ContinuePosix needs to extend the same word, and
 * QuotePosix reuses ContinuePosix for its single-quoted form.
 */
#include "util/shell_quote.hpp"

#include <algorithm>

#include "util/unicode.hpp"

namespace morv::util {
namespace {

bool asciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// An empty value is not plain, so both quoting functions write it as '' and it still counts as a
// word.
bool plainWord(std::string_view s, std::string_view punctuation) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
    return asciiAlnum(c) || punctuation.find(c) != std::string_view::npos;
  });
}

// The single quotes of PowerShell: ' and the typographic ‘ ’ ‚ ‛ (U+2018–U+201B).
bool psSingleQuote(char32_t r) { return r == '\'' || (r >= 0x2018 && r <= 0x201B); }
// Its double quotes: " and “ ” „ (U+201C–U+201E).
bool psDoubleQuote(char32_t r) { return r == '"' || (r >= 0x201C && r <= 0x201E); }

}  // namespace

bool Typeable(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    if (d.Undecodable() || !IsPrint(d.rune)) return false;
    i += d.width;
  }
  return true;
}

PosixWord UnquotePosix(std::string_view typed) {
  PosixWord w;
  for (size_t i = 0; i < typed.size(); ++i) {
    const char c = typed[i];
    switch (w.open) {
    case OpenQuote::kNone:
      if (c == '\\') {
        if (i + 1 < typed.size()) w.text.push_back(typed[++i]);
      } else if (c == '\'') {
        w.open = OpenQuote::kSingle;
      } else if (c == '"') {
        w.open = OpenQuote::kDouble;
      } else {
        w.text.push_back(c);
      }
      break;
    case OpenQuote::kSingle:
      if (c == '\'') {
        w.open = OpenQuote::kNone;
      } else {
        w.text.push_back(c);
      }
      break;
    case OpenQuote::kDouble:
      if (c == '"') {
        w.open = OpenQuote::kNone;
      } else if (c == '\\' && i + 1 < typed.size() &&
                 std::string_view("$`\"\\\n").find(typed[i + 1]) != std::string_view::npos) {
        w.text.push_back(typed[++i]);
      } else {
        w.text.push_back(c);
      }
      break;
    }
  }
  return w;
}

std::string QuotePosix(std::string_view value) {
  // plainWord has refused an empty value by the time value[0] is read.
  if (plainWord(value, "%+,-./:=@_") && value[0] != '=') return std::string(value);
  return "'" + ContinuePosix(OpenQuote::kSingle, value) + "'";
}

std::string ContinuePosix(OpenQuote open, std::string_view rest) {
  std::string out;
  for (char c : rest) {
    if (open == OpenQuote::kSingle && c == '\'') {
      out += "'\\''";
    } else if (open == OpenQuote::kDouble && c == '!') {
      // A backslash before ! inside double quotes would stay in the value, so the ! gets single
      // quotes of its own between two double-quoted pieces.
      out += "\"'!'\"";
    } else if ((open == OpenQuote::kDouble &&
                std::string_view("$`\"\\").find(c) != std::string_view::npos) ||
               (open == OpenQuote::kNone &&
                !(asciiAlnum(c) ||
                  std::string_view("%+,-./:=@_").find(c) != std::string_view::npos))) {
      // Escaped with a backslash: inside double quotes the few characters that stay special
      // there, outside any quote everything but the plain ones.
      out.push_back('\\');
      out.push_back(c);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string UnquotePowerShell(std::string_view typed) {
  std::string out;
  enum { kBare, kSingle, kDouble } state = kBare;
  for (size_t i = 0; i < typed.size();) {
    const DecodedRune d = DecodeRune(typed, i);
    const std::string_view raw = typed.substr(i, d.width);
    i += d.width;
    const bool lastRune = i >= typed.size();
    // Whether a quote closes or stands for itself depends on the rune after it. At the end of the
    // input there is none, so each use of next is guarded by lastRune.
    const DecodedRune next = lastRune ? DecodedRune{} : DecodeRune(typed, i);
    // The rune after this one, taken as it is (after an escape, or the second of a doubled quote).
    auto takeNext = [&] {
      out.append(typed.substr(i, next.width));
      i += next.width;
    };
    switch (state) {
    case kBare:
      if (psSingleQuote(d.rune)) {
        state = kSingle;
      } else if (psDoubleQuote(d.rune)) {
        state = kDouble;
      } else if (d.rune == '`' && !lastRune) {
        takeNext();
      } else {
        out.append(raw);
      }
      break;
    case kSingle:
      if (!psSingleQuote(d.rune)) {
        out.append(raw);
      } else if (!lastRune && psSingleQuote(next.rune)) {
        // The second quote of the pair is the one kept, even when the two are different single
        // quotes.
        takeNext();
      } else {
        state = kBare;
      }
      break;
    case kDouble:
      if (psDoubleQuote(d.rune)) {
        if (!lastRune && psDoubleQuote(next.rune)) {
          takeNext();
        } else {
          state = kBare;
        }
      } else if (d.rune == '`' && !lastRune) {
        takeNext();
      } else {
        out.append(raw);
      }
      break;
    }
  }
  return out;
}

std::string QuotePowerShell(std::string_view value) {
  // A leading - narrows the plain set: -x.y is quoted for its dot, while web-1.example.com stays
  // bare.
  const bool plain =
      value.empty() || value[0] != '-' ? plainWord(value, "-./:=_") : plainWord(value, "-=_");
  if (plain) return std::string(value);
  std::string out = "'";
  for (size_t i = 0; i < value.size();) {
    const DecodedRune d = DecodeRune(value, i);
    const std::string_view raw = value.substr(i, d.width);
    // The quote is doubled with itself, not with ', so that UnquotePowerShell gives back the same
    // typographic quote.
    if (psSingleQuote(d.rune)) out.append(raw);
    out.append(raw);
    i += d.width;
  }
  return out + "'";
}

}  // namespace morv::util
