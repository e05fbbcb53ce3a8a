// SPDX-License-Identifier: Apache-2.0
#pragma once
// A TLS connection over a non-blocking TCP socket. OpenSSL reads and writes
// the socket through a small BIO of ours (SocketBio, http/tls/socket_bio.h: it
// holds small records back to leave together, reads ahead of OpenSSL's
// small reads, and keeps the buffers for both; what the socket may hold
// unsent is its SendPacer's, http/tls/send_pacer.h); when it would block we
// wait for readiness on the socket through Asio. Reads and writes may be
// pending at the same time from two coroutines of the same event loop
// (HTTP/2 needs that), since OpenSSL allows SSL_read and SSL_write to
// interleave on one non-blocking connection.
//
// Waiting for the peer is a read through Asio into a small buffer of the
// connection's own (the BIO's), not a readiness wait: Asio re-arms the
// socket with an epoll_ctl for every readiness wait, while a read it tries
// at once and otherwise queues costs no more than the empty read that
// precedes any wait.
//
// The BIO's buffers, and OpenSSL's record buffers (SSL_free_buffers), are
// freed during idle waits. The caller's buffers go at the same moment
// through IdleBufferOwner.
//
// The stream owns its socket and its SSL; the connection's coroutine owns the
// stream. Every stream links itself into the LoopWatch of its event loop
// (an intrusive list, so a stream costs the watch no allocation) when made
// and unlinks when destroyed: a stream must be made, used and destroyed on
// its event loop's one thread. The watch is an Asio service of the loop and
// outlives its streams; what it keeps of a stream is the stream's
// WatchEntry (http/loop/watch_entry.h).

#include <openssl/ssl.h>
#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/core/limits.h"
#include "http/loop/loop_stream.h"
#include "http/loop/watch_entry.h"
#include "http/tls/socket_bio.h"

namespace http {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

class LoopWatch;

// Looked at once a second by the event loop's LoopWatch, for state a
// connection keeps above the transport (HTTP/2 streams that stopped moving).
// Called on the connection's own thread, never from inside another of its
// calls.
class ProgressCheck {
 public:
  virtual void checkProgress(Clock::time_point now) = 0;

 protected:
  ~ProgressCheck() = default;
};

// The buffers a connection can give back while it waits idle for its peer,
// beside the stream's own. The stream calls releaseIdleBuffers from
// waitReadable, or from its event loop's timer while the connection's
// coroutine is parked in waitReadable; never while that coroutine runs, so
// nothing is in use then.
class IdleBufferOwner {
 public:
  virtual void releaseIdleBuffers() = 0;

 protected:
  ~IdleBufferOwner() = default;
};

class TlsStream {
 public:
  // `socket` must be in non-blocking mode unless `makeNonBlocking`.
  TlsStream(asio::ip::tcp::socket socket, SSL_CTX* ctx, bool makeNonBlocking = true);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Waits for the first bytes of the connection and returns the first one,
  // or -1 when the peer sent nothing (closed, failed, or timed out). The
  // bytes stay buffered for the handshake.
  asio::awaitable<int> firstByte();

  // Runs the server side of the handshake. Each step up to our first flight
  // waits for the loop's turn (HandshakeTurns, http/loop/handshake_turns.h), and
  // a client that closed before it gets no such step at all. On failure
  // returns false and puts a one-line reason in `reason`: "EOF" when the
  // peer closed, else
  // OpenSSL's text or the socket's error. The connection's SSL is made here,
  // once the client's first record has arrived whole (when it fits in the
  // read-ahead buffer): a client that sends part of a ClientHello and stops
  // holds no OpenSSL state, only that buffer, until the header deadline.
  asio::awaitable<bool> handshake(std::string& reason);

  // Reads at most `size` bytes. Returns 0 with `ec` set at the end of the
  // stream: asio::error::eof for the peer's close_notify or a plain TCP close
  // (which OpenSSL 3 calls an "unexpected eof"), asio::error::timed_out past
  // the deadline, the socket's error (a reset, say), or
  // asio::error::connection_aborted for a TLS error or a peer past
  // keyUpdateLimit, whose text is then in lastError().
  asio::awaitable<std::size_t> readSome(char* data, std::size_t size, error_code& ec);

