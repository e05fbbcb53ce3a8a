#include "server/time.h"

#include <time.h>

#include <charconv>

namespace tidewatch {

namespace {

// Seconds from January 1 of year 1 to January 1, 1970, both UTC.
constexpr std::int64_t unixEpochSeconds = 62135596800;
constexpr std::int64_t nanosPerSecond = 1'000'000'000;

// Exact differences of any two timestamps, which int64 nanoseconds cannot
// hold.
__extension__ typedef __int128 Wide;
__extension__ typedef unsigned __int128 UnsignedWide;

void appendNumber(std::string& out, std::uint64_t n, char unit) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
  out.push_back(unit);
}

// "1h2m3s", "2m3s", "3s", "0s"; negative values get a leading "-".
std::string durationText(Wide seconds) {
  std::string out;
  if (seconds < 0) out.push_back('-');
  const auto magnitude = static_cast<UnsignedWide>(seconds < 0 ? -seconds : seconds);
  const auto hours = static_cast<std::uint64_t>(magnitude / 3600);
  const auto minutes = static_cast<std::uint64_t>(magnitude / 60 % 60);
  if (hours > 0) appendNumber(out, hours, 'h');
  if (hours > 0 || minutes > 0) appendNumber(out, minutes, 'm');
  appendNumber(out, static_cast<std::uint64_t>(magnitude % 60), 's');
  return out;
}

}  // namespace

Timestamp unixTimestamp(std::int64_t seconds, std::int64_t nanoseconds) {
  seconds += nanoseconds / nanosPerSecond;
  nanoseconds %= nanosPerSecond;
  if (nanoseconds < 0) {
    --seconds;
    nanoseconds += nanosPerSecond;
  }
  std::int64_t sinceYearOne;
  // Far beyond any real clock; saturating beats wrapping around.
  if (__builtin_add_overflow(seconds, unixEpochSeconds, &sinceYearOne)) sinceYearOne = INT64_MAX;
  return {sinceYearOne, static_cast<std::int32_t>(nanoseconds)};
}

Timestamp timeNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return unixTimestamp(now.tv_sec, now.tv_nsec);
}

std::string ago(Timestamp t) { return ago(t, timeNow()); }

std::string ago(Timestamp t, Timestamp now) {
  if (t.Seconds == 0 && t.Nanoseconds == 0) return "never";
  const Wide nanos = (Wide(now.Seconds) - t.Seconds) * nanosPerSecond + (now.Nanoseconds - t.Nanoseconds);
  // Division truncates toward zero, so the remainder carries the sign and
  // an exact half rounds away from zero either way.
  Wide seconds = nanos / nanosPerSecond;
  const Wide rest = nanos % nanosPerSecond;
  if (rest >= nanosPerSecond / 2) ++seconds;
  if (rest <= -nanosPerSecond / 2) --seconds;
  return durationText(seconds) + " ago";
}

}  // namespace tidewatch
