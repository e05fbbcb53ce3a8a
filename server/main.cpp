// Start-up: settings, the fatal checks, the route table, TLS, then serve
// until serving fails.

#include <openssl/ssl.h>

#include <string>

#include "http/listener.h"
#include "http/log.h"
#include "http/router.h"
#include "server/handlers.h"
#include "server/settings.h"
#include "server/templates.h"

int main() {
  init();
  buildPages();  // before anything else runs: a broken built-in page aborts the process
  if (adminPass.empty()) http::logFatal("ADMIN_PASS must be provided at runtime");

  http::Router router;
  router.handle("/", page);
  router.handle("/api/tickets", apiTickets);
  router.handle("/monitoring/capture.pcap", capture);

  std::string error;
  SSL_CTX* tls = http::makeTlsContext(envOr("TLS_CERT", "cert.pem"), envOr("TLS_KEY", "key.pem"), error);
  if (!tls) http::logFatal(error);

  std::string addr = envOr("ADDR", ":8443");
  http::logLine("listening on " + addr);
  http::logFatal(http::listenAndServe(addr, tls, router));
}