  // One read attempt that never waits: the bytes read, or 0 with `ec` set to
  // asio::error::would_block when nothing has arrived. Any other outcome
  // (end of stream, an error, OpenSSL wanting to write) is 0 with `ec`
  // clear: call readSome to get it properly. (Not try_again: on Linux that
  // is the same code as would_block.)
  std::size_t readNow(char* data, std::size_t size, error_code& ec);

  // Returns once a read would find something (data, end of stream or an
  // error). Fails with `ec` when the wait is cancelled or times out. An idle
  // connection waits here, giving back its buffers and OpenSSL's, and
  // calling `owner->releaseIdleBuffers()` for the caller's: at once, or with
  // `busy` (the connection has been making requests one after another) if
  // the wait is still on when the event loop's timer next looks, within a
  // second (for at most 256 waiting connections per event loop). A busy
  // connection then does not reallocate them for every request, and one that
  // goes quiet still keeps nothing. `owner` must outlive the wait.
  asio::awaitable<void> waitReadable(error_code& ec, IdleBufferOwner* owner = nullptr, bool busy = false);

  // Writes all `size` bytes or fails with `ec`. `last` says that nothing
  // follows: the close_notify then leaves in the same write.
  asio::awaitable<void> writeAll(const char* data, std::size_t size, error_code& ec, bool last = false);

  // Writes what the socket takes now, without waiting: returns how many of
  // the `size` bytes were taken, with `ec` set to asio::error::would_block
  // when the socket is full (call waitWritable, then write again), or to the
  // error that ends the connection. Bytes taken are sealed and sent, or held
  // back by the stream (at most the rest of one write: a record, or the
  // records gathered for a peer that reads, see writeBatch) until the
  // socket has room; the bytes not taken are the caller's alone, and the
  // next write may offer anything.
  std::size_t writeNow(const char* data, std::size_t size, error_code& ec);

  // What a writer had best hand writeNow at a time: one record's payload
  // (16 KiB), or a few records' once the peer has shown that it reads (its
  // unsent limit has grown, http/tls/send_pacer.h); writeNow then gathers those
  // records into one write, which costs the kernel much less than a write
  // per record.
  std::size_t writeBatch() const { return bio_.pacer().writeBatch(); }

  // Whether the socket has room for another write: its unsent bytes are
  // below the limit it started with or has grown to (SendPacer). A writer
  // that would make its bytes only to offer them (HTTP/2 frames) asks
  // first, so that bytes the socket would refuse are not made at all.
  // False with `ec` set when the socket has failed.
  bool roomToWrite(error_code& ec) { return bio_.pacer().roomToWrite(ec); }

  // Returns once the socket can take more after writeNow met a full one,
  // having given back meanwhile the buffers nothing needs (OpenSSL's record
  // buffers), and sent what the stream held back. Fails with `ec` when the
  // wait times out or the socket fails.
  asio::awaitable<void> waitWritable(error_code& ec);

  // Sends close_notify if it fits in the socket buffer right now, stops
  // sending, then reads and drops what the peer still sends for a moment, so
  // that closing the socket does not reset the connection and destroy the
  // last reply before the peer has read it.
  asio::awaitable<void> close();

  // The protocol ALPN chose ("h2", "http/1.1"), empty when the client sent
  // no ALPN list.
  std::string_view alpn() const;

  // Ends a pending readSome (it returns 0 with operation_aborted).
  void cancelRead() {
    error_code ec;
    socket_.cancel(ec);
  }

