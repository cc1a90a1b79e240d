#include "util/quote.hpp"

#include "util/unicode.hpp"

namespace morv::util {
namespace {

constexpr std::string_view kLowerHex = "0123456789abcdef";

void appendHex(std::string& out, char32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out.push_back(kLowerHex[(value >> shift) & 0xF]);
  }
}

void appendEscapedRune(std::string& out, char32_t r) {
  if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
  case '\a':
    out.append("\\a");
    return;
  case '\b':
    out.append("\\b");
    return;
  case '\f':
    out.append("\\f");
    return;
  case '\n':
    out.append("\\n");
    return;
  case '\r':
    out.append("\\r");
    return;
  case '\t':
    out.append("\\t");
    return;
  case '\v':
    out.append("\\v");
    return;
  default:
    break;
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

bool isControl(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x061C || r == 0x200E || r == 0x200F ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

// Whether `s` may hold anything that Visible changes: a control byte or any non-ASCII byte.
bool mayNeedEscape(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F) return true;
  }
  return false;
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
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (isControl(c)) {
        appendEscapedRune(out, c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s, i);
    if (d.Undecodable()) {
      out.append("\\x");
      appendHex(out, c, 2);
    } else if (isControl(d.rune)) {
      out.append("\\u");
      appendHex(out, d.rune, 4);
    } else {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      appendEscapedRune(out, c);
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s, i);
    if (d.Undecodable()) {
      out.append("\\x");
      appendHex(out, c, 2);
    } else {
      appendEscapedRune(out, d.rune);
    }
    i += d.width;
  }
  out.push_back('"');
  return out;
}

}  // namespace morv::util
