// SPDX-License-Identifier: Apache-2.0
#pragma once
// The body of the loop declared in http/h1/h1_connection.h, for h1_connection.cpp
// and tests and fuzzers only.
//
// The HTTP/1.1 loop: Beast's parser on our own buffer, one reply per request
// in arrival order. What has already been received is parsed and answered
// before the replies go out in one write, so pipelined requests cost one TLS
// write per turn (turnReplyLimit requests at most).
//
// Written against any H1LoopStream (http/loop/loop_stream.h), so tests and
// fuzzers can drive it from memory.


#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/error.hpp>
#include <optional>
#include <utility>

#include "http/core/ascii.h"
#include "http/core/http_date.h"
#include "http/core/later_reply.h"
#include "http/core/limits.h"
#include "http/core/router.h"
#include "http/file/disk_reads.h"
#include "http/h1/h1_connection.h"
#include "http/h1/h1_request_parser.h"
#include "http/loop/byte_buffer.h"
#include "http/metrics/metrics.h"
#include "http/tls/tls_stream.h"

namespace http {

namespace h1detail {

constexpr std::size_t readChunk = 16 * 1024;
// A chunk's size line, extensions and CRLF included ("1f;name=value\r\n").
// The parser takes a line only once it is whole, so until then the line
// stays in our input buffer; clients send a few bytes (extensions are all
// but unused). Past it: 400, and the connection closed.
constexpr std::size_t chunkLineLimit = 4096;
// One turn of the loop on its event loop's thread: after this many replies,
// or this many reads that found input without waiting, the loop lets the
// other connections of its event loop run before it goes on. A client that
// keeps ahead of us (pipelining at full speed, 1-byte TLS records) would
// otherwise hold the thread for as long as it sends. A turn of HEAD
// requests takes about 0.1 ms. What a turn produces is written before the
// next read, so a client that does not read its replies is not read from.
constexpr std::size_t turnReplyLimit = 32;
constexpr std::size_t turnReadLimit = 16;
// What replies may cost in one turn besides their count: file reads made
// for bodies (a multipart reply makes one per part), and bytes of files
// handed to the TLS layer (a client that reads at full speed widens the
// socket's room to megabytes). Past either the loop yields, mid-reply if
// need be, and then goes on where it was. The byte bound is the socket's
// widest room, as for the HTTP/2 writer (writeSliceBytes).
constexpr std::size_t turnFileReadLimit = 256;
constexpr std::size_t turnFileBytes = 4 * 1024 * 1024;
constexpr std::size_t fileChunk = 128 * 1024;  // bytes read from a file per TLS write
constexpr std::size_t flushAt = 64 * 1024;     // buffered reply bytes that trigger a write

// Header values from handlers never carry CR or LF onto the wire.
inline void appendFieldValue(ByteBuffer& out, std::string_view value) {
  if (value.find_first_of("\r\n") == std::string_view::npos) {
    out.append(value);
    return;
  }
  for (char c : value) out.append(c == '\r' || c == '\n' ? std::string_view(" ") : std::string_view(&c, 1));
}

template <class Stream>
class H1Connection final : IdleBufferOwner {
 public:
  H1Connection(Stream& tls, const Router& router) : tls_(tls), router_(router) {}

  asio::awaitable<void> run();
  // Which time limit a connection that timed out was past.
  metrics::Limit timeoutHit() const {
    if (parser_ && parser_->is_header_done()) return metrics::Limit::BodyTimeout;
    if (!awaitingRequest_) return metrics::Limit::SendTimeout;
    return replies_ == 0 ? metrics::Limit::HeaderTimeout : metrics::Limit::IdleTimeout;
  }

 private:
  // What parsing the input came to: the keep-alive of a reply is decided
  // here, from the request (and the handler's wish), and the loop adds only
  // an orderly stop.
  enum class Step {
    NeedMore,  // no reply yet: more input is needed
    Answered,  // a reply is pending, and the connection may carry another request
    Close,     // a reply is pending, and it is the connection's last
  };

