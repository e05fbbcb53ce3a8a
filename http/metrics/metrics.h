// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the service counts for the metrics endpoint (METRICS_ADDR). Every
// count is kept per thread, in a block no other thread writes, and summed
// only when scraped: counting on the request path is a plain add to a line
// of the thread's own, never a shared one. The program adds families of
// its own (tickets, the capture) through addCollector.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/metrics/metrics_text.h"

typedef struct ssl_st SSL;

namespace http::metrics {

// A count written by one thread and read by the scrape: a relaxed load and
// store, no locked instruction.
class Counter {
 public:
  void add(std::uint64_t n = 1) { v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  std::uint64_t get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

// A histogram of one thread: `Bounds` (in the unit observe() takes) name
// the buckets' upper ends; one more bucket takes what is above the last.
template <std::size_t N>
struct Histogram {
  std::array<Counter, N + 1> Buckets;
  Counter Sum;
  void observe(const std::array<std::uint64_t, N>& bounds, std::uint64_t v) {
    std::size_t i = 0;
    while (i < N && v > bounds[i]) ++i;
    Buckets[i].add();
    Sum.add(v);
  }
};

// One block of T per thread that uses it, made on its first use and kept
// for the life of the process (a thread's counts never go down when it
// ends), each on cache lines of its own.
template <class T>
class PerThread {
 public:
  static T& local() {
    static thread_local T* mine = nullptr;
    if (!mine) [[unlikely]]
      mine = enroll();
    return *mine;
  }
  // Calls f(const T&) for every block; for the scrape.
  template <class F>
  static void forEach(F&& f) {
    std::lock_guard lock(mu_);
    for (const auto& b : blocks_) f(static_cast<const T&>(*b));
  }

 private:
  static T* enroll() {
    std::lock_guard lock(mu_);
    blocks_.push_back(std::make_unique<T>());
    return blocks_.back().get();
  }
  static inline std::mutex mu_;
  static inline std::vector<std::unique_ptr<T>> blocks_;
};

enum class Proto : std::uint8_t { H1, H2, Count };
// The program's routes, as its route table names them (routeOf).
enum class Route : std::uint8_t { Page, Capture, Tickets, Other, Count };
enum class Group : std::uint8_t { X25519MLKEM768, X25519, Other, Count };
enum class HandshakeFailure : std::uint8_t { Timeout, Closed, Version, Group, Alpn, PlainHttp, Other, Count };

// Every named limit that refuses or cuts a client, by the name of its
// constant (the program's own included: only their names live here).
enum class Limit : std::uint8_t {
  HeaderTimeout,
  IdleTimeout,
  BodyTimeout,
  SendTimeout,
  RequestHeaderLimit,
  RequestFieldLimit,
  ChunkLineLimit,
  KeyUpdateLimit,
  ConnectionHeaderBudget,
  OversizeBlockLimit,
  QuietFrameCredit,
  HeaderBudgetBytes,
  UploadBudgetBytes,
  ConnectionUploadLimit,
  TicketBodyLimit,
  QueueLimit,
  LockWaitMs,
  ConnectionFileLimit,
  Count
};

// Names as exported, index by index.
std::string_view limitName(Limit l);
std::string_view handshakeFailureName(HandshakeFailure f);

// Sorts a failed handshake's reason text (TlsStream::handshake) into the
// small fixed set the metric is labelled with.
HandshakeFailure classifyHandshakeFailure(bool timedOut, std::string_view reason);

inline constexpr std::size_t statusClasses = 5;  // 1xx .. 5xx
inline constexpr std::array<std::uint64_t, 6> requestBoundsNs = {1'000'000,   5'000'000,   25'000'000,
                                                                 100'000'000, 500'000'000, 2'500'000'000};
inline constexpr std::array<std::uint64_t, 4> lagBoundsNs = {1'000'000, 10'000'000, 100'000'000, 1'000'000'000};

// What one thread of the HTTP layer counts.
struct alignas(64) LoopCounters {
  Counter TcpAccepted;
  std::array<Counter, std::size_t(Proto::Count)> Opened, Closed;
  std::array<Counter, std::size_t(Group::Count)> Handshakes;
  std::array<Counter, std::size_t(HandshakeFailure::Count)> HandshakeFailures;
  std::array<std::array<std::array<Counter, std::size_t(Proto::Count)>, statusClasses>, std::size_t(Route::Count)>
      Requests;
  Counter ReplyBytes;
  Histogram<requestBoundsNs.size()> RequestDuration;
  std::array<Counter, std::size_t(Limit::Count)> LimitHits;
  // The event loop this thread runs, -1 for none; its lag, measured only
  // while the endpoint is on (startLagProbe).
  std::atomic<int> Loop{-1};
  Histogram<lagBoundsNs.size()> LoopLag;
};

inline LoopCounters& local() { return PerThread<LoopCounters>::local(); }

inline void count(Limit l) { local().LimitHits[std::size_t(l)].add(); }
inline void countSent(std::size_t bytes) { local().ReplyBytes.add(bytes); }

// Maps a request's path to its route; the program sets it before serving
// (the HTTP layer does not know which path is which handler's).
inline Route (*routeOf)(std::string_view path) = nullptr;

// A reply handed to its connection: counted by route, status class and
// protocol, and, when `started` is known (not the epoch), timed.
void countReply(Proto p, std::string_view path, int status, std::chrono::steady_clock::time_point started);

// A finished handshake, by the group it agreed on; returns the protocol
// its ALPN choice means.
Proto countHandshake(SSL* ssl, std::string_view alpn);
// A connection that ended before its handshake did: one past its time, or
// one whose handshake failed for `reason`; or one that spoke plain HTTP.
void countHandshakeFailure(bool timedOut, std::string_view reason);
inline void countPlainHttp() { local().HandshakeFailures[std::size_t(HandshakeFailure::PlainHttp)].add(); }

// Counts a connection as open on `p` from construction to destruction.
class ConnectionSpan {
 public:
  explicit ConnectionSpan(Proto p) : p_(std::size_t(p)) { local().Opened[p_].add(); }
  ~ConnectionSpan() { local().Closed[p_].add(); }
  ConnectionSpan(const ConnectionSpan&) = delete;
  ConnectionSpan& operator=(const ConnectionSpan&) = delete;

 private:
  std::size_t p_;
};

// Families the program adds to every scrape, after the HTTP layer's own;
// register before serving.
void addCollector(std::function<void(TextWriter&)> collect);

// The whole exposition, summed over every thread's counts at this moment.
std::string scrape();

// The build's version, for the build-info metric; set before serving.
inline std::string_view buildVersion = "unknown";

}  // namespace http::metrics
