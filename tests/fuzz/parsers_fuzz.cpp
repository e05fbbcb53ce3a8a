// SPDX-License-Identifier: Apache-2.0
// The HTTP layer's pure parsers: byte ranges, HTTP dates and request paths,
// with the properties each must keep whatever the input.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "http/core/http_date.h"
#include "http/core/path.h"
#include "http/file/byte_ranges.h"

namespace {

// The first input byte modulo three picks a parser, the next eight become a file size, and the
// rest is the text handed over. Each property goes through one helper that aborts when it is
// false, so a broken one ends the run as a crash whether or not NDEBUG is set.
void check(bool ok) {
  if (!ok) std::abort();
}

void fuzzRanges(std::string_view text, std::uint64_t size) {
  http::RangeSet set = http::parseByteRanges(text, size);
  std::uint64_t total = 0;
  for (const auto& r : set.Ranges) {
    check(set.Result == http::RangeSet::Satisfiable);
    // The length is compared with size - Start because Start + Length could wrap in 64 bits; the
    // subtraction cannot, once Start < size has held.
    check(r.Length > 0 && r.Start < size && r.Length <= size - r.Start);
    total += r.Length;
  }
  check(total <= size);
  check(set.Ranges.size() <= http::rangeLimit);
  // No byte is asked for twice.
  for (std::size_t i = 0; i < set.Ranges.size(); ++i) {
    for (std::size_t j = i + 1; j < set.Ranges.size(); ++j) {
      const auto& a = set.Ranges[i];
      const auto& b = set.Ranges[j];
      check(a.Start + a.Length <= b.Start || b.Start + b.Length <= a.Start);
    }
  }
  if (set.Result == http::RangeSet::Satisfiable) check(!set.Ranges.empty());
}

void fuzzDate(std::string_view text) {
  // A fixed "now" makes a two-digit year resolve alike on each run, so a saved input replays.
  if (auto t = http::parseHttpDate(text, 1700000000)) {
    // Whatever parsed must print and parse back to the same instant.
    auto again = http::parseHttpDate(http::formatHttpDate(*t), 1700000000);
    check(again && *again == *t);
  }
}

void fuzzPath(std::string_view text) {
  std::string clean = http::cleanPath(text);
  check(!clean.empty() && clean.front() == '/');
  check(http::cleanPath(clean) == clean);
  check(http::isCleanPath(text) == (clean == text));
  check(http::isCleanPath(clean));
  check(clean.find("//") == std::string::npos);
  auto back = http::unescapePath(http::escapePath(text));
  check(back && *back == text);
  (void)http::unescapePath(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  std::uint64_t fileSize = 0;
  std::memcpy(&fileSize, data + 1, 8);
  // Sizes stay below 1048576, where short digit strings often land inside the file; zero remains
  // possible.
  fileSize %= 1u << 20;
  std::string_view text(reinterpret_cast<const char*>(data) + 9, size - 9);
  switch (data[0] % 3) {
    case 0: fuzzRanges(text, fileSize); break;
    case 1: fuzzDate(text); break;
    default: fuzzPath(text); break;
  }
  return 0;
}
