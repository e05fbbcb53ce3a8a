// SPDX-License-Identifier: Apache-2.0
#include "server/auth.h"

#include <cstddef>
#include <string>
#include <string_view>

#include "http/core/ascii.h"
#include "server/settings.h"

namespace tidewatch {

namespace {

int base64Value(char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '+') return 62;
  if (ch == '/') return 63;
  return -1;
}

// Whether `in` decodes to `user`, ":" and `pass`. `in` is standard Base64
// with padding: whole groups of four, "=" only as the last one or two
// characters, nothing outside the alphabet (white space neither). The
// decoded bytes are compared as they come and kept nowhere, in a time that
// depends on the lengths but not on where the first difference is; the
// accumulator is volatile so the compiler cannot turn the loop into one
// that stops at the first mismatch. A name with a colon never matches: the
// first colon ends the name.
bool decodesToCredentials(std::string_view in, std::string_view user, std::string_view pass) {
  if (in.size() % 4 != 0) return false;
  std::size_t pad = 0;
  while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
  const std::size_t want = user.size() + 1 + pass.size();
  const std::size_t end = in.size() - pad;
  unsigned bits = 0;
  int held = 0;
  std::size_t at = 0;  // decoded bytes so far
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < end; ++i) {
    int v = base64Value(in[i]);
    if (v < 0) return false;
    bits = (bits << 6) | static_cast<unsigned>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      auto got = static_cast<unsigned char>((bits >> held) & 0xFF);
      char expected = at < user.size()    ? user[at]
                      : at == user.size() ? ':'
                      : at < want         ? pass[at - user.size() - 1]
                                          : 0;
      diff = diff | static_cast<unsigned char>(got ^ static_cast<unsigned char>(expected));
      ++at;
    }
  }
  return at == want && diff == 0 && user.find(':') == std::string_view::npos;
}

// The scheme word and the one space after it, in any letter case.
constexpr std::string_view basicScheme = "basic ";

bool startsWithBasic(std::string_view value) {
  return value.size() >= basicScheme.size() && http::equalsIgnoreCase(value.substr(0, basicScheme.size()), basicScheme);
}

}  // namespace

bool authorized(const http::Request& r, std::string_view user, std::string_view pass) {
  std::string_view value = r.Header.get("Authorization");
  if (!startsWithBasic(value)) return false;
  return decodesToCredentials(value.substr(basicScheme.size()), user, pass);
}

bool authorized(const http::Request& r) { return authorized(r, adminUser, adminPass); }

}  // namespace tidewatch
