// Conversion between epoch counts and calendar dates.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qvsim/WireEncode.h"
#include "wire/TimeConversion.h"

using namespace qvlib;

namespace {

_QVTIME MakeTime(uint16_t year, uint16_t month, uint16_t day, uint16_t hour = 0,
                 uint16_t minute = 0, uint16_t second = 0, uint32_t microsecond = 0) {
  _QVTIME t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  t.microsecond = microsecond;
  return t;
}

bool SameTime(const _QVTIME& a, const _QVTIME& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

std::string Show(const _QVTIME& t) {
  char text[64];
  std::snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u.%06u",
                static_cast<unsigned>(t.year), static_cast<unsigned>(t.month),
                static_cast<unsigned>(t.day), static_cast<unsigned>(t.hour),
                static_cast<unsigned>(t.minute), static_cast<unsigned>(t.second),
                static_cast<unsigned>(t.microsecond));
  return text;
}

struct KnownCase {
  uint64_t micros;
  _QVTIME time;
};

// Counts and the dates they stand for, each checked in both directions.
const KnownCase kKnownCases[] = {
    {1, MakeTime(1970, 1, 1, 0, 0, 0, 1)},
    {86'399'999'999, MakeTime(1970, 1, 1, 23, 59, 59, 999'999)},
    {86'400'000'000, MakeTime(1970, 1, 2)},
    {68'169'600'000'000, MakeTime(1972, 2, 29)},  // first leap day after the epoch
    {951'782'400'000'000, MakeTime(2000, 2, 29)},
    {951'868'800'000'000, MakeTime(2000, 3, 1)},
    {978'307'199'999'999, MakeTime(2000, 12, 31, 23, 59, 59, 999'999)},
    {1'700'000'000'123'456, MakeTime(2023, 11, 14, 22, 13, 20, 123'456)},
    {4'107'456'000'000'000, MakeTime(2100, 2, 28)},
    {4'107'542'400'000'000, MakeTime(2100, 3, 1)},  // 2100 is not a leap year
    {4'102'444'800'000'000, MakeTime(2100, 1, 1)},
    {kMaxEpochMicros, MakeTime(2554, 7, 21, 23, 34, 33, 709'551)},
};

TEST(TimeConversionTest, KnownCountsBothWays) {
  for (const KnownCase& c : kKnownCases) {
    SCOPED_TRACE(Show(c.time));
    const _QVTIME t = Helpers::EpochMicrosToQVTime(c.micros);
    EXPECT_TRUE(SameTime(t, c.time)) << Show(t);
    EXPECT_EQ(Helpers::QVTimeToEpochMicros(c.time), c.micros);
    // The simulated server's independent arithmetic agrees.
    EXPECT_EQ(qvsim::EpochMicrosFromDate(c.time.year, c.time.month, c.time.day, c.time.hour,
                                         c.time.minute, c.time.second, c.time.microsecond),
              c.micros);
  }
}

TEST(TimeConversionTest, ZeroIsNoTime) {
  EXPECT_TRUE(SameTime(Helpers::EpochMicrosToQVTime(0), _QVTIME{}));
  EXPECT_EQ(Helpers::QVTimeToEpochMicros(_QVTIME{}), 0u);
  // The epoch itself is indistinguishable from no time.
  EXPECT_EQ(Helpers::QVTimeToEpochMicros(MakeTime(1970, 1, 1)), 0u);
}

TEST(TimeConversionTest, CountsPastTheRangeGiveNoTime) {
  for (uint64_t m : {kMaxEpochMicros + 1, kMaxEpochMicros + 1000, UINT64_MAX / 2, UINT64_MAX}) {
    SCOPED_TRACE(m);
    EXPECT_TRUE(SameTime(Helpers::EpochMicrosToQVTime(m), _QVTIME{}));
  }
}

struct InvalidCase {
  const char* name;
  _QVTIME time;
};

const InvalidCase kInvalidCases[] = {
    {"year 0", MakeTime(0, 1, 1)},
    {"month 0", MakeTime(2023, 0, 1)},
    {"month 13", MakeTime(2023, 13, 1)},
    {"day 0", MakeTime(2023, 1, 0)},
    {"day 32", MakeTime(2023, 1, 32)},
    {"hour 24", MakeTime(2023, 1, 1, 24)},
    {"minute 60", MakeTime(2023, 1, 1, 0, 60)},
    {"second 60", MakeTime(2023, 1, 1, 0, 0, 60)},
    {"before 1970", MakeTime(1969, 12, 31, 23, 59, 59, 999'999)},
    {"year 1", MakeTime(1, 1, 1)},
    {"one microsecond past the range", MakeTime(2554, 7, 21, 23, 34, 33, 709'552)},
    {"day past the range", MakeTime(2554, 7, 22)},
    {"year past the range", MakeTime(2555, 1, 1)},
    {"largest year", MakeTime(65535, 12, 31, 23, 59, 59, 999'999)},
    {"microsecond field carrying past the range", MakeTime(2554, 7, 21, 23, 0, 0, UINT32_MAX)},
};

TEST(TimeConversionTest, InvalidOrUnrepresentableRecordsGiveZero) {
  for (const InvalidCase& c : kInvalidCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Helpers::QVTimeToEpochMicros(c.time), 0u);
  }
}

TEST(TimeConversionTest, DayPastMonthEndCarriesOver) {
  EXPECT_EQ(Helpers::QVTimeToEpochMicros(MakeTime(2023, 2, 29)),
            Helpers::QVTimeToEpochMicros(MakeTime(2023, 3, 1)));
  EXPECT_EQ(Helpers::QVTimeToEpochMicros(MakeTime(2023, 2, 31)),
            Helpers::QVTimeToEpochMicros(MakeTime(2023, 3, 3)));
  EXPECT_EQ(Helpers::QVTimeToEpochMicros(MakeTime(2024, 2, 31)),
            Helpers::QVTimeToEpochMicros(MakeTime(2024, 3, 2)));
  EXPECT_EQ(Helpers::QVTimeToEpochMicros(MakeTime(2023, 4, 31)),
            Helpers::QVTimeToEpochMicros(MakeTime(2023, 5, 1)));
  EXPECT_EQ(Helpers::QVTimeToEpochMicros(MakeTime(2023, 12, 31)) + 86'400'000'000,
            Helpers::QVTimeToEpochMicros(MakeTime(2024, 1, 1)));
}

// A microsecond field of a second or more carries into the seconds, in
// 64-bit arithmetic: fields that would overflow 32 bits once multiplied by
// 1000 still give the right count.
TEST(TimeConversionTest, LargeMicrosecondFieldCarriesWithoutOverflow) {
  const uint64_t base = Helpers::QVTimeToEpochMicros(MakeTime(2023, 1, 1));
  for (uint32_t us : {1'000'000u, 4'294'967u, 4'294'968u, 86'400'000u, UINT32_MAX}) {
    SCOPED_TRACE(us);
    EXPECT_EQ(Helpers::QVTimeToEpochMicros(MakeTime(2023, 1, 1, 0, 0, 0, us)), base + us);
  }
}

// Leap-year rule across the centuries: February has 29 days exactly when
// the year is divisible by 4 and not by 100, or by 400.
TEST(TimeConversionTest, LeapYears) {
  struct {
    uint16_t year;
    bool leap;
  } const years[] = {{1970, false}, {1972, true},  {2000, true}, {2023, false}, {2024, true},
                     {2100, false}, {2200, false}, {2400, true}, {2500, false}, {2552, true}};
  for (const auto& y : years) {
    SCOPED_TRACE(y.year);
    const uint64_t feb28 = Helpers::QVTimeToEpochMicros(MakeTime(y.year, 2, 28));
    const _QVTIME next = Helpers::EpochMicrosToQVTime(feb28 + 86'400'000'000);
    EXPECT_TRUE(SameTime(next, y.leap ? MakeTime(y.year, 2, 29) : MakeTime(y.year, 3, 1)))
        << Show(next);
    const uint64_t mar1 = Helpers::QVTimeToEpochMicros(MakeTime(y.year, 3, 1));
    EXPECT_EQ(mar1 - feb28, (y.leap ? 2u : 1u) * 86'400'000'000u);
  }
}

// Every day number that a 16-bit year can hold, against a calendar that
// counts one day at a time.
TEST(TimeConversionTest, DayNumberToDateOverTheWholeRange) {
  uint32_t year = 1970;
  uint32_t month = 1;
  uint32_t day = 1;
  uint32_t mismatches = 0;
  for (uint32_t n = 0; n <= time_detail::kMaxDayNumber; ++n) {
    const CalendarTime d = DayNumberToDate(n);
    if (d.year != year || d.month != month || d.day != day || d.hour != 0 || d.nanosecond != 0) {
      if (++mismatches < 5) {
        ADD_FAILURE() << "day " << n << ": " << d.year << "-" << d.month << "-" << d.day
                      << ", expected " << year << "-" << month << "-" << day;
      }
    }
    if (time_detail::DaysSinceEpoch(year, month, day) != n) ++mismatches;
    uint32_t length =
        time_detail::kDaysBeforeMonth[month % 12] - time_detail::kDaysBeforeMonth[month - 1];
    if (month == 12) length = 31;
    if (month == 2 && time_detail::IsLeapYear(year)) length = 29;
    if (++day > length) {
      day = 1;
      if (++month > 12) {
        month = 1;
        ++year;
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(year, 65536u);
  // Past the last date a 16-bit year holds: the empty record.
  const CalendarTime beyond = DayNumberToDate(time_detail::kMaxDayNumber + 1);
  EXPECT_EQ(beyond.year, 0);
  EXPECT_EQ(beyond.month, 0);
  EXPECT_EQ(DayNumberToDate(UINT32_MAX).year, 0);
}

TEST(TimeConversionTest, NanosecondRecord) {
  const CalendarTime t = EpochNanosToDateTime(1'700'000'000'123'456'789ull);
  EXPECT_EQ(t.year, 2023);
  EXPECT_EQ(t.second, 20);
  EXPECT_EQ(t.nanosecond, 123'456'789u);
  const CalendarTime last = EpochNanosToDateTime(UINT64_MAX);
  EXPECT_EQ(last.year, 2554);
  EXPECT_EQ(last.nanosecond, 709'551'615u);
  EXPECT_EQ(DateTimeToEpochNanos(2554, 7, 21, 23, 34, 33, 709'551'615), UINT64_MAX);
  EXPECT_EQ(DateTimeToEpochNanos(2554, 7, 21, 23, 34, 33, 709'551'616), 0u);
  EXPECT_EQ(EpochNanosToDateTime(0).year, 0);
  // Compile-time use.
  static_assert(DateTimeToEpochNanos(1970, 1, 2, 0, 0, 0, 0) == kNanosPerDay, "one day");
  static_assert(EpochMicrosToTime(951'782'400'000'000).day == 29, "2000-02-29");
}

// Every day of the range at a time of day that moves from day to day, the
// range ends, and random counts: each converts to a _QVTIME and back to
// itself, and to the date that the simulated server's arithmetic gives.
TEST(TimeConversionTest, RoundTripAcrossTheRange) {
  const uint64_t kMicrosPerDay = 86'400'000'000;
  std::mt19937_64 rng(1700000000);
  std::vector<uint64_t> counts = {1, 2, 999'999, 1'000'000, kMaxEpochMicros - 1, kMaxEpochMicros};
  for (uint64_t day = 0; day * kMicrosPerDay <= kMaxEpochMicros; ++day) {
    const uint64_t m = day * kMicrosPerDay + (day * 2'654'435'761u) % kMicrosPerDay;
    if (m != 0 && m <= kMaxEpochMicros) counts.push_back(m);
  }
  for (int i = 0; i < 200'000; ++i) counts.push_back(rng() % kMaxEpochMicros + 1);

  uint32_t failures = 0;
  for (uint64_t m : counts) {
    const _QVTIME t = Helpers::EpochMicrosToQVTime(m);
    const uint64_t back = Helpers::QVTimeToEpochMicros(t);
    const uint64_t sim = qvsim::EpochMicrosFromDate(t.year, t.month, t.day, t.hour, t.minute,
                                                    t.second, t.microsecond);
    const bool fieldsValid = t.month >= 1 && t.month <= 12 && t.hour < 24 && t.minute < 60 &&
                             t.second < 60 && t.microsecond < 1'000'000;
    if (back != m || sim != m || !fieldsValid) {
      if (++failures < 5) ADD_FAILURE() << m << " -> " << Show(t) << " -> " << back;
    }
  }
  EXPECT_EQ(failures, 0u);
}

// The converter of running times keeps one second's fields: whatever the
// steps (forward, back, across seconds, days and the ends of the range),
// it gives what the plain conversion gives.
TEST(TimeConversionTest, RunningConverterMatchesThePlainConversion) {
  std::mt19937_64 rng(20270101);
  RunningTimeConverter converter;
  uint32_t failures = 0;
  auto check = [&](uint64_t m) {
    const _QVTIME running = converter.Convert(m);
    const _QVTIME plain = EpochMicrosToTime(m);
    if (!SameTime(running, plain) && ++failures < 5) {
      ADD_FAILURE() << m << ": " << Show(running) << " instead of " << Show(plain);
    }
  };
  // The second that holds "no time", and the last seconds of the range and
  // past it, in and out of order.
  const uint64_t edges[] = {1,
                            0,
                            999'999,
                            0,
                            1'000'000,
                            1'999'999,
                            999'999,
                            kMaxEpochMicros - 1'000'000,
                            kMaxEpochMicros - 709'551,
                            kMaxEpochMicros,
                            kMaxEpochMicros + 1,
                            kMaxEpochMicros - 1,
                            kMaxEpochMicros + 290'448,
                            kMaxEpochMicros + 290'449,
                            kMaxEpochMicros - 709'552,
                            UINT64_MAX,
                            kMaxEpochMicros - 709'551,
                            0};
  for (uint64_t m : edges) {
    check(m);
  }
  // A running time: small steps either way, now and then a jump.
  uint64_t m = 1'700'000'000'000'000;
  for (int i = 0; i < 200'000; ++i) {
    const uint64_t r = rng();
    if (r % 1000 == 0) {
      m = r % (kMaxEpochMicros + 2'000'000);
    } else {
      const int64_t step = static_cast<int64_t>(r % 300'000) - 50'000;
      m = static_cast<uint64_t>(static_cast<int64_t>(m) + step);
    }
    check(m);
  }
  EXPECT_EQ(failures, 0u);
}

}  // namespace
