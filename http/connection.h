#pragma once
// The two protocol loops, run on a connection after its TLS handshake.
// Each returns when the connection is over; the caller closes it.

#include <boost/asio/awaitable.hpp>

#include "http/router.h"
#include "http/tls_stream.h"

namespace http {

asio::awaitable<void> serveH1(TlsStream& tls, const Router& router);
asio::awaitable<void> serveH2(TlsStream& tls, const Router& router);

}  // namespace http
