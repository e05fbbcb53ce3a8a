// SPDX-License-Identifier: Apache-2.0
// The handlers and the ticket store driven from many threads at once, the
// way the event loops drive them. Correct under any build; the point of it
// is the ThreadSanitizer build (scripts/test.sh), where an unguarded access
// to shared state fails the run.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http/core/router.h"
#include "http/h1/h1_connection_impl.h"
#include "server/handlers.h"
#include "server/settings.h"
#include "server/templates.h"
#include "server/ticket_ledger.h"
#include "tests/http/loop/memory_stream.h"
#include "tests/server/reply_body.h"

using namespace tidewatch;

namespace {

// Base64 of "queue-herder:pw".
constexpr const char* goodAuth = "Basic cXVldWUtaGVyZGVyOnB3";
constexpr int threadCount = 8;

// Reads the number from the very start of a JSON reply, so {"id":7,... gives 7, and gives -1 for a
// body of another shape, such as an error text. The regex is a const static: it is built once,
// under the language's own guard, and then only read by the threads.
long long idOf(const std::string& body) {
  static const std::regex id(R"(^\{"id":(\d+),)");
  std::smatch m;
  return std::regex_search(body, m, id) ? std::stoll(m[1]) : -1;
}

// SetUp writes the global settings, the pages, the file and the routes before a test starts its
// threads, and TearDown clears them after the joins, so the threads only read them. What the
// threads do change together lies behind the handlers and the ledger.
class ConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    adminUser = "queue-herder";
    adminPass = "pw";
    buildPages();
    char dir[] = "/tmp/concurrency_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    pcapPath = dir_ + "/capture.pcap";
    int fd = ::open(pcapPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // 4096 bytes is what the tests below look for as "4.0 KiB" on the page and as the size of the
    // download; the repeated 'p' makes a range of it easy to recognise.
    std::string bytes(4096, 'p');
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), 4096);
    ::close(fd);
    router_.handle("/", page);
    router_.handle("/api/tickets", tickets_.handler());
    router_.handle("/monitoring/capture.pcap", capture);
  }
  void TearDown() override {
    ::unlink(pcapPath.c_str());
    ::rmdir(dir_.c_str());
    adminUser.clear();
    adminPass.clear();
    pcapPath.clear();
  }

  // One request through the router, as a loop would serve it.
  http::ResponseWriter serve(const std::string& method, const std::string& path, const char* auth,
                             const std::string& body) {
    // Request and writer are local to the call, so concurrent calls share nothing but the router
    // and what its handlers reach.
    http::Request r;
    r.Method = method;
    r.Target = path;
    r.Path = path;
    if (auth) r.Header.set("Authorization", auth);
    r.Body = body;
    http::ResponseWriter w;
    router_.serve(w, r);
    return w;
  }

  // One memory ledger for the whole run: numbers continue from test to test.
  static TicketLedger& ledger() {
    static std::unique_ptr<TicketLedger> l = makeMemoryLedger();
    return *l;
  }
  // Members are constructed before SetUp runs, when adminUser and adminPass are not set yet, hence
  // the literals; they must match the values SetUp assigns and goodAuth. Each test gets a new
  // intake on the same ledger.
  TicketIntake tickets_{"queue-herder", "pw", ledger()};
  http::Router router_;
  std::string dir_;
};

TEST_F(ConcurrencyTest, TicketsFromManyThreadsGetConsecutiveNumbers) {
  constexpr int perThread = 300;
  // Earlier tests in this process may have stored tickets already: numbers
  // continue from there.
  long long before = idOf(memoryBody(serve("POST", "/api/tickets", goodAuth, "null")));
  ASSERT_GT(before, 0);

  // Sized in full before the threads start. Each thread appends only to its own inner vector, so
  // no lock is needed, and the joins make the results visible here.
  std::vector<std::vector<long long>> ids(threadCount);
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        // Rejected requests in between use no number.
        if (i % 10 == 0) serve("POST", "/api/tickets", goodAuth, "{\"title\":5}");
        // This token differs from goodAuth in its last character only, so the request fails on its
        // credentials.
        if (i % 10 == 5) serve("POST", "/api/tickets", "Basic cXVldWUtaGVyZGVyOnB4", "{}");
        http::ResponseWriter w = serve("POST", "/api/tickets", goodAuth, "{\"title\":\"t" + std::to_string(t) + "\"}");
        // A failed request is recorded as its negated status, such as -401, which cannot equal an
        // expected number and shows the cause when the comparison fails.
        ids[t].push_back(w.status() == 201 ? idOf(memoryBody(w)) : -w.status());
      }
    });
  }
  for (auto& th : threads) th.join();

  std::vector<long long> all;
  for (const auto& v : ids) {
    // Each thread sees its own numbers rise.
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    // is_sorted lets equal neighbours pass; a number given out twice is caught by the comparison
    // of the merged list.
    all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  std::vector<long long> want(threadCount * perThread);
  // With before = 1, the 8 * 300 = 2400 tickets must be exactly 2 to 2401, and the closing request
  // must get 2402. A gap, a duplicate or a number spent on a rejected request breaks the match.
  for (std::size_t i = 0; i < want.size(); ++i) want[i] = before + 1 + static_cast<long long>(i);
  EXPECT_EQ(all, want);
  EXPECT_EQ(idOf(memoryBody(serve("POST", "/api/tickets", goodAuth, "{}"))), before + 1 + threadCount * perThread);
}

