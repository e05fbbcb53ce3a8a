// SPDX-License-Identifier: Apache-2.0
#include "http/core/http_date.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Dates are checked against known epoch seconds in both directions, then by printing and parsing
// back. The parser's second argument is the current time; the two-digit-year test varies it, while
// the other tests pass one fixed moment so that their results do not follow the clock.
constexpr std::time_t nov6th1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::time_t mid2026 = 1780272000;    // Mon, 01 Jun 2026 00:00:00 GMT

TEST(HttpDate, Formats) {
  struct Case {
    std::time_t When;
    const char* Expected;
  };
  // The -1 case has to borrow from the day before: truncating division would leave day 0 with a
  // negative time of day.
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},          {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {nov6th1994, "Sun, 06 Nov 1994 08:49:37 GMT"}, {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1767323045, "Fri, 02 Jan 2026 03:04:05 GMT"}, {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::formatHttpDate(c.When), c.Expected) << c.When;
  }
}

TEST(HttpDate, ParsesAllThreeForms) {
  const char* inputs[] = {
      "Sun, 06 Nov 1994 08:49:37 GMT",
      "Sunday, 06-Nov-94 08:49:37 GMT",
      "Sun Nov  6 08:49:37 1994",
      "Sun Nov 06 08:49:37 1994",
      // The weekday is redundant and not cross-checked against the date.
      "Wed, 06 Nov 1994 08:49:37 GMT",
      "Friday, 06-Nov-94 08:49:37 GMT",
  };
  for (const char* input : inputs) {
    // The optional is compared directly with a number, so a failed parse counts as unequal and is
    // reported with its input, where value() would throw.
    EXPECT_EQ(http::parseHttpDate(input, mid2026), nov6th1994) << input;
  }
}

TEST(HttpDate, ParsesCalendarEdges) {
  struct Case {
    const char* Input;
    std::time_t Expected;
  };
  const Case cases[] = {
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::parseHttpDate(c.Input, mid2026), c.Expected) << c.Input;
  }
}

TEST(HttpDate, RejectsMalformedAndOutOfRange) {
  // Most of these are one slip away from a valid form. The year 1900 divides by 100 but not by
  // 400, so it has no 29 February, and second 60 is refused even though leap seconds exist.
  const char* inputs[] = {
      "",
      "Sun, 06 Nov 1994 08:49:37 UTC",
      "Sun, 06 Nov 1994 08:49:37 gmt",
      "sun, 06 nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 08:49:37 GMT ",
      " Sun, 06 Nov 1994 08:49:37 GMT",
      "Sun, 6 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 94 08:49:37 GMT",
      "Sun, 06 Nov 1994 8:49:37 GMT",
      "Sun, 06 Nov 1994 08:49 GMT",
      "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 06 Nov 1994 08:60:00 GMT",
      "Sun, 06 Nov 1994 08:49:60 GMT",
      "Sun, 00 Nov 1994 08:49:37 GMT",
      "Sun, 32 Dec 1994 08:49:37 GMT",
      "Sun, 31 Apr 1994 08:49:37 GMT",
      "Sun, 29 Feb 1900 08:49:37 GMT",
      "Sun, 29 Feb 2023 08:49:37 GMT",
      "Sun, 06 Sept 1994 08:49:37 GMT",
      "Sunday, 06 Nov 1994 08:49:37 GMT",
      "Sun, 06-Nov-94 08:49:37 GMT",
      "Sunday, 06-Nov-1994 08:49:37 GMT",
      "Sunday, 6-Nov-94 08:49:37 GMT",
      "Sunday, 06-Nov-94 08:49:37",
      "Sun Nov 6 08:49:37 1994",
      "Sun Nov  6 08:49:37 94",
      "Sun Nov  6 08:49:37 1994 GMT",
      "Sunday Nov  6 08:49:37 1994",
      "Sun Nov 31 08:49:37 1994",
      "1994-11-06T08:49:37Z",
  };
  for (const char* input : inputs) {
    EXPECT_EQ(http::parseHttpDate(input, mid2026), std::nullopt) << input;
  }
}

TEST(HttpDate, TwoDigitYearsStayWithinFiftyYearsAhead) {
  // The four-digit form states its century, so 0 will do as the current time here.
  auto newYear = [](int year) {
    return http::parseHttpDate("Thu, 01 Jan " + std::to_string(year) + " 00:00:00 GMT", 0).value();
  };
  struct Case {
    int NowYear;
    const char* TwoDigits;
    int Expected;
  };
  // The digits are read in the current century and moved back a hundred years if that lies more
  // than fifty ahead: in 2026, 76 stays 2076, but 77 would be 51 years off and becomes 1977. They
  // do not move forward a century: in 2099, 49 means 2049, not 2149.
  const Case cases[] = {
      {2026, "26", 2026}, {2026, "00", 2000}, {2026, "76", 2076}, {2026, "77", 1977},
      {2026, "99", 1999}, {2099, "49", 2049}, {2050, "99", 2099}, {2051, "01", 2001},
  };
  for (const auto& c : cases) {
    std::string input = std::string("Thursday, 01-Jan-") + c.TwoDigits + " 00:00:00 GMT";
    // The added day makes now 2 January, so 1 January 2076 is just under fifty years away from
    // 2026.
    EXPECT_EQ(http::parseHttpDate(input, newYear(c.NowYear) + 86400), newYear(c.Expected))
        << input << " in " << c.NowYear;
  }
}

TEST(HttpDate, RoundTrips) {
  // 951868799 is the last second of 29 February 2000, and 4102444800 the first of 2100.
  const std::time_t times[] = {0, -1, nov6th1994, 951868799, 1767323045, 4102444800};
  for (std::time_t t : times) {
    EXPECT_EQ(http::parseHttpDate(http::formatHttpDate(t), mid2026), t) << t;
  }
}

}  // namespace
