// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the tests read of an H2Handler's state, beside its public calls:
// what its streams hold, and nghttp2's pages it keeps.

#include <cstddef>

#include "http/h2/h2_handler.h"

namespace http {

struct H2HandlerProbe {
  // Requests with their replies that streams hold now: those whose reply
  // is not yet submitted.
  static std::size_t exchangesHeld(const H2Handler& h) {
    std::size_t held = 0;
    h.streams_.forEach([&held](const h2detail::H2Stream& s) { held += s.Ex != nullptr; });
    return held;
  }
  // Decoded header bytes the connection's streams hold.
  static std::size_t headerBytesHeld(const H2Handler& h) { return h.ledger_.headerBytesHeld(); }
  // Pages of nghttp2's blocks given back when idle that are in memory now.
  static std::size_t idlePagesHeld(const H2Handler& h) { return h.memory_.residentPages(); }
};

}  // namespace http
