#include "util/quote.hpp"

#include <array>
#include <utility>

#include "util/unicode.hpp"

namespace morv::util {
namespace {

constexpr std::string_view kLowerHex = "0123456789abcdef";

void appendHex(std::string& out, char32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out.push_back(kLowerHex[(value >> shift) & 0xF]);
  }
}

// The controls that a quoted text writes with a letter of their own.
constexpr std::array<std::pair<char32_t, std::string_view>, 7> kShortEscapes{{
    {'\a', "\\a"},
    {'\b', "\\b"},
    {'\f', "\\f"},
    {'\n', "\\n"},
    {'\r', "\\r"},
    {'\t', "\\t"},
    {'\v', "\\v"},
}};

void appendEscapedRune(std::string& out, char32_t r) {
  if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r) && !IsHardToSee(r)) {
    AppendRune(out, r);
    return;
  }
  for (const auto& [rune, escape] : kShortEscapes) {
    if (r == rune) {
      out.append(escape);
      return;
    }
  }
  if (r < ' ' || r == 0x7F) {
    out.append("\\x");
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out.append("\\u");
    appendHex(out, r, 4);
  } else {
    out.append("\\U");
    appendHex(out, r, 8);
  }
}

// What Visible escapes: ASCII controls and DEL, and every rune that is hard to see (C1 and the
// bidirectional controls among them).
bool needsEscape(char32_t r) { return r < 0x20 || r == 0x7F || IsHardToSee(r); }

// Whether `s` may hold anything that Visible changes: a control byte or any non-ASCII byte.
bool mayNeedEscape(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F) return true;
  }
  return false;
}

// Calls `rune(r, bytes)` for each rune of `s` with the bytes that spell it, and writes each byte
// that does not decode as "\xHH".
template <class OnRune>
void eachRune(std::string& out, std::string_view s, const OnRune& rune) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      rune(char32_t{c}, s.substr(i, 1));
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s, i);
    if (d.Undecodable()) {
      out.append("\\x");
      appendHex(out, c, 2);
    } else {
      rune(d.rune, s.substr(i, d.width));
    }
    i += d.width;
  }
}

}  // namespace

std::string Visible(std::string_view s) {
  std::string out;
  AppendVisible(out, s);
  return out;
}

void AppendVisible(std::string& out, std::string_view s) {
  if (!mayNeedEscape(s)) {
    out.append(s);
    return;
  }
  eachRune(out, s, [&out](char32_t r, std::string_view bytes) {
    if (!needsEscape(r)) {
      out.append(bytes);
    } else if (r < 0x80) {
      appendEscapedRune(out, r);
    } else if (r < 0x10000) {
      out.append("\\u");
      appendHex(out, r, 4);
    } else {
      out.append("\\U");
      appendHex(out, r, 8);
    }
  });
}

std::string ShownName(std::string_view name) {
  if (name.empty() || TrimSpace(name).size() != name.size()) return Quote(name);
  return std::string(name);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  eachRune(out, s, [&out](char32_t r, std::string_view) { appendEscapedRune(out, r); });
  out.push_back('"');
  return out;
}

}  // namespace morv::util
