#include "util/decimal.hpp"

#include <limits>

#include <fmt/format.h>

namespace morv::util {

bool AppendQuotient(std::string& out, int64_t numerator, int64_t denominator, int places) {
  if (denominator <= 0 || places < 0 || places > 9 ||
      numerator == std::numeric_limits<int64_t>::min()) {
    return false;
  }
  uint64_t scale = 1;
  for (int i = 0; i < places; ++i) scale *= 10;
  const bool negative = numerator < 0;
  const auto magnitude = static_cast<uint64_t>(negative ? -numerator : numerator);
  const auto den = static_cast<uint64_t>(denominator);
  if (magnitude > std::numeric_limits<uint64_t>::max() / scale / 2) return false;
  const uint64_t scaled = magnitude * scale;
  uint64_t q = scaled / den;
  if (2 * (scaled % den) >= den) ++q;
  if (negative) out.push_back('-');
  out.append(fmt::format_int(q / scale).c_str());
  if (places > 0) {
    out.push_back('.');
    char digits[9];
    uint64_t fraction = q % scale;
    for (int i = places - 1; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    out.append(digits, static_cast<size_t>(places));
  }
  return true;
}

}  // namespace morv::util
