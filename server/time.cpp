// SPDX-License-Identifier: Apache-2.0
#include "server/time.h"

#include <time.h>

#include <algorithm>

#include "http/core/ascii.h"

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
  out.append(http::Decimal(n).view());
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

// `value` in at least `width` digits, zeros in front.
void appendDigits(std::string& out, std::uint64_t value, int width) { out.append(http::Decimal(value, width).view()); }

}  // namespace

void appendRfc3339(std::string& out, const ZonedTime& t) {
  using namespace std::chrono;
  auto local = t.Instant + seconds(t.OffsetSeconds);
  auto day = floor<days>(local);
  year_month_day date(day);
  long long sinceMidnight = (local - day).count();  // nanoseconds
  long long secs = sinceMidnight / 1000000000;
  long long frac = sinceMidnight % 1000000000;

  appendDigits(out, static_cast<unsigned>(std::max(0, static_cast<int>(date.year()))), 4);
  out += '-';
  appendDigits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  appendDigits(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  appendDigits(out, secs / 3600, 2);
  out += ':';
  appendDigits(out, secs / 60 % 60, 2);
  out += ':';
  appendDigits(out, secs % 60, 2);
  if (frac != 0) {
    int width = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    out += '.';
    appendDigits(out, frac, width);
  }
  if (t.OffsetSeconds == 0) {
    out += 'Z';
  } else {
    int minutes = (t.OffsetSeconds < 0 ? -t.OffsetSeconds : t.OffsetSeconds) / 60;
    out += t.OffsetSeconds < 0 ? '-' : '+';
    appendDigits(out, minutes / 60, 2);
    out += ':';
    appendDigits(out, minutes % 60, 2);
  }
}

std::string formatRfc3339(const ZonedTime& t) {
  std::string out;
  out.reserve(40);
  appendRfc3339(out, t);
  return out;
}

int localOffset(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  return static_cast<int>(local.tm_gmtoff);
}

ZonedTime localNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The offset only changes on a whole second, and localtime_r is slow and
  // takes glibc's time-zone lock; this runs under the store lock. So each
  // thread asks once per second.
  thread_local std::time_t cachedSecond = -1;
  thread_local int cachedOffset = 0;
  if (now.tv_sec != cachedSecond) {
    cachedOffset = localOffset(now.tv_sec);
    cachedSecond = now.tv_sec;
  }
  ZonedTime t;
  t.Instant = std::chrono::sys_seconds(std::chrono::seconds(now.tv_sec)) + std::chrono::nanoseconds(now.tv_nsec);
  t.OffsetSeconds = cachedOffset;
  return t;
}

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
