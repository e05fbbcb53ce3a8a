// SPDX-License-Identifier: Apache-2.0
#include "http/file/byte_ranges.h"

#include <algorithm>
#include <optional>

#include "http/core/ascii.h"

namespace http {
namespace {

// A non-empty run of digits that fits in 64 bits.
std::optional<std::uint64_t> parseNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// One item of a Range header ("0-99", "500-", "-50") as written, before it
// meets the representation's size.
struct RangeItem {
  std::optional<std::uint64_t> First;  // absent for a suffix range
  std::optional<std::uint64_t> Last;   // absent for "a-" and for a suffix range
  std::uint64_t SuffixLength = 0;
};

std::optional<RangeItem> parseRangeItem(std::string_view text) {
  auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view before = text.substr(0, dash);
  std::string_view after = text.substr(dash + 1);
  RangeItem item;
  if (before.empty()) {
    auto suffix = parseNumber(after);
    if (!suffix) return std::nullopt;
    item.SuffixLength = *suffix;
    return item;
  }
  item.First = parseNumber(before);
  if (!item.First) return std::nullopt;
  if (!after.empty()) {
    item.Last = parseNumber(after);
    if (!item.Last || *item.Last < *item.First) return std::nullopt;
  }
  return item;
}

// The part of `item` inside a representation of `size` bytes, if any.
std::optional<ByteRange> clip(const RangeItem& item, std::uint64_t size) {
  if (!item.First) {
    if (item.SuffixLength == 0 || size == 0) return std::nullopt;
    std::uint64_t length = std::min(item.SuffixLength, size);
    return ByteRange{size - length, length};
  }
  if (*item.First >= size) return std::nullopt;
  std::uint64_t last = item.Last ? std::min(*item.Last, size - 1) : size - 1;
  return ByteRange{*item.First, last - *item.First + 1};
}

// Whether any two ranges share a byte. Ranges that only touch do not.
bool overlap(std::vector<ByteRange> ranges) {
  std::ranges::sort(ranges, {}, &ByteRange::Start);
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].Start - ranges[i - 1].Start < ranges[i - 1].Length) return true;
  }
  return false;
}

}  // namespace

RangeSet parseByteRanges(std::string_view header, std::uint64_t size) {
  auto equals = header.find('=');
  if (equals == std::string_view::npos || !equalsIgnoreCase(header.substr(0, equals), "bytes")) {
    return {};
  }

  RangeSet result;
  std::size_t items = 0;
  std::string_view rest = header.substr(equals + 1);
  while (true) {
    auto comma = rest.find(',');
    std::string_view element = trimOws(rest.substr(0, comma));
    if (!element.empty()) {
      auto item = parseRangeItem(element);
      if (!item || ++items > rangeLimit) return {};
      if (auto range = clip(*item, size)) result.Ranges.push_back(*range);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  if (items == 0 || overlap(result.Ranges)) return {};
  result.Result = result.Ranges.empty() ? RangeSet::Unsatisfiable : RangeSet::Satisfiable;
  return result;
}

std::string contentRange(const ByteRange& range, std::uint64_t size) {
  return "bytes " + std::to_string(range.Start) + "-" + std::to_string(range.Start + range.Length - 1) + "/" +
         std::to_string(size);
}

}  // namespace http
