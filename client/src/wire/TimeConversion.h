// Conversion between the service's time counts and calendar dates.
//
// On the wire every time is a 64-bit count of microseconds since
// 1970-01-01 00:00:00; in the public records it is a _QVTIME. The
// conversions are pure arithmetic on the proleptic Gregorian calendar: no
// time zone, daylight-saving rule or leap second is applied. A count of 0
// and the all-zero _QVTIME both stand for "no time".
//
// Internally they pass through a calendar record with nanoseconds and a
// 64-bit unsigned count of nanoseconds since 1970-01-01, which bounds the
// range: the last representable instant is 2554-07-21 23:34:33.709551615.
// Nothing outside that range wraps: counts past it convert to the all-zero
// record, and dates outside it (or before 1970) convert to 0.
//
// The arithmetic is inline and constexpr: it runs for every time field of
// every response and stream update.
#ifndef QUORVEL_CLIENT_TIME_CONVERSION_H
#define QUORVEL_CLIENT_TIME_CONVERSION_H

#include <cstdint>

#include "QuorvelServerAPI.h"

namespace qvlib {

// A calendar date and time whose last field holds nanoseconds.
struct CalendarTime {
  uint16_t year = 0;
  uint16_t month = 0;
  uint16_t day = 0;
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t second = 0;
  uint32_t nanosecond = 0;  // 0 to 999,999,999
};
static_assert(sizeof(CalendarTime) == 16, "CalendarTime is 16 bytes");

constexpr uint64_t kNanosPerSecond = 1'000'000'000ULL;
constexpr uint64_t kNanosPerMinute = 60 * kNanosPerSecond;
constexpr uint64_t kNanosPerHour = 60 * kNanosPerMinute;
constexpr uint64_t kNanosPerDay = 24 * kNanosPerHour;

// The largest microsecond count whose nanosecond count fits in 64 bits
// (2554-07-21 23:34:33.709551).
constexpr uint64_t kMaxEpochMicros = UINT64_MAX / 1000;

namespace time_detail {

// Days before each month in a common year.
inline constexpr uint16_t kDaysBeforeMonth[12] = {0,   31,  59,  90,  120, 151,
                                                  181, 212, 243, 273, 304, 334};

constexpr bool IsLeapYear(uint32_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Days from 1970-01-01 to the given date, for years from 1970 on; the day
// may run past the end of its month and then carries into the next.
constexpr uint64_t DaysSinceEpoch(uint32_t year, uint32_t month, uint32_t day) {
  uint64_t dayOfYear = kDaysBeforeMonth[month - 1] + day - 1;
  if (month >= 3 && IsLeapYear(year)) ++dayOfYear;
  const uint64_t y = year;
  // Leap days of the years 1970 .. year - 1.
  const uint64_t leapDays = (y - 1969) / 4 - (y - 1901) / 100 + (y - 1601) / 400;
  return dayOfYear + (y - 1970) * 365 + leapDays;
}

// Day number of 65535-12-31, the last date a 16-bit year can hold.
constexpr uint32_t kMaxDayNumber = static_cast<uint32_t>(DaysSinceEpoch(65535, 12, 31));

}  // namespace time_detail

// The Gregorian date of a count of days since 1970-01-01, counted in years
// that begin on 1 March from a base of 1600-03-01. Hour, minute, second and
// nanoseconds are 0. Exact for every day number up to 65535-12-31; larger
// ones (whose year does not fit the record) give the all-zero record.
constexpr CalendarTime DayNumberToDate(uint32_t days) {
  CalendarTime date;
  if (days > time_detail::kMaxDayNumber) return date;
  // Days from 1600-03-01 to 1970-01-01.
  const int64_t g = static_cast<int64_t>(days) + 135'080;
  // 64-bit so that the estimate cannot overflow over the whole range.
  int64_t y = (10'000 * g + 14'780) / 3'652'425;
  int64_t r = g - (365 * y + y / 4 - y / 100 + y / 400);
  if (r < 0) {
    --y;
    r = g - (365 * y + y / 4 - y / 100 + y / 400);
  }
  const int64_t k = (100 * r + 52) / 3'060;
  date.month = static_cast<uint16_t>((k + 2) % 12 + 1);
  date.year = static_cast<uint16_t>(1600 + y + (k + 2) / 12);
  date.day = static_cast<uint16_t>(r - (306 * k + 5) / 10 + 1);
  return date;
}

// The calendar record of a count of nanoseconds since 1970-01-01; 0 gives
// the all-zero record (not 1970-01-01).
constexpr CalendarTime EpochNanosToDateTime(uint64_t nanos) {
  if (nanos == 0) return CalendarTime{};
  // At most 213,503 days: always within DayNumberToDate's range.
  const uint64_t days = nanos / kNanosPerDay;
  uint64_t rest = nanos - days * kNanosPerDay;
  CalendarTime time = DayNumberToDate(static_cast<uint32_t>(days));
  time.hour = static_cast<uint16_t>(rest / kNanosPerHour);
  rest %= kNanosPerHour;
  time.minute = static_cast<uint16_t>(rest / kNanosPerMinute);
  rest %= kNanosPerMinute;
  time.second = static_cast<uint16_t>(rest / kNanosPerSecond);
  time.nanosecond = static_cast<uint32_t>(rest % kNanosPerSecond);
  return time;
}

// Nanoseconds since 1970-01-01 of a date and time. Returns 0 unless
// year >= 1, 1 <= month <= 12, 1 <= day <= 31, hour < 24, minute < 60 and
// second < 60. The day is not tested against the month's length (31
// February is 3 March of a common year) and the nanoseconds are not limited:
// they carry into the seconds. Returns 0 as well for an instant before 1970
// or past the last one that 64 bits of nanoseconds hold.
constexpr uint64_t DateTimeToEpochNanos(uint32_t year, uint32_t month, uint32_t day, uint32_t hour,
                                        uint32_t minute, uint32_t second, uint64_t nanoseconds) {
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > 31 || hour >= 24 || minute >= 60 ||
      second >= 60) {
    return 0;
  }
  if (year < 1970) return 0;
  const uint64_t days = time_detail::DaysSinceEpoch(year, month, day);
  if (days > UINT64_MAX / kNanosPerDay) return 0;
  const uint64_t dayNanos = days * kNanosPerDay;
  const uint64_t timeNanos =
      hour * kNanosPerHour + minute * kNanosPerMinute + second * kNanosPerSecond;  // below one day
  if (dayNanos > UINT64_MAX - timeNanos) return 0;
  const uint64_t total = dayNanos + timeNanos;
  if (nanoseconds > UINT64_MAX - total) return 0;
  return total + nanoseconds;
}

// Inline forms of the exported Helpers::EpochMicrosToQVTime and
// Helpers::QVTimeToEpochMicros, for the library's own handlers.
constexpr _QVTIME EpochMicrosToTime(uint64_t epochMicros) {
  _QVTIME time{};
  if (epochMicros > kMaxEpochMicros) return time;
  const CalendarTime t = EpochNanosToDateTime(epochMicros * 1000);
  time.year = t.year;
  time.month = t.month;
  time.day = t.day;
  time.hour = t.hour;
  time.minute = t.minute;
  time.second = t.second;
  time.microsecond = t.nanosecond / 1000;
  return time;
}

// EpochMicrosToTime for a running time, whose successive values mostly lie
// within one second: the calendar fields are worked out once per second
// and kept, the microseconds counted from that second's start. Gives the
// same record as EpochMicrosToTime for every count.
class RunningTimeConverter {
 public:
  _QVTIME Convert(uint64_t epochMicros) {
    constexpr uint64_t kMicrosPerSecond = 1'000'000;
    // secondStart_ is 0 while nothing is kept; the second that holds the
    // count 0 ("no time") is never kept.
    const uint64_t into = epochMicros - secondStart_;
    if (secondStart_ != 0 && into < kMicrosPerSecond) {
      _QVTIME time = second_;
      time.microsecond = static_cast<uint32_t>(into);
      return time;
    }
    const _QVTIME time = EpochMicrosToTime(epochMicros);
    const uint64_t start = epochMicros - time.microsecond;
    // Only a second that lies wholly in range: past kMaxEpochMicros every
    // count gives the all-zero record.
    if (start >= kMicrosPerSecond && start <= kMaxEpochMicros - (kMicrosPerSecond - 1)) {
      secondStart_ = start;
      second_ = time;
    }
    return time;
  }

 private:
  uint64_t secondStart_ = 0;
  _QVTIME second_{};
};

constexpr uint64_t TimeToEpochMicros(const _QVTIME& time) {
  // The microsecond field is widened before the product, so that no field
  // value can overflow it.
  return DateTimeToEpochNanos(time.year, time.month, time.day, time.hour, time.minute, time.second,
                              static_cast<uint64_t>(time.microsecond) * 1000) /
         1000;
}

}  // namespace qvlib

#endif  // QUORVEL_CLIENT_TIME_CONVERSION_H
