#pragma once
// The TLS listener: TLS settings, the accept loop and the choice between the
// HTTP/1.1 and HTTP/2 loops after the handshake.

#include <openssl/ssl.h>

#include <string>
#include <string_view>

#include "http/router.h"

namespace http {

// Builds the TLS 1.3-only context around the certificate chain and key in
// the two PEM files: groups X25519MLKEM768 then X25519, ALPN "h2" then
// "http/1.1" in the server's order. Returns nullptr and sets `error` to the
// loader's text when the pair cannot be loaded.
SSL_CTX* makeTlsContext(const std::string& certFile, const std::string& keyFile, std::string& error);

// Listens on `addr` ("host:port", empty host for every local address) and
// serves HTTPS with `router` on one event loop per available CPU. Only
// returns when listening or serving fails, with that error's text.
std::string listenAndServe(std::string_view addr, SSL_CTX* ctx, const Router& router);

}  // namespace http
