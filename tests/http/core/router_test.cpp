// SPDX-License-Identifier: Apache-2.0
#include "http/core/router.h"

#include <gtest/gtest.h>

namespace http {
namespace {

// Each handler writes its own name, so the body shows which route ran. A path that is not clean is
// answered with a 307 to its cleaned form, except for CONNECT, which is routed as it stands.
// Otherwise an exact match wins, then "/" if it is registered, then a 404.
void tickets(ResponseWriter& w, const Request&) { w.write("tickets"); }
void spaced(ResponseWriter& w, const Request&) { w.write("spaced"); }
void catchAll(ResponseWriter& w, const Request&) { w.write("catch-all"); }

std::string bodyOf(const ResponseWriter& w) {
  std::string out;
  // Only bytes are joined, which is enough because nothing here writes a file range.
  for (const BodyPiece& piece : w.body()) out += piece.Bytes;
  return out;
}

TEST(RouterTest, Serve) {
  struct Case {
    const char* Method;
    const char* Path;
    const char* RawQuery;
    bool WithCatchAll;
    int WantStatus;
    const char* WantBody;      // checked for non-redirects
    const char* WantLocation;  // "" when no redirect
  };
  // Path is held decoded and escaped again for Location, so "/a b//" gives "/a%20b/", while the
  // query is copied as it came. A trailing slash makes a different path: "/api/tickets/" falls to
  // the catch-all.
  const Case cases[] = {
      {"GET", "/api/tickets", "", true, 200, "tickets", ""},
      {"GET", "/api/tickets/", "", true, 200, "catch-all", ""},
      {"GET", "/", "", true, 200, "catch-all", ""},
      {"GET", "/api//tickets", "", true, 307, "", "/api/tickets"},
      {"GET", "/api//tickets", "a=1&b=%20", true, 307, "", "/api/tickets?a=1&b=%20"},
      {"POST", "/a/./b", "", true, 307, "", "/a/b"},
      {"GET", "/../x", "", true, 307, "", "/x"},
      {"GET", "/a b//", "", true, 307, "", "/a%20b/"},
      {"GET", "/a b", "", true, 200, "spaced", ""},
      {"CONNECT", "", "", true, 200, "catch-all", ""},
      {"CONNECT", "/a//b", "", true, 200, "catch-all", ""},
      {"GET", "/nothing", "", false, 404, "404 page not found\n", ""},
      {"GET", "/api/tickets", "", false, 200, "tickets", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Method) + " " + c.Path + "?" + c.RawQuery);
    Router router;
    router.handle("/api/tickets", tickets);
    router.handle("/a b", spaced);
    if (c.WithCatchAll) router.handle("/", catchAll);
    Request r;
    r.Method = c.Method;
    r.Path = c.Path;
    r.RawQuery = c.RawQuery;
    ResponseWriter w;
    router.serve(w, r);
    EXPECT_EQ(w.status(), c.WantStatus);
    EXPECT_EQ(w.header().get("Location"), c.WantLocation);
    // A GET redirect does carry a body, so WantBody does not apply to it; the next test checks
    // that text.
    if (c.WantStatus != 307) {
      EXPECT_EQ(bodyOf(w), c.WantBody);
    }
  }
}

TEST(RouterTest, RedirectBodyOnlyForGetAndHeadWithEscapedHref) {
  // No route is registered, which shows that the redirect does not depend on one.
  Router router;
  Request r;
  r.Path = "/a&b//";
  r.RawQuery = "q='<\">'";
  for (const char* method : {"GET", "HEAD", "POST"}) {
    SCOPED_TRACE(method);
    r.Method = method;
    ResponseWriter w;
    router.serve(w, r);
    EXPECT_EQ(w.status(), 307);
    EXPECT_EQ(w.header().get("Location"), "/a&b/?q='<\">'");
    if (r.Method == "POST") {
      EXPECT_EQ(w.bodySize(), 0u);
      EXPECT_FALSE(w.header().has("Content-Type"));
    } else {
      EXPECT_EQ(w.header().get("Content-Type"), "text/html; charset=utf-8");
      // The header keeps the raw characters, but inside the href the ampersand, quotes and angle
      // brackets become entities; a bare double quote would end the attribute early.
      EXPECT_EQ(bodyOf(w), "<a href=\"/a&amp;b/?q=&#39;&lt;&#34;&gt;&#39;\">Temporary Redirect</a>.\n\n");
    }
  }
}

}  // namespace
}  // namespace http
