// RFC 3339 text of times, against the formatting with fmt that it replaces.
#include "util/time.hpp"

#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace morv::util {
namespace {

std::string withFmt(const Time& t) {
  const CivilTime c = Civil(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (t.nanos != 0) {
    std::string frac = fmt::format("{:09}", t.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.offsetSeconds == 0) {
    out += 'Z';
  } else {
    const int64_t off = t.offsetSeconds < 0 ? -int64_t{t.offsetSeconds} : t.offsetSeconds;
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
  for (int64_t s = -70000000000; s < 70000000000; s += 987654321) {
    const Time t = FromUnix(s, static_cast<int32_t>(s % 1000000000 < 0 ? 0 : s % 1000000000),
                            static_cast<int32_t>(s % 50000));
    ASSERT_EQ(FormatRFC3339(t), withFmt(t)) << s;
  }
}

}  // namespace
}  // namespace morv::util
