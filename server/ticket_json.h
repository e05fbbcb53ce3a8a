// SPDX-License-Identifier: Apache-2.0
#pragma once
// Ticket JSON: the request body decoder and the reply encoder. Deliberately
// narrow: it knows one input shape and one output shape, nothing else.

#include <cstddef>
#include <string>
#include <string_view>

#include "server/tickets.h"
#include "server/time.h"

namespace tidewatch {

struct TicketInput {
  std::string Title;
  std::string Body;
};

// How much of a request body the decoder looks at: the first value must end
// within this many bytes.
inline constexpr std::size_t ticketBodyLimit = 65536;

enum class TicketDecode {
  Ok,
  Malformed,  // not JSON, or not the shape asked for
  TooLarge,   // the first value does not end within ticketBodyLimit bytes
};

// Decodes the first JSON value of `body` into `out`, which should be fresh.
// The value must be null or an object whose "title" and "body" members
// (names matched ignoring ASCII case, the last occurrence winning) are
// strings or null; other members are only checked for well-formedness.
// Bytes after the value are ignored, whatever they are. Invalid UTF-8 and
// unpaired surrogate escapes decode to U+FFFD, so on success both fields are
// valid UTF-8. On failure `out` holds whatever was decoded so far; the
// failure is TooLarge when the decoder needed a byte past the limit and
// `body` has one (an input that simply ends early is Malformed).
TicketDecode decodeTicketInput(std::string_view body, TicketInput& out);

// Appends `s` as a JSON string, quotes included, escaped so the result is
// safe inside HTML as well: <, >, &, U+2028 and U+2029 become \u escapes and
// each invalid UTF-8 byte becomes \ufffd.
void appendJsonString(std::string& out, std::string_view s);

// The reply form: {"id":..,"owner":..,"title":..,"body":..,"status":..,"at":..}
// on one line, followed by a newline.
std::string encodeTicket(const Ticket& t);

}  // namespace tidewatch
