#pragma once

// Decimal text of money held as integer cents, written without going through floating point
// where the integers allow it.

#include <cstdint>
#include <string>

namespace morv::util {

/// Appends the exact quotient `numerator / denominator` rounded to `places` decimals, half away
/// from zero, with a "-" for a negative quotient even when it rounds to zero. That is what
/// "{:.Nf}" writes for a double within a few units in the last place of the quotient, as long as
/// the quotient is not that close to a rounding boundary: the caller makes sure of that (with no
/// tie possible, the boundary is at least 1 / (2 * denominator) units of the last place away).
/// Returns false, appending nothing, when the arithmetic would not fit 64 bits, `denominator` is
/// not positive or `places` is not in 0..9.
bool AppendQuotient(std::string& out, int64_t numerator, int64_t denominator, int places);

/// The hours a monthly price is spread over for an hourly one.
inline constexpr int64_t kHoursPerMonth = 730;

/// The largest magnitude of cents the functions below write from the integers. Beyond it they
/// write the double's text, as they must; past 2^53 cents that text no longer holds every cent.
inline constexpr int64_t kExactCents = int64_t{1} << 40;

/// Appends "$" and `cents` in dollars to two decimals: the text "$%.2f" gives for the double
/// cents / 100.0, e.g. "$123.45" for 12345, "$-2.50" for -250, "$0.00" for 0.
void AppendDollars(std::string& out, int64_t cents);
/// AppendDollars into a string of its own.
[[nodiscard]] std::string Dollars(int64_t cents);

/// Appends "$" and the hourly share of a monthly price of `monthlyCents`, 730 hours to the month,
/// to four decimals: the text "$%.4f" gives for the double monthlyCents / 100.0 / 730.0, e.g.
/// "$0.0137" for 1000.
void AppendHourlyDollars(std::string& out, int64_t monthlyCents);

}  // namespace morv::util
