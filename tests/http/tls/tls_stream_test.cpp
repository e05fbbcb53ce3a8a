// SPDX-License-Identifier: Apache-2.0
#include "http/tls/tls_stream.h"

#include "http/tls/tls_context.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "http/listen/listener.h"
#include "http/loop/buffer_pool.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Every wait in these tests ends by itself: a deadline that is never
// enforced fails the test after this long instead of hanging it.
constexpr auto giveUp = 30s;

// A throwaway P-256 key and self-signed certificate in PEM files, loaded
// through the listener's own context set-up.
class TlsContext {
 public:
  TlsContext() {
    dir_ = std::filesystem::temp_directory_path() / ("tls-stream-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    std::string certFile = (dir_ / "cert.pem").string(), keyFile = (dir_ / "key.pem").string();
    FILE* f = std::fopen(certFile.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    f = std::fopen(keyFile.c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
    ctx_ = makeTlsContext(certFile, keyFile, error_);
  }
  ~TlsContext() {
    SSL_CTX_free(ctx_);
    std::filesystem::remove_all(dir_);
  }
  SSL_CTX* get() const { return ctx_; }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path dir_;
  SSL_CTX* ctx_ = nullptr;
  std::string error_;
};

enum class Client {
  Silent,               // connects and sends nothing
  HalfHello,            // sends the first half of its ClientHello, then nothing
  HandshakeOnly,        // finishes the handshake, then sends nothing
  Request,              // finishes the handshake and sends a few bytes at once
  RequestWithFinished,  // sends its Finished and those bytes in one segment
  HalfHelloThenClose,   // half a ClientHello, then a TCP close (FIN)
  CloseNotify,          // finishes the handshake, then sends close_notify
  CloseWithoutNotify,   // finishes the handshake, then a TCP close (FIN)
  ResetAfterHandshake,  // finishes the handshake, then resets the connection
};

// Sends everything the client's memory BIO holds in one send.
void sendPending(int fd, BIO* out) {
  std::string bytes(static_cast<std::size_t>(BIO_pending(out)), '\0');
  if (bytes.empty()) return;
  BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// The client's half of the ClientHello it would send first.
std::string halfClientHello(SSL_CTX* ctx) {
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);
  std::string hello(static_cast<std::size_t>(BIO_pending(out)), '\0');
  BIO_read(out, hello.data(), static_cast<int>(hello.size()));
  SSL_free(ssl);
  return hello.substr(0, hello.size() / 2);
}

// Runs on its own thread with blocking calls, and stays connected until the
// server side is done (or the test gives up).
void runClient(unsigned short port, Client kind, std::shared_future<void> serverDone) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  if (kind == Client::HalfHello || kind == Client::HalfHelloThenClose) {
    std::string half = halfClientHello(ctx);
    (void)!::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
  } else if (kind == Client::RequestWithFinished) {
    // The client works on memory and we carry its bytes: what it says after
    // the server's flight leaves in one piece.
    ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    int rc;
    while ((rc = SSL_connect(ssl)) != 1 && SSL_get_error(ssl, rc) == SSL_ERROR_WANT_READ) {
      sendPending(fd, out);
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      BIO_write(in, buf, static_cast<int>(n));
    }
    if (rc == 1) {
      SSL_write(ssl, "hello", 5);
      sendPending(fd, out);
    }
  } else if (kind != Client::Silent) {
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      if (kind == Client::Request) SSL_write(ssl, "hello", 5);
      if (kind == Client::CloseNotify) SSL_shutdown(ssl);
      if (kind == Client::ResetAfterHandshake) {
        linger abortive{1, 0};  // close() then sends a reset
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        ::close(fd);
        fd = -1;
      }
    }
  }
  // Half a close: the server may still send (an alert, session tickets)
  // without the client's stack answering with a reset.
  if (kind == Client::HalfHelloThenClose || kind == Client::CloseWithoutNotify) ::shutdown(fd, SHUT_WR);
  serverDone.wait_for(giveUp);
  if (ssl) SSL_free(ssl);
  SSL_CTX_free(ctx);
  if (fd >= 0) ::close(fd);
}

struct Outcome {
  bool finished = false;
  bool handshakeOk = false;
  std::string reason;
  std::size_t readBytes = 0;
  error_code readEc;
  std::string lastError;
  bool timedOut = false;
  bool sslMade = false;  // the stream had made its SSL by the handshake's end
};

struct Case {
  const char* name;
  Client client;
  Clock::duration handshakeDeadline;
  Clock::duration readDeadline;  // set after a handshake that succeeded
  // Expected:
  bool handshakeOk;
  bool timedOut;
  std::size_t readBytes;
};

// The server's side, as the listener runs it.
Outcome serve(tcp::socket sock, SSL_CTX* ctx, const Case& c, asio::io_context& io) {
  Outcome out;
  TlsStream tls(std::move(sock), ctx);
  tls.setDeadline(Clock::now() + c.handshakeDeadline);
  auto work = [&]() -> asio::awaitable<void> {
    out.handshakeOk = co_await tls.handshake(out.reason);
    out.sslMade = tls.ssl() != nullptr;
    if (out.handshakeOk) {
      tls.setDeadline(Clock::now() + c.readDeadline);
      char buf[64];
      out.readBytes = co_await tls.readSome(buf, sizeof buf, out.readEc);
    }
    out.timedOut = tls.timedOut();
    out.lastError = tls.lastError();
    out.finished = true;
    io.stop();  // the stream's deadline watch keeps the loop busy while it lives
  };
  asio::co_spawn(io, work(), asio::detached);
  io.run_for(giveUp);
  return out;
}

// Runs the case's client on its own thread against the server's side.
Outcome connectAndServe(SSL_CTX* ctx, const Case& c) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::promise<void> serverDone;
  std::thread client(runClient, acceptor.local_endpoint().port(), c.client, serverDone.get_future().share());
  tcp::socket sock = acceptor.accept();
  Outcome out = serve(std::move(sock), ctx, c, io);
  serverDone.set_value();
  client.join();
  return out;
}