  // The time by which the peer must have sent what we wait for. Past it
  // (within a second), pending and later reads return 0 with
  // asio::error::timed_out. Setting is a plain store, cheap enough for every
  // request: one timer per event loop looks at all its streams' deadlines
  // once a second, so a connection holds no timer of its own. The streams of
  // one event loop must all be used from its one thread.
  void setDeadline(Clock::time_point when) {
    entry_.Deadline = when;
    entry_.ProgressWithin = {};
  }
  void clearDeadline() { setDeadline(Clock::time_point::max()); }
  // A deadline `within` from now that moves on whenever the socket takes or
  // brings a byte: the peer is cut off only when nothing moves either way.
  // Reading and writing only note that bytes moved; the event loop's timer
  // turns that into a new deadline when it next looks, so the clock is read
  // once a second per stream, not once per read or write.
  void requireProgress(Clock::duration within) {
    entry_.ProgressWithin = within;
    entry_.Moved = true;
  }
  // `check` (or nobody, with nullptr) is called once a second while the
  // stream lives; it must outlive the stream or be taken back first.
  void watchProgress(ProgressCheck* check) { entry_.Check = check; }
  bool timedOut() const { return entry_.TimedOut; }

  // True once the process has begun an orderly stop (stopStreams, in
  // http/loop/loop_watch.h): the loops finish the request in hand and then close
  // rather than wait for another one.
  bool stopping() const;

  // Gives the event loop back after a turn that used up its bound, with
  // more input or replies still waiting: the next turn comes after what
  // other connections have waiting (LoopWatch::nextTurn).
  asio::awaitable<void> yieldTurn();

  asio::ip::tcp::socket& socket() { return socket_; }
  // Frees OpenSSL's record buffers and ours while nothing is being read or
  // written (what is still in use stays): the idle waits do, and so may a
  // caller whose writer waits for something to send while its reader waits
  // for the peer. Not the read-ahead buffer, which a pending read may be
  // filling; waitReadable frees that before an idle wait.
  void releaseBuffers();

  SSL* ssl() { return ssl_; }  // null until the handshake begins
  const std::string& lastError() const { return lastError_; }

 private:

  // Whether the peer has closed or failed (http/loop/handshake_turns.h says why
  // that is asked before a handshake step).
  bool peerEnded();
  // Makes the SSL from ctx_, with our BIO; false when out of memory.
  bool makeSsl();
  // Reads on into the read-ahead buffer until it holds the first record
  // whole, unless that record is not a handshake one or would not fit; ends
  // early at the end of the stream, an error or the deadline, leaving those
  // for the handshake to meet. Handed the start of a record, OpenSSL sets up
  // its read buffer and handshake state at once (about 48 KiB here), for as
  // long as the rest takes to come.
  asio::awaitable<void> awaitFirstRecord();

  // Waits for what OpenSSL asked for after a call returned `rc`. Returns false
  // when the connection cannot go on; `ec` then says why.
  asio::awaitable<bool> waitFor(int rc, error_code& ec);

  // Sends what the BIO holds back, waiting for room until it is all out
  // (SocketBio::flushNow tries once without waiting).
  asio::awaitable<void> flush(error_code& ec);

  // Counts the peer's KeyUpdate messages (OpenSSL's message callback).
  static void onTlsMessage(int write, int version, int contentType, const void* data, std::size_t size, SSL* ssl,
                           void* self);
  // Waits until the peer sends something and reads it through Asio into
  // the BIO (SocketBio::landingSpace); with `append`, after what its
  // read-ahead buffer holds. `ec` is set only when the wait is cancelled or
  // times out; the end of the stream or a failed read is kept for the BIO
  // to report to OpenSSL.
  asio::awaitable<void> land(error_code& ec, bool append = false);

  asio::ip::tcp::socket socket_;
  SSL_CTX* ctx_;  // a reference of our own until ssl_ is made from it
  SSL* ssl_ = nullptr;
  bool writerWaits_ = false;  // in waitWritable: that wait sends what is held back
  std::string lastError_;
  bool flightSent_ = false;  // our Finished has been written: the client may now end its side
  LoopWatch* watch_;
  WatchEntry entry_{*this};  // what watch_ keeps of this stream, and all of it that it touches
  SocketBio bio_{socket_.native_handle(), entry_};  // OpenSSL's way to the socket, its buffers and the send pacer
};

static_assert(H1LoopStream<TlsStream> && H2LoopStream<TlsStream>);

}  // namespace http
