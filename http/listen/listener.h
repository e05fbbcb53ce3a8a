// SPDX-License-Identifier: Apache-2.0
#pragma once
// The TLS listener: one event loop per usable CPU, each with its own
// listening socket and TLS context, and the orderly stop. A connection's
// life is in http/listen/connection.h, the accept loop in
// http/listen/accept_loop.h, the address in http/listen/address.h, the
// signals in http/listen/stop_control.h; the TLS settings in
// http/tls/tls_context.h.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/core/router.h"
#include "http/tls/tls_context.h"

namespace http {

// What serving does on signals.
struct ServeOptions {
  // Called on SIGHUP: a new set of eventLoopCount() contexts for the
  // connections accepted from then on, or an empty one to keep the current
  // set (the callee logs why). Connections already open keep the context
  // they started with.
  std::function<std::vector<SslCtxPtr>()> ReloadTls;
  // How long an orderly stop (SIGTERM or SIGINT) waits for requests in
  // flight before it cuts the connections still open.
  std::chrono::milliseconds StopTimeout = std::chrono::seconds(10);
  // Where the metrics endpoint listens (http/metrics/metrics_listener.h), as ADDR
  // is written; empty for none.
  std::string MetricsAddr;
};

// The number of event loops listenAndServe runs: one per CPU the process
// may use, and at most one per 32 descriptors it may open.
unsigned eventLoopCount();

// Listens on `addr` ("host:port", empty host for every local address) and
// serves HTTPS with `router` on eventLoopCount() event loops, loop i with
// `contexts[i]` (makeTlsContexts), which it owns from then on. Each loop
// accepts its own connections (SO_REUSEPORT) and serves them to the end; when
// the process may use as many CPUs as there are loops, each loop's thread is
// kept on one of them. Returns when listening or serving fails, with that
// error's text, or with an empty string after an orderly stop, which it
// logs in one line.
//
// The orderly stop: the first SIGTERM or SIGINT closes the listening sockets
// (new connections are refused; those already queued on them are taken and
// stopped like the rest), closes the connections waiting for a request
// (HTTP/2 ones with a GOAWAY), lets requests in flight finish, each
// connection closing after its last reply, for at most StopTimeout, and then
// returns. A second SIGTERM or SIGINT ends the process at once (status 1).
//
// Threads that a loop's thread starts inherit its one CPU: a pool's thread
// calls runOnProcessCpus (http/loop/process_cpus.h) first.
std::string listenAndServe(std::string_view addr, std::vector<SslCtxPtr> contexts, const Router& router,
                           const ServeOptions& options = {});

}  // namespace http
