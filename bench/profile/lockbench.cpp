// SPDX-License-Identifier: Apache-2.0
// Cost of the ticket store's locked step, as storeTicket (server/tickets.cpp)
// runs it: lock, take the time, number, build the ticket, append, unlock.
// One thread, so this is the hold time per append (mean and tail), which
// bounds the tickets/s that one lock can pass however many cores wait on it.
// The step is repeated here because storeTicket is private to its file; keep
// the two alike.
//
// build (from build/, after scripts/build.sh):
//   c++ -std=c++20 -O2 -DNDEBUG -I.. -I$OPENSSL/include ../bench/profile/lockbench.cpp -o lockbench
//     libapp.a libhttpcore.a -lnghttp2 $OPENSSL/lib/libssl.a $OPENSSL/lib/libcrypto.a -ldl -lpthread
// run:  taskset -c 1 ./lockbench 2000000 timed
#include <x86intrin.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>
#include "server/settings.h"
#include "server/ticket_json.h"
#include "server/tickets.h"
using namespace tidewatch;
namespace { TicketStore tickets; std::int64_t nextID = 1; std::mutex mu; }
static std::uint64_t sink;
static Ticket storeTicket(TicketInput input) {
  std::lock_guard lock(mu);
  Ticket t;
  t.At = localNow();
  t.ID = nextID++;
  t.Owner = adminUser;
  t.Title = std::move(input.Title);
  t.Body = std::move(input.Body);
  t.Status = "todo";
  tickets.append(t);
  return t;
}
int main(int argc, char** argv) {
  long n = argc > 1 ? atol(argv[1]) : 1000000;
  bool timed = argc > 2;
  adminUser = "bench";
  std::vector<std::uint32_t> cyc; if (timed) cyc.reserve(n);
  auto c0 = std::chrono::steady_clock::now(); auto r0 = __rdtsc();
  for (long i = 0; i < n; ++i) {
    TicketInput in;
    in.Title = "Printer on floor 3 is jammed";
    in.Body = "Tray 2 again, since 9am";
    if (timed) {
      auto a = __rdtsc();
      Ticket t = storeTicket(std::move(in));
      auto b = __rdtsc();
      cyc.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(b - a, 0xffffffffu)));
      sink += t.ID;
    } else {
      sink += storeTicket(std::move(in)).ID;
    }
  }
  auto c1 = std::chrono::steady_clock::now(); auto r1 = __rdtsc();
  double ns = std::chrono::duration<double, std::nano>(c1 - c0).count();
  double tscPerNs = (r1 - r0) / ns;
  std::printf("n %ld total %.1f ns/iter (incl. building the input and the returned copy) tsc/ns %.3f\n", n, ns / n, tscPerNs);
  if (timed) {
    std::sort(cyc.begin(), cyc.end());
    auto q = [&](double p) { return cyc[std::min<std::size_t>(cyc.size() - 1, p * cyc.size())] / tscPerNs; };
    double sum = 0, kept = 0;
    std::size_t keptN = 0;
    for (auto c : cyc) {
      sum += c;
      // Beyond a millisecond it is another process on the core, not the step
      // (a new text block or record chunk under the lock takes ~0.2 ms).
      if (c / tscPerNs < 1e6) kept += c, ++keptN;
    }
    std::printf("storeTicket ns: mean under 1 ms %.1f (%zu left out)\n", kept / keptN / tscPerNs, cyc.size() - keptN);
    std::printf("storeTicket ns: mean %.1f p50 %.1f p90 %.1f p99 %.1f p99.9 %.1f p99.99 %.1f max %.1f\n", sum / cyc.size() / tscPerNs,
                q(.5), q(.9), q(.99), q(.999), q(.9999), cyc.back() / tscPerNs);
  }
  // lock + unlock alone, uncontended
  auto l0 = __rdtsc();
  for (long i = 0; i < n; ++i) { mu.lock(); sink += i; mu.unlock(); }
  std::printf("uncontended lock+unlock %.1f ns\n", (__rdtsc() - l0) / tscPerNs / n);
  return sink == 42;
}
