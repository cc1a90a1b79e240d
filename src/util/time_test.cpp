// RFC 3339 text of times, against the formatting with fmt that it replaces.
#include "util/time.hpp"

#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace morv::util {
namespace {

// Builds the expected text with plain fmt calls. The date fields come from Civil, the function
// under test further down, so a calendar error there would not show in comparisons with this text.
std::string withFmt(const Time& t) {
  const CivilTime c = Civil(t);
  // Four is a minimum width: year 10000 keeps its five digits, and for a negative year the minus
  // sign counts as one of the four.
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (t.nanos != 0) {
    // Padding to nine digits comes before the zeros are cut, so the digits keep their place:
    // 250000000 gives ".25", while 1 gives ".000000001".
    std::string frac = fmt::format("{:09}", t.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.offsetSeconds == 0) {
    out += 'Z';
  } else {
    // Widened to 64 bits before the sign changes, because the negation of INT32_MIN does not fit
    // in 32 bits.
    const int64_t off = t.offsetSeconds < 0 ? -int64_t{t.offsetSeconds} : t.offsetSeconds;
    // For -19800 this gives 5 hours and 1800 / 60 = 30 minutes, "-05:30". Leftover seconds are
    // dropped, so 86399 gives "+23:59".
    out +=
        fmt::format("{}{:02}:{:02}", t.offsetSeconds < 0 ? '-' : '+', off / 3600, off % 3600 / 60);
  }
  return out;
}

TEST(FormatRFC3339, WritesWhatFmtWrites) {
  const Time cases[] = {
      Time{},
      FromUnix(0),
      FromUnix(1705320000),
      FromUnix(1705320000, 250000000, 3600),
      FromUnix(1705320000, 1, -19800),
      FromUnix(1705320000, 999999999, 86399),
      FromUnix(253402300799),            // 9999-12-31T23:59:59
      FromUnix(253402300800),            // year 10000
      FromUnix(-62135596801),            // before year 1
      FromUnix(-99999999999999, 5, 60),  // year -3,166,869
      Time{INT64_MAX / 2, 0, 0},         // a year of twelve digits
      FromUnix(1705320000, -5, 0),       // not a valid fraction, written as it is
      FromUnix(1705320000, 2000000000, 0),
      FromUnix(1705320000, 0, 360000),  // an offset of a hundred hours
      FromUnix(1705320000, 0, INT32_MIN),
  };
  for (const Time& t : cases) {
    SCOPED_TRACE(withFmt(t));
    EXPECT_EQ(FormatRFC3339(t), withFmt(t));
  }
  // The step is no round number of days, so the clock fields vary along with the date. The
  // remainder keeps the sign of s: a negative fraction is replaced by 0, while negative offsets
  // are kept and test the western side.
  for (int64_t s = -70000000000; s < 70000000000; s += 987654321) {
    const Time t = FromUnix(s, static_cast<int32_t>(s % 1000000000 < 0 ? 0 : s % 1000000000),
                            static_cast<int32_t>(s % 50000));
    ASSERT_EQ(FormatRFC3339(t), withFmt(t)) << s;
  }
}

// Dates from a calendar kept apart from the code (the proleptic Gregorian one), across leap days,
// the year 1, years before it and years far beyond those a calendar library covers.
TEST(Civil, GivesTheDateAndClockInTheTimesOwnOffset) {
  struct Case {
    Time t;
    CivilTime want;
  };
  // 1705320000 is noon on 2024-01-15 in UTC. An offset of 360000 seconds is 4 days and 4 hours,
  // hence the 19th at 16:00.
  const Case cases[] = {
      {FromUnix(0), {1970, 1, 1, 0, 0, 0}},
      {FromUnix(951782400), {2000, 2, 29, 0, 0, 0}},
      {FromUnix(951868799), {2000, 2, 29, 23, 59, 59}},
      {FromUnix(1705320000, 0, 3600), {2024, 1, 15, 13, 0, 0}},
      {FromUnix(1705320000, 0, 360000), {2024, 1, 19, 16, 0, 0}},
      {Time{}, {1, 1, 1, 0, 0, 0}},
      {FromUnix(-62135596801), {0, 12, 31, 23, 59, 59}},
      {FromUnix(253402300800), {10000, 1, 1, 0, 0, 0}},
      {FromUnix(-99999999999999, 5, 60), {-3166904, 2, 24, 14, 14, 21}},
      {Time{INT64_MAX / 2, 0, 0}, {146138512314, 6, 20, 7, 45, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatRFC3339(c.t));
    const CivilTime got = Civil(c.t);
    EXPECT_EQ(got.year, c.want.year);
    EXPECT_EQ(got.month, c.want.month);
    EXPECT_EQ(got.day, c.want.day);
    EXPECT_EQ(got.hour, c.want.hour);
    EXPECT_EQ(got.minute, c.want.minute);
    EXPECT_EQ(got.second, c.want.second);
  }
  // Every 400 years the calendar repeats, on either side of the epoch.
  constexpr int64_t kCycle = int64_t{146097} * 86400;
  // The step is 90 days, 29 minutes and 37 seconds, so the samples drift through the months and
  // the hours of the day.
  for (int64_t s = -3 * kCycle; s < 3 * kCycle; s += 7777777) {
    const CivilTime a = Civil(FromUnix(s));
    const CivilTime b = Civil(FromUnix(s + 1000 * kCycle));
    ASSERT_EQ(b.year, a.year + 400000) << s;
    // Month and day are packed into one number, 229 for February 29, which is unambiguous because
    // a day stays below 100.
    ASSERT_EQ(b.month * 100 + b.day, a.month * 100 + a.day) << s;
  }
}

TEST(ParseRFC3339, ChecksTheDateAgainstTheCalendar) {
  // A null wantErr means the text must parse; otherwise wantUnix is ignored.
  struct Case {
    const char* text;
    int64_t wantUnix;
    const char* wantErr;
  };
  // An eastern offset runs ahead of UTC, so +23:59 subtracts 86340 seconds and -23:59 adds them,
  // which carries the last row into year 10000 in UTC. 1900 is no leap year, but 2000 is, being
  // divisible by 400.
  const Case cases[] = {
      {"2000-02-29T00:00:00Z", 951782400, nullptr},
      {"2024-02-29T23:59:59+23:59", 1709251199 - 86340, nullptr},
      {"0000-01-01T00:00:00Z", -62167219200, nullptr},
      {"9999-12-31T23:59:59-23:59", 253402300799 + 86340, nullptr},
      {"1900-02-29T00:00:00Z", 0, "day out of range"},
      {"2023-02-29T00:00:00Z", 0, "day out of range"},
      {"2023-04-31T00:00:00Z", 0, "day out of range"},
      {"2023-01-00T00:00:00Z", 0, "day out of range"},
      {"2023-13-01T00:00:00Z", 0, "month out of range"},
      {"2023-00-10T00:00:00Z", 0, "month out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<Time> got = ParseRFC3339(c.text);
    if (c.wantErr != nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), fmt::format("parsing time \"{}\": {}", c.text, c.wantErr));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->seconds, FromUnix(c.wantUnix).seconds);
    // The text survives the round trip because the inputs are already in the formatter's own
    // shape; "+00:00" would come back as "Z".
    EXPECT_EQ(FormatRFC3339(*got), c.text);
  }
}

}  // namespace
}  // namespace morv::util
