#pragma once

// Decimal text of prices, written without going through floating point.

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

}  // namespace morv::util
