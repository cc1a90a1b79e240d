/*
 * Parses and writes RFC 3339 times and splits a Time into calendar fields. A Time counts UTC
 * seconds from 0001-01-01 and carries its offset separately. ParseRFC3339 subtracts the offset and
 * moves the count from the 1970 epoch; Civil adds the offset back and moves the day the other way.
 * The formatting functions go through Civil, so they show local time at the stored offset.
 */
#include "util/time.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "util/excerpt.hpp"

namespace morv::util {
namespace {

namespace chr = std::chrono;

constexpr int64_t kSecondsPerDay = 86400;
// Days from 0001-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochDays =
    (chr::sys_days{chr::year{1970} / 1 / 1} - chr::sys_days{chr::year{1} / 1 / 1}).count();
// The Gregorian calendar repeats every 400 years, a whole number of days.
constexpr int64_t kDaysPer400Years = chr::duration_cast<chr::days>(chr::years{400}).count();
// 400 years of 365 days make 146000, and 97 of those years are leap years.
static_assert(kDaysPer400Years == 146097);

// Sets the year, month and day of `c` from a day counted from 1970-01-01. The chrono calendar
// covers years -32767..32767 only, so the day is first moved by whole 400-year cycles into
// 1970..2369 and the cycles' years are added back: every int64 day count has its date.
void putDate(int64_t days, CivilTime& c) {
  // Division truncates toward zero, so days before 1970 leave a negative rest. Day -1 gives cycle
  // 0 and rest -1, corrected to cycle -1 and rest 146096, which is 2369-12-31; taking off 400
  // years gives 1969-12-31.
  int64_t cycles = days / kDaysPer400Years;
  int64_t rest = days % kDaysPer400Years;
  if (rest < 0) {
    rest += kDaysPer400Years;
    --cycles;
  }
  const chr::year_month_day date{chr::sys_days{chr::days{rest}}};
  c.year = int64_t{static_cast<int>(date.year())} + cycles * 400;
  c.month = static_cast<int>(static_cast<unsigned>(date.month()));
  c.day = static_cast<int>(static_cast<unsigned>(date.day()));
}

// Reads exactly n decimal digits at pos.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  // Stored only after the last digit is read, so a failed call leaves out as it was.
  out = v;
  return true;
}

Error bad(std::string_view text, std::string_view why) {
  return Errorf("parsing time \"{}\": {}", Excerpt(text), why);
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The size tests come before each separator is read, so short input fails here and is not
  // indexed past its end. Past this check s has at least 19 bytes.
  if (!digits(s, 0, 4, year) || s.size() < 5 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s.size() < 8 || s[7] != '-' || !digits(s, 8, 2, day) || s.size() < 11 ||
      (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s.size() < 14 || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s.size() < 17 || s[16] != ':' || !digits(s, 17, 2, second)) {
    return bad(s, "not in RFC 3339 form");
  }
  const chr::year_month_day date{chr::year{year}, chr::month{static_cast<unsigned>(month)},
                                 chr::day{static_cast<unsigned>(day)}};
  if (!date.month().ok()) return bad(s, "month out of range");
  // Checks the day against its month and year: 2024-02-29 passes, 2023-02-29 does not.
  if (!date.ok()) return bad(s, "day out of range");
  if (hour > 23) return bad(s, "hour out of range");
  if (minute > 59) return bad(s, "minute out of range");
  // A leap second, written as 60, is refused.
  if (second > 59) return bad(s, "second out of range");

  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    const size_t start = pos;
    // The worth of the next digit in nanoseconds: .25 gives 200000000 + 50000000. After nine
    // digits it is 0, so further digits are accepted but add nothing; the fraction is cut, not
    // rounded.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad(s, "missing fractional digits");
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om)) {
      return bad(s, "bad time zone offset");
    }
    if (oh > 23 || om > 59) return bad(s, "time zone offset out of range");
    // -05:30 gives -19800, and subtracting that below moves the time later, to UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad(s, "missing time zone offset");
  }
  if (pos != s.size()) return bad(s, "extra text after the time");

  const chr::sys_seconds utc = chr::sys_days{date} + chr::hours{hour} + chr::minutes{minute} +
                               chr::seconds{second} - chr::seconds{offset};
  Time t;
  t.seconds = utc.time_since_epoch().count() + kUnixEpochDays * kSecondsPerDay;
  t.nanos = static_cast<int32_t>(nanos);
  t.offsetSeconds = offset;
  return t;
}

