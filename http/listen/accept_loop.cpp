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

AcceptLoop::AcceptLoop(tcp::acceptor& acceptor, SslCtxPtr ctx, const Router& router, std::atomic<std::size_t>& open)
    : acceptor_(acceptor), ctx_(std::move(ctx)), router_(router), open_(open),
      protocol_(acceptor.local_endpoint().protocol()),
      retry_(acceptor.get_executor()) {}

// accept4 makes the new socket non-blocking from the start (one system call
// less per connection than Asio's accept and then switching the mode), and
// takes the peer's address from the same call.
bool AcceptLoop::acceptOne() {
  tcp::endpoint peer;
  socklen_t peerLen = static_cast<socklen_t>(peer.capacity());
  int fd = ::accept4(acceptor_.native_handle(), peer.data(), &peerLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return false;
  peer.resize(peerLen);
  error_code ec;
  tcp::socket sock(acceptor_.get_executor());
  sock.assign(protocol_, fd, ec);
  if (ec) {
    ::close(fd);
    return true;  // that one is lost; the next may do
  }
  asio::co_spawn(acceptor_.get_executor(),
                 serveConnection(std::move(sock), peer, shareCtx(ctx_.get()), router_,
                                 std::make_unique<ConnectionCount>(open_)),
                 logEscapedException);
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
