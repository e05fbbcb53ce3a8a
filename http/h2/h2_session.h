// SPDX-License-Identifier: Apache-2.0
#pragma once
// The HTTP/2 loop: nghttp2 does the framing, flow control, HPACK and its own
// checks; each request stream is answered through the router. Its limits
// (streams, header lists, uploads, progress per stream) are in
// http/h2/h2_session_impl.h, http/h2/h2_streams.h and http/core/limits.h.

#include <boost/asio/awaitable.hpp>

#include "http/core/router.h"
#include "http/loop/loop_stream.h"
#include "http/tls/tls_stream.h"

namespace http {

// Serves HTTP/2 on `stream` until the session ends; the caller closes the
// stream. A handler that throws gets its stream answered 500; the other
// streams go on.
//
// A template only so that tests and fuzzers can drive the session from
// memory with the very code the server runs; its body is in
// http/h2/h2_session_impl.h, which only they and h2_session.cpp include. The
// server's one instantiation, for TlsStream, is compiled once, in
// h2_session.cpp.
template <H2LoopStream Stream>
asio::awaitable<void> serveH2(Stream& stream, const Router& router);

extern template asio::awaitable<void> serveH2<TlsStream>(TlsStream&, const Router&);

}  // namespace http
