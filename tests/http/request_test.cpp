/*
 * Checks that header lookups ignore case and handle duplicates, and that a request can be reset to
 * its defaults.
 */
#include "http/request.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(HeadersTest, NamesIgnoreCaseAndSetReplacesEveryDuplicate) {
  Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("Vary", "Accept");
  h.add("set-cookie", "b=2");
  EXPECT_TRUE(h.has("SET-COOKIE"));
  EXPECT_EQ(h.get("sEt-CoOkIe"), "a=1");

  h.set("SET-COOKIE", "c=3");
  ASSERT_EQ(h.fields().size(), 2u);
  EXPECT_EQ(h.fields()[0].second, "c=3");  // keeps the first one's place
  EXPECT_EQ(h.fields()[1].first, "Vary");

  // An absent field reads as an empty string, so only has() tells it from a field with an empty
  // value.
  h.remove("vary");
  EXPECT_FALSE(h.has("Vary"));
  EXPECT_EQ(h.get("Vary"), "");
}

TEST(RequestTest, ResetRestoresDefaults) {
  // Each field checked below first gets a value other than its default, so one that reset() missed
  // would show.
  Request r;
  r.Method = "POST";
  r.Path = "/x";
  r.RawQuery = "a=1";
  r.ProtoMajor = 2;
  r.ProtoMinor = 0;
  r.Header.add("A", "b");
  r.Body = "body";
  r.BodyTruncated = true;
  r.reset();
  EXPECT_TRUE(r.Method.empty() && r.Path.empty() && r.RawQuery.empty() && r.Body.empty());
  EXPECT_TRUE(r.Header.empty());
  EXPECT_EQ(r.ProtoMajor, 1);
  EXPECT_EQ(r.ProtoMinor, 1);
  EXPECT_FALSE(r.BodyTruncated);
}

}  // namespace
}  // namespace http
