/*
 * Splits a request's target into path and query, runs the router behind a barrier that turns
 * exceptions into a 500 reply, and answers small questions about statuses, field names and the
 * date. The functions work on the request and writer passed in; the one state kept between calls
 * is the date text, cached per thread.
 */
#include "http/dispatch.h"

#include <ctime>
#include <string>

#include <exception>

#include "http/http_date.h"
#include "http/log.h"
#include "http/path.h"

namespace http {

namespace {

// Splits at the first '?', so later ones stay in the query. Only the path is unescaped; RawQuery
// keeps its escapes and is already set when a bad escape makes this return false.
bool fillPathAndQuery(Request& r, std::string_view pathAndQuery) {
  auto q = pathAndQuery.find('?');
  std::string_view rawPath = pathAndQuery.substr(0, q);
  r.RawQuery.assign(q == std::string_view::npos ? std::string_view() : pathAndQuery.substr(q + 1));
  auto decoded = unescapePath(rawPath);
  if (!decoded) return false;
  r.Path = std::move(*decoded);
  return true;
}

}  // namespace

bool parseTarget(Request& r) {
  std::string_view t = r.Target;
  r.Path.clear();
  r.RawQuery.clear();
  if (!t.empty() && t.front() == '/') return fillPathAndQuery(r, t);
  // CONNECT's authority form ("host:port") names no path; such a request
  // matches no route and ends at the catch-all.
  if (r.Method == "CONNECT") return !t.empty();
  // Requiring scheme > 0 turns down a target such as "://host", which has nothing before the
  // separator.
  auto scheme = t.find("://");
  if (scheme != std::string_view::npos && scheme > 0) {
    std::string_view rest = t.substr(scheme + 3);
    auto slash = rest.find_first_of("/?");
    if (slash == std::string_view::npos) {
      r.Path = "/";
      return true;
    }
    if (rest[slash] == '?') {
      r.Path = "/";
      r.RawQuery.assign(rest.substr(slash + 1));
      return true;
    }
    return fillPathAndQuery(r, rest.substr(slash));
  }
  return false;
}

// After an exception the result is true even with screenOnly, because the 500 has then answered
// the request.
bool serveGuarded(const Router& router, ResponseWriter& w, const Request& r, bool screenOnly) {
  std::string failure;
  try {
    if (screenOnly) return router.answersWithoutBody(w, r);
    router.serve(w, r);
    return true;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  // The request's own text stays out of the log: it is the client's.
  logDiagnostic("http: handler failed: " + failure);
  // The handler may have begun its own reply before it threw, so the writer is reset before the
  // error goes in.
  w.reset();
  errorReply(w, 500, "500 Internal Server Error");
  return true;
}

bool statusAllowsBody(int status) { return status >= 200 && status != 204 && status != 304; }

bool isHopByHopField(std::string_view name) {
  for (std::string_view f : {"connection", "content-length", "keep-alive", "proxy-connection", "transfer-encoding",
                             "upgrade", "te", "trailer"})
    if (equalsIgnoreCase(name, f)) return true;
  return false;
}

// The view points into this thread's cached string, so it holds only until a later call on the
// same thread formats a new second.
std::string_view currentHttpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    cached = formatHttpDate(now);
    cachedAt = now;
  }
  return cached;
}

}  // namespace http
