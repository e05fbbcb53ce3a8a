// SPDX-License-Identifier: Apache-2.0
#pragma once
// The process's answer to signals while it serves, on the first event loop:
// SIGHUP replaces the TLS contexts new connections get; the first SIGTERM or
// SIGINT begins the orderly stop, a second one ends the process at once.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/listen/accept_loop.h"
#include "http/listen/loop_loads.h"
#include "http/tls/tls_context.h"

namespace http {

// `loops[i]` runs `accepts[i]`. The reload makes a set of loops.size()
// contexts (empty: keep the ones in use; the callee logs why) and hands
// each loop its own, on that loop's thread.
class StopControl {
 public:
  using Reload = std::function<std::vector<SslCtxPtr>()>;

  StopControl(std::vector<std::unique_ptr<boost::asio::io_context>>& loops, std::vector<AcceptLoop*> accepts,
              LoopLoads& loads, Reload reload, std::chrono::milliseconds stopTimeout);

  bool stopping() const { return stopping_; }
  // The log line of a finished stop, empty while none has finished.
  const std::string& outcome() const { return outcome_; }

 private:
  void doWait();
  void onSignal(boost::system::error_code ec, int signal);
  void reloadTls();
  void beginStop(int signal);
  // The loops tell no one when a connection ends; a look ten times a second
  // is cheap and the stop is short.
  void doPoll();

  std::vector<std::unique_ptr<boost::asio::io_context>>& loops_;
  std::vector<AcceptLoop*> accepts_;
  LoopLoads& loads_;  // the connections open on each loop
  Reload reload_;
  std::chrono::milliseconds stopTimeout_;
  boost::asio::signal_set signals_;
  boost::asio::steady_timer poll_;
  bool stopping_ = false;
  int signal_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::string outcome_;
};

}  // namespace http
