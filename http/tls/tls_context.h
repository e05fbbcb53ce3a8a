// SPDX-License-Identifier: Apache-2.0
#pragma once
// The service's TLS settings, and OpenSSL's errors and memory as the rest of
// the HTTP layer needs them.

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// Builds the TLS 1.3-only context around the certificate chain and key in
// the two PEM files: groups X25519MLKEM768 then X25519, ALPN "h2" then
// "http/1.1" in the server's order. Returns nullptr and sets `error` to the
// loader's text when the pair cannot be loaded.
SSL_CTX* makeTlsContext(const std::string& certFile, const std::string& keyFile, std::string& error);

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// `count` contexts as makeTlsContext makes one, the i-th in loopLibrary(i),
// for event loop i: every handshake fetches its digests, MAC and KDF by name
// from its library context's method store, whose lock and reference counts
// loops sharing one context contend on (at 4 loops 19 us of a 200 us
// handshake). They share one set of session-ticket keys, drawn afresh for
// each call, so a ticket one loop issued resumes on any of them. Empty, with
// `error` set, when the pair cannot be loaded.
std::vector<SslCtxPtr> makeTlsContexts(const std::string& certFile, const std::string& keyFile, std::size_t count,
                                       std::string& error);

// Event loop i's OpenSSL library context, made on first use and kept for
// the life of the process (contexts made in it may outlive any one set).
OSSL_LIB_CTX* loopLibrary(std::size_t i);

// Routes OpenSSL's allocations through BufferPool, so its record buffers are
// pooled with ours. Must run before OpenSSL allocates anything (first thing
// in main); false if it was too late, and OpenSSL then keeps using malloc.
bool poolTlsBuffers();
// (Here and not with BufferPool: the fuzz targets link the pool without
// OpenSSL.)

// The text of OpenSSL's most recent error on this thread, or `fallback`.
std::string sslErrorText(std::string_view fallback);

// Every entry of the calling thread's OpenSSL error queue, oldest first and
// joined by "; ", each with the detail OpenSSL attached to it (a file name,
// the system call that failed), and empties the queue; `fallback` when it
// is empty. For start-up, where the first entry usually names the cause
// ("No such file or directory") and the last only the step that gave up.
std::string sslErrorQueueText(std::string_view fallback);

}  // namespace http
