// SPDX-License-Identifier: Apache-2.0
#pragma once
// The HTTP/1.1 loop: one reply per request, in arrival order; pipelined
// requests that arrived together are answered in one write. Its limits:
// the header size in http/h1/h1_connection_impl.h, the body held per route
// (Router::handle, http/core/router.h), the deadlines in http/core/limits.h.

#include <boost/asio/awaitable.hpp>

#include "http/core/router.h"
#include "http/loop/loop_stream.h"
#include "http/tls/tls_stream.h"

namespace http {

// Serves HTTP/1.1 on `stream` until the peer leaves or the connection must
// close; the caller closes the stream. A handler that throws gets its
// request answered 500 and the connection goes on.
//
// A template only so that tests and fuzzers can drive the loop from memory
// (tests/http/loop/memory_stream.h) with the very code the server runs; its body
// is in http/h1/h1_connection_impl.h, which only they and h1_connection.cpp
// include. The server's one instantiation, for TlsStream, is compiled once,
// in h1_connection.cpp.
template <H1LoopStream Stream>
asio::awaitable<void> serveH1(Stream& stream, const Router& router);

extern template asio::awaitable<void> serveH1<TlsStream>(TlsStream&, const Router&);

}  // namespace http
