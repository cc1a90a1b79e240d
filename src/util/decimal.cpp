#include "util/decimal.hpp"

#include <iterator>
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

namespace {

// Within ±kExactCents the quotients cents / 100 to two places and cents / 73,000 to four are
// never close enough to a rounding boundary (no tie is possible with either divisor) for the
// double's text to differ from the exact one.
void appendDollars(std::string& out, int64_t cents, int64_t divisor, int places, double dollars) {
  out.push_back('$');
  if (cents <= kExactCents && cents >= -kExactCents &&
      AppendQuotient(out, cents, divisor, places)) {
    return;
  }
  fmt::format_to(std::back_inserter(out), "{:.{}f}", dollars, places);
}

}  // namespace

void AppendDollars(std::string& out, int64_t cents) {
  appendDollars(out, cents, 100, 2, static_cast<double>(cents) / 100.0);
}

std::string Dollars(int64_t cents) {
  std::string out;
  AppendDollars(out, cents);
  return out;
}

void AppendHourlyDollars(std::string& out, int64_t monthlyCents) {
  appendDollars(out, monthlyCents, 100 * kHoursPerMonth, 4,
                static_cast<double>(monthlyCents) / 100.0 / static_cast<double>(kHoursPerMonth));
}

}  // namespace morv::util
