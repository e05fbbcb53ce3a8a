// SPDX-License-Identifier: Apache-2.0
// Bytes from the network into the HTTP/1.1 loop, split into reads the way
// the first input byte says, with handlers that echo and stream a file.
//
// Beyond the sanitizers, every run checks what a client would see: an
// exception out of the loop, a loop that is still waiting once its input has
// ended, a reply that does not parse or is cut short, more replies than
// requests, or a reply after one that said "Connection: close" all stop the
// fuzzer with a report.

#include <fcntl.h>
#include <unistd.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/h1/h1_connection_impl.h"
#include "tests/fuzz/fuzz_handlers.h"
#include "tests/fuzz/run_loop.h"
#include "tests/http/loop/memory_stream.h"

namespace {

namespace beasthttp = boost::beast::http;

// The requests a client sent, read the way any HTTP/1.1 reader would: the
// method of each whole request, and whether bytes are left that do not make
// one (a bad request, or one cut short), which may earn one more reply.
struct SentRequests {
  std::vector<std::string> Methods;
  bool Leftover = false;
  // The method of the leftover request when its headers parse: a server may
  // answer a request on its headers alone (a refused "Expect: 100-continue").
  std::string LeftoverMethod;
};

// Feeds `in` to `parser` until it has a whole message, needs more, or fails.
// Returns the bytes it used.
template <class Parser>
std::size_t parseMessage(Parser& parser, std::string_view in, boost::system::error_code& ec) {
  parser.body_limit(boost::none);
  parser.eager(true);
  std::size_t used = 0;
  while (!parser.is_done() && !ec) {
    std::size_t n = parser.put(boost::asio::buffer(in.data() + used, in.size() - used), ec);
    used += n;
    if (n == 0) break;
  }
  return used;
}

SentRequests readRequests(std::string_view in) {
  SentRequests sent;
  while (!in.empty()) {
    beasthttp::request_parser<beasthttp::string_body> parser;
    parser.header_limit(http::requestHeaderLimit);
    boost::system::error_code ec;
    std::size_t used = parseMessage(parser, in, ec);
    if (!parser.is_done()) {
      sent.Leftover = true;
      if (parser.is_header_done()) sent.LeftoverMethod = std::string(parser.get().method_string());
      break;
    }
    sent.Methods.emplace_back(parser.get().method_string());
    in.remove_prefix(used);
  }
  return sent;
}

// Parses the replies in `out` against the requests they answer.
void checkReplies(const std::string& out, const SentRequests& sent) {
  std::string_view rest = out;
  std::size_t finals = 0;
  bool closed = false;
  while (!rest.empty()) {
    if (closed) fuzzFail("a reply after one that said Connection: close", out);
    bool head = finals < sent.Methods.size() ? sent.Methods[finals] == "HEAD"
                                             : finals == sent.Methods.size() && sent.LeftoverMethod == "HEAD";
    beasthttp::response_parser<beasthttp::string_body> parser;
    parser.skip(head);
    boost::system::error_code ec;
    std::size_t used = parseMessage(parser, rest, ec);
    if (ec == beasthttp::error::need_more || (!ec && !parser.is_done())) fuzzFail("a reply cut short", out);
    if (ec) fuzzFail("a reply that does not parse: " + ec.message(), out);
    rest.remove_prefix(used);
    const auto& reply = parser.get();
    if (reply.result_int() < 200) continue;  // 100 Continue, before the reply proper
    ++finals;
    if (finals > sent.Methods.size() + (sent.Leftover ? 1 : 0))
      fuzzFail("more replies than requests (" + std::to_string(sent.Methods.size()) + " whole)", out);
    if (!reply.keep_alive()) {
      closed = true;
      // A request we read as HEAD may have been one the server refused, with
      // an error reply that has a body: that body is all that may follow.
      std::string length(reply[beasthttp::field::content_length]);
      if (head && !length.empty() && rest.size() == std::strtoull(length.c_str(), nullptr, 10)) rest = {};
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const http::Router router = fuzzRouter();
  if (size == 0) return 0;
  std::size_t chunk = 1 + data[0] % 64;
  http::MemoryStream stream;
  for (std::size_t at = 1; at < size; at += chunk)
    stream.Input.emplace_back(reinterpret_cast<const char*>(data) + at, std::min(chunk, size - at));
  runToEnd(http::serveH1(stream, router), stream.Output);
  checkReplies(stream.Output, readRequests(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)));
  return 0;
}
