// SPDX-License-Identifier: Apache-2.0
// Start-up: settings, the fatal checks, the route table, TLS, then serve
// until serving fails or a signal stops it in order.

#include <openssl/ssl.h>

#include <charconv>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "http/core/log.h"
#include "http/core/router.h"
#include "http/listen/listener.h"
#include "http/loop/buffer_pool.h"
#include "http/tls/tls_context.h"
#include "server/handlers.h"
#include "server/metrics.h"
#include "server/pg_engine.h"
#include "server/settings.h"
#include "server/templates.h"
#include "server/ticket_json.h"
#include "server/ticket_ledger.h"

namespace tidewatch {
namespace {

// The longest STOP_TIMEOUT taken: an hour is already far past any stop an
// init system waits for.
constexpr long maxStopSeconds = 3600;

// STOP_TIMEOUT, whole seconds; false when it is not one in range.
bool stopTimeout(std::chrono::milliseconds& out) {
  std::string text = envOr("STOP_TIMEOUT", "10");
  long seconds = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || seconds < 0 || seconds > maxStopSeconds) return false;
  out = std::chrono::seconds(seconds);
  return true;
}

}  // namespace
}  // namespace tidewatch

int main() {
  using namespace tidewatch;
  // Before OpenSSL allocates anything: its record buffers come and go with
  // every request of a connection that waits between requests. Too late,
  // the service still works, with OpenSSL on plain malloc: worth a line,
  // not a refusal to start.
  if (!http::poolTlsBuffers())
    http::logLine("OpenSSL allocated memory before start-up: its buffers come from malloc, not the pool");
  http::limitHeapRetention();
  init();
  buildPages();  // before anything else runs: a broken built-in page aborts the process
  if (adminPass.empty()) http::logFatal("ADMIN_PASS must be provided at runtime");

  std::string error;
  std::string certFile = envOr("TLS_CERT", "cert.pem"), keyFile = envOr("TLS_KEY", "key.pem");
  const unsigned loops = http::eventLoopCount();
  std::vector<http::SslCtxPtr> tls = http::makeTlsContexts(certFile, keyFile, loops, error);
  if (tls.empty()) http::logFatal(error);

  http::ServeOptions options;
  if (!stopTimeout(options.StopTimeout))
    http::logFatal("STOP_TIMEOUT must be a whole number of seconds from 0 to " + std::to_string(maxStopSeconds));
  // A renewed certificate is taken up on SIGHUP, checked as at start; a pair
  // that does not load leaves the one in use in place.
  options.ReloadTls = [certFile, keyFile, loops]() {
    std::string why;
    std::vector<http::SslCtxPtr> fresh = http::makeTlsContexts(certFile, keyFile, loops, why);
    if (!fresh.empty())
      http::logLine("reloaded certificate " + certFile + " and key " + keyFile);
    else
      http::logLine("reload failed, still using the previous certificate: " + why);
    return fresh;
  };

  // Tickets outlive the process only when asked to; a database that cannot
  // be used stops the start, as a certificate that cannot be loaded does.
  std::unique_ptr<TicketLedger> ledger = ticketDb.empty()          ? makeMemoryLedger()
                                         : isPostgresUri(ticketDb) ? openPostgresLedger(ticketDb, error)
                                                                   : openSqliteLedger(ticketDb, error);
  if (!ledger) http::logFatal(error);
  TicketIntake tickets(adminUser, adminPass, *ledger);

  http::Router router;
  router.handle("/", page);
  router.handle("/api/tickets", tickets.handler(), tickets.screen(), ticketBodyLimit);
  router.handle("/monitoring/capture.pcap", capture);

  options.MetricsAddr = envOr("METRICS_ADDR", "");
  http::metrics::buildVersion = TIDEWATCH_VERSION;
  addProgramMetrics(!ticketDb.empty());

  std::string addr = envOr("ADDR", ":8443");
  http::logLine("listening on " + addr);
  if (!options.MetricsAddr.empty()) http::logLine("metrics on http://" + options.MetricsAddr + "/metrics");
  std::string failure = http::listenAndServe(addr, std::move(tls), router, options);
  // Tickets still waiting for their commit are committed before the exit.
  ledger->close();
  if (!failure.empty()) http::logFatal(failure);
  return 0;
}
