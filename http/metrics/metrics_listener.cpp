// SPDX-License-Identifier: Apache-2.0
#include "http/metrics/metrics_listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

#include "http/listen/address.h"
#include "http/metrics/metrics.h"
#include "http/metrics/metrics_http.h"

namespace http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// How often each loop measures its lag.
constexpr auto lagInterval = std::chrono::seconds(1);

// Sets a timer for a moment and measures how late its handler runs: the
// time the loop's other work kept it from getting there.
asio::awaitable<void> probeLag(int loop) {
  metrics::LoopCounters& counters = metrics::local();
  counters.Loop.store(loop, std::memory_order_relaxed);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto due = Clock::now() + lagInterval;
    timer.expires_at(due);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto late = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - due).count();
    counters.LoopLag.observe(metrics::lagBoundsNs, late > 0 ? static_cast<std::uint64_t>(late) : 0);
  }
}

// Every scrape runs on the listener's loop, so the count of those open is
// that loop's alone; each scrape holds it, as it may end after the listener.
asio::awaitable<void> acceptScrapers(std::unique_ptr<tcp::acceptor> listening) {
  tcp::acceptor& acceptor = *listening;
  auto open = std::make_shared<std::size_t>(0);
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {  // out of descriptors: the main listener says so; try again in a moment
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (*open >= metricsConnectionLimit) continue;  // `sock` closes as it goes
    ++*open;
    asio::co_spawn(acceptor.get_executor(), serveMetrics(std::move(sock)), [open](std::exception_ptr) { --*open; });
  }
}

}  // namespace

std::string startMetrics(std::string_view addr, std::vector<std::unique_ptr<asio::io_context>>& loops) {
  if (addr.empty()) return "";
  std::unique_ptr<tcp::acceptor> acceptor;
  if (std::string err = openAcceptor(addr, *loops[0], acceptor); !err.empty()) return "METRICS_ADDR: " + err;
  asio::co_spawn(*loops[0], acceptScrapers(std::move(acceptor)), asio::detached);
  for (std::size_t i = 0; i < loops.size(); ++i) asio::co_spawn(*loops[i], probeLag(static_cast<int>(i)), asio::detached);
  return "";
}

}  // namespace http
