// SPDX-License-Identifier: Apache-2.0
#include "http/listen/accept_loop.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "http/core/router.h"
#include "http/listen/loop_loads.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Three loops, and every connection arrives on the first loop's socket (the
// kernel's hash can do that to a few connections): the first keeps only a
// fair share and hands the rest to the others.
TEST(AcceptLoop, ConnectionsGoToTheLoopsWithFewer) {
  constexpr std::size_t loopCount = 3;
  constexpr std::size_t clients = 30;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  for (std::size_t i = 0; i < loopCount; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    acceptors.push_back(std::make_unique<tcp::acceptor>(*loops.back(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
  }
  http::Router router;
  http::LoopLoads loads(loopCount);
  std::vector<std::unique_ptr<http::AcceptLoop>> accepts;
  std::vector<http::AcceptLoop*> ptrs;
  for (std::size_t i = 0; i < loopCount; ++i) {
    accepts.push_back(std::make_unique<http::AcceptLoop>(*acceptors[i], http::SslCtxPtr(SSL_CTX_new(TLS_server_method())),
                                                         router, loads, i));
    ptrs.push_back(accepts.back().get());
  }
  for (auto& a : accepts) a->setLoops(&ptrs);
  for (std::size_t i = 0; i < loopCount; ++i) asio::co_spawn(*loops[i], accepts[i]->run(), asio::detached);
  std::vector<std::thread> threads;
  for (auto& l : loops) threads.emplace_back([&l] { l->run(); });

  // Plain TCP clients that send nothing: each connection stays open,
  // waiting for its first bytes, until the client closes.
  asio::io_context clientIo;
  std::vector<tcp::socket> conns;
  const tcp::endpoint first = acceptors[0]->local_endpoint();
  for (std::size_t i = 0; i < clients; ++i) {
    conns.emplace_back(clientIo);
    conns.back().connect(first);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (loads.total() < clients && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(loads.total(), clients);
  for (std::size_t i = 0; i < loopCount; ++i) {
    SCOPED_TRACE(i);
    // Even to within the slack a loop may keep.
    EXPECT_GE(loads.openOn(i), clients / loopCount - http::AcceptLoop::handoffSlack(0));
    EXPECT_LE(loads.openOn(i), clients / loopCount + http::AcceptLoop::handoffSlack(0) + 1);
  }

  // Closing the clients ends the connections, on whichever loop they went to.
  conns.clear();
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (loads.total() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(loads.total(), 0u);
  for (std::size_t i = 0; i < loopCount; ++i) asio::post(*loops[i], [&accepts, i] { accepts[i]->finish(); });
  for (auto& t : threads) t.join();
}

}  // namespace
