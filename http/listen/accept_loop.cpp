// SPDX-License-Identifier: Apache-2.0
#include "http/listen/accept_loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "http/core/log.h"
#include "http/listen/address.h"
#include "http/listen/connection.h"

namespace http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

SslCtxPtr shareCtx(SSL_CTX* ctx) {
  SSL_CTX_up_ref(ctx);
  return SslCtxPtr(ctx);
}

}  // namespace

AcceptLoop::AcceptLoop(tcp::acceptor& acceptor, SslCtxPtr ctx, const Router& router, LoopLoads& loads,
                       std::size_t index)
    : acceptor_(acceptor), ctx_(std::move(ctx)), router_(router), loads_(loads), index_(index),
      protocol_(acceptor.local_endpoint().protocol()),
      retry_(acceptor.get_executor()) {}

namespace {

// An accepted socket on its way to another loop: closed if the post never
// runs (that loop's context destroyed first).
struct HandedSocket {
  int Fd;
  explicit HandedSocket(int fd) : Fd(fd) {}
  HandedSocket(HandedSocket&& o) noexcept : Fd(std::exchange(o.Fd, -1)) {}
  HandedSocket(const HandedSocket&) = delete;
  ~HandedSocket() {
    if (Fd >= 0) ::close(Fd);
  }
};

}  // namespace

void AcceptLoop::adopt(int fd, const tcp::endpoint& peer, std::unique_ptr<ConnectionCount> counted) {
  error_code ec;
  tcp::socket sock(acceptor_.get_executor());
  sock.assign(protocol_, fd, ec);
  if (ec) {
    ::close(fd);
    return;  // that one is lost; the next may do
  }
  asio::co_spawn(acceptor_.get_executor(),
                 serveConnection(std::move(sock), peer, shareCtx(ctx_.get()), router_, std::move(counted)),
                 logEscapedException);
}

// accept4 makes the new socket non-blocking from the start (one system call
// less per connection than Asio's accept and then switching the mode), and
// takes the peer's address from the same call.
bool AcceptLoop::acceptOne() {
  tcp::endpoint peer;
  socklen_t peerLen = static_cast<socklen_t>(peer.capacity());
  int fd = ::accept4(acceptor_.native_handle(), peer.data(), &peerLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return false;
  peer.resize(peerLen);
  // Not while stopping: what the socket had queued is served here, and the
  // other loops may be past taking more.
  if (loops_ && !finished_) {
    const std::size_t to = loads_.leastLoaded(index_);
    if (to != index_ && loads_.openOn(index_) > loads_.openOn(to) + handoffSlack(loads_.openOn(to))) {
      // Counted from here, so that a stop that begins meanwhile waits for it.
      auto counted = std::make_unique<ConnectionCount>(loads_.open(to));
      AcceptLoop* target = (*loops_)[to];
      asio::post(target->acceptor_.get_executor(),
                 [target, sock = HandedSocket(fd), peer, counted = std::move(counted)]() mutable {
                   target->adopt(std::exchange(sock.Fd, -1), peer, std::move(counted));
                 });
      return true;
    }
  }
  adopt(fd, peer, std::make_unique<ConnectionCount>(loads_.open(index_)));
  return true;
}

asio::awaitable<void> AcceptLoop::run() {
  int inRound = 0;
  auto backoff = std::chrono::milliseconds(0);
  acceptor_.non_blocking(true);
  for (;;) {
    if (!acceptor_.is_open()) co_return;  // finished, perhaps while we waited to retry
    if (acceptOne()) {
      backoff = std::chrono::milliseconds(0);
      if (++inRound == acceptsPerRound) {
        inRound = 0;
        co_await asio::post(acceptor_.get_executor(), asio::use_awaitable);
      }
      continue;
    }
    int err = errno;
    error_code ec(err, boost::system::system_category());
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      inRound = 0;
      co_await acceptor_.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) continue;
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    }
    // Out of descriptors or memory: wait a little and go on rather than
    // spin or give up.
    backoff =
        backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
    logLine("http: Accept error: " + ec.message() + "; retrying in " + std::to_string(backoff.count()) + "ms");
    retry_.expires_after(backoff);
    co_await retry_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void AcceptLoop::finish() {
  finished_ = true;
  if (!acceptor_.is_open()) return;
  for (int taken = 0; taken < listenBacklog;) {
    if (acceptOne()) {
      ++taken;
    } else if (errno != EINTR && errno != ECONNABORTED) {
      break;
    }
  }
  error_code ec;
  acceptor_.close(ec);
  retry_.cancel();
}

}  // namespace http
