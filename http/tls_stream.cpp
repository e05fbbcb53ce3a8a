/*
 * Runs TLS over a non-blocking socket for coroutines: each transfer tries OpenSSL first and sleeps
 * on the socket only when OpenSSL reports it cannot go on. handshake, readSome and writeAll hand a
 * failed call to waitFor, which either waits for the socket so the call can be repeated or turns
 * the failure into an error_code. A separate watchdog coroutine turns a passed deadline_ into
 * timedOut_, which the waits test before and after sleeping.
 */
#include "http/tls_stream.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>

namespace http {

namespace {

inline auto awaitableEc(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

}  // namespace

// Takes the newest entry but empties the whole queue, so older entries are lost and a second call
// returns the fallback.
std::string sslErrorText(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

TlsStream::TlsStream(asio::ip::tcp::socket socket, SSL_CTX* ctx)
    : socket_(std::move(socket)), ssl_(SSL_new(ctx)), watchdogTimer_(socket_.get_executor()) {
  socket_.non_blocking(true);
  // SSL_set_fd leaves ownership of the descriptor with socket_; SSL_free does not close it. A null
  // ssl_ is reported by handshake, so that must come before any other transfer.
  if (ssl_) SSL_set_fd(ssl_, socket_.native_handle());
}

TlsStream::~TlsStream() {
  if (ssl_) SSL_free(ssl_);
}

asio::awaitable<void> TlsStream::watchdog() {
  // Wakes at the deadline, or every few seconds while there is none, since
  // a deadline can be set earlier than the time we went to sleep for.
  constexpr auto recheck = std::chrono::seconds(5);
  while (!watchdogStopped_) {
    auto now = Clock::now();
    if (deadline_ <= now) {
      // Set before the cancel, so that the read it wakes finds the flag and reports a timeout, not
      // an aborted operation.
      timedOut_ = true;
      cancelRead();
      co_return;
    }
    // With a deadline 12 s away this wakes after 5, 10 and 12 s; with one 2 s away, right at the
    // deadline.
    watchdogTimer_.expires_at(deadline_ - now < recheck ? deadline_ : now + recheck);
    co_await watchdogTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void TlsStream::stopWatchdog() {
  watchdogStopped_ = true;
  watchdogTimer_.cancel();
}

// True means repeat the same call; false means stop, with ec set. Nothing may touch OpenSSL's
// error queue or errno between the failed call and this, since both are read here.
asio::awaitable<bool> TlsStream::waitFor(int rc, error_code& ec) {
  int err = SSL_get_error(ssl_, rc);
  switch (err) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      // A deadline that passed while nothing was waiting had no wait to cancel, so starting one
      // now could sleep with no watchdog left to end it.
      if (!timedOut_) {
        co_await socket_.async_wait(err == SSL_ERROR_WANT_READ ? asio::ip::tcp::socket::wait_read
                                                               : asio::ip::tcp::socket::wait_write,
                                    awaitableEc(ec));
      }
      if (timedOut_) ec = asio::error::timed_out;
      co_return !ec;
    case SSL_ERROR_ZERO_RETURN:
      ec = asio::error::eof;
      co_return false;
    case SSL_ERROR_SYSCALL:
      // No OpenSSL error and no errno: the peer closed TCP without
      // close_notify, which clients do all the time.
      if (ERR_peek_error() == 0) {
        ec = errno == 0 ? error_code(asio::error::eof) : error_code(errno, boost::system::system_category());
        lastError_ = ec.message();
        co_return false;
      }
      [[fallthrough]];
    default:
      lastError_ = sslErrorText("TLS error");
      ec = asio::error::connection_aborted;
      co_return false;
  }
}

asio::awaitable<bool> TlsStream::handshake(std::string& reason) {
  if (!ssl_) {
    reason = sslErrorText("SSL_new failed");
    co_return false;
  }
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int rc = SSL_accept(ssl_);
    if (rc == 1) co_return true;
    error_code ec;
    if (!co_await waitFor(rc, ec)) {
      // A timeout leaves lastError_ unset, so its text comes from ec.
      reason = ec == asio::error::eof ? "EOF" : lastError_.empty() ? ec.message() : lastError_;
      co_return false;
    }
  }
}

asio::awaitable<std::size_t> TlsStream::readSome(char* data, std::size_t size, error_code& ec) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    std::size_t got = 0;
    int rc = SSL_read_ex(ssl_, data, size, &got);
    if (rc == 1) co_return got;
    if (!co_await waitFor(rc, ec)) co_return 0;
  }
}

// Never suspends. would_block means OpenSSL needs more input; every other failure becomes
// try_again, with its details dropped.
std::size_t TlsStream::readNow(char* data, std::size_t size, error_code& ec) {
  ERR_clear_error();
  errno = 0;
  std::size_t got = 0;
  int rc = SSL_read_ex(ssl_, data, size, &got);
  if (rc == 1) return got;
  ec = SSL_get_error(ssl_, rc) == SSL_ERROR_WANT_READ ? asio::error::would_block : asio::error::try_again;
  ERR_clear_error();
  return 0;
}

asio::awaitable<void> TlsStream::waitReadable(error_code& ec, bool drained) {
  // The socket is edge-triggered: wait only once a read has come back
  // empty, or an arrival before the wait could go unnoticed.
  for (;; drained = false) {
    // Bytes OpenSSL has already taken in no longer make the socket readable, so waiting on it
    // could stall with data at hand.
    if (SSL_has_pending(ssl_)) co_return;
    if (drained) {
      if (!timedOut_) co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, awaitableEc(ec));
      if (timedOut_) ec = asio::error::timed_out;
      co_return;
    }
    char probe;
    ssize_t n = ::recv(socket_.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    // A closed peer (0) or a hard error also counts as readable: the next read reports it.
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return;
    if (errno == EINTR) continue;
    if (!timedOut_) co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, awaitableEc(ec));
    if (timedOut_) ec = asio::error::timed_out;
    if (ec) co_return;
  }
}

