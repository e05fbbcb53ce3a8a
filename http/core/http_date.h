// SPDX-License-Identifier: Apache-2.0
#pragma once
// HTTP dates (RFC 9110 section 5.6.7).

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// "Sun, 06 Nov 1994 08:49:37 GMT" (IMF-fixdate), always in GMT.
std::string formatHttpDate(std::time_t when);

// Parses any of the three forms a recipient must accept: IMF-fixdate,
// the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime
// ("Sun Nov  6 08:49:37 1994"). Returns nothing for anything else, including
// out-of-range fields. Two-digit years follow RFC 9110: a year that would
// appear to be more than 50 years in the future is taken as the past century
// (relative to `now`).
std::optional<std::time_t> parseHttpDate(std::string_view text, std::time_t now);

// The current time as an HTTP date, formatted once per second per thread.
std::string_view currentHttpDate();

}  // namespace http
