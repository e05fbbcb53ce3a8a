// SPDX-License-Identifier: Apache-2.0
#include "http/listen/plain_http.h"

#include <sys/socket.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string_view>

#include "http/metrics/metrics.h"

namespace http {

using asio::ip::tcp;

asio::awaitable<bool> answerPlainHttp(TlsStream& tls) {
  int first = co_await tls.firstByte();
  if (first < 0) {  // gone, or silent past the deadline, before a byte: not a plain-HTTP client
    metrics::countHandshakeFailure(tls.timedOut(), "EOF");
    co_return true;
  }
  // Every TLS connection opens with a handshake record (type 22); an HTTP
  // request opens with an upper-case method name.
  if (first < 'A' || first > 'Z') co_return false;

  // Drop what the request sent so far, so that closing does not reset the
  // connection before the answer is read; a client that keeps streaming
  // gets no more of our time than that.
  tcp::socket& sock = tls.socket();
  char scratch[4096];
  for (std::size_t dropped = 0; dropped < plainHttpDrainLimit;) {
    ssize_t n = ::recv(sock.native_handle(), scratch, sizeof scratch, MSG_DONTWAIT);
    if (n <= 0) break;
    dropped += static_cast<std::size_t>(n);
  }
  static constexpr std::string_view reply =
      "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
  error_code ec;
  co_await asio::async_write(sock, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
  metrics::countPlainHttp();
  co_return true;
}

}  // namespace http
