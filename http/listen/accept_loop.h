// SPDX-License-Identifier: Apache-2.0
#pragma once
// One event loop's accept loop, on the listening socket of its own.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "http/core/router.h"
#include "http/listen/connection.h"
#include "http/listen/loop_loads.h"
#include "http/tls/tls_context.h"

namespace http {

// Connections accepted in one round of the loop; the accept loop then lets
// the loop's other work run before it takes more. Each costs an accept, a
// coroutine and a first read (~10 us); a backlog of thousands must not
// come before the loop's established connections.
inline constexpr int acceptsPerRound = 8;

// Accepts on `acceptor` and serves each connection on an event loop of its
// own: the acceptor's, or one with fewer connections open. The kernel
// spreads new connections over the loops' sockets by a hash of their
// addresses, which leaves some loops with twice as many as others when
// they are few and long-lived (a few hundred kept-alive clients, or a proxy's
// handful of HTTP/2 connections); so a loop that has more than
// handoffSlack(fewest) over the loop with the fewest hands the new socket
// to that loop before anything else is made for it. A connection's objects
// are then made, used and freed on the loop that serves it. The counts are
// read without a lock: a race costs only a slightly uneven spread.
// Everything else runs on the acceptor's own loop thread, which alone calls
// the members but adopt.
class AcceptLoop {
 public:
  // `index` is this loop's in `loads`; every loop's AcceptLoop is named by
  // setLoops before run.
  AcceptLoop(boost::asio::ip::tcp::acceptor& acceptor, SslCtxPtr ctx, const Router& router, LoopLoads& loads,
             std::size_t index);
  void setLoops(const std::vector<AcceptLoop*>* loops) { loops_ = loops; }

  // How many more connections than the least loaded loop has a loop may
  // keep before it hands new ones over: a few, or a sixteenth, so that
  // hand-overs (a wake-up of the other loop, some microseconds) stay rare
  // once the loops are even.
  static std::size_t handoffSlack(std::size_t fewest) { return std::max<std::size_t>(2, fewest / 16); }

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
  // Serves an accepted socket on this loop; runs on this loop's thread.
  void adopt(int fd, const boost::asio::ip::tcp::endpoint& peer, std::unique_ptr<ConnectionCount> counted);

  boost::asio::ip::tcp::acceptor& acceptor_;
  SslCtxPtr ctx_;
  const Router& router_;
  LoopLoads& loads_;
  const std::size_t index_;
  const std::vector<AcceptLoop*>* loops_ = nullptr;
  const boost::asio::ip::tcp protocol_;
  boost::asio::steady_timer retry_;
  bool finished_ = false;
};

}  // namespace http
