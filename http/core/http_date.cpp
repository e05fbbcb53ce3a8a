// SPDX-License-Identifier: Apache-2.0
#include "http/core/http_date.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "http/core/ascii.h"

namespace http {
namespace {

namespace chr = std::chrono;

// Sunday comes first because formatHttpDate indexes this table with weekday's c_encoding, where
// Sunday is 0.
constexpr std::array<std::string_view, 7> shortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> longDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                      "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

chr::sys_seconds toSys(std::time_t t) { return chr::sys_seconds{chr::seconds{t}}; }

// The temporary Decimal lives until the end of the full expression, so its view is still valid
// while append copies it.
void appendDigits(std::string& out, std::uint64_t value, int width) { out.append(Decimal(value, width).view()); }

// Reads the fixed-width pieces of a date left to right. Day and month
// names are case-sensitive, as the grammar defines them.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  // Consumes text only on a match. oneOf and parseAsctime rely on this to try an alternative from
  // the same position.
  bool literal(std::string_view s) {
    if (!rest_.starts_with(s)) return false;
    rest_.remove_prefix(s.size());
    return true;
  }

  // Takes exactly `count` digits; a surplus digit stays in the text and fails whatever piece is
  // read next. Callers ask for at most four, so the int cannot overflow.
  std::optional<int> digits(std::size_t count) {
    if (rest_.size() < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      char c = rest_[i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    rest_.remove_prefix(count);
    return value;
  }

  // Returns the index of the name found. No name in these tables is a prefix of another, so the
  // order of trying doesn't affect the result.
  template <std::size_t N>
  std::optional<unsigned> oneOf(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) return static_cast<unsigned>(i);
    }
    return std::nullopt;
  }

  bool atEnd() const { return rest_.empty(); }

 private:
  // A view into the caller's text, which must outlive the cursor.
  std::string_view rest_;
};

// Values as read, not yet checked for range; toTime does that.
struct Fields {
  int Year = 0;
  unsigned Month = 0;  // 0-based
  int Day = 0;
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
};

// Checks the shape only, so "99:99:99" passes here and is refused by toTime. `f` is written only
// once all three numbers are read.
bool readTime(Cursor& c, Fields& f) {
  auto h = c.digits(2);
  if (!h || !c.literal(":")) return false;
  auto m = c.digits(2);
  if (!m || !c.literal(":")) return false;
  auto s = c.digits(2);
  if (!s) return false;
  f.Hour = *h;
  f.Minute = *m;
  f.Second = *s;
  return true;
}

// The two forms that put the day first:
//   IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT": short day names, the date's
//     parts apart by spaces, a four-digit year;
//   RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT": long day names, by dashes, two
//     digits of the year, whose century the caller resolves.
template <std::size_t N>
std::optional<Fields> parseDayFirst(std::string_view text, const std::array<std::string_view, N>& dayNames,
                                    std::string_view apart, std::size_t yearDigits) {
  Cursor c(text);
  Fields f;
  // The day name must be in the table, but its index is dropped and not compared with the date.
  // Given shortDays, "Sunday, " matches "Sun" and then fails on the comma, which leaves the text
  // to the longDays attempt.
  if (!c.oneOf(dayNames) || !c.literal(", ")) return std::nullopt;
  auto day = c.digits(2);
  if (!day || !c.literal(apart)) return std::nullopt;
  auto month = c.oneOf(months);
  if (!month || !c.literal(apart)) return std::nullopt;
  auto year = c.digits(yearDigits);
  if (!year || !c.literal(" ") || !readTime(c, f)) return std::nullopt;
  if (!c.literal(" GMT") || !c.atEnd()) return std::nullopt;
  f.Year = *year;
  f.Month = *month;
  f.Day = *day;
  return f;
}

// "Sun Nov  6 08:49:37 1994"; a zero-padded "06" is tolerated too.
std::optional<Fields> parseAsctime(std::string_view text) {
  Cursor c(text);
  Fields f;
  if (!c.oneOf(shortDays) || !c.literal(" ")) return std::nullopt;
  auto month = c.oneOf(months);
  if (!month || !c.literal(" ")) return std::nullopt;
  // A second space after the month means a one-digit day, as in "Nov  6"; otherwise two digits are
  // needed, as in "Nov 16".
  auto day = c.literal(" ") ? c.digits(1) : c.digits(2);
  if (!day || !c.literal(" ") || !readTime(c, f)) return std::nullopt;
  if (!c.literal(" ")) return std::nullopt;
  auto year = c.digits(4);
  if (!year || !c.atEnd()) return std::nullopt;
  f.Year = *year;
  f.Month = *month;
  f.Day = *day;
  return f;
}

// Puts the digits in the current century, then steps back if that is over 50 years ahead. In 2026,
// 94 becomes 2094 and so 1994, 76 stays 2076 and 77 becomes 1977.
int resolveTwoDigitYear(int twoDigits, std::time_t now) {
  int nowYear = static_cast<int>(chr::year_month_day{chr::floor<chr::days>(toSys(now))}.year());
  int year = nowYear - nowYear % 100 + twoDigits;
  return year > nowYear + 50 ? year - 100 : year;
}

std::optional<std::time_t> toTime(const Fields& f) {
  // A leap second (":60") cannot be represented in time_t; reject it with
  // the other out-of-range values rather than guess.
  if (f.Hour > 23 || f.Minute > 59 || f.Second > 59) return std::nullopt;
  // Month is a 0-based table index, while chrono counts from 1.
  chr::year_month_day date{chr::year{f.Year}, chr::month{f.Month + 1}, chr::day{static_cast<unsigned>(f.Day)}};
  if (!date.ok()) return std::nullopt;  // day 0, "31 Apr", "29 Feb" off leap years
  // sys_days counts in UTC, so the process's time zone has no effect. The date must have passed
  // ok() first.
  auto when = chr::sys_days{date} + chr::hours{f.Hour} + chr::minutes{f.Minute} + chr::seconds{f.Second};
  return static_cast<std::time_t>(when.time_since_epoch().count());
}

}  // namespace

