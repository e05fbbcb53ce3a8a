// SPDX-License-Identifier: Apache-2.0
#include "http/listen/listener.h"

#include <pthread.h>
#include <sched.h>
#include <csignal>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <exception>
#include <memory>
#include <thread>

#include "http/core/log.h"
#include "http/listen/accept_loop.h"
#include "http/listen/address.h"
#include "http/listen/stop_control.h"
#include "http/loop/process_cpus.h"
#include "http/metrics/metrics_listener.h"

namespace http {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Descriptors the process may open for each event loop it runs. A loop holds
// four of its own (its epoll, wake-up and timer descriptors and its
// listening socket); under a small limit, one loop per CPU would leave too
// few for connections, so there are fewer loops instead.
constexpr rlim_t descriptorsPerLoop = 32;

// The CPUs this process may run on, in order.
std::vector<int> usableCpus() {
  cpu_set_t set;
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

// Keeps the calling thread on `cpu`: a loop that migrates loses its caches
// and, while another thread of ours (the SQLite writer) runs, did so about
// 260 times a second.
void pinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Idle connections hold a descriptor each; let the process use all the
// descriptors the administrator allows.
void raiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

unsigned eventLoopCount() {
  std::size_t n = usableCpus().size();
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_max != RLIM_INFINITY)
    n = std::min<std::size_t>(n, std::max<rlim_t>(1, lim.rlim_max / descriptorsPerLoop));
  return static_cast<unsigned>(n);
}

std::string listenAndServe(std::string_view addr, std::vector<SslCtxPtr> contexts, const Router& router,
                           const ServeOptions& options) {
  // OpenSSL writes to sockets with write(2): a client that vanishes while we
  // write would otherwise kill the whole process with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  raiseFileLimit();
  const std::vector<int> cpus = usableCpus();
  rememberProcessCpus();
  const std::size_t count = contexts.size();
  if (count == 0) return "serve: no TLS context";
  // Connections cut off by a stop still count down when the loops are
  // destroyed, so the counts outlive them.
  LoopLoads loads(count);
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (std::size_t i = 0; i < count; ++i) loops.push_back(std::make_unique<asio::io_context>(1));

  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  if (std::string err = openAcceptors(addr, loops, acceptors); !err.empty()) return err;
  if (std::string err = startMetrics(options.MetricsAddr, loops); !err.empty()) return err;
  std::vector<std::unique_ptr<AcceptLoop>> accepts;
  std::vector<AcceptLoop*> acceptPtrs;
  for (std::size_t i = 0; i < count; ++i) {
    accepts.push_back(std::make_unique<AcceptLoop>(*acceptors[i], std::move(contexts[i]), router, loads, i));
    acceptPtrs.push_back(accepts.back().get());
  }
  if (count > 1)
    for (auto& a : accepts) a->setLoops(&acceptPtrs);

  StopControl control(loops, acceptPtrs, loads, options.ReloadTls, options.StopTimeout);
  // Written by the loop whose accept loop failed first, read after all have
  // been joined.
  std::atomic_flag failed;
  std::string failure;
  for (std::size_t i = 0; i < count; ++i) {
    asio::co_spawn(*loops[i], accepts[i]->run(), [&, i](std::exception_ptr e) {
      std::string why;
      try {
        if (e) std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        why = std::string("serve: ") + ex.what();
      }
      if (why.empty() && accepts[i]->finished()) return;  // the stop closed its socket
      if (why.empty()) why = "serve: listener stopped";
      if (!failed.test_and_set()) failure = why;
      for (auto& l : loops) l->stop();
    });
  }

  const bool pin = cpus.size() == count && count > 1;
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < count; ++i) {
    threads.emplace_back([&loops, &cpus, pin, i] {
      if (pin) pinTo(cpus[i]);
      auto guard = asio::make_work_guard(*loops[i]);
      loops[i]->run();
    });
  }
  if (pin) pinTo(cpus[0]);
  loops[0]->run();
  for (auto& l : loops) l->stop();
  for (auto& t : threads) t.join();
  if (!failure.empty()) return failure;
  if (!control.outcome().empty()) {
    logLine(control.outcome());
    return "";
  }
  return "serve: event loop ended";
}

}  // namespace http
