/*
 * Turns a Range header and a representation's size into the byte ranges to serve, or into a
 * verdict to ignore the header or answer 416. The header is split at commas, and each element
 * passes through parseSpec for syntax, then clip for the size. A syntax error discards the whole
 * header, while a well-formed range outside the size merely drops out. The overlap check runs
 * last, on the clipped ranges, and contentRange later formats one of them for a reply.
 */
#include "http/byte_ranges.h"

#include <algorithm>
#include <optional>

namespace http {
namespace {

bool isOws(char c) { return c == ' ' || c == '\t'; }

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && isOws(s.front())) s.remove_prefix(1);
  while (!s.empty() && isOws(s.back())) s.remove_suffix(1);
  return s;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// A non-empty run of digits that fits in 64 bits.
std::optional<std::uint64_t> parseNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. With 1844674407370955161 so far, a next
    // digit 5 gives exactly UINT64_MAX and passes, while 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// One range-spec as written, before it meets the representation's size.
struct Spec {
  std::optional<std::uint64_t> First;  // absent for a suffix range
  std::optional<std::uint64_t> Last;   // absent for "a-" and for a suffix range
  std::uint64_t SuffixLength = 0;
};

// "0-99" sets First and Last, "200-" leaves Last empty and "-50" sets only SuffixLength. A lone
// "-" fails because parseNumber refuses empty text, and "1-2-3" because the second dash is no
// digit.
std::optional<Spec> parseSpec(std::string_view text) {
  auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view before = text.substr(0, dash);
  std::string_view after = text.substr(dash + 1);
  Spec spec;
  if (before.empty()) {
    auto suffix = parseNumber(after);
    if (!suffix) return std::nullopt;
    spec.SuffixLength = *suffix;
    return spec;
  }
  spec.First = parseNumber(before);
  if (!spec.First) return std::nullopt;
  if (!after.empty()) {
    spec.Last = parseNumber(after);
    if (!spec.Last || *spec.Last < *spec.First) return std::nullopt;
  }
  return spec;
}

// The part of `spec` inside a representation of `size` bytes, if any.
std::optional<ByteRange> clip(const Spec& spec, std::uint64_t size) {
  if (!spec.First) {
    if (spec.SuffixLength == 0 || size == 0) return std::nullopt;
    // Of 1000 bytes, "-50" gives Start 950 and Length 50; "-5000" gives the whole.
    std::uint64_t length = std::min(spec.SuffixLength, size);
    return ByteRange{size - length, length};
  }
  // Also catches size 0, so size - 1 below cannot wrap.
  if (*spec.First >= size) return std::nullopt;
  std::uint64_t last = spec.Last ? std::min(*spec.Last, size - 1) : size - 1;
  return ByteRange{*spec.First, last - *spec.First + 1};
}

// Whether any two ranges share a byte. Ranges that only touch do not.
bool overlap(std::vector<ByteRange> ranges) {
  // Sorts the by-value copy, so the result keeps the order the client asked for. Once sorted,
  // comparing neighbours is enough.
  std::ranges::sort(ranges, {}, &ByteRange::Start);
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    // Subtracting starts avoids a sum that could overflow. 0-99 and 100-199 give 100 < 100, no
    // overlap.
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
  std::size_t specs = 0;
  std::string_view rest = header.substr(equals + 1);
  while (true) {
    auto comma = rest.find(',');
    std::string_view element = trimOws(rest.substr(0, comma));
    if (!element.empty()) {
      auto spec = parseSpec(element);
      // Counts specs before clipping, so ranges beyond the end use up the limit too.
      if (!spec || ++specs > rangeLimit) return {};
      if (auto range = clip(*spec, size)) result.Ranges.push_back(*range);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  if (specs == 0 || overlap(result.Ranges)) return {};
  // At least one spec was valid here, so an empty list means that all of them fell outside the
  // size.
  result.Result = result.Ranges.empty() ? RangeSet::Unsatisfiable : RangeSet::Satisfiable;
  return result;
}

// The last position is inclusive, so Length must be at least 1, as clip ensures: Start 0, Length
// 100 of 1000 gives "bytes 0-99/1000".
std::string contentRange(const ByteRange& range, std::uint64_t size) {
  return "bytes " + std::to_string(range.Start) + "-" + std::to_string(range.Start + range.Length - 1) + "/" +
         std::to_string(size);
}

}  // namespace http
