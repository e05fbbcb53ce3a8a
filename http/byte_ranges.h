#pragma once
// The "Range" request header for byte ranges (RFC 9110 section 14.1-14.2).

#include <cstdint>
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

// Parses `header` ("bytes=0-99,200-,-50") against a representation of `size`
// bytes. A header with another unit or invalid syntax is ignored, as RFC 9110
// allows. Ranges that start beyond the end are dropped; when none is left the
// set is unsatisfiable. Requests whose ranges add up to more than the whole
// size (overlaps, many tiny pieces) are ignored, so a client cannot make the
// server send more than the file several times over.
RangeSet parseByteRanges(std::string_view header, std::uint64_t size);

}  // namespace http
