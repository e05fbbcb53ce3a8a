// SPDX-License-Identifier: Apache-2.0
#include "http/tls/tls_stream.h"

#include "http/loop/handshake_turns.h"
#include "http/loop/loop_watch.h"
#include "http/metrics/metrics.h"
#include "http/tls/tls_context.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <tuple>

namespace http {

namespace {

inline auto awaitableEc(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// For the waits every connection makes: awaited as a deferred operation, an
// Asio operation needs no coroutine frame of its own (use_awaitable makes
// one of several hundred bytes, held for as long as the wait lasts).
constexpr auto deferredTuple = asio::as_tuple(asio::deferred);

// How long and how much close() lingers reading what the peer still sends,
// so that our close does not reset the connection and destroy the last
// reply before the peer has read it.
constexpr auto lingerTime = std::chrono::seconds(1);
constexpr std::size_t lingerDrainLimit = 256 * 1024;

// OpenSSL's error queue must be empty before a call whose outcome we ask
// SSL_get_error about. Clearing an empty queue still walks all its slots,
// a visible share of a small request (docs/PERFORMANCE.md, "W1 / W2 over
// HTTP/1.1"); looking first is cheap.
inline void clearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// Whether OpenSSL's latest error is the peer's TCP close without close_notify.
bool unexpectedEof() {
  unsigned long code = ERR_peek_last_error();
  return ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

}  // namespace

TlsStream::TlsStream(asio::ip::tcp::socket socket, SSL_CTX* ctx, bool makeNonBlocking)
    : socket_(std::move(socket)),
      ctx_(ctx && SSL_CTX_up_ref(ctx) == 1 ? ctx : nullptr),
      watch_(&asio::use_service<LoopWatch>(asio::query(socket_.get_executor(), asio::execution::context))) {
  watch_->add(&entry_, socket_.get_executor());
  if (makeNonBlocking) socket_.non_blocking(true);
}

bool TlsStream::makeSsl() {
  ssl_ = ctx_ ? SSL_new(ctx_) : nullptr;
  BIO* bio = ssl_ ? bio_.make() : nullptr;
  if (ctx_) SSL_CTX_free(ctx_);  // the SSL holds its own reference
  ctx_ = nullptr;
  if (!bio) {
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    return false;
  }
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_msg_callback(ssl_, onTlsMessage);
  SSL_set_msg_callback_arg(ssl_, this);
  return true;
}

// Called for every record header and message, so it only compares.
void TlsStream::onTlsMessage(int write, int, int contentType, const void* data, std::size_t size, SSL*, void* self) {
  if (contentType != SSL3_RT_HANDSHAKE || size == 0) return;
  auto type = *static_cast<const unsigned char*>(data);
  auto* stream = static_cast<TlsStream*>(self);
  if (!write && type == SSL3_MT_KEY_UPDATE) stream->bio_.noteKeyUpdate();
  if (write && type == SSL3_MT_FINISHED) stream->flightSent_ = true;
}

asio::awaitable<void> TlsStream::flush(error_code& ec) {
  while (!bio_.flushNow(ec) && !ec) {
    if (!entry_.TimedOut) std::tie(ec) = co_await socket_.async_wait(asio::ip::tcp::socket::wait_write, deferredTuple);
    if (entry_.TimedOut) ec = asio::error::timed_out;
  }
}

asio::awaitable<void> TlsStream::land(error_code& ec, bool append) {
  if (!entry_.TimedOut) {
    auto [got, n] = co_await socket_.async_receive(bio_.landingSpace(append), deferredTuple);
    if (n > 0)
      bio_.landed(append, n);
    else if (got != asio::error::operation_aborted)
      bio_.landFailed(got);
    else
      ec = got;
  }
  if (entry_.TimedOut) ec = asio::error::timed_out;
}

asio::awaitable<int> TlsStream::firstByte() {
  bio_.startReadAhead();  // the ClientHello is larger than the landing buffer
  error_code ec;
  co_await land(ec);
  if (ec || !bio_.inputBuffered()) co_return -1;
  co_return static_cast<unsigned char>(bio_.buffered().front());
}

TlsStream::~TlsStream() {
  watch_->stopKeeping(&entry_);
  watch_->remove(&entry_);
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
}

asio::awaitable<bool> TlsStream::waitFor(int rc, error_code& ec) {
  int err = SSL_get_error(ssl_, rc);
  switch (err) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      // What we held back must reach the peer before we wait for its answer.
      // Once it has gone the socket took bytes, so OpenSSL tries again at
      // once: a wait for writability now might never end, since the socket
      // reports it only on a change (it may be writable already).
      if (bio_.heldBack() > 0) {
        co_await flush(ec);
        if (ec) co_return false;
        if (err == SSL_ERROR_WANT_WRITE) co_return true;
      }
      if (err == SSL_ERROR_WANT_READ) {
        if (!bio_.inputBuffered() && !bio_.landedError()) co_await land(ec);
      } else if (!entry_.TimedOut) {
        std::tie(ec) = co_await socket_.async_wait(asio::ip::tcp::socket::wait_write, deferredTuple);
      }
      if (entry_.TimedOut) ec = asio::error::timed_out;
      co_return !ec;
    case SSL_ERROR_ZERO_RETURN: ec = asio::error::eof; co_return false;
    case SSL_ERROR_SYSCALL:
      // The socket failed; errno says how (a reset, say). An empty queue and
      // no errno would be an end of stream OpenSSL did not see as one: our
      // BIO flags every end, which OpenSSL 3 turns into the error below.
      if (ERR_peek_error() == 0) {
        ec = errno == 0 ? error_code(asio::error::eof) : error_code(errno, boost::system::system_category());
        lastError_ = ec.message();
        co_return false;
      }
      [[fallthrough]];
    default:
      // OpenSSL 3 reports a TCP close without close_notify, which clients do
      // all the time, as SSL_ERROR_SSL "unexpected eof while reading". We
      // take it for the end of the stream rather than set
      // SSL_OP_IGNORE_UNEXPECTED_EOF, which would make it look like a
      // close_notify to OpenSSL itself.
      if (unexpectedEof()) {
        ERR_clear_error();
        ec = asio::error::eof;
        lastError_ = "EOF";
        co_return false;
      }
      lastError_ = sslErrorText("TLS error");
      ec = asio::error::connection_aborted;
      co_return false;
  }
}

asio::awaitable<void> TlsStream::awaitFirstRecord() {
  bio_.startReadAhead();  // when nothing was read yet (firstByte reads ahead)
  while (bio_.readingAhead() && !bio_.landedError() && !entry_.TimedOut) {
    std::string_view have = bio_.buffered();
    if (have.size() >= SSL3_RT_HEADER_LENGTH) {
      const auto* head = reinterpret_cast<const unsigned char*>(have.data());
      std::size_t whole = SSL3_RT_HEADER_LENGTH + (std::size_t{head[3]} << 8 | head[4]);
      // Not a handshake record (OpenSSL will say so), one too large for the
      // buffer (OpenSSL reads it as before), or one that is whole.
      if (head[0] != SSL3_RT_HANDSHAKE || whole > bio_.readAheadLeft() || have.size() >= whole) co_return;
    }
    error_code ec;  // cancelled, or timed out: the handshake says so
    co_await land(ec, true);
    if (ec) co_return;
  }
}

// A client can finish no handshake once it has ended its side before it has
// our Finished; its ClientHello then earns no key exchange and no signature.
// The socket is looked at, not only what was read: a ClientHello followed
// at once by the client's close usually arrives in one read, its end in the
// next.
bool TlsStream::peerEnded() {
  if (bio_.landedError()) return true;
  char byte;
  ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

asio::awaitable<bool> TlsStream::handshake(std::string& reason) {
  co_await awaitFirstRecord();
  if (entry_.TimedOut) {  // nothing for OpenSSL to look at: no SSL is made for it
    reason = error_code(asio::error::timed_out).message();
    co_return false;
  }
  if (!makeSsl()) {
    reason = sslErrorText("SSL_new failed");
    co_return false;
  }
  HandshakeTurns& turns = asio::use_service<HandshakeTurns>(asio::query(socket_.get_executor(), asio::execution::context));
  for (;;) {
    // Only the steps up to our first flight wait: they make the key
    // exchange and the signature. After it, what is left (the client's
    // Finished, our ticket) is a few tens of microseconds, once per
    // connection, and a client that has paid for its turn does not queue
    // behind every newer ClientHello for it.
    // A client already gone is let go before it queues, and one that went
    // or ran out of time while it queued gives its turn back: dead
    // ClientHellos must not use up the turns of live ones.
    if (!flightSent_) {
      bool ended = peerEnded();
      if (!ended && !turns.takeNow()) {
        co_await turns.wait(asio::deferred);
        ended = entry_.TimedOut || peerEnded();
        if (ended) turns.giveBack();
      }
      if (ended) {
        reason = entry_.TimedOut ? error_code(asio::error::timed_out).message() : "EOF";
        co_return false;
      }
    }
    clearErrors();
    errno = 0;
    int rc = SSL_accept(ssl_);
    if (rc == 1) co_return true;
    error_code ec;
    if (!co_await waitFor(rc, ec)) {
      reason = ec == asio::error::eof ? "EOF" : lastError_.empty() ? ec.message() : lastError_;
      // The alert OpenSSL has queued tells the client why; one try.
      error_code ignored;
      bio_.flushNow(ignored);
      co_return false;
    }
  }
}

asio::awaitable<std::size_t> TlsStream::readSome(char* data, std::size_t size, error_code& ec) {
  for (;;) {
    if (bio_.tooManyKeyUpdates()) {
      lastError_ = "too many TLS key updates";
      metrics::count(metrics::Limit::KeyUpdateLimit);
      ec = asio::error::connection_aborted;
      co_return 0;
    }
    clearErrors();
    errno = 0;
    std::size_t got = 0;
    int rc = SSL_read_ex(ssl_, data, size, &got);
    if (rc == 1) co_return got;
    if (!co_await waitFor(rc, ec)) {
      // Nothing more will be read. OpenSSL set up its read buffer for this
      // read and, at an end without close_notify, a write buffer for the
      // alert it tried to send: they go now, not once the connection has
      // finished with its writer and its close, so that many connections
      // ending at once do not each hold a pair.
      releaseBuffers();
      co_return 0;
    }
  }
}

std::size_t TlsStream::readNow(char* data, std::size_t size, error_code& ec) {
  if (bio_.tooManyKeyUpdates()) return 0;  // readSome says why
  if (bio_.drained() && !bio_.inputBuffered() && !bio_.landedError() && !SSL_has_pending(ssl_)) {
    // Nothing has come since the last read; asking OpenSSL would only set up
    // and free its read buffer to find that out.
    ec = asio::error::would_block;
    return 0;
  }
  clearErrors();
  errno = 0;
  std::size_t got = 0;
  int rc = SSL_read_ex(ssl_, data, size, &got);
  if (rc == 1) return got;
  if (SSL_get_error(ssl_, rc) == SSL_ERROR_WANT_READ) ec = asio::error::would_block;
  clearErrors();
  return 0;
}

asio::awaitable<void> TlsStream::waitReadable(error_code& ec, IdleBufferOwner* owner, bool busy) {
  if (bio_.heldBack() > 0) {
    // A writer already waiting for room sends it. The reader must not wait
    // for room itself: an HTTP/2 client that takes no replies may still
    // send frames (a reset, a window) that must be read.
    if (writerWaits_) {
      if (!bio_.flushNow(ec) && ec) co_return;
    } else {
      co_await flush(ec);
      if (ec) co_return;
    }
  }
  // Not SSL_has_pending: that counts the start of a record whose rest has
  // not arrived, and returning for it would spin until it does.
  if (SSL_pending(ssl_) > 0 || bio_.inputBuffered() || bio_.landedError()) co_return;
  bio_.dropReadAhead();  // the handshake's: an idle wait lands in the BIO's landing buffer
  // Releasing at once keeps the heap of many quiet connections compact:
  // buffers that all wait for the timer would be freed in scattered places.
  if (busy && watch_->startKeeping(&entry_)) {
    entry_.IdleOwner = owner;
  } else {
    releaseBuffers();
    if (owner) owner->releaseIdleBuffers();
  }
  co_await land(ec);
  watch_->stopKeeping(&entry_);
}

asio::awaitable<void> TlsStream::writeAll(const char* data, std::size_t size, error_code& ec, bool last) {
  while (size > 0) {
    clearErrors();
    errno = 0;
    std::size_t put = 0;
    int rc = SSL_write_ex(ssl_, data, size, &put);
    if (rc == 1) {
      metrics::countSent(put);
      data += put;
      size -= put;
      continue;
    }
    if (!co_await waitFor(rc, ec)) co_return;
  }
  if (last) {
    clearErrors();
    SSL_shutdown(ssl_);  // queues close_notify behind the reply
    clearErrors();
  }
  if (bio_.heldBack() > 0 && !bio_.flushNow(ec) && !ec) co_await flush(ec);
}

std::size_t TlsStream::writeNow(const char* data, std::size_t size, error_code& ec) {
  // Every record leaves as it is sealed: writeNow flushes before it returns
  // anyway, so holding a small record back would only copy it (an HTTP/2
  // batch of small replies is one such record); full records are gathered
  // into one write for a peer that reads (SendPacer::gatherLimit). What the
  // socket does not take of a write is held back, and no further record is
  // sealed until that has gone: at most one write's worth waits here.
  bio_.writeThrough(true);
  struct EndWriteThrough {
    SocketBio& bio;
    ~EndWriteThrough() { bio.writeThrough(false); }
  } endWriteThrough{bio_};
  std::size_t taken = 0;
  while (taken < size) {
    if (bio_.socketFull() && bio_.heldBack() > 0 && !bio_.flushNow(ec)) {
      if (!ec) ec = asio::error::would_block;
      return taken;
    }
    // Asked before a record is sealed, so that one the socket would refuse
    // stays the caller's, not ours to hold.
    if (bio_.heldBack() == 0 && !roomToWrite(ec)) {
      if (!ec) ec = asio::error::would_block;
      return taken;
    }
    clearErrors();
    errno = 0;
    std::size_t put = 0;
    int rc = SSL_write_ex(ssl_, data + taken, size - taken, &put);
    if (rc == 1) {
      metrics::countSent(put);
      taken += put;
      continue;
    }
    if (SSL_get_error(ssl_, rc) == SSL_ERROR_WANT_WRITE) {
      ec = asio::error::would_block;
    } else {
      lastError_ = sslErrorText("TLS error");
      ec = errno != 0 ? error_code(errno, boost::system::system_category())
                      : error_code(asio::error::connection_aborted);
    }
    return taken;
  }
  if (bio_.heldBack() > 0 && !bio_.flushNow(ec) && !ec) ec = asio::error::would_block;
  return taken;
}

asio::awaitable<void> TlsStream::waitWritable(error_code& ec) {
  releaseBuffers();
  writerWaits_ = true;
  if (bio_.heldBack() > 0) {
    co_await flush(ec);
  } else {
    if (!entry_.TimedOut) std::tie(ec) = co_await socket_.async_wait(asio::ip::tcp::socket::wait_write, deferredTuple);
    if (entry_.TimedOut) ec = asio::error::timed_out;
  }
  writerWaits_ = false;
}

asio::awaitable<void> TlsStream::close() {
  using namespace asio::experimental::awaitable_operators;
  error_code ec;
  if (!(SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN)) {
    clearErrors();
    SSL_shutdown(ssl_);  // queues close_notify; we never wait for the peer's
    clearErrors();
  }
  bio_.flushNow(ec);  // one try: what does not fit in the socket buffer now is dropped
  ec = {};
  // Nothing more is sealed or read through OpenSSL: its record buffers,
  // which the close_notify may have brought back, go before the linger, and
  // so does what the socket did not take.
  bio_.dropHeld();
  releaseBuffers();
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return;

  // Linger: drop what the peer still sends, for at most a second or 256 KiB.
  asio::steady_timer timer(co_await asio::this_coro::executor, lingerTime);
  auto drain = [this]() -> asio::awaitable<void> {
    // What the peer sends now is dropped unread: one buffer per thread
    // takes it, not one per closing connection on the coroutine's frame.
    static thread_local char scratch[4096];
    std::size_t total = 0;
    while (total < lingerDrainLimit) {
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
  co_await (drain() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  socket_.close(ec);
}

bool TlsStream::stopping() const { return watch_->stopping(); }

asio::awaitable<void> TlsStream::yieldTurn() { co_await watch_->nextTurn(asio::deferred); }

std::string_view TlsStream::alpn() const {
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl_, &proto, &len);
  return proto ? std::string_view(reinterpret_cast<const char*>(proto), len) : std::string_view();
}

void TlsStream::releaseBuffers() {
  if (ssl_) SSL_free_buffers(ssl_);  // fails, harmlessly, while a record is half read or half sent
  bio_.releaseIdle();
}

}  // namespace http