CivilTime Civil(const Time& t) {
  const chr::seconds local{t.seconds + t.offsetSeconds};
  // Rounds down, not toward zero, so that local - day stays within 0 to 86399: a count of -1 is
  // 23:59:59 on the day before.
  const chr::days day = chr::floor<chr::days>(local);
  const chr::hh_mm_ss clock{local - day};
  CivilTime c{};
  putDate(day.count() - kUnixEpochDays, c);
  c.hour = static_cast<int>(clock.hours().count());
  c.minute = static_cast<int>(clock.minutes().count());
  c.second = static_cast<int>(clock.seconds().count());
  return c;
}

namespace {

// Writes `v` in at least `width` digits, zeros first; the end of what was written.
char* putPadded(char* p, uint64_t v, int width) {
  // The largest uint64_t has 20 digits, so width must not exceed 20 either. Digits come out last
  // first and are copied in reverse.
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width) digits[n++] = '0';
  while (n > 0) *p++ = digits[--n];
  return p;
}

}  // namespace

// No ending zero byte is written; the returned length alone marks the end.
size_t PutRFC3339(char* buf, const Time& t) {
  const CivilTime c = Civil(t);
  char* p = buf;
  if (c.year < 0) {
    *p++ = '-';
    // The minus sign takes one of the four places, as it does with {:04} in fmt: year -5 is -005.
    p = putPadded(p, static_cast<uint64_t>(-c.year), 3);
  } else {
    p = putPadded(p, static_cast<uint64_t>(c.year), 4);
  }
  const int fields[] = {c.month, c.day, c.hour, c.minute, c.second};
  const char before[] = {'-', '-', 'T', ':', ':'};
  for (size_t i = 0; i < 5; ++i) {
    *p++ = before[i];
    p = putPadded(p, static_cast<uint64_t>(fields[i]), 2);
  }
  // Nine digits are written, then trailing zeros are dropped: 250000000 becomes .25. Zero writes
  // no point at all.
  if (t.nanos > 0 && t.nanos < 1000000000) {
    *p++ = '.';
    char* const digits = p;
    p = putPadded(p, static_cast<uint64_t>(t.nanos), 9);
    while (p > digits && p[-1] == '0') --p;
  } else if (t.nanos != 0) {
    // putPadded takes unsigned values, so nanos outside the usual range go through fmt, which
    // keeps a sign.
    std::string frac = fmt::format("{:09}", t.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    *p++ = '.';
    p = std::copy(frac.begin(), frac.end(), p);
  }
  if (t.offsetSeconds == 0) {
    *p++ = 'Z';
  } else {
    // Widened before the sign changes, so that even the smallest 32-bit offset can be negated.
    const int64_t off = t.offsetSeconds < 0 ? -int64_t{t.offsetSeconds} : t.offsetSeconds;
    *p++ = t.offsetSeconds < 0 ? '-' : '+';
    p = putPadded(p, static_cast<uint64_t>(off / 3600), 2);
    *p++ = ':';
    // Odd seconds of the offset are dropped: 19830 is written as +05:30.
    p = putPadded(p, static_cast<uint64_t>(off % 3600 / 60), 2);
  }
  return static_cast<size_t>(p - buf);
}

std::string FormatRFC3339(const Time& t) {
  char buf[kMaxRFC3339];
  return {buf, PutRFC3339(buf, t)};
}

std::string FormatDateTimeMinutes(const Time& t) {
  const CivilTime c = Civil(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute);
}

std::string FormatDate(const Time& t) {
  const CivilTime c = Civil(t);
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

// The offset affects only how the time is shown, so it is not added to the seconds.
Time FromUnix(int64_t unixSeconds, int32_t nanos, int32_t offsetSeconds) {
  return Time{unixSeconds + kUnixEpochDays * kSecondsPerDay, nanos, offsetSeconds};
}

}  // namespace morv::util
