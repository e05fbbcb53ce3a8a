// SPDX-License-Identifier: Apache-2.0
#pragma once
// The HTTP/1.1 request parser: Beast's parser fed into our Request, with
// the header's limits, the framing checks a body's length depends on, and
// the body kept up to what its route buffers. For the HTTP/1.1 loop
// (http/h1/h1_connection_impl.h), its tests and fuzzers only.

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "http/core/ascii.h"
#include "http/core/limits.h"
#include "http/core/request.h"
#include "http/core/router.h"

namespace http {

namespace beasthttp = boost::beast::http;
using BeastView = boost::beast::string_view;
using boost::system::error_code;

namespace h1detail {

// Feeds Beast's parser into our Request. Body bytes go to Request::Body up to
// what the route buffers (Router::bodyBuffer); past that the parse stops with
// body_limit and BodyTruncated set.
class RequestParser : public beasthttp::basic_parser<true> {
 public:
  RequestParser(Request& r, const Router& router) : req_(r), router_(router) {
    header_limit(requestHeaderLimit);
    body_limit(boost::none);
    eager(true);
  }

  int hostCount = 0;
  bool targetOk = false;  // Path and RawQuery are filled in (on the headers' end)
  bool expectContinue = false;
  bool continueSent = false;
  // Set with the error bad_transfer_encoding: 400 when the body's length
  // cannot be known, 501 for a coding we do not implement.
  int framingStatus = 0;

  // What the fields so far, trailers included, cost against
  // requestHeaderLimit.
  std::size_t headerCost() const { return headerCost_; }
  bool tooManyFields() const { return fieldCount_ > requestFieldLimit; }

 private:
  void on_request_impl(beasthttp::verb, BeastView method, BeastView target, int version, error_code&) override {
    req_.Method.assign(method);
    req_.Target.assign(target);
    req_.ProtoMajor = version / 10;
    req_.ProtoMinor = version % 10;
  }
  void on_response_impl(int, BeastView, int, error_code& ec) override { ec = beasthttp::error::bad_version; }
  void on_field_impl(beasthttp::field f, BeastView name, BeastView value, error_code& ec) override {
    headerCost_ += Headers::fieldCost(name.size(), value.size());
    if (++fieldCount_ > requestFieldLimit || headerCost_ > requestHeaderLimit) {
      ec = beasthttp::error::header_limit;
      return;
    }
    // Trailers are counted, not kept: no handler reads them (nor are they
    // kept on HTTP/2), and a field sent after the body must not pass for
    // one of the header.
    if (is_header_done()) return;
    if (f == beasthttp::field::host) {
      ++hostCount;
      req_.Host.assign(value);
    } else if (f == beasthttp::field::expect && equalsIgnoreCase(value, "100-continue")) {
      expectContinue = true;
    } else if (f == beasthttp::field::transfer_encoding) {
      if (sawTransferEncoding_) transferCodings_ += ',';
      sawTransferEncoding_ = true;
      transferCodings_.append(value);
    }
    req_.Header.add(name, value);
  }
  void on_header_impl(error_code& ec) override {
    // The path decides the route and so how much body to keep; a target
    // that does not parse is refused once the request is in.
    targetOk = parseTarget(req_);
    bodyBuffer_ = targetOk ? router_.bodyBuffer(req_) : defaultBodyBuffer;
    if (!sawTransferEncoding_) return;
    framingStatus = checkTransferCodings(transferCodings_, req_.ProtoMinor);
    if (framingStatus) ec = beasthttp::error::bad_transfer_encoding;
  }

  // A request's body length is known only when its last transfer coding is
  // chunked, applied once (RFC 9112, 6.3); anything else would leave us and
  // a proxy in front of us disagreeing on where the next request starts.
  // Chunked is the only coding we implement. HTTP/1.0 has no transfer
  // codings at all, so a 1.0 request naming one has faulty framing.
  static int checkTransferCodings(std::string_view list, int protoMinor) {
    if (protoMinor == 0) return 400;
    std::size_t chunked = 0, others = 0;
    bool lastChunked = false;
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view coding = trimOws(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (coding.empty()) continue;
      lastChunked = equalsIgnoreCase(coding, "chunked");
      if (lastChunked)
        ++chunked;
      else
        ++others;
    }
    if (!lastChunked || chunked != 1) return 400;
    return others ? 501 : 0;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(BeastView body, error_code& ec) override { return keepBody(body, ec); }
  void on_chunk_header_impl(std::uint64_t, BeastView, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, BeastView body, error_code& ec) override { return keepBody(body, ec); }
  void on_finish_impl(error_code&) override {}

  std::size_t keepBody(std::string_view body, error_code& ec) {
    std::size_t kept = http::keepBody(req_, body, bodyBuffer_);
    if (req_.BodyTruncated) ec = beasthttp::error::body_limit;
    return kept;
  }

  Request& req_;
  const Router& router_;
  std::size_t bodyBuffer_ = defaultBodyBuffer;
  bool sawTransferEncoding_ = false;
  std::string transferCodings_;  // every Transfer-Encoding field, joined
  std::size_t fieldCount_ = 0;
  std::size_t headerCost_ = 0;
};

}  // namespace h1detail
}  // namespace http
