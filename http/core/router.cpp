// SPDX-License-Identifier: Apache-2.0
#include "http/core/router.h"

#include <algorithm>
#include <exception>
#include <string>

#include "http/core/log.h"
#include "http/core/path.h"

namespace http {
namespace {

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void redirectToClean(ResponseWriter& w, const Request& r, std::string_view cleaned) {
  std::string location = escapePath(cleaned);
  if (!r.RawQuery.empty()) {
    location += '?';
    location += r.RawQuery;
  }
  w.header().set("Location", location);
  // A short HTML body lets a client that does not follow redirects show a
  // link; other methods get none, as their bodies would not be shown anyway.
  if (r.Method == "GET" || r.Method == "HEAD") {
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(307);
    w.write("<a href=\"" + escapeHtml(location) + "\">Temporary Redirect</a>.\n\n");
    return;
  }
  w.writeHeader(307);
}

}  // namespace

void Router::handle(std::string pattern, Handler handler, Handler screen, std::size_t bodyLimit) {
  Route bound{std::move(pattern), handler, screen, bodyLimit};
  if (bound.Pattern == "/") {
    fallback_ = std::move(bound);
    return;
  }
  auto same = std::ranges::find(exact_, bound.Pattern, &Route::Pattern);
  if (same != exact_.end()) {
    *same = std::move(bound);
    return;
  }
  exact_.push_back(std::move(bound));
}

bool Router::route(ResponseWriter& w, const Request& r, const Route*& found) const {
  // CONNECT names an authority, not a path, so there is nothing to clean.
  if (r.Method != "CONNECT" && !isCleanPath(r.Path)) {
    redirectToClean(w, r, cleanPath(r.Path));
    return false;
  }
  auto bound = std::ranges::find(exact_, r.Path, &Route::Pattern);
  found = bound != exact_.end() ? &*bound : fallback_.Serve ? &fallback_ : nullptr;
  return true;
}

std::size_t Router::bodyBuffer(const Request& r) const {
  auto bound = std::ranges::find(exact_, r.Path, &Route::Pattern);
  const Route& route = bound != exact_.end() ? *bound : fallback_;
  return bodyBufferFor(route.BodyLimit);
}

void Router::serve(ResponseWriter& w, const Request& r) const {
  const Route* found = nullptr;
  if (!route(w, r, found)) return;
  if (found)
    found->Serve(w, r);
  else
    errorReply(w, 404, "404 page not found");
}

bool Router::answersWithoutBody(ResponseWriter& w, const Request& r) const {
  const Route* found = nullptr;
  if (!route(w, r, found)) return true;
  if (!found) {
    errorReply(w, 404, "404 page not found");
    return true;
  }
  if (!found->Screen) return false;
  found->Screen(w, r);
  return w.answered();
}

namespace {

// Runs `call` and returns its answer, or true once a throwing handler's
// request has been answered 500.
template <class Call>
bool guarded(ResponseWriter& w, Call&& call) {
  std::string failure;
  w.markStarted();
  try {
    return call();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  // The request's own text stays out of the log: it is the client's.
  logDiagnostic("http: handler failed: " + failure);
  auto started = w.startedAt();
  w.reset();
  w.markStarted(started);
  errorReply(w, 500, "500 Internal Server Error");
  return true;
}

}  // namespace

void serveGuarded(const Router& router, ResponseWriter& w, const Request& r) {
  guarded(w, [&] {
    router.serve(w, r);
    return true;
  });
}

bool screenGuarded(const Router& router, ResponseWriter& w, const Request& r) {
  return guarded(w, [&] { return router.answersWithoutBody(w, r); });
}

}  // namespace http
