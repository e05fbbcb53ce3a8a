// SPDX-License-Identifier: Apache-2.0
#pragma once
// The metrics endpoint's listener (METRICS_ADDR), on the service's own
// event loops, and the probe that measures each loop's lag.

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// Scrapers served at once; a connection past them is closed at once.
inline constexpr std::size_t metricsConnectionLimit = 8;

// With `addr` empty, does nothing and returns "". Else listens on `addr`
// (as ADDR is read) on loops[0], serves scrapes there (http/metrics/metrics_http.h)
// and starts a lag probe on every loop; returns "" or why it could not
// listen (a fatal start-up error). Call before the loops run; what it
// starts ends when they stop.
std::string startMetrics(std::string_view addr, std::vector<std::unique_ptr<boost::asio::io_context>>& loops);

}  // namespace http
