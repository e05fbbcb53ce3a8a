// SPDX-License-Identifier: Apache-2.0
#include "http/listen/stop_control.h"

#include <csignal>
#include <cstdlib>

#include <boost/asio/post.hpp>

#include "http/core/log.h"
#include "http/loop/loop_watch.h"

namespace http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Runs the reaction to signals as a chain of callbacks on the first loop, so its own state needs
// no lock. The constructor arms a signal wait, and each delivered signal is handled and the wait
// armed again. Work that belongs to another loop is posted to it. Once a stop begins, a timer
// rereads the shared connection counts until they reach zero or time runs out, then records the
// outcome and stops the loops.
const char* signalName(int signal) { return signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : "a signal"; }

}  // namespace

StopControl::StopControl(std::vector<std::unique_ptr<asio::io_context>>& loops, std::vector<AcceptLoop*> accepts,
                         LoopLoads& loads, Reload reload, std::chrono::milliseconds stopTimeout)
    : loops_(loops),
      accepts_(std::move(accepts)),
      loads_(loads),
      reload_(std::move(reload)),
      stopTimeout_(stopTimeout),
      signals_(*loops[0], SIGTERM, SIGINT, SIGHUP),
      poll_(*loops[0]) {
  doWait();
}

void StopControl::doWait() {
  signals_.async_wait([this](error_code ec, int signal) { onSignal(ec, signal); });
}

void StopControl::onSignal(error_code ec, int signal) {
  // A cancelled wait ends the chain here, without being armed again.
  if (ec) return;
  if (signal == SIGHUP) {
    reloadTls();
  } else if (stopping_) {
    logLine(std::string("second ") + signalName(signal) + " during the stop: exiting at once");
    std::_Exit(1);
  } else {
    beginStop(signal);
  }
  // One async_wait delivers one signal, so without this a second SIGTERM during the stop would go
  // unnoticed.
  doWait();
}

void StopControl::reloadTls() {
  if (!reload_) return;
  std::vector<SslCtxPtr> fresh = reload_();
  // All or nothing: with 4 loops, a set of 3 is dropped whole and every loop keeps its context.
  if (fresh.size() != accepts_.size()) return;
  for (std::size_t i = 0; i < accepts_.size(); ++i)
    asio::post(*loops_[i], [accept = accepts_[i], ctx = std::make_shared<SslCtxPtr>(std::move(fresh[i]))] {
      accept->replaceContext(std::move(*ctx));
    });
}

void StopControl::beginStop(int signal) {
  stopping_ = true;
  signal_ = signal;
  started_ = std::chrono::steady_clock::now();
  // New connections are refused from here on; what each socket had queued
  // is taken first and stopped like the rest.
  for (std::size_t i = 0; i < loops_.size(); ++i)
    asio::post(*loops_[i], [l = loops_[i].get(), accept = accepts_[i]] {
      stopStreams(*l);
      accept->finish();
    });
  doPoll();
}

void StopControl::doPoll() {
  poll_.expires_after(std::chrono::milliseconds(100));
  poll_.async_wait([this](error_code ec) {
    if (ec) return;
    std::size_t left = loads_.total();
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
    // The limit is checked only at each tick: with 250 ms, the looks at about 100 and 200 ms go on
    // and the one near 300 ms cuts off.
    if (left > 0 && waited < stopTimeout_) return doPoll();
    std::string head = std::string("stopped on ") + signalName(signal_);
    outcome_ = left == 0 ? head + ": all connections finished"
                         : head + " after " + std::to_string(stopTimeout_.count()) +
                               " ms: " + std::to_string(left) + " connection(s) still open were cut off";
    for (auto& loop : loops_) loop->stop();
  });
}

}  // namespace http
