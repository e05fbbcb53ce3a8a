// SPDX-License-Identifier: Apache-2.0
#pragma once
// A connection's life: plain-HTTP check, handshake, the HTTP/1.1 or HTTP/2
// loop that ALPN chose, close.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>

#include "http/core/router.h"
#include "http/tls/tls_context.h"

namespace http {

// Counts the connections alive, for the orderly stop to wait on.
class ConnectionCount {
 public:
  explicit ConnectionCount(std::atomic<std::size_t>& count) : count_(count) { count_.fetch_add(1); }
  ~ConnectionCount() { count_.fetch_sub(1); }
  ConnectionCount(const ConnectionCount&) = delete;
  ConnectionCount& operator=(const ConnectionCount&) = delete;

 private:
  std::atomic<std::size_t>& count_;
};

// Serves one accepted connection on the event loop that owns `sock` (and
// must run it). `sock` comes non-blocking, with TCP_NODELAY and the unsent
// limit, from the listening socket. `ctx` is a reference of the connection's
// own, dropped as soon as its SSL holds one, so a reload may replace the
// listener's at any time.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket sock, boost::asio::ip::tcp::endpoint peer,
                                             SslCtxPtr ctx, const Router& router,
                                             std::unique_ptr<ConnectionCount> counted);

// The completion of a connection's coroutine: logs an exception that
// escaped it, in one line.
void logEscapedException(std::exception_ptr e);

}  // namespace http
