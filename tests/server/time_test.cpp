// SPDX-License-Identifier: Apache-2.0
#include "server/time.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

using namespace tidewatch;

namespace {

// Nanoseconds, held as an integer, so the tables multiply before dividing: second * 4 / 10 is
// exactly 400'000'000.
constexpr std::int64_t second = 1'000'000'000;

TEST(AgoTest, FormatsElapsedTime) {
  const std::int64_t nowUnix = 1797228062;
  const Timestamp now = unixTimestamp(nowUnix, 0);
  struct Case {
    std::int64_t ElapsedNanos;  // now minus the timestamp
    std::string Expected;
  };
  // Rounding comes before the split into units, so 59.5 s becomes 60 s and prints as 1m0s. A
  // negative value that rounds to zero loses its sign.
  const Case cases[] = {
      {0, "0s ago"},
      {second * 4 / 10, "0s ago"},
      {second / 2 - 1, "0s ago"},
      {second / 2, "1s ago"},  // halves away from zero
      {second * 3 / 2 - 1, "1s ago"},
      {59 * second + second / 2, "1m0s ago"},
      {61 * second, "1m1s ago"},
      {90 * second, "1m30s ago"},
      {3599 * second, "59m59s ago"},
      {3600 * second, "1h0m0s ago"},
      {(25 * 3600 + 61) * second, "25h1m1s ago"},  // hours never become days
      {1000 * 3600 * second, "1000h0m0s ago"},
      {-5 * second, "-5s ago"},
      {-second / 2, "-1s ago"},
      {-second * 4 / 10, "0s ago"},
      {-3661 * second, "-1h1m1s ago"},
  };
  for (const auto& c : cases) {
    // The whole distance goes in as the nanosecond argument, so unixTimestamp must also carry
    // negative and multi-second values into Seconds.
    EXPECT_EQ(ago(unixTimestamp(nowUnix, -c.ElapsedNanos), now), c.Expected) << c.ElapsedNanos;
  }
}

TEST(AgoTest, ZeroInstantIsNever) {
  EXPECT_EQ(ago(Timestamp{}), "never");
  EXPECT_EQ(ago(Timestamp{}, unixTimestamp(1797228062, 0)), "never");
  // January 1 of year 1 is the zero instant however it was reached.
  EXPECT_EQ(ago(unixTimestamp(-62135596800, 0)), "never");
  // One nanosecond past zero is already a real instant, so both fields count.
  EXPECT_NE(ago(Timestamp{0, 1}), "never");
}

TEST(AgoTest, ExtremeDistancesAreExact) {
  // Further apart than int64 nanoseconds can hold.
  const Timestamp early{1, 0};
  // The gap is INT64_MAX - 1 seconds plus 0.999999999, which rounds up to INT64_MAX seconds:
  // 2562047788015215 hours and 1807 seconds, or 30m7s. Dropping the fraction would give 30m6s.
  const Timestamp late{INT64_MAX, 999'999'999};
  EXPECT_EQ(ago(late, early), "-2562047788015215h30m7s ago");
  EXPECT_EQ(ago(early, late), "2562047788015215h30m7s ago");
}

TEST(AgoTest, UsesTheWallClock) {
  const Timestamp now = timeNow();
  // Seconds counts from year 1, so 62135596800 is subtracted to get Unix time. The match holds
  // while less than half a second passes between the two clock readings.
  EXPECT_EQ(ago(unixTimestamp(now.Seconds - 62135596800 - 3600, now.Nanoseconds)), "1h0m0s ago");
}

// The time of day is UTC; the offset changes only how the instant is printed, so 09:05:07 with
// 3600 reads 10:05:07+01:00.
ZonedTime at(std::chrono::sys_days day, std::chrono::nanoseconds sinceMidnight, int offsetSeconds) {
  return ZonedTime{day + sinceMidnight, offsetSeconds};
}

TEST(FormatRfc3339Test, FractionAndOffset) {
  using namespace std::chrono;
  constexpr sys_days march1 = 2026y / March / 1;
  constexpr auto nine = 9h + 5min + 7s;
  struct Case {
    ZonedTime t;
    std::string want;
  };
  // Offsets can move the date across a month, year or leap day. The 1969 row lies half a second
  // before the epoch, so its seconds must round down, not toward zero.
  const Case cases[] = {
      {at(march1, nine, 0), "2026-03-01T09:05:07Z"},
      {at(march1, nine + 1ns, 0), "2026-03-01T09:05:07.000000001Z"},
      {at(march1, nine + 123456789ns, 0), "2026-03-01T09:05:07.123456789Z"},
      {at(march1, nine + 250ms, 0), "2026-03-01T09:05:07.25Z"},
      {at(march1, nine + 100us, 0), "2026-03-01T09:05:07.0001Z"},
      {at(march1, nine, 3600), "2026-03-01T10:05:07+01:00"},
      {at(march1, nine + 500ms, 20700), "2026-03-01T14:50:07.5+05:45"},
      {at(march1, 1h, -(3 * 3600 + 30 * 60)), "2026-02-28T21:30:00-03:30"},
      {at(2028y / January / 1, 0s, -3600), "2027-12-31T23:00:00-01:00"},
      {at(2024y / February / 28, 23h, 14 * 3600), "2024-02-29T13:00:00+14:00"},
      {at(1969y / December / 31, 23h + 59min + 59s + 500ms, 0), "1969-12-31T23:59:59.5Z"},
      {at(1970y / January / 1, 0s, 0), "1970-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatRfc3339(c.t), c.want);
}

// The offset comes from the process's zone; set TZ for the duration of a test.
class LocalNowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied because a later setenv may invalidate the pointer. An empty optional means TZ was
    // unset, which differs from set but empty.
    if (const char* tz = ::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  static void useZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(LocalNowTest, CarriesTheLocalOffset) {
  // POSIX TZ strings count hours west of UTC as positive, so -5:30 there means 19800 seconds east.
  const std::pair<const char*, int> zones[] = {{"UTC0", 0}, {"<+0530>-5:30", 19800}, {"<-03>3", -10800}};
  for (const auto& [tz, offset] : zones) {
    useZone(tz);
    // localNow remembers the offset for the rest of the second; the zone of
    // a running server never changes, this test's does.
    ZonedTime t = localNow();
    // Replaces the remembered offset with a fresh one, since all the zones may run within one
    // second.
    t.OffsetSeconds = localOffset(std::time(nullptr));
    EXPECT_EQ(t.OffsetSeconds, offset) << tz;
    std::string text = formatRfc3339(t);
    EXPECT_EQ(text.back() == 'Z', offset == 0) << text;
  }
}

}  // namespace
