// SPDX-License-Identifier: Apache-2.0
#pragma once
// What a client can make the HTTP layer hold, and for how long. Time limits
// are on progress, never on total duration: a large download over a slow
// link is never cut while it moves. The request header limits here hold for
// both protocols; the other per-request size limits sit with the loops
// (http/h1/h1_connection_impl.h, http/h2/h2_streams.h), and the body limit
// with each route (Router::handle, defaultBodyLimit in http/core/request.h); the
// budgets here are shared by every connection of the process.

#include <atomic>
#include <chrono>
#include <cstddef>

namespace http {

// How long a new connection may take to finish its TLS handshake and send
// its first request headers, and how long a connection may sit between
// requests (including the next request's headers). Without these, a client
// that opens connections and never finishes them would hold descriptors
// forever.
inline constexpr auto headerTimeout = std::chrono::seconds(60);
inline constexpr auto idleTimeout = std::chrono::seconds(120);

// A request body that brings no new byte for this long, or a reply the peer
// takes no byte of for this long, ends its request: the connection on
// HTTP/1.1, the stream (RST_STREAM CANCEL) on HTTP/2, and an HTTP/2
// connection whose socket moves no byte either way while requests are open.
// nginx's client_body_timeout and send_timeout have the same default.
inline constexpr auto bodyTimeout = std::chrono::seconds(60);
inline constexpr auto sendTimeout = std::chrono::seconds(60);

// One request's header section, on both protocols: what its fields cost to
// hold, each at its real size (Headers::fieldCost: a field "a:" costs 64
// bytes, not 2), trailers included; on HTTP/1.1 also its bytes as sent.
// Past it: 431 (HTTP/1.1: and the connection closed).
inline constexpr std::size_t requestHeaderLimit = 1024 * 1024;

// Header fields in one request, trailers included. Browsers send 10-40;
// over HTTP/2 each cookie may come as a field of its own, so a site with
// many cookies sends more. Apache's LimitRequestFields and h2o stop at 100;
// 256 leaves room for such a site while a request of tiny fields holds at
// most 16 KiB of them. Past it: 431, as for requestHeaderLimit.
inline constexpr std::size_t requestFieldLimit = 256;

// A byte count that every event loop draws from. A request that arrives
// whole in one read is handled and forgotten before the next read, so it is
// never charged: only what a connection holds while it waits for more
// input counts. That keeps the budgets for slow or stalled clients, and a
// good client finds them untouched however many bad ones fill them.
class SharedBudget {
 public:
  explicit SharedBudget(std::size_t limit) : limit_(limit) {}

  // Takes `n` bytes, or nothing and false when that would pass the limit.
  bool tryTake(std::size_t n) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ || used > limit_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  // For tests, which need a small budget to fill.
  void setLimit(std::size_t limit) { limit_ = limit; }

 private:
  std::atomic<std::size_t> used_{0};
  std::size_t limit_;
};

// What one holder (a connection, a stream) has taken from a budget; gives it
// back when resized down or destroyed. Used from one thread.
class BudgetShare {
 public:
  explicit BudgetShare(SharedBudget& budget) : budget_(budget) {}
  ~BudgetShare() { resize(0); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  // Makes the share `n` bytes. False, with the share unchanged, when growing
  // to `n` would pass the budget's limit.
  bool resize(std::size_t n) {
    if (n > held_ && !budget_.tryTake(n - held_)) return false;
    if (n < held_) budget_.give(held_ - n);
    held_ = n;
    return true;
  }
  std::size_t held() const { return held_; }

 private:
  SharedBudget& budget_;
  std::size_t held_ = 0;
};

// Header blocks still arriving, on both protocols: 1 MiB requests from 16
// connections at once, or small ones from thousands (an ordinary request
// arrives whole and is never charged). Past it, the connection that asks
// for more gets 431 and is closed (HTTP/2: GOAWAY). Every byte of it is
// memory a client chose to pin, so it is kept to what good clients use.
inline constexpr std::size_t headerBudgetBytes = 16u << 20;
SharedBudget& headerBudget();

// Request bodies still arriving, on both protocols, at their buffers'
// capacity: a full ticket body (64 KiB) from 256 connections at once, or a
// small one from thousands. Past it, a body that cannot
// grow ends its request: 503 and the connection closed on HTTP/1.1,
// RST_STREAM REFUSED_STREAM on HTTP/2 (the client may retry it).
inline constexpr std::size_t uploadBudgetBytes = 16u << 20;
SharedBudget& uploadBudget();

}  // namespace http
