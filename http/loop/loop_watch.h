// SPDX-License-Identifier: Apache-2.0
#pragma once
// The one watch each event loop keeps over its TLS streams: their deadlines,
// their buffers while they wait idle, and the process's memory once the
// loop goes quiet. An Asio service of the loop, so it outlives its streams.
//
// How an idle connection gives memory back, step by step (the ladder):
//   1. A connection that waits for its peer frees its buffers and
//      OpenSSL's (TlsStream::waitReadable, IdleBufferOwner) at once, unless
//      it is busy: it has been making requests one after another (HTTP/1.1:
//      more than one reply; HTTP/2: streams open, or more than one done).
//   2. A busy one keeps them until this watch next ticks (within a second),
//      for at most keepLimit connections per loop; past that bound a busy
//      connection frees at once like any other.
//   3. An HTTP/2 session also ends its writer and its pooled stream objects,
//      at once after one request or after a tick without one, and gives
//      nghttp2's paged blocks back (H2Memory::releaseIdle: releaseBurst in a
//      row, then one a second).
//   4. Freed blocks of the pooled size go to the thread's BufferPool, at most
//      spareLimit of them, trimmed on every tick; the rest go to malloc.
//   5. Once streams have closed and a whole tick has passed without a new
//      one, the loop has gone quiet: the pool's spares and glibc's free
//      pages (malloc_trim) go back to the system.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <deque>
#include <optional>

#include "http/tls/tls_stream.h"

namespace http {

// Enforces the deadlines of all the TLS streams of one event loop with one
// timer: once a second it cuts off the streams whose deadline has passed and
// frees the buffers of those waiting idle. It ticks only while there are
// streams.
class LoopWatch : public asio::execution_context::service {
 public:
  using key_type = LoopWatch;
  static inline asio::execution_context::id id;

  explicit LoopWatch(asio::execution_context& ctx) : service(ctx) {}

  // The watch keeps `s` (a stream's entry, http/loop/watch_entry.h) from add
  // until remove; it touches nothing else of the stream but its public calls.
  void add(WatchEntry* s, const asio::any_io_executor& ex) {
    ++added_;
    s->Next = head_;
    if (head_) head_->Prev = s;
    head_ = s;
    if (!timer_) timer_.emplace(ex);
    if (!ticking_) tick();
  }

  // The timer is never cancelled here, not even for the last stream: a
  // stream that ends leaves memory to give back, and the next tick, finding
  // no stream, gives it back and stops ticking (giveMemoryBack says why not
  // at once). A loop that runs until it has no work then ends within a
  // second of its last stream.
  void remove(WatchEntry* s) {
    ++closedSinceTrim_;
    (s->Prev ? s->Prev->Next : head_) = s->Next;
    if (s->Next) s->Next->Prev = s->Prev;
  }

  bool stopping() const { return stopping_; }
  void beginStop() {
    stopping_ = true;
    cutOff(Clock::now());
  }

  // Lets a busy stream keep its buffers (~55 KiB with OpenSSL's) through an
  // idle wait, up to a bound per loop: many connections making requests
  // slowly must not make us hold that much for each of them.
  bool startKeeping(WatchEntry* s) {
    if (keeping_ >= keepLimit) return false;
    ++keeping_;
    s->Kept = true;
    return true;
  }
  void stopKeeping(WatchEntry* s) {
    if (!s->Kept) return;
    s->Kept = false;
    --keeping_;
  }

  // Completes once the caller's connection, which used up a whole turn with
  // more of its input or replies still waiting, may have another. Such
  // connections wait here, and only laterTurnsPerRound of them are let go
  // each time the loop has worked through what was queued ahead of them:
  // a new connection, a request that arrived whole, the next piece of a
  // download, is then never queued behind every busy client's full turn.
  // A busy client still has the loop to itself whenever nothing else waits.
  template <class Token>
  auto nextTurn(Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this](auto handler) {
          waiting_.emplace_back(std::move(handler));
          if (!releasing_) {
            releasing_ = true;
            asio::post(timer_->get_executor(), [this] { releaseTurns(); });
          }
        },
        token);
  }

 private:
  static constexpr std::size_t keepLimit = 256;
  static constexpr std::size_t laterTurnsPerRound = 4;

  void releaseTurns() {
    for (std::size_t i = 0; i < laterTurnsPerRound && !waiting_.empty(); ++i) {
      asio::post(timer_->get_executor(), std::move(waiting_.front()));
      waiting_.pop_front();
    }
    if (waiting_.empty())
      releasing_ = false;
    else
      asio::post(timer_->get_executor(), [this] { releaseTurns(); });
  }

  // glibc keeps what connections freed inside its heaps, spread between
  // blocks still in use, so the process would stay at its peak size after
  // a burst of clients (or hostile ones) has gone. Once connections have
  // closed and no new one came for a whole tick, the loop has gone quiet:
  // then the free pages go back to the system. Not while connections keep
  // coming: their next allocations would fault the pages right back in.
  void giveMemoryBack();

  void shutdown() override {
    // The waiting connections' coroutines end here, and their streams
    // leave this watch as they go.
    std::deque<asio::any_completion_handler<void()>> waiting = std::move(waiting_);
    waiting.clear();
    timer_.reset();
  }

  void tick();

  // Ends the waits of the streams past their deadline; while stopping,
  // every stream that waits for a request (a fixed deadline: a request under
  // way has none, or one that moves with progress) has passed it.
  void cutOff(Clock::time_point now) {
    for (WatchEntry* s = head_; s; s = s->Next) cutOff(s, now);
  }
  void cutOff(WatchEntry* s, Clock::time_point now);

  WatchEntry* head_ = nullptr;
  bool stopping_ = false;
  std::optional<asio::steady_timer> timer_;
  bool ticking_ = false;
  std::size_t keeping_ = 0;
  std::size_t added_ = 0;            // streams added since the last tick
  std::size_t closedSinceTrim_ = 0;  // streams ended since memory was last given back
  std::deque<asio::any_completion_handler<void()>> waiting_;  // for nextTurn, oldest first
  bool releasing_ = false;
};

// Begins an orderly stop of every stream of `loop`; call it on the loop's
// own thread. From then on stopping() is true for them, and a stream waiting
// for a request (one with a deadline set: handshaking, between requests, or
// receiving request headers) is cut off as if its deadline had passed, now
// and, for those that start waiting later, within a second. A stream busy
// with a request keeps going.
void stopStreams(asio::io_context& loop);

}  // namespace http
