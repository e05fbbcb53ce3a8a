// SPDX-License-Identifier: Apache-2.0
#pragma once
// How much of an event loop's time new TLS handshakes may take. A full
// handshake costs a key exchange and a signature, 160-200 us of CPU; a loop
// that ran every handshake whose ClientHello had arrived made the requests
// of its established connections wait behind all of them (a flood of
// replayed ClientHellos, which cost the client nothing, held a kept-alive
// request for 285 ms).
//
// So a handshake step up to the server's first flight (an SSL_accept call
// with a ClientHello: one, or two after a HelloRetryRequest) takes a turn
// here first. Each round of the loop (one pass over what its
// poll found ready) grants at most handshakeStepsPerRound of them, in the
// order they asked; the others wait for later rounds, while everything else
// that is ready on the loop runs. A loop with nothing else to do still runs
// handshakes back to back, one poll between every handshakeStepsPerRound.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <deque>

namespace http {

// Handshake steps one round of a loop runs: one, ~0.2 ms, so an established
// connection's ready request waits for at most one step. Under a flood of
// replayed ClientHellos a kept-alive GET's p99 was 0.83-0.96 ms with one,
// 1.43-1.58 ms with three. The price is paid in handshakes a second when
// handshakes alone saturate the loop: 8-12 % fewer than with three over
// loopback, most of it the kernel waking the benchmark's client once per
// flight instead of once per burst of three (charged to our writes); our
// own code costs some 4 % more.
inline constexpr std::size_t handshakeStepsPerRound = 1;

// One per event loop (an Asio service of its io_context, which must be an
// asio::io_context); used only from the loop's thread.
class HandshakeTurns : public boost::asio::execution_context::service {
 public:
  using key_type = HandshakeTurns;
  static inline boost::asio::execution_context::id id;

  explicit HandshakeTurns(boost::asio::execution_context& ctx) : service(ctx) {}

  // True, taking the turn, when one is free in this round and nobody waits
  // for one; the caller then goes on at once without a wait.
  bool takeNow() {
    if (!waiting_.empty() || granted_ >= handshakeStepsPerRound) return false;
    ++granted_;
    scheduleRound();
    return true;
  }

  // Returns a turn just taken (takeNow, or wait's completion) that the
  // caller found it had no use for, to the round it was taken in.
  void giveBack() {
    if (granted_ > 0) --granted_;
  }

  // Completes when the caller's turn comes, in a later round.
  template <class Token>
  auto wait(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) {
          waiting_.emplace_back(std::move(handler));
          scheduleRound();
        },
        token);
  }

  std::size_t waiting() const { return waiting_.size(); }

 private:
  // A post runs after everything the loop's last poll found ready, and
  // before what its next poll finds: that is where a round begins.
  void scheduleRound() {
    if (scheduled_) return;
    scheduled_ = true;
    boost::asio::post(static_cast<boost::asio::io_context&>(context()), [this] { beginRound(); });
  }

  void beginRound() {
    scheduled_ = false;
    granted_ = 0;
    // The handshakes resume here, in order; each runs until it next waits.
    while (granted_ < handshakeStepsPerRound && !waiting_.empty()) {
      auto handler = std::move(waiting_.front());
      waiting_.pop_front();
      ++granted_;
      std::move(handler)();
    }
    if (granted_ > 0) scheduleRound();  // the next round starts afresh
  }

  void shutdown() override {
    // The waiting connections' coroutines end here.
    std::deque<boost::asio::any_completion_handler<void()>> waiting = std::move(waiting_);
    waiting.clear();
  }

  std::deque<boost::asio::any_completion_handler<void()>> waiting_;  // oldest first
  std::size_t granted_ = 0;  // turns taken in this round
  bool scheduled_ = false;   // a round's beginning is posted
};

}  // namespace http
