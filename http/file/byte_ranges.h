// SPDX-License-Identifier: Apache-2.0
#pragma once
// The "Range" request header for byte ranges (RFC 9110 section 14.1-14.2).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct ByteRange {
  std::uint64_t Start = 0;
  std::uint64_t Length = 0;
};

struct RangeSet {
  enum Kind {
    Ignore,         // no usable Range header: serve the whole representation
    Satisfiable,    // Ranges holds one or more ranges clipped to the size
    Unsatisfiable,  // answer 416 with "Content-Range: bytes */SIZE"
  };
  Kind Result = Ignore;
  std::vector<ByteRange> Ranges;
};

// The most ranges one Range header may ask for. Each becomes a part of a
// multipart reply, with a head of its own to make and send: a header with
// more is ignored and the whole representation sent instead.
constexpr std::size_t rangeLimit = 200;

// Parses `header` ("bytes=0-99,200-,-50") against a representation of `size`
// bytes. A header with another unit or invalid syntax is ignored, as RFC 9110
// allows. Ranges that start beyond the end are dropped; when none is left the
// set is unsatisfiable. RFC 9110 section 14.2 lets a server ignore range sets
// it finds abusive, and these are: more than rangeLimit ranges, and ranges
// that overlap (the same bytes asked for again). So a reply is never longer
// than the representation plus the heads of at most rangeLimit parts.
RangeSet parseByteRanges(std::string_view header, std::uint64_t size);

// "bytes FIRST-LAST/SIZE", the Content-Range of `range` in a representation
// of `size` bytes.
std::string contentRange(const ByteRange& range, std::uint64_t size);

}  // namespace http
