#pragma once
// The steps both protocol loops share between "a request arrived" and "send
// this reply".

#include <string_view>

#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace http {

// Fills Path and RawQuery from Method and Target: origin form ("/a?b"),
// absolute form ("https://host/a?b") and CONNECT's authority form, which
// leaves Path empty. A CONNECT with an origin-form target gets its path like
// any other method. False for anything else or a malformed percent escape.
bool parseTarget(Request& r);

// Runs router.serve, or with `screenOnly` router.answersWithoutBody (whose
// answer it returns). A handler that throws (a failed allocation, a library
// error) gets its request answered 500, with one diagnostic line: the
// exception never reaches the loop, where it would end the connection, or
// nghttp2's C code, which it would unwind through.
bool serveGuarded(const Router& router, ResponseWriter& w, const Request& r, bool screenOnly = false);

// Whether a reply with this status may carry a body (not 1xx, 204 or 304).
bool statusAllowsBody(int status);

// Header fields that only mean something to one HTTP/1.1 hop; never copied
// from a handler into a reply of either protocol.
bool isHopByHopField(std::string_view name);

// The current time as an HTTP date, formatted once per second per thread.
std::string_view currentHttpDate();

}  // namespace http
