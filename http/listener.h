// SPDX-License-Identifier: Apache-2.0
#pragma once
// The TLS listener: the accept loop, the choice between the HTTP/1.1 and
// HTTP/2 loops after the handshake, and the orderly stop. The TLS settings
// are in http/tls_context.h.

#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "http/router.h"

namespace http {

// What serving does on signals.
struct ServeOptions {
  // Called on SIGHUP: a new context for the connections accepted from then
  // on, or nullptr to keep the current one (the callee logs why).
  // Connections already open keep the context they started with.
  std::function<SSL_CTX*()> ReloadTls;
  // How long an orderly stop (SIGTERM or SIGINT) waits for requests in
  // flight before it cuts the connections still open.
  std::chrono::milliseconds StopTimeout = std::chrono::seconds(10);
};

// Listens on `addr` ("host:port", empty host for every local address) and
// serves HTTPS with `router` on one event loop per available CPU, owning
// `ctx` from then on. Returns when listening or serving fails, with that
// error's text, or with an empty string after an orderly stop, which it
// logs in one line.
//
// The orderly stop: the first SIGTERM or SIGINT closes the listening socket
// (new connections are refused), closes the connections waiting for a
// request (HTTP/2 ones with a GOAWAY), lets requests in flight finish, each
// connection closing after its last reply, for at most StopTimeout, and then
// returns. A second SIGTERM or SIGINT ends the process at once (status 1).
std::string listenAndServe(std::string_view addr, SSL_CTX* ctx, const Router& router, const ServeOptions& options = {});

}  // namespace http
