#include "util/unicode.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include <utf8proc.h>

namespace morv::util {
namespace {

constexpr DecodedRune kBadByte{kRuneError, 1};
constexpr size_t kMaxFoldLength = 4;  // the longest full folding has 3 code points

bool isASCIIUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }

unsigned char asciiLower(unsigned char c) {
  return isASCIIUpper(c) ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

bool isASCIISpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

unsigned char byteAt(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

/// The index of the first byte at or after `i` that is not ASCII, or s.size().
size_t skipASCII(std::string_view s, size_t i) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  while (i + 8 <= s.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, s.data() + i, sizeof word);
    if ((word & kHighBits) != 0) {
      break;
    }
    i += 8;
  }
  while (i < s.size() && byteAt(s, i) < 0x80) {
    ++i;
  }
  return i;
}

/// The last rune of `s`, found the way a backward scan must: the start is sought at most three
/// continuation bytes back, and a sequence that does not end exactly at the end counts as one
/// undecodable byte.
DecodedRune decodeLastRune(std::string_view s) {
  if (s.empty()) {
    return {kRuneError, 0};
  }
  const size_t end = s.size();
  if (byteAt(s, end - 1) < 0x80) {
    return {byteAt(s, end - 1), 1};
  }
  const size_t limit = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > limit && (byteAt(s, start) & 0xC0) == 0x80) {
    --start;
  }
  const DecodedRune d = DecodeRune(s, start);
  if (start + d.width != end) {
    return kBadByte;
  }
  return d;
}

struct FoldSequence {
  std::array<utf8proc_int32_t, kMaxFoldLength> cps{};
  utf8proc_ssize_t size = 0;

  friend bool operator==(const FoldSequence&, const FoldSequence&) = default;
};

/// The full case folding of `cp` (common and full entries), as utf8proc records it.
FoldSequence fullFold(utf8proc_int32_t cp) {
  FoldSequence seq;
  int boundClass = 0;
  seq.size =
      utf8proc_decompose_char(cp, seq.cps.data(), kMaxFoldLength, UTF8PROC_CASEFOLD, &boundClass);
  if (seq.size < 1 || seq.size > static_cast<utf8proc_ssize_t>(kMaxFoldLength)) {
    seq.size = 1;
    seq.cps = {cp};
  }
  return seq;
}

utf8proc_category_t categoryOf(char32_t r) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(r));
}

}  // namespace

DecodedRune DecodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) {
    return {kRuneError, 0};
  }
  const size_t avail = s.size() - pos;
  const char32_t b0 = byteAt(s, pos);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  // Lead bytes C0, C1 and F5..FF can only start overlong or out-of-range forms; the narrowed
  // second-byte ranges after E0, ED, F0 and F4 reject overlongs, surrogates and values past
  // U+10FFFF.
  if (b0 < 0xC2 || b0 > 0xF4) {
    return kBadByte;
  }
  size_t size = 4;
  char32_t lo = 0x80;
  char32_t hi = 0xBF;
  if (b0 < 0xE0) {
    size = 2;
  } else if (b0 < 0xF0) {
    size = 3;
    lo = b0 == 0xE0 ? 0xA0 : lo;
    hi = b0 == 0xED ? 0x9F : hi;
  } else {
    lo = b0 == 0xF0 ? 0x90 : lo;
    hi = b0 == 0xF4 ? 0x8F : hi;
  }
  if (avail < size) {
    return kBadByte;
  }
  const char32_t b1 = byteAt(s, pos + 1);
  if (b1 < lo || b1 > hi) {
    return kBadByte;
  }
  if (size == 2) {
    return {((b0 & 0x1F) << 6) | (b1 & 0x3F), 2};
  }
  const char32_t b2 = byteAt(s, pos + 2);
  if ((b2 & 0xC0) != 0x80) {
    return kBadByte;
  }
  if (size == 3) {
    return {((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F), 3};
  }
  const char32_t b3 = byteAt(s, pos + 3);
  if ((b3 & 0xC0) != 0x80) {
    return kBadByte;
  }
  return {((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((b2 & 0x3F) << 6) | (b3 & 0x3F), 4};
}

bool ValidUTF8(std::string_view s) {
  size_t i = skipASCII(s, 0);
  while (i < s.size()) {
    const DecodedRune d = DecodeRune(s, i);
    if (d.Undecodable()) {
      return false;
    }
    i = skipASCII(s, i + d.width);
  }
  return true;
}

std::string SanitizeUTF8(std::string_view s) {
  if (ValidUTF8(s)) {
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    const size_t plain = skipASCII(s, i);
    out.append(s.substr(i, plain - i));
    i = plain;
    if (i == s.size()) {
      break;
    }
    const DecodedRune d = DecodeRune(s, i);
    if (d.Undecodable()) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  return out;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
    return;
  }
  if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    return;
  }
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) {
    r = kRuneError;
  }
  if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    return;
  }
  out.push_back(static_cast<char>(0xF0 | (r >> 18)));
  out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  size_t i = 0;
  while (i < s.size()) {
    const size_t plain = skipASCII(s, i);
    count += plain - i;
    i = plain;
    if (i < s.size()) {
      i += DecodeRune(s, i).width;
      ++count;
    }
  }
  return count;
}

