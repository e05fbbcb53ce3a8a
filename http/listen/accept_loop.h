// SPDX-License-Identifier: Apache-2.0
#pragma once
// One event loop's accept loop, on the listening socket of its own.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <cstddef>

#include "http/core/router.h"
#include "http/tls/tls_context.h"

namespace http {

// Connections accepted in one round of the loop; the accept loop then lets
// the loop's other work run before it takes more. Each costs an accept, a
// coroutine and a first read (~10 us); a backlog of thousands must not
// come before the loop's established connections.
inline constexpr int acceptsPerRound = 8;

// Accepts on `acceptor` and serves each connection on the acceptor's own
// event loop: a connection's objects are made, used and freed there. All
// of it runs on that loop's thread, which alone calls its members.
class AcceptLoop {
 public:
  AcceptLoop(boost::asio::ip::tcp::acceptor& acceptor, SslCtxPtr ctx, const Router& router,
             std::atomic<std::size_t>& open);

  // Accepts until the socket is closed (finish), then returns; throws only
  // what Asio throws.
  boost::asio::awaitable<void> run();

  // The context for connections accepted from now on; open ones keep theirs.
  void replaceContext(SslCtxPtr ctx) { ctx_ = std::move(ctx); }

  // Takes what the kernel has queued on the socket, at most listenBacklog
  // connections (closing one of several sockets that share a port resets
  // the connections queued on it), and closes it: no more are accepted.
  void finish();
  bool finished() const { return finished_; }

 private:
  // One accept4 that does not wait: true with the connection on its way,
  // false with errno set (EAGAIN when none is queued).
  bool acceptOne();

  boost::asio::ip::tcp::acceptor& acceptor_;
  SslCtxPtr ctx_;
  const Router& router_;
  std::atomic<std::size_t>& open_;
  const boost::asio::ip::tcp protocol_;
  boost::asio::steady_timer retry_;
  bool finished_ = false;
};

}  // namespace http
