#include "server/time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace tidewatch;

namespace {

constexpr std::int64_t second = 1'000'000'000;

TEST(AgoTest, FormatsElapsedTime) {
  const std::int64_t nowUnix = 1797228062;
  const Timestamp now = unixTimestamp(nowUnix, 0);
  struct Case {
    std::int64_t ElapsedNanos;  // now minus the timestamp
    std::string Expected;
  };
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
    EXPECT_EQ(ago(unixTimestamp(nowUnix, -c.ElapsedNanos), now), c.Expected) << c.ElapsedNanos;
  }
}

TEST(AgoTest, ZeroInstantIsNever) {
  EXPECT_EQ(ago(Timestamp{}), "never");
  EXPECT_EQ(ago(Timestamp{}, unixTimestamp(1797228062, 0)), "never");
  // January 1 of year 1 is the zero instant however it was reached.
  EXPECT_EQ(ago(unixTimestamp(-62135596800, 0)), "never");
  EXPECT_NE(ago(Timestamp{0, 1}), "never");
}

TEST(AgoTest, ExtremeDistancesAreExact) {
  // Further apart than int64 nanoseconds can hold.
  const Timestamp early{1, 0};
  const Timestamp late{INT64_MAX, 999'999'999};
  EXPECT_EQ(ago(late, early), "-2562047788015215h30m7s ago");
  EXPECT_EQ(ago(early, late), "2562047788015215h30m7s ago");
}

TEST(AgoTest, UsesTheWallClock) {
  const Timestamp now = timeNow();
  EXPECT_EQ(ago(unixTimestamp(now.Seconds - 62135596800 - 3600, now.Nanoseconds)), "1h0m0s ago");
}

}  // namespace