std::string formatHttpDate(std::time_t when) {
  auto time = toSys(when);
  // Flooring, unlike truncation, keeps times before 1970 right: -1 gives the day before the epoch
  // and a clock of 23:59:59.
  auto dayStart = chr::floor<chr::days>(time);
  chr::year_month_day date{dayStart};
  chr::hh_mm_ss clock{time - dayStart};

  std::string out;
  out.reserve(29);
  out.append(shortDays[chr::weekday{dayStart}.c_encoding()]);
  out.append(", ");
  appendDigits(out, static_cast<unsigned>(date.day()), 2);
  out.push_back(' ');
  out.append(months[static_cast<unsigned>(date.month()) - 1]);
  out.push_back(' ');
  // Years before 1 AD cannot be written in this format; nor do they occur.
  appendDigits(out, static_cast<unsigned>(std::max(0, static_cast<int>(date.year()))), 4);
  out.push_back(' ');
  appendDigits(out, static_cast<unsigned>(clock.hours().count()), 2);
  out.push_back(':');
  appendDigits(out, static_cast<unsigned>(clock.minutes().count()), 2);
  out.push_back(':');
  appendDigits(out, static_cast<unsigned>(clock.seconds().count()), 2);
  out.append(" GMT");
  return out;
}

// Each attempt starts afresh on the whole text. Once a form matches, its result is final, even
// when toTime rejects the fields. `now` matters only for two-digit years.
std::optional<std::time_t> parseHttpDate(std::string_view text, std::time_t now) {
  if (auto f = parseDayFirst(text, shortDays, " ", 4)) return toTime(*f);
  if (auto f = parseDayFirst(text, longDays, "-", 2)) {
    f->Year = resolveTwoDigitYear(f->Year, now);
    return toTime(*f);
  }
  if (auto f = parseAsctime(text)) return toTime(*f);
  return std::nullopt;
}

// The view points into this thread's cached string, so use or copy it before the thread calls
// again, when a new second overwrites the text. Being per thread, the cache needs no lock.
std::string_view currentHttpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  // Tests for a difference, not for a later time, so a clock set back refreshes the text too.
  if (now != cachedAt) {
    cached = formatHttpDate(now);
    cachedAt = now;
  }
  return cached;
}

}  // namespace http
