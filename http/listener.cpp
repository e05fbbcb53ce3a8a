// SPDX-License-Identifier: Apache-2.0
#include "http/listener.h"

#include <openssl/err.h>
#include <sched.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "http/h1_connection.h"
#include "http/h2_session.h"
#include "http/log.h"
#include "http/loop_watch.h"
#include "http/tls_context.h"
#include "http/tls_stream.h"

namespace http {

using asio::ip::tcp;

namespace {

// Bytes of a plain-HTTP request read and dropped before it is answered.
constexpr std::size_t plainHttpDrainLimit = 64 * 1024;
// Connections accepted in a row before the accept loop lets the other work
// of its event loop run: a burst of new connections must not starve the
// connections loop 0 already serves.
constexpr int acceptBurst = 32;
// Pending connections the kernel queues for us (it caps this at somaxconn).
constexpr int listenBacklog = 4096;

std::string peerName(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// A client that speaks plain HTTP to the TLS port gets a short plain-text
// answer instead of a TLS alert it could not read. Returns true when the
// connection was handled here (answered, or already gone).
asio::awaitable<bool> answerPlainHttp(TlsStream& tls) {
  int first = co_await tls.firstByte();
  if (first < 0) co_return true;
  // Every TLS connection opens with a handshake record (type 22); an HTTP
  // request opens with an upper-case method name.
  if (first < 'A' || first > 'Z') co_return false;

  // Drop what the request sent so far, so that closing does not reset the
  // connection before the answer is read; a client that keeps streaming
  // gets no more of our time than that.
  tcp::socket& sock = tls.socket();
  char scratch[4096];
  for (std::size_t dropped = 0; dropped < plainHttpDrainLimit;) {
    ssize_t n = ::recv(sock.native_handle(), scratch, sizeof scratch, MSG_DONTWAIT);
    if (n <= 0) break;
    dropped += static_cast<std::size_t>(n);
  }
  static constexpr std::string_view reply =
      "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
  error_code ec;
  co_await asio::async_write(sock, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
  co_return true;
}

// A reference to a TLS context: each connection holds one until its SSL
// (which takes its own) exists, so a reload may drop the listener's at any
// time.
struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using CtxRef = std::unique_ptr<SSL_CTX, CtxFree>;

CtxRef shareCtx(SSL_CTX* ctx) {
  SSL_CTX_up_ref(ctx);
  return CtxRef(ctx);
}

// Counts the connections alive, for the orderly stop to wait on.
class ConnectionCount {
 public:
  explicit ConnectionCount(std::atomic<std::size_t>& count) : count_(count) { count_.fetch_add(1); }
  ~ConnectionCount() { count_.fetch_sub(1); }
  ConnectionCount(const ConnectionCount&) = delete;
  ConnectionCount& operator=(const ConnectionCount&) = delete;

 private:
  std::atomic<std::size_t>& count_;
};

// `sock` comes non-blocking, with TCP_NODELAY and the unsent limit, from the
// listening socket.
asio::awaitable<void> serveConnection(tcp::socket sock, tcp::endpoint peer, CtxRef ctx, const Router& router,
                                      [[maybe_unused]] std::unique_ptr<ConnectionCount> counted) {
  TlsStream tls(std::move(sock), ctx.get(), false);
  ctx.reset();
  tls.setDeadline(Clock::now() + headerTimeout);
  if (co_await answerPlainHttp(tls)) co_return;
  std::string reason;
  if (!co_await tls.handshake(reason)) {
    if (!tls.timedOut()) logDiagnostic("http: TLS handshake error from " + peerName(peer) + ": " + reason);
    co_return;
  }
  if (tls.alpn() == "h2")
    co_await serveH2(tls, router);
  else
    co_await serveH1(tls, router);
  tls.clearDeadline();  // the linger in close() ends by itself
  co_await tls.close();
}

void logEscapedException(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    logDiagnostic(std::string("http: connection ended by an exception: ") + ex.what());
  } catch (...) {
    logDiagnostic("http: connection ended by an unknown exception");
  }
}

// Accepts with accept4 so that a new socket is non-blocking from the start
// (one system call less per connection than Asio's accept and then
// switching the mode), and takes the peer's address from the same call.
//
// `ctx` is the listener's current context, which a reload replaces; it is
// only read and written on this loop's thread.
asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, std::vector<std::unique_ptr<asio::io_context>>& loops,
                                 SSL_CTX* const& ctx, const Router& router, std::atomic<std::size_t>& open) {
  std::size_t next = 0;
  int inARow = 0;
  auto backoff = std::chrono::milliseconds(0);
  asio::steady_timer timer(acceptor.get_executor());
  const tcp protocol = acceptor.local_endpoint().protocol();
  acceptor.non_blocking(true);
  for (;;) {
    if (!acceptor.is_open()) co_return;  // a stop closed it, perhaps while we waited to retry
    tcp::endpoint peer;
    socklen_t peerLen = static_cast<socklen_t>(peer.capacity());
    int fd = ::accept4(acceptor.native_handle(), peer.data(), &peerLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      error_code ec(err, boost::system::system_category());
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        inARow = 0;
        co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) continue;
        if (ec == asio::error::operation_aborted) co_return;
      }
      // Out of descriptors or memory: wait a little and go on rather than
      // spin or give up.
      backoff =
          backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
      logLine("http: Accept error: " + ec.message() + "; retrying in " + std::to_string(backoff.count()) + "ms");
      timer.expires_after(backoff);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    peer.resize(peerLen);
    asio::io_context& loop = *loops[next];
    next = (next + 1) % loops.size();
    error_code ec;
    tcp::socket sock(loop);
    sock.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    asio::co_spawn(
        loop, serveConnection(std::move(sock), peer, shareCtx(ctx), router, std::make_unique<ConnectionCount>(open)),
        logEscapedException);
    if (++inARow == acceptBurst) {
      inARow = 0;
      co_await asio::post(acceptor.get_executor(), asio::use_awaitable);
    }
  }
}

unsigned usableCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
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

bool splitHostPort(std::string_view addr, std::string& host, std::string& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return true;
}

// A port is a decimal number from 0 to 65535; the resolver would take a
// larger one modulo 65536 and bind a port nobody asked for.
std::optional<unsigned short> parsePort(std::string_view text) {
  unsigned value = 0;
  if (text.empty() || text.size() > 5) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

std::string openAcceptor(tcp::acceptor& acceptor, std::string_view addr) {
  std::string host, port;
  if (!splitHostPort(addr, host, port)) return "listen tcp " + std::string(addr) + ": missing port in address";
  std::optional<unsigned short> portNumber = parsePort(port);
  if (!portNumber)
    return "listen tcp " + std::string(addr) + ": invalid port \"" + port + "\" (a port is a number from 0 to 65535)";
  error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates.emplace_back(asio::ip::address_v6::any(), *portNumber);
    candidates.emplace_back(asio::ip::address_v4::any(), *portNumber);
  } else {
    tcp::resolver resolver(acceptor.get_executor());
    auto flags = tcp::resolver::passive | tcp::resolver::address_configured | tcp::resolver::numeric_service;
    auto results = resolver.resolve(host, port, flags, ec);
    if (ec) return "listen tcp " + std::string(addr) + ": " + ec.message();
    for (const auto& r : results) candidates.push_back(r.endpoint());
  }
  error_code lastEc;
  std::string step;
  for (const auto& ep : candidates) {
    acceptor.close(ec);
    acceptor.open(ep.protocol(), lastEc);
    if (lastEc) {
      step = "socket";
      continue;
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // Accepted sockets inherit TCP_NODELAY: replies leave at once.
    acceptor.set_option(tcp::no_delay(true), ec);
    if (ep.address().is_v6() && host.empty()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.bind(ep, lastEc);
    if (lastEc) {
      step = "bind";
      continue;
    }
    acceptor.listen(listenBacklog, lastEc);
    if (lastEc) {
      step = "listen";
      continue;
    }
    return "";
  }
  return "listen tcp " + std::string(addr) + ": " + step + ": " + lastEc.message();
}

// The process's answer to signals, on the first event loop: SIGHUP swaps
// the context new connections get; the first SIGTERM or SIGINT begins the
// orderly stop, a second one ends the process at once.
class SignalControl {
 public:
  SignalControl(std::vector<std::unique_ptr<asio::io_context>>& loops, tcp::acceptor& acceptor, SSL_CTX*& ctx,
                std::atomic<std::size_t>& open, const ServeOptions& options)
      : loops_(loops),
        acceptor_(acceptor),
        ctx_(ctx),
        open_(open),
        options_(options),
        signals_(*loops[0], SIGTERM, SIGINT, SIGHUP),
        poll_(*loops[0]) {
    doWait();
  }

  bool stopping() const { return stopping_; }
  // The log line of a finished stop, empty while none has finished.
  const std::string& outcome() const { return outcome_; }

 private:
  void doWait() {
    signals_.async_wait([this](error_code ec, int signal) { onSignal(ec, signal); });
  }

  void onSignal(error_code ec, int signal) {
    if (ec) return;
    if (signal == SIGHUP) {
      reloadTls();
    } else if (stopping_) {
      logLine(std::string("second ") + signalName(signal) + " during the stop: exiting at once");
      std::_Exit(1);
    } else {
      beginStop(signal);
    }
    doWait();
  }

  void reloadTls() {
    if (!options_.ReloadTls) return;
    if (SSL_CTX* fresh = options_.ReloadTls()) {
      SSL_CTX_free(ctx_);
      ctx_ = fresh;
    }
  }

  void beginStop(int signal) {
    stopping_ = true;
    signal_ = signal;
    started_ = Clock::now();
    error_code ec;
    acceptor_.close(ec);  // new connections are refused from here on
    for (auto& loop : loops_) asio::post(*loop, [l = loop.get()] { stopStreams(*l); });
    doPoll();
  }

  // The loops tell no one when a connection ends; a look ten times a second
  // is cheap and the stop is short.
  void doPoll() {
    poll_.expires_after(std::chrono::milliseconds(100));
    poll_.async_wait([this](error_code ec) {
      if (ec) return;
      std::size_t left = open_.load();
      auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
      if (left > 0 && waited < options_.StopTimeout) return doPoll();
      std::string head = std::string("stopped on ") + signalName(signal_);
      outcome_ = left == 0 ? head + ": all connections finished"
                           : head + " after " + std::to_string(options_.StopTimeout.count()) +
                                 " ms: " + std::to_string(left) + " connection(s) still open were cut off";
      for (auto& loop : loops_) loop->stop();
    });
  }

  static const char* signalName(int signal) {
    return signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : "a signal";
  }

  std::vector<std::unique_ptr<asio::io_context>>& loops_;
  tcp::acceptor& acceptor_;
  SSL_CTX*& ctx_;
  std::atomic<std::size_t>& open_;
  const ServeOptions& options_;
  asio::signal_set signals_;
  asio::steady_timer poll_;
  bool stopping_ = false;
  int signal_ = 0;
  Clock::time_point started_;
  std::string outcome_;
};

}  // namespace

std::string listenAndServe(std::string_view addr, SSL_CTX* ctx, const Router& router, const ServeOptions& options) {
  // OpenSSL writes to sockets with write(2): a client that vanishes while we
  // write would otherwise kill the whole process with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  CtxRef owned(ctx);
  raiseFileLimit();
  // Connections cut off by a stop still count down when the loops are
  // destroyed, so the count outlives them.
  std::atomic<std::size_t> open{0};
  unsigned count = usableCpus();
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (unsigned i = 0; i < count; ++i) loops.push_back(std::make_unique<asio::io_context>(1));

  tcp::acceptor acceptor(*loops[0]);
  if (std::string err = openAcceptor(acceptor, addr); !err.empty()) return err;

  SSL_CTX* current = owned.release();  // replaced on reload, only on loops[0]'s thread
  SignalControl control(loops, acceptor, current, open, options);
  std::string failure;
  asio::co_spawn(*loops[0], acceptLoop(acceptor, loops, current, router, open), [&](std::exception_ptr e) {
    try {
      if (e) std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      failure = std::string("serve: ") + ex.what();
    }
    if (failure.empty() && control.stopping()) return;  // the stop closed the listener
    if (failure.empty()) failure = "serve: listener stopped";
    for (auto& l : loops) l->stop();
  });

  std::vector<std::thread> threads;
  for (unsigned i = 1; i < count; ++i) {
    threads.emplace_back([&loops, i] {
      auto guard = asio::make_work_guard(*loops[i]);
      loops[i]->run();
    });
  }
  loops[0]->run();
  for (auto& l : loops) l->stop();
  for (auto& t : threads) t.join();
  owned.reset(current);
  if (!failure.empty()) return failure;
  if (!control.outcome().empty()) {
    logLine(control.outcome());
    return "";
  }
  return "serve: event loop ended";
}

}  // namespace http
