// SPDX-License-Identifier: Apache-2.0
#include "http/tls/tls_context.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <deque>
#include <mutex>

#include "http/loop/buffer_pool.h"

namespace http {

namespace {

constexpr unsigned char alpnServerOrder[] = "\x02h2\x08http/1.1";

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned int inLen,
               void*) {
  // SSL_select_next_proto walks the first list and looks each entry up in
  // the second, so passing ours first gives the server's order.
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLen, alpnServerOrder, sizeof alpnServerOrder - 1, in, inLen) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

std::string loadError(std::string_view what, const std::string& file) {
  return std::string(what) + " " + file + ": " + sslErrorQueueText("unknown error");
}

SSL_CTX* makeTlsContextIn(OSSL_LIB_CTX* library, const std::string& certFile, const std::string& keyFile,
                          std::string& error) {
  if (OPENSSL_VERSION_NUMBER != OpenSSL_version_num()) {
    error = "OpenSSL headers and library differ: built against " + std::string(OPENSSL_VERSION_TEXT) + ", running " +
            OpenSSL_version(OPENSSL_VERSION);
    return nullptr;
  }
  SSL_CTX* ctx = SSL_CTX_new_ex(library, nullptr, TLS_server_method());
  if (!ctx) {
    error = sslErrorText("SSL_CTX_new failed");
    return nullptr;
  }
  auto fail = [&](std::string text) -> SSL_CTX* {
    error = std::move(text);
    SSL_CTX_free(ctx);
    return nullptr;
  };
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1)
    return fail(loadError("load certificate", certFile));
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return fail(loadError("load private key", keyFile));
  if (SSL_CTX_check_private_key(ctx) != 1)
    return fail("private key " + keyFile + " does not match certificate " + certFile + ": " +
                sslErrorQueueText("mismatch"));

  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // Two tuples: the server's order decides, so a client that supports the
  // hybrid group gets it even if it sent only an X25519 key share.
  if (SSL_CTX_set1_groups_list(ctx, "X25519MLKEM768/X25519") != 1)
    return fail("set key-exchange groups: " + sslErrorText("unsupported"));
  SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, nullptr);
  // Record buffers stay while a connection is busy (freeing them whenever
  // they empty cost a malloc and free of 17 KiB each per request); an idle
  // connection gives them back (TlsStream::waitReadable).
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // The chain is what the certificate file holds; OpenSSL would otherwise
  // search the trust store for issuers on every handshake.
  SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
  // One session ticket per full handshake instead of two: a client resumes
  // with one ticket at a time, and each ticket costs a signature-free but
  // still sizable encryption, encoding and random draw.
  SSL_CTX_set_num_tickets(ctx, 1);
  return ctx;
}

}  // namespace

SSL_CTX* makeTlsContext(const std::string& certFile, const std::string& keyFile, std::string& error) {
  return makeTlsContextIn(nullptr, certFile, keyFile, error);
}

OSSL_LIB_CTX* loopLibrary(std::size_t i) {
  static std::mutex mu;
  // Never freed, the list included: SSL_CTXs made in these contexts may still
  // be in use while static objects are destroyed at exit, and a list that
  // stays reachable keeps a leak checker from reporting the contexts.
  static auto* made = new std::deque<OSSL_LIB_CTX*>;
  std::lock_guard lock(mu);
  while (made->size() <= i) made->push_back(OSSL_LIB_CTX_new());
  return (*made)[i];
}

std::vector<SslCtxPtr> makeTlsContexts(const std::string& certFile, const std::string& keyFile, std::size_t count,
                                       std::string& error) {
  // A key name, an HMAC key and an AES key, as SSL_CTX_set_tlsext_ticket_keys
  // takes them.
  unsigned char ticketKeys[80];
  if (RAND_bytes(ticketKeys, sizeof ticketKeys) != 1) {
    error = sslErrorText("draw session-ticket keys");
    return {};
  }
  std::vector<SslCtxPtr> made;
  for (std::size_t i = 0; i < count; ++i) {
    OSSL_LIB_CTX* library = loopLibrary(i);
    SslCtxPtr ctx(library ? makeTlsContextIn(library, certFile, keyFile, error) : nullptr);
    if (!library) error = sslErrorText("OSSL_LIB_CTX_new failed");
    if (ctx && SSL_CTX_set_tlsext_ticket_keys(ctx.get(), ticketKeys, sizeof ticketKeys) != 1) {
      error = sslErrorText("set session-ticket keys");
      ctx.reset();
    }
    if (!ctx) {
      OPENSSL_cleanse(ticketKeys, sizeof ticketKeys);
      return {};
    }
    made.push_back(std::move(ctx));
  }
  OPENSSL_cleanse(ticketKeys, sizeof ticketKeys);
  return made;
}

namespace {

void* tlsMalloc(std::size_t size, const char*, int) { return size ? BufferPool::allocate(size) : nullptr; }

void* tlsRealloc(void* block, std::size_t size, const char*, int) {
  if (!block) return size ? BufferPool::allocate(size) : nullptr;
  if (size == 0) {
    BufferPool::release(block);
    return nullptr;
  }
  return std::realloc(block, size);  // a pooled block is an ordinary malloc'd one
}

void tlsFree(void* block, const char*, int) { BufferPool::release(block); }

}  // namespace

bool poolTlsBuffers() { return CRYPTO_set_mem_functions(tlsMalloc, tlsRealloc, tlsFree) == 1; }

std::string sslErrorText(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

std::string sslErrorQueueText(std::string_view fallback) {
  std::string text;
  const char* data = nullptr;
  int flags = 0;
  while (unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
    if (data && *data && (flags & ERR_TXT_STRING)) {
      text += " (";
      text += data;
      text += ")";
    }
  }
  return text.empty() ? std::string(fallback) : text;
}

}  // namespace http
