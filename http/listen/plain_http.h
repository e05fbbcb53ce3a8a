// SPDX-License-Identifier: Apache-2.0
#pragma once
// The answer to a client that speaks plain HTTP to the TLS port.

#include <boost/asio/awaitable.hpp>

#include "http/tls/tls_stream.h"

namespace http {

// Bytes of a plain-HTTP request read and dropped before it is answered.
inline constexpr std::size_t plainHttpDrainLimit = 64 * 1024;

// Waits for the connection's first byte. A client that opens with an HTTP
// method rather than a TLS record gets a short plain-text 400 instead of an
// alert it could not read, and the connection is closed. Returns true when
// the connection was handled here (answered, or already gone); false when
// the TLS handshake should go on.
asio::awaitable<bool> answerPlainHttp(TlsStream& tls);

}  // namespace http
