// SPDX-License-Identifier: Apache-2.0
#include "http/metrics/metrics_http.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <string_view>

#include "http/metrics/metrics.h"

namespace http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::asio::as_tuple;
using boost::asio::use_awaitable;

// Answers the requests of one connection in turn. serveMetrics reads a head, answer() builds the
// complete reply from its target and method, and the reply is written before the next read; a
// failed read or write, or a reply that does not keep the connection alive, ends the loop and
// closes the socket. The path is tested before the method, so a POST to an unknown path gets 404,
// not 405. scrape() runs inside answer() without suspending, so the event loop does nothing else
// meanwhile.
bhttp::response<bhttp::string_body> answer(const bhttp::request<bhttp::empty_body>& req) {
  bhttp::response<bhttp::string_body> res;
  res.version(11);
  std::string_view target = req.target();
  // Without a '?', find() returns npos and substr() keeps the whole target; "/metrics?x=1" gives
  // "/metrics".
  std::string_view path = target.substr(0, target.find('?'));
  if (path != "/metrics") {
    res.result(bhttp::status::not_found);
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = "404 page not found\n";
  } else if (req.method() != bhttp::verb::get) {
    res.result(bhttp::status::method_not_allowed);
    res.set(bhttp::field::allow, "GET");
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = "405 method not allowed\n";
  } else {
    res.result(bhttp::status::ok);
    res.set(bhttp::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    res.body() = metrics::scrape();
  }
  res.keep_alive(req.keep_alive());
  // Sets Content-Length from the body, so it must come after the body is filled in.
  res.prepare_payload();
  return res;
}

}  // namespace

boost::asio::awaitable<void> serveMetrics(boost::asio::ip::tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Kept across rounds, because a read may already take in bytes of the next request.
  beast::flat_buffer buffer(metricsRequestLimit);
  for (;;) {
    // A parser handles one message only, so each round needs a new one.
    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(metricsRequestLimit);
    // A scrape has no body; one that brings a body is not a scrape.
    parser.body_limit(0);
    stream.expires_after(metricsTimeout);
    auto [readEc, readN] = co_await bhttp::async_read(stream, buffer, parser, as_tuple(use_awaitable));
    if (readEc) break;
    auto res = answer(parser.get());
    // Renewed so the write gets its full time, not what the read left over.
    stream.expires_after(metricsTimeout);
    auto [writeEc, writeN] = co_await bhttp::async_write(stream, res, as_tuple(use_awaitable));
    if (writeEc || !res.keep_alive()) break;
  }
  beast::error_code ec;
  // Errors are ignored here: the peer may already be gone.
  stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  stream.close();
}

}  // namespace http
