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

} // namespace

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
    if (d.width == 1 && d.rune == kRuneError) {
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

} // namespace morv::util
