// SPDX-License-Identifier: Apache-2.0
#pragma once
// Maps a request's decoded path to a handler: exact paths first, then the
// catch-all bound to "/". Paths not in clean form are redirected (307) to
// their clean form before matching; CONNECT requests are not cleaned.

#include <string>
#include <utility>
#include <vector>

#include "http/core/response_writer.h"

namespace http {

class Router {
 public:
  // Binds `pattern` to `handler`. "/" is the catch-all; every other pattern
  // matches only its exact path. `screen`, when given, is the part of the
  // handler that needs no body: it may answer (a refusal), or leave the
  // writer untouched. It must have no effect beyond the writer, and the
  // handler must answer the same way when it would.
  // `bodyLimit` is the most body bytes the handler reads; the request it
  // is given holds at most one byte more.
  void handle(std::string pattern, Handler handler, Handler screen = nullptr, std::size_t bodyLimit = defaultBodyLimit);

  // Answers the request: a redirect, the matched handler, or 404 when
  // nothing matches and no catch-all is bound.
  void serve(ResponseWriter& w, const Request& r) const;

  // For a request whose body has not been read: whether it is already
  // answered on its headers (a redirect, or the route's screen refused it).
  // A client that asked before sending its body ("Expect: 100-continue")
  // is invited to send it only when this is false.
  bool answersWithoutBody(ResponseWriter& w, const Request& r) const;

  // How many body bytes to buffer for `r`, whose headers are in: one more
  // than the limit of the route its path goes to.
  std::size_t bodyBuffer(const Request& r) const;

 private:
  struct Route {
    std::string Pattern;
    Handler Serve = nullptr;
    Handler Screen = nullptr;
    std::size_t BodyLimit = defaultBodyLimit;
  };
  // The route `r` goes to, or null for none; false when it is redirected.
  bool route(ResponseWriter& w, const Request& r, const Route*& found) const;

  std::vector<Route> exact_;
  Route fallback_;
};

// Runs router.serve (serveGuarded), or router.answersWithoutBody
// (screenGuarded, which returns its answer: true when the request is
// answered on its headers). A handler that throws (a failed allocation, a
// library error) gets its request answered 500, with one diagnostic line
// (screenGuarded then returns true): the exception never reaches the loop,
// where it would end the connection, or nghttp2's C code, which it would
// unwind through.
void serveGuarded(const Router& router, ResponseWriter& w, const Request& r);
bool screenGuarded(const Router& router, ResponseWriter& w, const Request& r);

}  // namespace http
