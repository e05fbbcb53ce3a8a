// SPDX-License-Identifier: Apache-2.0
#include "http/listen/connection.h"

#include <string>

#include "http/core/limits.h"
#include "http/core/log.h"
#include "http/h1/h1_connection.h"
#include "http/h2/h2_session.h"
#include "http/listen/plain_http.h"
#include "http/metrics/metrics.h"
#include "http/tls/tls_stream.h"

namespace http {

using asio::ip::tcp;

namespace {

// Carries one accepted connection from raw socket to close: a check for plain HTTP, the TLS
// handshake, then HTTP/2 or HTTP/1. Either of the first two steps can end it early. Exceptions
// that leave the coroutine reach logEscapedException, its completion handler.
std::string peerName(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

// `counted` is never read; holding it keeps the connection counted until the coroutine ends.
asio::awaitable<void> serveConnection(tcp::socket sock, tcp::endpoint peer, SslCtxPtr ctx, const Router& router,
                                      [[maybe_unused]] std::unique_ptr<ConnectionCount> counted) {
  metrics::local().TcpAccepted.add();
  TlsStream tls(std::move(sock), ctx.get(), false);
  // Must follow the stream's construction, which is given only the raw pointer.
  ctx.reset();
  tls.setDeadline(Clock::now() + headerTimeout);
  if (co_await answerPlainHttp(tls)) co_return;
  std::string reason;
  if (!co_await tls.handshake(reason)) {
    metrics::countHandshakeFailure(tls.timedOut(), reason);
    // Timeouts are counted but not logged.
    if (!tls.timedOut()) logDiagnostic("http: TLS handshake error from " + peerName(peer) + ": " + reason);
    co_return;
  }
  metrics::ConnectionSpan span(metrics::countHandshake(tls.ssl(), tls.alpn()));
  // A client that negotiated no protocol gets HTTP/1.
  if (tls.alpn() == "h2")
    co_await serveH2(tls, router);
  else
    co_await serveH1(tls, router);
  tls.clearDeadline();  // the linger in close() ends by itself
  co_await tls.close();
}

void logEscapedException(std::exception_ptr e) {
  // Null means the coroutine ended normally.
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    logDiagnostic(std::string("http: connection ended by an exception: ") + ex.what());
  } catch (...) {
    logDiagnostic("http: connection ended by an unknown exception");
  }
}

}  // namespace http
