// SPDX-License-Identifier: Apache-2.0
#pragma once
// The service's TLS settings, and OpenSSL's errors and memory as the rest of
// the HTTP layer needs them.

#include <openssl/ssl.h>

#include <string>
#include <string_view>

namespace http {

// Builds the TLS 1.3-only context around the certificate chain and key in
// the two PEM files: groups X25519MLKEM768 then X25519, ALPN "h2" then
// "http/1.1" in the server's order. Returns nullptr and sets `error` to the
// loader's text when the pair cannot be loaded.
SSL_CTX* makeTlsContext(const std::string& certFile, const std::string& keyFile, std::string& error);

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
