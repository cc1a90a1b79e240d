// Quotients written from integers against fmt's text of the doubles they stand in for.
#include "util/decimal.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace morv::util {
namespace {

std::string quotient(int64_t n, int64_t d, int places) {
  std::string out = "<";
  EXPECT_TRUE(AppendQuotient(out, n, d, places)) << n << "/" << d;
  return out.substr(1);
}

TEST(AppendQuotient, RoundsHalfAwayFromZeroAndKeepsTheSign) {
  struct Case {
    int64_t n, d;
    int places;
    const char* want;
  };
  const Case cases[] = {
      {0, 7, 2, "0.00"},         {5, 100, 1, "0.1"},        {-5, 100, 1, "-0.1"},
      {4, 100, 1, "0.0"},        {-4, 100, 1, "-0.0"},      {-250, 100, 2, "-2.50"},
      {123456, 100, 0, "1235"},  {2, 3, 9, "0.666666667"},  {1000, 73000, 4, "0.0137"},
      {730, 73000, 4, "0.0100"}, {-1, 73000, 4, "-0.0000"}, {7, 1, 3, "7.000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}/{} to {}", c.n, c.d, c.places));
    EXPECT_EQ(quotient(c.n, c.d, c.places), c.want);
  }
}

TEST(AppendQuotient, RefusesWhatWouldOverflow) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t n, d;
    int places;
  };
  for (const Case& c : {Case{kMax, 3, 1}, Case{kMin, 3, 0}, Case{kMax / 1000, 7, 4}, Case{1, 0, 2},
                        Case{1, -5, 2}, Case{1, 3, 10}, Case{1, 3, -1}}) {
    std::string out = "kept";
    EXPECT_FALSE(AppendQuotient(out, c.n, c.d, c.places)) << c.n << "/" << c.d;
    EXPECT_EQ(out, "kept");
  }
  std::string out;
  EXPECT_TRUE(AppendQuotient(out, kMax, 3, 0));
  EXPECT_EQ(out, fmt::format_int(kMax / 3).str());
}

// The prices of the plans table (cents / 100 / 730 to four places and cents / 100 to two) and
// the balance, as "$%.Nf" writes the doubles, over every small amount and a spread of all others:
// from the integers up to kExactCents, from the double beyond.
TEST(AppendDollars, WritesWhatTheDoubleGives) {
  auto check = [](int64_t cents) {
    const double dollars = static_cast<double>(cents) / 100.0;
    std::string hourly;
    AppendHourlyDollars(hourly, cents);
    ASSERT_EQ(hourly, fmt::format("${:.4f}", dollars / 730.0)) << cents;
    ASSERT_EQ(Dollars(cents), fmt::format("${:.2f}", dollars)) << cents;
  };
  for (int64_t cents = -200000; cents <= 200000; ++cents) check(cents);
  uint64_t state = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 100000; ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    check(static_cast<int64_t>(state >> 23) - (int64_t{1} << 40));  // within ±2^40
    check(static_cast<int64_t>(state));
  }
  for (int64_t cents : {kExactCents, -kExactCents, kExactCents - 1, kExactCents + 1,
                        std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    check(cents);
  }
}

TEST(AppendDollars, Edges) {
  struct Case {
    int64_t cents;
    const char* want;
  };
  const Case cases[] = {
      {0, "$0.00"},
      {1, "$0.01"},
      {-1, "$-0.01"},
      {-250, "$-2.50"},
      {12345, "$123.45"},
      {kExactCents, "$10995116277.76"},
      {-kExactCents - 1, "$-10995116277.77"},
      // Past 2^53 cents the double cannot hold every cent, and its text is what is shown.
      {std::numeric_limits<int64_t>::max(), "$92233720368547760.00"},
      {std::numeric_limits<int64_t>::min(), "$-92233720368547760.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cents);
    EXPECT_EQ(Dollars(c.cents), c.want);
  }
  std::string hourly;
  AppendHourlyDollars(hourly, 1000);
  AppendHourlyDollars(hourly, 730);
  AppendHourlyDollars(hourly, -1);
  EXPECT_EQ(hourly, "$0.0137$0.0100$-0.0000");
}

}  // namespace
}  // namespace morv::util
