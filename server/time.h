// SPDX-License-Identifier: Apache-2.0
#pragma once
// The service's two ways of holding an instant, and how each is written out.
//
// ZonedTime is an instant with the zone offset it is shown in: a ticket's
// "at", written as RFC 3339 in the server's local zone. Timestamp counts
// from year 1, so that its zero value is "no time at all"; the status page
// shows one as "... ago" (the capture file's last change, or "never").

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace tidewatch {

// An instant with nanosecond precision and the UTC offset, in seconds east,
// of the zone it is shown in.
struct ZonedTime {
  std::chrono::sys_time<std::chrono::nanoseconds> Instant{};
  int OffsetSeconds = 0;
};

// RFC 3339 with nanoseconds, trailing zeros of the fraction removed and "Z"
// for a zero offset: "2026-03-01T09:05:07.25+01:00".
std::string formatRfc3339(const ZonedTime& t);
// The same, appended to `out`.
void appendRfc3339(std::string& out, const ZonedTime& t);

// The offset from UTC of the server's local zone at `when`, in seconds.
int localOffset(std::time_t when);

// The current time in the server's local zone. The zone's offset is looked
// up at most once per second per thread, which is exact: offsets change on
// whole seconds, and the zone is fixed for the life of the process.
ZonedTime localNow();

// An instant with nanosecond precision, counted from January 1 of year 1,
// 00:00:00 UTC, so the zero value is that zero instant: "no time at all".
struct Timestamp {
  std::int64_t Seconds = 0;
  std::int32_t Nanoseconds = 0;  // 0 to 999,999,999
};

// The instant `seconds` and `nanoseconds` after the Unix epoch, as stat(2)
// and clock_gettime(2) give it.
Timestamp unixTimestamp(std::int64_t seconds, std::int64_t nanoseconds);

// The wall-clock time now.
Timestamp timeNow();

// How long ago `t` was, in whole seconds with halves rounded away from zero:
// "1m30s ago", "25h1m1s ago", "-5s ago" for the future, "never" for the zero
// instant. The second form takes "now" from the caller.
std::string ago(Timestamp t);
std::string ago(Timestamp t, Timestamp now);

}  // namespace tidewatch