TEST(TlsStreamDeadlineTest, PeerThatStallsIsCutOffAtTheDeadline) {
  TlsContext ctx;
  ASSERT_NE(ctx.get(), nullptr) << ctx.error();
  const Case cases[] = {
      {"silent after connect", Client::Silent, 300ms, giveUp, false, true, 0},
      {"half a ClientHello", Client::HalfHello, 300ms, giveUp, false, true, 0},
      {"handshake, then nothing", Client::HandshakeOnly, giveUp, 300ms, true, true, 0},
      {"handshake and request in time", Client::Request, giveUp, giveUp, true, false, 5},
      {"Finished and request in one segment", Client::RequestWithFinished, giveUp, 300ms, true, false, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = connectAndServe(ctx.get(), c);

    ASSERT_TRUE(out.finished) << "the server side was still waiting after the deadline";
    EXPECT_EQ(out.handshakeOk, c.handshakeOk) << out.reason;
    EXPECT_EQ(out.timedOut, c.timedOut);
    EXPECT_EQ(out.readBytes, c.readBytes);
    // A ClientHello that never arrived whole never reached OpenSSL, whose
    // state for it (some 48 KiB) it would have held until the deadline.
    EXPECT_EQ(out.sslMade, c.handshakeOk);
    if (c.handshakeOk && c.timedOut) {
      EXPECT_EQ(out.readEc, asio::error::timed_out);
    }
  }
}

// A blocking TLS client on a loopback port, for tests that drive OpenSSL's
// client by hand; the handshake is done when connected().
class TlsClient {
 public:
  explicit TlsClient(unsigned short port)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)), ctx_(SSL_CTX_new(TLS_client_method())), ssl_(SSL_new(ctx_)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    SSL_set_fd(ssl_, fd_);
    connected_ = SSL_connect(ssl_) == 1;
  }
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool connected() const { return connected_; }
  SSL* ssl() { return ssl_; }
  // Closes the socket with a reset, as a client closing with unread bytes does.
  void reset() {
    linger abortive{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  bool connected_ = false;
};

// A progress deadline moves on with every byte: a peer that keeps sending,
// however slowly, is never cut off; one that stops, or stops reading what
// we write, is.
TEST(TlsStreamDeadlineTest, ProgressDeadlineCutsOnlyAPeerThatStopsMoving) {
  TlsContext ctx;
  ASSERT_NE(ctx.get(), nullptr) << ctx.error();
  constexpr int trickled = 10;
  constexpr auto within = 1500ms;
  for (bool writing : {false, true}) {
    SCOPED_TRACE(writing ? "peer stops reading" : "peer trickles, then stops");
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::promise<void> serverDone;
    auto done = serverDone.get_future().share();
    std::thread client([port = acceptor.local_endpoint().port(), writing, done] {
      TlsClient c(port);
      if (c.connected() && !writing) {
        for (int i = 0; i < trickled; ++i) {
          SSL_write(c.ssl(), "x", 1);
          std::this_thread::sleep_for(300ms);
        }
      }
      done.wait_for(giveUp);
    });
    TlsStream tls(acceptor.accept(), ctx.get());
    std::size_t total = 0;
    error_code ec;
    bool finished = false;
    auto work = [&]() -> asio::awaitable<void> {
      std::string reason;
      if (co_await tls.handshake(reason)) {
        tls.requireProgress(within);
        if (writing) {
          std::string big(16 << 20, 'w');
          co_await tls.writeAll(big.data(), big.size(), ec);
        } else {
          char buf[64];
          while (std::size_t n = co_await tls.readSome(buf, sizeof buf, ec)) total += n;
        }
      }
      finished = true;
      io.stop();
    };
    asio::co_spawn(io, work(), asio::detached);
    io.run_for(giveUp);
    serverDone.set_value();
    client.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(ec, asio::error::timed_out);
    EXPECT_TRUE(tls.timedOut());
    if (!writing) {
      EXPECT_EQ(total, static_cast<std::size_t>(trickled));  // never cut while it moved
    }
  }
}

// A peer may renew its keys keyUpdateLimit times; past that its connection
// is cut, even when each KeyUpdate comes with data.
TEST(TlsStreamTest, KeyUpdatesPastTheLimitCutTheConnection) {
  TlsContext ctx;
  ASSERT_NE(ctx.get(), nullptr) << ctx.error();
  for (std::size_t updates : {keyUpdateLimit, 3 * keyUpdateLimit}) {
    SCOPED_TRACE(updates);
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // The client closes only once the server is done: closing with our
    // KeyUpdates unread would reset the connection and lose what it sent.
    std::promise<void> serverDone;
    auto done = serverDone.get_future().share();
    std::thread client([port = acceptor.local_endpoint().port(), updates, done] {
      TlsClient c(port);
      if (c.connected()) {
        for (std::size_t i = 0; i < updates; ++i) {
          if (SSL_key_update(c.ssl(), SSL_KEY_UPDATE_REQUESTED) != 1 || SSL_write(c.ssl(), "x", 1) != 1) break;
        }
        SSL_shutdown(c.ssl());
      }
      done.wait_for(giveUp);
    });
    TlsStream tls(acceptor.accept(), ctx.get());
    std::size_t total = 0;
    error_code ec;
    auto work = [&]() -> asio::awaitable<void> {
      std::string reason;
      if (co_await tls.handshake(reason)) {
        char buf[64];
        while (std::size_t n = co_await tls.readSome(buf, sizeof buf, ec)) total += n;
      }
      io.stop();
    };
    asio::co_spawn(io, work(), asio::detached);
    io.run_for(giveUp);
    serverDone.set_value();
    client.join();
    if (updates <= keyUpdateLimit) {
      EXPECT_EQ(ec, asio::error::eof) << ec.message();
      EXPECT_EQ(total, updates);
    } else {
      EXPECT_EQ(ec, asio::error::connection_aborted) << ec.message();
      EXPECT_LE(total, keyUpdateLimit + 1);
    }
  }
}

// writeNow against a peer that has stopped reading: what it reports taken is
// the stream's to send, so once the socket is full the caller may go on from
// there with any buffer, a shorter offer than before included (OpenSSL alone
// would insist on being offered the rest of a record it sealed, at least as
// many bytes). The peer, reading at last, gets every byte once, in order.
TEST(TlsStreamTest, WriteNowLeavesNothingToOfferAgainWhenTheSocketFills) {
  TlsContext ctx;
  ASSERT_NE(ctx.get(), nullptr) << ctx.error();
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::string payload(4 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 % 251);
  std::promise<void> blocked;
  std::string received;
  std::thread client([port = acceptor.local_endpoint().port(), want = payload.size(), &received,
                      full = blocked.get_future()] {
    TlsClient c(port);
    if (!c.connected()) return;
    full.wait_for(giveUp);  // nothing is read until the server has met a full socket
    std::string buf(64 << 10, '\0');
    while (received.size() < want) {
      int n = SSL_read(c.ssl(), buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) break;
      received.append(buf.data(), static_cast<std::size_t>(n));
    }
  });
  TlsStream tls(acceptor.accept(), ctx.get());
  tls.socket().set_option(asio::socket_base::send_buffer_size(16 << 10));
  int fullSockets = 0;
  error_code ec;
  auto work = [&]() -> asio::awaitable<void> {
    std::string reason;
    if (co_await tls.handshake(reason)) {
      std::size_t sent = 0;
      std::size_t offer = 64 << 10;
      while (sent < payload.size() && !ec) {
        // Fresh memory each time, as a writer whose buffer moved would offer.
        std::string copy = payload.substr(sent, offer);
        sent += tls.writeNow(copy.data(), copy.size(), ec);
        if (ec != asio::error::would_block) continue;
        if (fullSockets++ == 0) blocked.set_value();
        offer = fullSockets % 2 ? 100 : 64 << 10;
        ec = {};
        co_await tls.waitWritable(ec);
      }
    }
    if (fullSockets == 0) blocked.set_value();
    io.stop();
  };
  asio::co_spawn(io, work(), asio::detached);
  io.run_for(giveUp);
  // A client still waiting for bytes that will not come ends its read.
  ::shutdown(tls.socket().native_handle(), SHUT_RDWR);
  client.join();
  EXPECT_FALSE(ec) << ec.message() << " / " << tls.lastError();
  EXPECT_GT(fullSockets, 1);
  EXPECT_TRUE(received == payload) << "received " << received.size() << " of " << payload.size() << " bytes";
}

// Returns at the first look, 300 ms apart, that finds `waiting` set: a
// writer found still waiting for room has met a peer whose buffers are full
// for good.
asio::awaitable<void> untilStillWaiting(asio::io_context& io, const bool& waiting) {
  asio::steady_timer settle(io);
  do {
    settle.expires_after(300ms);
    co_await settle.async_wait(asio::use_awaitable);
  } while (!waiting);
}

// A writer waits for room on a socket its peer does not read from, with the
// rest of a record held back; the reader of the same connection still gets
// what the peer sends meanwhile (an HTTP/2 client that takes no replies may
// reset streams or open windows), rather than waiting for that room too.
TEST(TlsStreamTest, ReaderIsNotHeldUpByAWriterWaitingForRoom) {
  TlsContext ctx;
  ASSERT_NE(ctx.get(), nullptr) << ctx.error();
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::promise<void> full, serverDone;
  std::thread client([port = acceptor.local_endpoint().port(), full = full.get_future(),
                      done = serverDone.get_future()] {
    TlsClient c(port);
    if (!c.connected()) return;
    full.wait_for(giveUp);
    SSL_write(c.ssl(), "x", 1);  // and never reads
    done.wait_for(giveUp);
  });
  TlsStream tls(acceptor.accept(), ctx.get());
  tls.socket().set_option(asio::socket_base::send_buffer_size(16 << 10));
  bool writerWaiting = false, read = false;
  auto writer = [&]() -> asio::awaitable<void> {
    std::string reason;
    if (!co_await tls.handshake(reason)) co_return;
    std::string bytes(64 << 10, 'w');
    // Writes for as long as the socket takes anything: the peer's buffers
    // fill, and then the last wait for room never ends.
    for (;;) {
      error_code ec;
      while (!ec) tls.writeNow(bytes.data(), bytes.size(), ec);
      if (ec != asio::error::would_block) co_return;
      ec = {};
      writerWaiting = true;
      co_await tls.waitWritable(ec);
      writerWaiting = false;
      if (ec) co_return;
    }
  };
  // Once the writer has waited for a good while, the peer's buffers are
  // full for good: then the peer sends, and the reader must get it.
  auto reader = [&]() -> asio::awaitable<void> {
    co_await untilStillWaiting(io, writerWaiting);
    full.set_value();
    error_code ec;
    co_await tls.waitReadable(ec);
    char buf[8];
    read = !ec && co_await tls.readSome(buf, sizeof buf, ec) == 1;
    io.stop();
  };
  asio::co_spawn(io, writer(), asio::detached);
  asio::co_spawn(io, reader(), asio::detached);
  io.run_for(5s);
  ::shutdown(tls.socket().native_handle(), SHUT_RDWR);
  serverDone.set_value();
  client.join();
  EXPECT_TRUE(writerWaiting) << "the writer never found the socket full";
  EXPECT_TRUE(read) << "the reader waited with the writer";
}

// A peer that stops reading is left little more than the socket's unsent
// limit plus one record: the kernel would still append to its last segment
// past that limit (35 KiB unsent at any initial limit). And once that peer
// resets the connection, the writer waiting for room learns of it at once
// rather than finding the socket writable and full over and over.
TEST(TlsStreamTest, PeerThatStopsReadingIsLeftLittleUnsentAndItsResetEndsTheWriter) {
  TlsContext ctx;
  ASSERT_NE(ctx.get(), nullptr) << ctx.error();
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::promise<void> measured;
  std::thread client([port = acceptor.local_endpoint().port(), done = measured.get_future()] {
    TlsClient c(port);
    if (!c.connected()) return;
    done.wait_for(giveUp);
    c.reset();
  });
  TlsStream tls(acceptor.accept(), ctx.get());
  bool writerWaiting = false, writerEnded = false;
  int waitsAfterReset = 0;
  bool reset = false;
  error_code writerEc;
  auto writer = [&]() -> asio::awaitable<void> {
    std::string reason;
    if (!co_await tls.handshake(reason)) co_return;
    std::string bytes(16 << 10, 'w');
    for (;;) {
      error_code ec;
      while (!ec) tls.writeNow(bytes.data(), bytes.size(), ec);
      if (ec != asio::error::would_block) {
        writerEc = ec;
        break;
      }
      ec = {};
      if (reset) ++waitsAfterReset;
      writerWaiting = true;
      co_await tls.waitWritable(ec);
      writerWaiting = false;
      if (ec || waitsAfterReset > 100) {
        writerEc = ec;
        break;
      }
    }
    writerEnded = true;
  };
  int unsent = -1;
  auto watcher = [&]() -> asio::awaitable<void> {
    // The peer's receive buffer fills, and then the writer's wait for room
    // lasts: that is the most the socket will hold unsent.
    co_await untilStillWaiting(io, writerWaiting);
    ::ioctl(tls.socket().native_handle(), SIOCOUTQNSD, &unsent);
    asio::steady_timer settle(io);
    reset = true;
    measured.set_value();
    while (!writerEnded) {
      settle.expires_after(10ms);
      co_await settle.async_wait(asio::use_awaitable);
    }
    io.stop();
  };
  asio::co_spawn(io, writer(), asio::detached);
  asio::co_spawn(io, watcher(), asio::detached);
  io.run_for(giveUp);
  if (!reset) measured.set_value();
  client.join();
  // 8 KiB of limit, one 16 KiB record and its TLS framing.
  EXPECT_GT(unsent, 0);
  EXPECT_LT(unsent, 8 * 1024 + 16 * 1024 + 64);
  EXPECT_TRUE(writerEnded);
  EXPECT_TRUE(writerEc && writerEc != asio::error::would_block) << writerEc.message();
  EXPECT_LE(waitsAfterReset, 2);
}

// How the peer ends the connection, as the caller sees it: a TCP close is an
// end like close_notify (OpenSSL 3 calls it an "unexpected eof"), during the
// handshake as after it; a reset is the socket's error.
TEST(TlsStreamTest, PeerEndingTheConnection) {
  TlsContext ctx;
  ASSERT_NE(ctx.get(), nullptr) << ctx.error();
  struct EndCase {
    const char* name;
    Client client;
    bool handshakeOk;
    std::string reason;  // of a failed handshake
    error_code readEc;   // of the read after a handshake that succeeded
  };
  const EndCase cases[] = {
      {"close during the handshake", Client::HalfHelloThenClose, false, "EOF", {}},
      {"close_notify", Client::CloseNotify, true, "", asio::error::eof},
      {"TCP close without close_notify", Client::CloseWithoutNotify, true, "", asio::error::eof},
      {"reset", Client::ResetAfterHandshake, true, "", asio::error::connection_reset},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = connectAndServe(ctx.get(), {c.name, c.client, giveUp, giveUp, c.handshakeOk, false, 0});

    ASSERT_TRUE(out.finished);
    EXPECT_EQ(out.handshakeOk, c.handshakeOk) << out.reason;
    if (!c.handshakeOk) {
      EXPECT_EQ(out.reason, c.reason);
      continue;
    }
    EXPECT_EQ(out.readBytes, 0u);
    EXPECT_EQ(out.readEc, c.readEc) << out.readEc.message() << " / " << out.lastError;
  }
}

// A loop whose last stream has gone gives back what its streams left (the
// pool's spare buffers among it) once a tick finds it still quiet, and then
// stops ticking: a loop that runs until it has no work ends by itself.
TEST(TlsStreamTest, LoopGoneQuietGivesMemoryBackAndEnds) {
  TlsContext ctx;
  ASSERT_NE(ctx.get(), nullptr) << ctx.error();
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  { TlsStream tls(acceptor.accept(), ctx.get()); }
  BufferPool::release(BufferPool::allocate(BufferPool::blockSize));
  ASSERT_GT(BufferPool::spares(), 0u);
  io.run_for(giveUp);
  EXPECT_TRUE(io.stopped()) << "the deadline watch still ticks with no stream left";
  EXPECT_EQ(BufferPool::spares(), 0u) << "the spares stayed after the loop went quiet";
}

// Ten connections that keep using up their turns, then one request's work
// (a handler posted to the loop): it runs before the ten have all had
// another turn, and they all go on afterwards.
TEST(TlsStreamTest, WorkThatArrivesIsNotQueuedBehindEveryBusyConnection) {
  TlsContext ctx;
  ASSERT_NE(ctx.get(), nullptr) << ctx.error();
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  TlsStream tls(acceptor.accept(), ctx.get());
  constexpr int busy = 10;
  int turns = 0, ended = 0, turnsBefore = -1;
  bool stop = false;
  for (int i = 0; i < busy; ++i)
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (!stop) {
            co_await tls.yieldTurn();
            ++turns;
          }
          ++ended;
        },
        asio::detached);
  for (int i = 0; i < busy; ++i) io.run_one();  // each has used up a turn and waits for the next
  asio::post(io, [&] {
    turnsBefore = turns;
    stop = true;
  });
  for (int i = 0; i < 10000 && ended < busy; ++i) io.run_one_for(giveUp);
  EXPECT_GE(turnsBefore, 0);
  EXPECT_LT(turnsBefore, busy);
  EXPECT_EQ(ended, busy);
}

}  // namespace
}  // namespace http
