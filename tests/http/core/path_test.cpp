// SPDX-License-Identifier: Apache-2.0
#include "http/core/path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Tables pin how paths are cleaned, unescaped and escaped. Cleaning yields a rooted path, drops
// repeated slashes and resolves dot segments without climbing above the root, while a final slash
// survives. Escaping and unescaping work on single bytes, and the last test sends all 256 through
// both.
TEST(Path, Cleans) {
  struct Case {
    const char* Input;
    const char* Expected;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/b/", "/a/b/"},
      {"//a", "/a"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/a/b/../../c", "/c"},
      {"/..", "/"},
      {"/../..", "/"},
      {"/../a", "/a"},
      {"/a/../../b", "/b"},
      {"/a/", "/a/"},
      {"/a//", "/a/"},
      {"/.", "/"},
      {"/./", "/"},
      // A final "." or ".." names a directory, like a final "/".
      {"/a/.", "/a/"},
      {"/a/..", "/"},
      {"/a/b/..", "/a/"},
      {"/a/b/../", "/a/"},
      // Only whole segments are special.
      {"/...", "/..."},
      {"/a..", "/a.."},
      {"/.hidden/..x", "/.hidden/..x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::cleanPath(c.Input), c.Expected) << '"' << c.Input << '"';
    // The quick look agrees on inputs and results alike.
    EXPECT_EQ(http::isCleanPath(c.Input), c.Input == std::string(c.Expected)) << '"' << c.Input << '"';
    // An expected result must itself count as clean, or cleaning would not settle after one pass.
    EXPECT_TRUE(http::isCleanPath(c.Expected)) << '"' << c.Expected << '"';
  }
}

TEST(Path, Unescapes) {
  struct Case {
    const char* Input;
    std::string Expected;
  };
  // Decoding runs once, so %252F gives the text %2F and not a slash, and a plus stays a plus. An
  // escaped slash becomes a real one, so dot segments can appear that only a later cleaning would
  // resolve. The NUL case needs a counted string, since a C string would end there.
  const Case cases[] = {
      {"", ""},         {"/plain/path", "/plain/path"}, {"/a%20b", "/a b"}, {"/%e2%82%AC", "/\xe2\x82\xac"},
      {"/a+b", "/a+b"}, {"%2F..%2f", "/../"},           {"%252F", "%2F"},   {"%00", std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::unescapePath(c.Input), c.Expected) << c.Input;
  }
}

TEST(Path, RejectsMalformedEscapes) {
  // One bad escape makes the whole result nullopt; the percent sign is not passed through.
  const char* inputs[] = {"%", "/a%", "%4", "/a%4", "%zz", "%4g", "%g4", "% 41", "%%41"};
  for (const char* input : inputs) {
    EXPECT_EQ(http::unescapePath(input), std::nullopt) << input;
  }
}

TEST(Path, Escapes) {
  struct Case {
    std::string Input;
    const char* Expected;
  };
  const Case cases[] = {
      {"/a-b_c.d~e/", "/a-b_c.d~e/"},
      {"/:@!$&'()*+,;=", "/:@!$&'()*+,;="},
      {"/a b", "/a%20b"},
      {"/100%", "/100%25"},
      {"/q?x#y", "/q%3Fx%23y"},
      {"/\xe2\x82\xac", "/%E2%82%AC"},
      {std::string("/\0\x7f", 3), "/%00%7F"},
      {"/\"<>\\^`{|}", "/%22%3C%3E%5C%5E%60%7B%7C%7D"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::escapePath(c.Input), c.Expected) << c.Input;
  }
}

TEST(Path, EscapeRoundTripsEveryByte) {
  std::string all;
  // The counter is an int because an unsigned char would wrap at 255 and loop forever.
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(http::unescapePath(http::escapePath(all)), all);
}

}  // namespace
