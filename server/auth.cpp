#include "server/auth.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/ascii.h"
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

// Standard Base64 with padding: whole groups of four, "=" only as the last
// one or two characters, nothing outside the alphabet (white space neither).
std::optional<std::string> decodeBase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  std::size_t end = in.size() - pad;
  unsigned bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < end; ++i) {
    int v = base64Value(in[i]);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  return out;
}

// Equal contents in a time that depends on the lengths but not on where the
// first difference is. The accumulator is volatile so the compiler cannot
// turn the loop into one that stops at the first mismatch.
bool sameBytes(std::string_view given, std::string_view want) {
  if (given.size() != want.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) diff = diff | static_cast<unsigned char>(given[i] ^ want[i]);
  return diff == 0;
}

// The scheme word and the one space after it, in any letter case.
constexpr std::string_view basicScheme = "basic ";

bool startsWithBasic(std::string_view value) {
  return value.size() >= basicScheme.size() && http::equalsIgnoreCase(value.substr(0, basicScheme.size()), basicScheme);
}

}  // namespace

bool authorized(const http::Request& r) {
  std::string_view value = r.Header.get("Authorization");
  if (!startsWithBasic(value)) return false;
  std::optional<std::string> decoded = decodeBase64(value.substr(basicScheme.size()));
  if (!decoded) return false;
  std::string_view credentials = *decoded;
  std::size_t colon = credentials.find(':');
  if (colon == std::string_view::npos) return false;
  if (!sameBytes(credentials.substr(0, colon), adminUser)) return false;
  return sameBytes(credentials.substr(colon + 1), adminPass);
}

}  // namespace tidewatch
