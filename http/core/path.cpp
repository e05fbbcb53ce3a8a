// SPDX-License-Identifier: Apache-2.0
#include "http/core/path.h"

#include <vector>

namespace http {
namespace {

// Converts URL paths between their escaped, decoded and canonical forms. Decoding comes first and
// cleaning second, because an escaped dot or slash counts as a path character only once decoded.
// The cleaner splits the path on slashes and keeps the surviving segments as a stack, while the
// checker applies the same rules in one pass without allocating.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool keptVerbatim(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~/:@!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> unescapePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // The "%" and two digits must all be there: "%4" at the end leaves 2 bytes and fails.
    if (raw.size() - i < 3) return std::nullopt;
    int high = hexValue(raw[i + 1]);
    int low = hexValue(raw[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, a "/" that later steps can't tell from a literal one.
    out.push_back(static_cast<char>(high * 16 + low));
    // Skips the two digits; the loop's own ++i steps over the "%".
    i += 2;
  }
  return out;
}

std::string escapePath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Unsigned, so that a byte from 0x80 up gives a table index of 8 to 15 below, not a negative
    // one.
    auto c = static_cast<unsigned char>(ch);
    if (keptVerbatim(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  // A final "." or ".." names a directory just like a final "/", so
  // "/a/." becomes "/a/" and "/a/b/.." becomes "/a/".
  bool trailingSlash = false;
  std::size_t pos = 0;
  // "<=" gives a path ending in "/" one last, empty segment, which is what sets trailingSlash; the
  // empty path gets one too and becomes "/".
  while (pos <= path.size()) {
    auto slash = path.find('/', pos);
    std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    std::string_view segment = path.substr(pos, end - pos);
    bool last = end == path.size();
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    if (last) trailingSlash = segment.empty() || segment == "." || segment == "..";
    pos = end + 1;
  }

  std::string out;
  out.reserve(path.size() + 1);
  for (auto segment : segments) {
    out.push_back('/');
    out.append(segment);
  }
  if (segments.empty() || trailingSlash) out.push_back('/');
  return out;
}

bool isCleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // Every segment after the leading "/" must be kept as it is: not empty
  // (but the last, after a trailing "/"), not "." and not "..".
  std::size_t pos = 1;
  for (;;) {
    auto slash = path.find('/', pos);
    std::string_view segment = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (segment == "." || segment == "..") return false;
    // Tested before emptiness, so the empty last segment of "/a/" passes while the one inside
    // "/a//b" fails.
    if (slash == std::string_view::npos) return true;
    if (segment.empty()) return false;
    pos = slash + 1;
  }
}

}  // namespace http
