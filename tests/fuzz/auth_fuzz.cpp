// SPDX-License-Identifier: Apache-2.0
// libFuzzer target for the administrator check. Beyond "never crashes" (the
// sanitizers' job) it holds `authorized` to a model written apart from it:
// yes exactly when the Authorization header is "Basic " (scheme in any case)
// followed by the Base64 of "name:password" for the configured pair.
//
// Input: one flag byte, then "name\0password\0header value". With fewer than
// two NUL bytes the whole rest is the header value and the pair is the
// default one. The settings are this file's own, so the target links only
// the check and the request type.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "http/core/request.h"
#include "server/auth.h"

// The settings auth.cpp reads, defined here instead of settings.cpp.
namespace tidewatch {
std::string adminUser;
std::string adminPass;
std::string pcapPath;
}  // namespace tidewatch

using namespace tidewatch;

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void require(bool ok) {
  if (!ok) std::abort();
}

std::string encode(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << 16 |
                      static_cast<std::uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8 |
                      static_cast<unsigned char>(in[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Quad by quad: four alphabet characters, or, in the last quad only, two or
// three followed by "=" padding to four. Bits left over past the last whole
// byte are dropped whatever their value.
std::optional<std::string> decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t q = 0; q < in.size(); q += 4) {
    bool last = q + 4 == in.size();
    std::size_t data = 4;
    if (last && in[q + 3] == '=') data = in[q + 2] == '=' ? 2 : 3;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < data; ++k) {
      auto pos = alphabet.find(in[q + k]);
      if (pos == std::string_view::npos) return std::nullopt;
      v |= static_cast<std::uint32_t>(pos) << (18 - 6 * k);
    }
    for (std::size_t k = 0; k + 1 < data; ++k) out += static_cast<char>((v >> (16 - 8 * k)) & 0xFF);
  }
  return out;
}

bool modelAuthorized(std::string_view value) {
  if (value.size() < 6) return false;
  for (std::size_t i = 0; i < 5; ++i) {
    if ((value[i] | 0x20) != "basic"[i]) return false;
  }
  if (value[5] != ' ') return false;
  std::optional<std::string> credentials = decode(value.substr(6));
  // Split at the first ":": a name holding ":" can never match.
  return credentials && adminUser.find(':') == std::string::npos && *credentials == adminUser + ":" + adminPass;
}

bool check(std::string_view value) {
  http::Request r;
  r.Header.add("authorization", value);
  r.Header.add("Authorization", "Basic " + encode(adminUser + ":" + adminPass));  // only the first counts
  return authorized(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  adminUser = "queue-herder";
  adminPass = "pw";
  auto first = rest.find('\0');
  auto second = first == std::string_view::npos ? first : rest.find('\0', first + 1);
  if (second != std::string_view::npos) {
    adminUser = rest.substr(0, first);
    adminPass = rest.substr(first + 1, second - first - 1);
    rest = rest.substr(second + 1);
  }

  // The raw header value, against the model.
  require(check(rest) == modelAuthorized(rest));

  // The same bytes as credentials, well encoded, behind each spelling of the
  // scheme: yes exactly for the configured pair.
  static constexpr std::string_view schemes[] = {"Basic ", "basic ", "BASIC ", "bAsIc "};
  std::string header = std::string(schemes[flags % 4]) + encode(rest);
  bool same = adminUser.find(':') == std::string::npos && rest == adminUser + ":" + adminPass;
  require(check(header) == same);

  // The configured pair itself is always accepted, and any change to one
  // byte of it refused.
  std::string pair = adminUser + ":" + adminPass;
  bool pairUsable = adminUser.find(':') == std::string::npos;
  require(check(std::string(schemes[(flags >> 2) % 4]) + encode(pair)) == pairUsable);
  if (!pair.empty()) {
    std::size_t at = (flags >> 4) % pair.size();
    std::string changed = pair;
    changed[at] = static_cast<char>(changed[at] ^ (1 + (flags >> 6)));
    require(!check("Basic " + encode(changed)));
    require(!check("Basic " + encode(pair.substr(0, pair.size() - 1))));
  }
  return 0;
}