asio::awaitable<void> TlsStream::writeAll(const char* data, std::size_t size, error_code& ec) {
  while (size > 0) {
    ERR_clear_error();
    errno = 0;
    std::size_t put = 0;
    int rc = SSL_write_ex(ssl_, data, size, &put);
    if (rc == 1) {
      data += put;
      size -= put;
      continue;
    }
    // The retry passes the same data and size, as OpenSSL requires of an unfinished write.
    if (!co_await waitFor(rc, ec)) co_return;
  }
}

asio::awaitable<void> TlsStream::close() {
  using namespace asio::experimental::awaitable_operators;
  ERR_clear_error();
  SSL_shutdown(ssl_);  // one try: queue close_notify, never wait for the peer's
  ERR_clear_error();
  error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return;

  // Linger: drop what the peer still sends, for at most a second or 256 KiB.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(1));
  // Closing with unread input can make TCP send a reset, which may destroy the end of the reply
  // before the peer reads it.
  auto drain = [this]() -> asio::awaitable<void> {
    char scratch[4096];
    std::size_t total = 0;
    while (total < 256 * 1024) {
      ssize_t n = ::recv(socket_.native_handle(), scratch, sizeof scratch, 0);
      if (n > 0) {
        total += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return;
      error_code wec;
      co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, awaitableEc(wec));
      if (wec) co_return;
    }
  };
  // Whichever finishes first cancels the other, and the socket is closed either way.
  co_await (drain() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  socket_.close(ec);
}

// The view points into memory held by ssl_ and must not outlive it; it is empty when no protocol
// was agreed.
std::string_view TlsStream::alpn() const {
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl_, &proto, &len);
  return proto ? std::string_view(reinterpret_cast<const char*>(proto), len) : std::string_view();
}

void TlsStream::releaseBuffers() { SSL_free_buffers(ssl_); }

}  // namespace http
