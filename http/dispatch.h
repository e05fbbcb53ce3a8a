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

// Whether a reply with this status may carry a body (not 1xx, 204 or 304).
bool statusAllowsBody(int status);

// Header fields that only mean something to one HTTP/1.1 hop; never copied
// from a handler into a reply of either protocol.
bool isHopByHopField(std::string_view name);

// The current time as an HTTP date, formatted once per second per thread.
std::string_view currentHttpDate();

}  // namespace http