char32_t SimpleFold(char32_t r) {
  if (r < 0x80) {
    return asciiLower(static_cast<unsigned char>(r));
  }
  if (r > kMaxRune) {
    return r;
  }
  const auto cp = static_cast<utf8proc_int32_t>(r);
  if (utf8proc_get_property(cp)->casefold_seqindex == UINT16_MAX) {
    return r;
  }
  const FoldSequence full = fullFold(cp);
  if (full.size == 1) {
    return static_cast<char32_t>(full.cps[0]);
  }
  // A folding that lengthens the text has a simple counterpart only where a single code point
  // keeps the folded form: the simple lower-case mapping, when it folds to the same sequence
  // (U+1E9E to U+00DF, both folding to "ss"). U+0130 lower-cases to "i", which folds to itself
  // rather than to "i" plus a combining dot, so it keeps no simple folding.
  const utf8proc_int32_t lower = utf8proc_tolower(cp);
  if (lower != cp && fullFold(lower) == full) {
    return static_cast<char32_t>(lower);
  }
  return r;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const unsigned char ca = byteAt(a, i);
    const unsigned char cb = byteAt(b, j);
    if ((ca | cb) < 0x80) {
      if (ca != cb && asciiLower(ca) != asciiLower(cb)) {
        return false;
      }
      ++i;
      ++j;
      continue;
    }
    const DecodedRune ra = DecodeRune(a, i);
    const DecodedRune rb = DecodeRune(b, j);
    if (ra.rune != rb.rune && SimpleFold(ra.rune) != SimpleFold(rb.rune)) {
      return false;
    }
    i += ra.width;
    j += rb.width;
  }
  return i == a.size() && j == b.size();
}

std::string ToLower(std::string_view s) {
  const size_t firstNonASCII = skipASCII(s, 0);
  std::string out(s.substr(0, firstNonASCII));
  for (char& c : out) {
    c = static_cast<char>(asciiLower(static_cast<unsigned char>(c)));
  }
  if (firstNonASCII == s.size()) {
    return out;
  }
  out.reserve(s.size() + 8);
  size_t i = firstNonASCII;
  while (i < s.size()) {
    const unsigned char c = byteAt(s, i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(asciiLower(c)));
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s, i);
    AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.rune))));
    i += d.width;
  }
  return out;
}

bool IsSpace(char32_t r) {
  if (r <= 0xFF) {
    return isASCIISpace(static_cast<unsigned char>(r)) || r == 0x85 || r == 0xA0;
  }
  if (r > kMaxRune) {
    return false;
  }
  const utf8proc_category_t cat = categoryOf(r);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size() && byteAt(s, start) < 0x80 && isASCIISpace(byteAt(s, start))) {
    ++start;
  }
  while (start < s.size()) {
    const DecodedRune d = DecodeRune(s, start);
    if (!IsSpace(d.rune)) {
      break;
    }
    start += d.width;
  }
  size_t stop = s.size();
  while (stop > start) {
    const DecodedRune d = decodeLastRune(s.substr(start, stop - start));
    if (!IsSpace(d.rune)) {
      // The kept text ends where the last non-blank rune, decoded forwards, ends.
      const size_t last = stop - d.width;
      stop = last + DecodeRune(s, last).width;
      break;
    }
    stop -= d.width;
  }
  return s.substr(start, stop - start);
}

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

bool IsHardToSee(char32_t r) {
  if (r < 0x80 || r > kMaxRune) {
    return false;
  }
  if (r <= 0x9F || IsSpace(r)) {
    return true;
  }
  if ((r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE) {
    return true;
  }
  if (r == 0x115F || r == 0x1160 || r == 0x2800 || r == 0x3164 || r == 0xFFA0) {
    return true;
  }
  return categoryOf(r) == UTF8PROC_CATEGORY_CF;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) {
    return r >= 0x20 && r < 0x7F;
  }
  if (r > kMaxRune) {
    return false;
  }
  const utf8proc_category_t cat = categoryOf(r);
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

}  // namespace morv::util
