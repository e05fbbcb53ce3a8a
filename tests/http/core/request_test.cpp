// SPDX-License-Identifier: Apache-2.0
#include "http/core/request.h"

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

  h.remove("vary");
  EXPECT_FALSE(h.has("Vary"));
  EXPECT_EQ(h.get("Vary"), "");
}

TEST(HeadersTest, AMovedFromHeadersIsEmpty) {
  Headers a;
  a.add("A", "1");
  Headers b(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_TRUE(a.fields().empty());
  EXPECT_EQ(b.get("A"), "1");

  Headers c;
  c.add("C", "3");
  c = std::move(b);
  EXPECT_TRUE(b.empty());
  EXPECT_TRUE(b.fields().empty());
  ASSERT_EQ(c.fields().size(), 1u);
  EXPECT_EQ(c.get("A"), "1");
  b.add("B", "2");  // usable again
  EXPECT_EQ(b.get("B"), "2");
}

// A field costs its pair of strings and their heap blocks, whatever its
// length on the wire; clear() keeps that for reuse, release() gives it back.
TEST(HeadersTest, FieldsCostTheirStringsUntilReleased) {
  EXPECT_GE(Headers::fieldCost(1, 0), 2 * sizeof(std::string));
  EXPECT_GT(Headers::fieldCost(1, 1000), Headers::fieldCost(1, 0) + 1000);
  Headers h;
  for (int i = 0; i < 100; ++i) h.add("a", "");
  h.add("b", std::string(1000, 'v'));
  std::size_t held = h.heldBytes();
  EXPECT_GE(held, 100 * Headers::fieldCost(1, 0) + Headers::fieldCost(1, 1000));
  h.clear();
  EXPECT_EQ(h.heldBytes(), held);
  h.release();
  EXPECT_EQ(h.heldBytes(), 0u);
  EXPECT_TRUE(h.empty());
}

// A body kept in pieces never holds a buffer larger than it may keep (the
// string's own growth would double it), and what does not fit is dropped.
TEST(KeepBodyTest, KeepsAtMostItsBufferAndSaysWhatWasDropped) {
  constexpr std::size_t buffer = 65537;
  Request r;
  std::size_t kept = 0;
  for (int i = 0; i < 100; ++i) kept += keepBody(r, std::string(1000, 'x'), buffer);
  EXPECT_EQ(kept, buffer);
  EXPECT_EQ(r.Body.size(), buffer);
  EXPECT_EQ(r.Body.capacity(), buffer);
  EXPECT_TRUE(r.BodyTruncated);

  Request small;
  EXPECT_EQ(keepBody(small, "abc", buffer), 3u);
  EXPECT_EQ(small.Body, "abc");
  EXPECT_FALSE(small.BodyTruncated);
}

// reset() keeps a request's buffers for the next one; release() gives back
// every one of them, strings included.
TEST(RequestTest, ReleaseGivesBackTheStringsBuffers) {
  const std::size_t inPlace = std::string().capacity();
  Request r;
  const std::string longText(200, 'x');
  for (std::string* s : {&r.Method, &r.Target, &r.Path, &r.RawQuery, &r.Host, &r.Body}) *s = longText;
  r.Header.add("a", longText);
  r.reset();
  EXPECT_GT(r.Target.capacity(), inPlace);
  r.release();
  for (const std::string* s : {&r.Method, &r.Target, &r.Path, &r.RawQuery, &r.Host, &r.Body})
    EXPECT_EQ(s->capacity(), inPlace);
  EXPECT_EQ(r.Header.heldBytes(), 0u);
}

}  // namespace
}  // namespace http