  // Before a read: between requests and while headers arrive the peer is
  // on the clock; once a request's headers are in, its body must keep
  // coming.
  void armDeadline();
  Step parseOne();
  Step parseSome();
  // A request waiting for more input holds its header and the input
  // buffer against the shared budgets meanwhile. Close, with the error
  // reply pending, when they refuse it; else NeedMore.
  Step chargeWaiting();
  // A request that asked to be invited to send its body (Expect:
  // 100-continue), once its headers are in: invited, unless its route
  // refuses it on its headers alone. NeedMore, or Close with that reply
  // pending.
  Step answerExpect();
  void appendHead(bool keepAlive);
  asio::awaitable<bool> awaitLaterReply();
  asio::awaitable<bool> sendReply(bool keepAlive);
  asio::awaitable<bool> sendFileRange(const BodyPiece& piece);
  // While the connection waits idle, or for a full socket: only empty
  // buffers go; between requests the last one's fields and strings go too.
  void releaseIdleBuffers() override {
    in_.release();
    out_.release();
    if (!parser_) req_.release();
  }
  // What the request being received holds of its header while its body
  // arrives: the fields at their real size, and the target.
  std::size_t headerHeld() const {
    return req_.Header.heldBytes() + req_.Target.capacity() + req_.Path.capacity() + req_.RawQuery.capacity();
  }
  asio::awaitable<bool> flush(bool last = false);
  void newTurn() {
    turnReads_ = 0;
    turnSent_ = 0;
  }
  // Makes the reply an error, the connection's last: callers return
  // Step::Close.
  void answerError(int status, std::string_view message);

