// SPDX-License-Identifier: Apache-2.0
#include "server/auth.h"

#include <string>

#include <gtest/gtest.h>

#include "server/settings.h"

using namespace tidewatch;

namespace {

// Tests authorized(), the check of an Authorization header against the configured admin user and
// password. The fixture puts known credentials into the global settings before each test, this
// encoder builds the Base64 token from plain text, and check() wraps a header value in a request
// and returns the verdict. Most cases start from one valid token and spoil a single aspect of it:
// scheme, separator, padding, alphabet or decoded text.
std::string base64(std::string_view in) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    // The cast keeps bytes of 0x80 and above from sign-extending into the other bits of n. For a
    // final lone 'x' (0x78), the top six bits are 30, giving 'e', the next six are 0, giving 'A',
    // and two '=' follow.
    unsigned n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    out += i + 1 < in.size() ? alphabet[n >> 6 & 63] : '=';
    out += i + 2 < in.size() ? alphabet[n & 63] : '=';
  }
  return out;
}

class AuthorizedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    adminUser = "queue-herder";
    // The password itself holds a colon, so the user name has to end at the first colon of the
    // decoded text.
    adminPass = "h?nter2:x";  // Base64 of "queue-herder:h?nter2:x" holds "/" and "=="
  }
  void TearDown() override {
    adminUser.clear();
    adminPass.clear();
  }
};

bool check(const char* authorization) {
  http::Request r;
  // A null pointer leaves the header out altogether, while "" sends it with an empty value; both
  // situations are tested.
  if (authorization) r.Header.set("Authorization", authorization);
  return authorized(r);
}

TEST_F(AuthorizedTest, Credentials) {
  std::string good = base64("queue-herder:h?nter2:x");
  // These two assertions guard the edits below: without "==" or a '/' in the token, the derived
  // variants would not test what they are meant to.
  ASSERT_EQ(good.substr(good.size() - 2), "==");
  ASSERT_NE(good.find('/'), std::string::npos);
  std::string unpadded = good.substr(0, good.size() - 2);
  std::string urlSafe = good;
  urlSafe[urlSafe.find('/')] = '_';
  // The last character before "==" carries four unused bits; set one.
  std::string looseBits = good;
  // 22 bytes encode to 32 characters, so this is index 29. It carries the last two bits of 'x',
  // both 0, then the four unused bits; 'B' sets only the lowest of those.
  ASSERT_EQ(looseBits[looseBits.size() - 3], 'A');
  looseBits[looseBits.size() - 3] = 'B';
  struct Case {
    std::string header;
    bool want;
  };
  const Case cases[] = {
      {"Basic " + good, true},
      {"basic " + good, true},
      {"BASIC " + good, true},
      {"bAsIc " + good, true},
      // Scheme and separator.
      {"Bearer " + good, false},
      {"Basics " + good, false},
      {"Basic  " + good, false},
      {"Basic\t" + good, false},
      {"Basic" + good, false},
      {"Basic ", false},
      {"Basic", false},
      {"", false},
      // Base64 that is not strict standard Base64 with padding.
      {"Basic " + unpadded, false},
      {"Basic " + unpadded + "=", false},
      {"Basic " + good + "=", false},
      {"Basic " + good + "====", false},
      {"Basic " + good.substr(0, 4) + "=" + good.substr(5), false},
      {"Basic " + good + " ", false},
      {"Basic " + good.substr(0, 8) + "\n" + good.substr(8), false},
      {"Basic " + good.substr(0, 8) + " " + good.substr(8), false},
      {"Basic " + good + "*AAA", false},
      {"Basic " + urlSafe, false},
      {"Basic " + looseBits, true},  // standard Base64 does not demand zero pad bits
      // Decoded text.
      {"Basic " + base64("queue-herder"), false},
      {"Basic " + base64("Queue-Herder:h?nter2:x"), false},
      {"Basic " + base64("queue-herder :h?nter2:x"), false},
      {"Basic " + base64("queue-herder:h?nter2"), false},
      {"Basic " + base64("queue-herder:h?nter2:x "), false},
      {"Basic " + base64("queue-herder:h?nter2:X"), false},
      {"Basic " + base64("queue-herder:"), false},
      {"Basic " + base64(":h?nter2:x"), false},
      {"Basic " + base64("queue-herder:h?nter2:x\n"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.header.c_str()), c.want) << "Authorization: " << c.header;
  EXPECT_FALSE(check(nullptr));
}

TEST_F(AuthorizedTest, HeaderNameIgnoresCase) {
  http::Request r;
  r.Header.add("authorization", "Basic " + base64("queue-herder:h?nter2:x"));
  EXPECT_TRUE(authorized(r));
}

}  // namespace