TEST_F(ConcurrencyTest, EveryHandlerFromManyThreads) {
  constexpr int perThread = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        http::ResponseWriter w;
        // Adding t staggers the threads, so at the same i they start on different handlers. Over
        // 200 rounds each thread takes every branch 40 times.
        switch ((t + i) % 5) {
          case 0:
            w = serve("GET", "/", nullptr, "");
            if (w.status() != 200 || memoryBody(w).find("4.0 KiB") == std::string::npos) ++wrong;
            break;
          case 1:
            w = serve("GET", "/monitoring/capture.pcap", nullptr, "");
            if (w.status() != 200 || w.bodySize() != 4096) ++wrong;
            break;
          case 2:
            w = serve("POST", "/api/tickets", goodAuth, "{\"body\":\"x\"}");
            if (w.status() != 201) ++wrong;
            break;
          case 3:
            // The token is goodAuth cut short by four characters, so it must be refused with 401
            // and store nothing.
            w = serve("POST", "/api/tickets", "Basic cXVldWUtaGVyZGVy", "{}");
            if (w.status() != 401) ++wrong;
            break;
          default:
            w = serve("GET", "/nothing", nullptr, "");
            if (w.status() != 404) ++wrong;
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Whole HTTP/1.1 connections, one event loop per thread as the listener
// runs them, all sharing one router.
TEST_F(ConcurrencyTest, ConnectionLoopsOnManyThreadsShareOneRouter) {
  constexpr int connectionsPerThread = 20;
  // Three requests sent back to back on one connection. Only the Content-Length of 2 separates the
  // body {} from the GET that follows it directly.
  const std::string requests =
      "GET / HTTP/1.1\r\nHost: a\r\n\r\n"
      "POST /api/tickets HTTP/1.1\r\nHost: a\r\nAuthorization: " +
      std::string(goodAuth) +
      "\r\nContent-Length: 2\r\n\r\n{}"
      "GET /monitoring/capture.pcap HTTP/1.1\r\nHost: a\r\nRange: bytes=0-9\r\n\r\n";
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&] {
      boost::asio::io_context io;
      // Each coroutine keeps a reference to its stream across suspensions. The streams live on the
      // heap, so growing the vector moves the pointers but not the streams.
      std::vector<std::unique_ptr<http::MemoryStream>> streams;
      for (int c = 0; c < connectionsPerThread; ++c) {
        auto& s = streams.emplace_back(std::make_unique<http::MemoryStream>());
        for (char ch : requests) s->Input.emplace_back(1, ch);  // one byte per read
        boost::asio::co_spawn(io, http::serveH1(*s, router_), boost::asio::detached);
      }
      // Returns once no connection on this loop has work left, so the outputs read below are
      // complete.
      io.run();
      for (const auto& s : streams) {
        const std::string& out = s->Output;
        // The first reply must open the output; the other two may stand anywhere after it. Range
        // 0-9 is inclusive, so ten bytes of the file come back, and the 206 status tells them from
        // a full download.
        bool ok = out.find("HTTP/1.1 200 OK\r\n") == 0 && out.find("HTTP/1.1 201 Created\r\n") != std::string::npos &&
                  out.find("HTTP/1.1 206 Partial Content\r\n") != std::string::npos &&
                  out.find("pppppppppp") != std::string::npos;
        if (!ok) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