  Stream& tls_;
  const Router& router_;
  ByteBuffer in_;
  ByteBuffer out_;
  Request req_;
  ResponseWriter w_;
  std::optional<RequestParser> parser_;
  // What the request being received holds while it waits for more input.
  BudgetShare headerShare_{headerBudget()};
  BudgetShare uploadShare_{uploadBudget()};
  bool sendContinue_ = false;  // the client may send its body: say so
  std::size_t replies_ = 0;
  bool awaitingRequest_ = true;  // the listener's deadline covers the first request
  std::size_t turnReads_ = 0;    // file reads this turn (turnFileReadLimit)
  std::size_t turnSent_ = 0;     // file bytes written this turn (turnFileBytes)
};

template <class Stream>
asio::awaitable<void> H1Connection<Stream>::run() {
  std::size_t reads = 0;  // reads that found input since the thread was last given back
  for (;;) {
    bool close = false;
    bool parsedAll = false;  // else the turn's replies ran out with requests left in in_
    for (std::size_t replies = 0; replies < turnReplyLimit && turnReads_ < turnFileReadLimit;) {
      Step step = parseOne();
      if (step == Step::NeedMore) {
        parsedAll = true;
        break;
      }
      ++replies;
      if (!co_await awaitLaterReply()) co_return;
      // Stopping: this reply is the connection's last.
      close = step == Step::Close || w_.closesConnection() || tls_.stopping();
      if (!co_await sendReply(!close)) co_return;
      if (close) break;
    }
    if (!co_await flush(close) || close) co_return;
    // Stopping, and no request begun: nothing is lost by closing now.
    if (!parser_ && in_.empty() && tls_.stopping()) co_return;
    if (!parsedAll || reads >= turnReadLimit) {
      co_await tls_.yieldTurn();
      reads = 0;
      newTurn();
      if (!parsedAll) continue;
    }

    if (sendContinue_) {
      sendContinue_ = false;
      out_.append("HTTP/1.1 100 Continue\r\n\r\n");
      if (!co_await flush()) co_return;
    }

    // The read and the idle wait stay in this frame: in a coroutine of
    // their own, every idle connection would hold that one's frame too.
    armDeadline();
    error_code ec;
    std::size_t n = 0;
    if (in_.empty()) {
      n = tls_.readNow(in_.prepare(readChunk), readChunk, ec);
      if (n == 0 && ec == asio::error::would_block) {
        // Nothing yet: our buffers and OpenSSL's go (at once, or within a
        // second for a connection busy with one request after another).
        ec = {};
        // Busy (buffers kept for a second) once the connection has made
        // more than one request: the next one is likely to come soon.
        co_await tls_.waitReadable(ec, this, replies_ > 1);
        if (ec) co_return;
        reads = 0;
        newTurn();
      }
      ec = {};
    }
    if (n == 0) n = co_await tls_.readSome(in_.prepare(readChunk), readChunk, ec);
    if (n == 0) co_return;
    in_.commit(n);
    ++reads;
  }
}

template <class Stream>
void H1Connection<Stream>::armDeadline() {
  if (parser_ && parser_->is_header_done()) {
    tls_.requireProgress(bodyTimeout);
  } else if (!awaitingRequest_) {
    tls_.setDeadline(Clock::now() + idleTimeout);
    awaitingRequest_ = true;
  }
}

// Parses what has arrived; when a request must wait for more input, checks
// what it may hold meanwhile and whether to invite its body.
template <class Stream>
typename H1Connection<Stream>::Step H1Connection<Stream>::parseOne() {
  Step step = parseSome();
  if (step != Step::NeedMore || !parser_) return step;
  step = chargeWaiting();
  if (step != Step::NeedMore) return step;
  return answerExpect();
}

template <class Stream>
typename H1Connection<Stream>::Step H1Connection<Stream>::chargeWaiting() {
  if (!parser_->is_header_done()) {
    if (headerShare_.resize(in_.capacity())) return Step::NeedMore;
    metrics::count(metrics::Limit::HeaderBudgetBytes);
    answerError(431, "431 Request Header Fields Too Large");
    return Step::Close;
  }
  // In the body, what the parser leaves in in_ is a chunk's size line not
  // yet whole, or the last chunk's line and the trailers after it.
  bool inTrailers = false;
  if (!in_.empty()) {
    std::string_view held(in_.data(), in_.size());
    std::size_t from = held.starts_with("\r\n") ? 2 : 0;  // the end of the chunk before
    std::size_t lineEnd = held.substr(0, from + chunkLineLimit).find('\n', from);
    if (lineEnd == std::string_view::npos && held.size() >= from + chunkLineLimit) {
      metrics::count(metrics::Limit::ChunkLineLimit);
      answerError(400, "400 Bad Request");
      return Step::Close;
    }
    inTrailers = lineEnd != std::string_view::npos;
    if (inTrailers && parser_->headerCost() + (held.size() - lineEnd) > requestHeaderLimit) {
      metrics::count(metrics::Limit::RequestHeaderLimit);
      answerError(431, "431 Request Header Fields Too Large");
      return Step::Close;
    }
  }
  // The input buffer is charged to the header budget while it holds
  // trailers, to the upload budget while it holds part of the body.
  std::size_t buffered = in_.empty() ? 0 : in_.capacity();
  if (!headerShare_.resize(headerHeld() + (inTrailers ? buffered : 0))) {
    metrics::count(metrics::Limit::HeaderBudgetBytes);
    answerError(431, "431 Request Header Fields Too Large");
    return Step::Close;
  }
  // The body at its buffer's capacity: growth by doubling holds up to
  // twice what was sent.
  if (!uploadShare_.resize(req_.Body.capacity() + (inTrailers ? 0 : buffered))) {
    metrics::count(metrics::Limit::UploadBudgetBytes);
    answerError(503, "503 Service Unavailable");
    return Step::Close;
  }
  return Step::NeedMore;
}

template <class Stream>
typename H1Connection<Stream>::Step H1Connection<Stream>::answerExpect() {
  if (parser_->expectContinue && !parser_->continueSent && req_.ProtoMinor >= 1) {
    parser_->continueSent = true;
    if (!parser_->targetOk) {
      answerError(400, "400 Bad Request");
      return Step::Close;
    }
    if (screenGuarded(router_, w_, req_)) {
      // Refused on its headers: the body is never read, so the
      // connection cannot carry another request.
      parser_.reset();
      uploadShare_.resize(0);
      return Step::Close;
    }
    sendContinue_ = true;
  }
  return Step::NeedMore;
}

// Parses from the input buffer until one request is complete (its reply is
// then pending), more input is needed, or the connection must close.
template <class Stream>
typename H1Connection<Stream>::Step H1Connection<Stream>::parseSome() {
  if (!parser_) {
    if (in_.empty()) return Step::NeedMore;
    req_.reset();
    w_.reset();
    parser_.emplace(req_, router_);
  }
  for (;;) {
    if (in_.empty() && !parser_->is_done()) return Step::NeedMore;
    error_code ec;
    std::size_t used = parser_->put(asio::buffer(in_.data(), in_.size()), ec);
    in_.consume(used);
    if (ec == beasthttp::error::need_more) return Step::NeedMore;
    if (ec && !req_.BodyTruncated) {
      if (ec == beasthttp::error::header_limit) {
        metrics::count(parser_->tooManyFields() ? metrics::Limit::RequestFieldLimit : metrics::Limit::RequestHeaderLimit);
        answerError(431, "431 Request Header Fields Too Large");
      }
      else if (parser_->framingStatus == 501)
        answerError(501, "501 Not Implemented");
      else
        answerError(400, "400 Bad Request");
      return Step::Close;
    }
    if (req_.BodyTruncated || parser_->is_done()) break;
    if (used == 0) return Step::NeedMore;
  }

  // A whole request, or one whose body ran past what we buffer: the rest of
  // that body is never read, so the connection cannot carry another request.
  bool keepAlive = parser_->keep_alive() && !req_.BodyTruncated;
  bool hostOk = parser_->hostCount == 1 || (parser_->hostCount == 0 && req_.ProtoMinor == 0);
  bool targetOk = parser_->targetOk;
  parser_.reset();
  headerShare_.resize(0);
  uploadShare_.resize(0);
  if (!hostOk || !targetOk) {
    answerError(400, "400 Bad Request");
    return Step::Close;
  }
  // From here until the reply is out, the peer must keep taking it.
  tls_.requireProgress(sendTimeout);
  awaitingRequest_ = false;
  req_.ArrivedAt = InputClock::now();
  serveGuarded(router_, w_, req_);
  return keepAlive && !w_.closesConnection() ? Step::Answered : Step::Close;
}

template <class Stream>
void H1Connection<Stream>::answerError(int status, std::string_view message) {
  // Nothing of this request is kept, and the connection ends with the reply.
  headerShare_.resize(0);
  uploadShare_.resize(0);
  w_.reset();
  errorReply(w_, status, message);
  req_.Method.clear();
}

template <class Stream>
void H1Connection<Stream>::appendHead(bool keepAlive) {
  int status = w_.status();
  out_.append("HTTP/1.1 ");
  out_.append(Decimal(static_cast<std::uint64_t>(status)).view());
  out_.append(" ");
  out_.append(statusText(status));
  out_.append("\r\n");
  forEachHeadField(w_, Decimal(w_.bodySize()).view(), currentHttpDate(),
                   [this](std::string_view name, std::string_view value) {
                     out_.append(name);
                     out_.append(": ");
                     appendFieldValue(out_, value);
                     out_.append("\r\n");
                   });
  if (!keepAlive)
    out_.append("Connection: close\r\n");
  else if (req_.ProtoMinor == 0)
    out_.append("Connection: keep-alive\r\n");
  out_.append("\r\n");
}

// When the handler finishes its reply later: the replies before it go out,
// then the loop waits for it, reading nothing meanwhile, so the requests
// after it wait their turn. False when the client has gone.
template <class Stream>
asio::awaitable<bool> H1Connection<Stream>::awaitLaterReply() {
  AwaitedReply later(w_.takeLater());
  if (!later) co_return true;
  if (!later->finished()) {
    if (!co_await flush()) co_return false;
    asio::steady_timer ready(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    later->whenFinished(ready.get_executor(), [&ready] { ready.cancel(); });
    co_await ready.async_wait(asio::as_tuple(asio::deferred));
  }
  later.moveInto(w_);  // its wish to close the connection with it
  co_return true;
}

template <class Stream>
asio::awaitable<bool> H1Connection<Stream>::sendReply(bool keepAlive) {
  ++replies_;
  metrics::countReply(metrics::Proto::H1, req_.Path, w_.status(), w_.startedAt());
  appendHead(keepAlive);
  bool ok = true;
  if (req_.Method != "HEAD" && statusAllowsBody(w_.status())) {
    for (const BodyPiece& piece : w_.body()) {
      if (piece.inMemory()) {
        out_.append(piece.Bytes);
        if (out_.size() >= flushAt && !co_await flush()) co_return false;
      } else if (!co_await sendFileRange(piece)) {
        ok = false;
        break;
      }
    }
  }
  w_.reset();  // closes the reply's file before the next request
  co_return ok;
}

// Streams a piece read from a file (a range, or multipart parts) through the
// output buffer, reading the file only as fast as the socket takes it: when
// the socket is full, the bytes it did not take are dropped (and read again
// later) and the buffers go back while the connection waits, so a client
// that stops reading holds no file chunk. The end of a small piece stays in
// the buffer to leave with what follows (a part's head, say), as one record.
// No read waits on the disk: where the file's pages are not in memory, what
// is buffered goes out and the pool brings them in (http/file/disk_reads.h) while
// the loop serves other connections; then the read is made again.
// False when the file gave fewer bytes than promised (the Content-Length is
// then a lie, so the connection must end) or the client went away.
template <class Stream>
asio::awaitable<bool> H1Connection<Stream>::sendFileRange(const BodyPiece& piece) {
  std::uint64_t done = 0;
  std::uint64_t left = piece.size();
  FileReads reads;
  while (left > 0) {
    if (turnReads_ >= turnFileReadLimit || turnSent_ >= turnFileBytes) {
      co_await tls_.yieldTurn();
      newTurn();
    }
    std::size_t before = out_.size();  // the head or part headers, from memory
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, fileChunk));
    reads.Made = 0;
    std::size_t got = piece.read(done, out_.prepare(want), want, &reads);
    turnReads_ += reads.Made;
    DiskMiss miss = std::exchange(reads.Miss, {});
    if (got == 0 && miss) {
      if (!co_await flush()) co_return false;
      co_await awaitDiskRead(std::move(miss));
      newTurn();
      continue;
    }
    if (got == 0) {
      co_await flush();
      co_return false;
    }
    out_.commit(got);
    if (got == left && out_.size() < flushAt) break;
    error_code ec;
    std::size_t taken = tls_.writeNow(out_.data(), out_.size(), ec);
    if (ec && ec != asio::error::would_block) co_return false;
    out_.consume(taken);
    turnSent_ += taken;
    std::size_t fileTaken = taken > before ? taken - before : 0;
    done += fileTaken;
    left -= fileTaken;
    if (!ec) continue;
    out_.dropBack(got - fileTaken);
    releaseIdleBuffers();  // only what is empty goes
    ec = {};
    co_await tls_.waitWritable(ec);
    if (ec) co_return false;
    newTurn();
  }
  co_return true;
}

template <class Stream>
asio::awaitable<bool> H1Connection<Stream>::flush(bool last) {
  if (out_.empty()) co_return true;
  error_code ec;
  co_await tls_.writeAll(out_.data(), out_.size(), ec, last);
  out_.clear();
  co_return !ec;
}

}  // namespace h1detail

// Serves HTTP/1.1 on `stream` until the peer leaves or the connection must
// close; the caller closes the stream.
template <H1LoopStream Stream>
asio::awaitable<void> serveH1(Stream& stream, const Router& router) {
  h1detail::H1Connection<Stream> conn(stream, router);
  co_await conn.run();
  if (stream.timedOut() && !stream.stopping()) metrics::count(conn.timeoutHit());
}

}  // namespace http
