// SPDX-License-Identifier: Apache-2.0
#pragma once
// ASCII helpers for protocol text, where letter case and white space follow
// the RFCs' rules rather than any locale's.

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace http {

constexpr char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal but for the case of ASCII letters.
inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

// Without the optional white space (spaces and tabs) around it.
inline std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// `value` in decimal, with zeros in front up to `width` digits: the numbers
// of protocol, log and JSON text. Append its view() where it is made; it
// cannot be copied (the view points into it).
class Decimal {
 public:
  explicit Decimal(std::uint64_t value, int width = 1) {
    char* end = digits_ + sizeof digits_;
    begin_ = end;
    do {
      *--begin_ = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0 || (end - begin_ < width && begin_ > digits_));
  }
  Decimal(const Decimal&) = delete;
  Decimal& operator=(const Decimal&) = delete;
  std::string_view view() const { return {begin_, static_cast<std::size_t>(digits_ + sizeof digits_ - begin_)}; }

 private:
  char digits_[24];
  char* begin_;
};

}  // namespace http
