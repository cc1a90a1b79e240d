#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace morv::util {

/// An instant with the UTC offset it was received in. The default value is the zero time,
/// 0001-01-01T00:00:00Z.
struct Time {
  int64_t seconds = 0;        ///< seconds since 0001-01-01T00:00:00 UTC
  int32_t nanos = 0;          ///< 0..999'999'999
  int32_t offsetSeconds = 0;  ///< east of UTC

  [[nodiscard]] bool IsZero() const { return seconds == 0 && nanos == 0; }
  friend bool operator==(const Time&, const Time&) = default;
};

/// Calendar fields of a time in its own offset.
struct CivilTime {
  int64_t year;
  int month, day, hour, minute, second;
};

/// Parses an RFC 3339 timestamp: date, "T", time with optional fractional seconds, and "Z" or
/// a numeric offset. Fails with `parsing time "<text>": <reason>`.
Result<Time> ParseRFC3339(std::string_view text);

/// RFC 3339 with as many fractional digits as needed (none when zero); a zero offset is "Z".
std::string FormatRFC3339(const Time& t);
/// The most bytes PutRFC3339 writes.
inline constexpr size_t kMaxRFC3339 = 64;
/// Writes what FormatRFC3339 returns into `buf` (kMaxRFC3339 bytes at least); its length.
size_t PutRFC3339(char* buf, const Time& t);

/// The wall-clock fields in the time's own offset (no conversion to local time).
CivilTime Civil(const Time& t);

/// "YYYY-MM-DD HH:MM" in the time's own offset.
std::string FormatDateTimeMinutes(const Time& t);
/// "YYYY-MM-DD" in the time's own offset.
std::string FormatDate(const Time& t);

/// A time from Unix seconds in UTC (the local service and tests use it).
Time FromUnix(int64_t unixSeconds, int32_t nanos = 0, int32_t offsetSeconds = 0);

}  // namespace morv::util
