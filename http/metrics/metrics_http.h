// SPDX-License-Identifier: Apache-2.0
#pragma once
// The metrics endpoint's plain HTTP/1.1: GET /metrics answered with the
// exposition (http/metrics/metrics.h), 404 for any other path, 405 for any other
// method. Meant for loopback or a private network: no TLS, no credentials.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>

namespace http {

// A request's head, as sent: past it the connection is closed unanswered.
inline constexpr std::size_t metricsRequestLimit = 8 * 1024;
// How long a scraper may take to send its next request's head, or to take
// a reply, before its connection is closed.
inline constexpr auto metricsTimeout = std::chrono::seconds(30);

// Serves one scraper's connection, one request and then its reply at a
// time, until it closes, sends something we do not serve, or times out.
boost::asio::awaitable<void> serveMetrics(boost::asio::ip::tcp::socket socket);

}  // namespace http
