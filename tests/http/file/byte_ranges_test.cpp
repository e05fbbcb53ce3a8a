// SPDX-License-Identifier: Apache-2.0
#include "http/file/byte_ranges.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

using http::RangeSet;
using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // start, length

// Range header values are parsed against a file size, and the outcome is compared as plain start
// and length pairs, which GoogleTest can compare and print. One parameterized test serves three
// tables: usable ranges, well-formed ranges that all miss the file, and headers to be ignored. The
// tests after them build longer headers in loops to reach the overlap rule and the range limit.
Pairs pairsOf(const RangeSet& set) {
  Pairs out;
  for (const auto& r : set.Ranges) out.emplace_back(r.Start, r.Length);
  return out;
}

// Ranges is empty for both Unsatisfiable and Ignore, so a parser that leaves half-collected ranges
// behind fails too.
struct Case {
  const char* Header;
  std::uint64_t Size;
  RangeSet::Kind Kind;
  Pairs Ranges;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// without it a failing case would be shown as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.Header << "\" size " << c.Size; }

class ByteRangesTest : public ::testing::TestWithParam<Case> {};

TEST_P(ByteRangesTest, Parses) {
  const Case& c = GetParam();
  RangeSet set = http::parseByteRanges(c.Header, c.Size);
  EXPECT_EQ(set.Result, c.Kind);
  // The comparison is ordered, so the ranges must come out in the sequence the header gave.
  EXPECT_EQ(pairsOf(set), c.Ranges);
}

// Both ends are inclusive, so 0-99 is 100 bytes. A suffix counts from the end: -50 of 1000 starts
// at 950, and -5000 is cut to the whole file. An end past the file is cut as well, 900-5000
// leaving 100 bytes. With 18446744073709551615, the largest 64-bit value, end - start + 1 would
// wrap to 0 unless the end is cut first.
INSTANTIATE_TEST_SUITE_P(
    Satisfiable, ByteRangesTest,
    ::testing::Values(Case{"bytes=0-99", 1000, RangeSet::Satisfiable, {{0, 100}}},
                      Case{"bytes=0-0", 1000, RangeSet::Satisfiable, {{0, 1}}},
                      Case{"bytes=999-999", 1000, RangeSet::Satisfiable, {{999, 1}}},
                      Case{"bytes=500-", 1000, RangeSet::Satisfiable, {{500, 500}}},
                      Case{"bytes=-50", 1000, RangeSet::Satisfiable, {{950, 50}}},
                      Case{"bytes=-5000", 1000, RangeSet::Satisfiable, {{0, 1000}}},
                      Case{"bytes=900-5000", 1000, RangeSet::Satisfiable, {{900, 100}}},
                      Case{"bytes=0-18446744073709551615", 10, RangeSet::Satisfiable, {{0, 10}}},
                      Case{"BYTES=0-1", 10, RangeSet::Satisfiable, {{0, 2}}},
                      // Request order is kept, not sorted.
                      Case{"bytes=200-299,0-99,-50", 1000, RangeSet::Satisfiable, {{200, 100}, {0, 100}, {950, 50}}},
                      Case{"bytes= 0-1 ,\t2-3\t", 10, RangeSet::Satisfiable, {{0, 2}, {2, 2}}},
                      Case{"bytes=, ,0-1,,", 10, RangeSet::Satisfiable, {{0, 2}}},
                      // Ranges past the end are dropped while the others stay.
                      Case{"bytes=0-1,50-60,-0", 10, RangeSet::Satisfiable, {{0, 2}}},
                      // Ranges that only touch do not overlap.
                      Case{"bytes=5-9,0-4", 10, RangeSet::Satisfiable, {{5, 5}, {0, 5}}},
                      Case{"bytes=0-9", 10, RangeSet::Satisfiable, {{0, 10}}}));

// These are well formed but reach no byte: 1000 is one past the last offset, -0 asks for nothing,
// and an empty file has nothing to give.
INSTANTIATE_TEST_SUITE_P(Unsatisfiable, ByteRangesTest,
                         ::testing::Values(Case{"bytes=1000-", 1000, RangeSet::Unsatisfiable, {}},
                                           Case{"bytes=1000-2000", 1000, RangeSet::Unsatisfiable, {}},
                                           Case{"bytes=-0", 1000, RangeSet::Unsatisfiable, {}},
                                           Case{"bytes=2000-3000,-0", 1000, RangeSet::Unsatisfiable, {}},
                                           Case{"bytes=0-0", 0, RangeSet::Unsatisfiable, {}},
                                           Case{"bytes=0-", 0, RangeSet::Unsatisfiable, {}},
                                           Case{"bytes=-1", 0, RangeSet::Unsatisfiable, {}}));

// One malformed item spoils the whole header, as in 0-1,5-4, whereas a range past the end is
// merely dropped. A number that does not fit 64 bits is malformed too, not cut to the size.
// Inclusive ends make 0-4 and 4-4 share byte 4, and with size 10 the suffix -3 means 7-9, which
// meets 6-7 at byte 7.
INSTANTIATE_TEST_SUITE_P(
    Ignored, ByteRangesTest,
    ::testing::Values(Case{"", 10, RangeSet::Ignore, {}}, Case{"bytes", 10, RangeSet::Ignore, {}},
                      Case{"bytes=", 10, RangeSet::Ignore, {}}, Case{"bytes= , ", 10, RangeSet::Ignore, {}},
                      Case{"items=0-1", 10, RangeSet::Ignore, {}}, Case{"bytes =0-1", 10, RangeSet::Ignore, {}},
                      Case{"byte=0-1", 10, RangeSet::Ignore, {}}, Case{"bytes=5-4", 10, RangeSet::Ignore, {}},
                      Case{"bytes=0-1,5-4", 10, RangeSet::Ignore, {}}, Case{"bytes=-", 10, RangeSet::Ignore, {}},
                      Case{"bytes=1", 10, RangeSet::Ignore, {}}, Case{"bytes=a-b", 10, RangeSet::Ignore, {}},
                      Case{"bytes=+1-2", 10, RangeSet::Ignore, {}}, Case{"bytes=0 - 1", 10, RangeSet::Ignore, {}},
                      Case{"bytes=1-2-3", 10, RangeSet::Ignore, {}}, Case{"bytes=--1", 10, RangeSet::Ignore, {}},
                      Case{"bytes=0-1;0-2", 10, RangeSet::Ignore, {}},
                      Case{"bytes=18446744073709551616-", 10, RangeSet::Ignore, {}},
                      Case{"bytes=0-18446744073709551616", 10, RangeSet::Ignore, {}},
                      Case{"bytes=-99999999999999999999", 10, RangeSet::Ignore, {}},
                      // More bytes than the file itself: serve it whole instead.
                      Case{"bytes=0-5,0-5", 10, RangeSet::Ignore, {}}, Case{"bytes=-10,0-", 10, RangeSet::Ignore, {}},
                      // Overlapping ranges, however small their total: the whole file.
                      Case{"bytes=0-4,3-7", 10, RangeSet::Ignore, {}}, Case{"bytes=0-4,4-4", 10, RangeSet::Ignore, {}},
                      Case{"bytes=6-7,0-1,-3", 10, RangeSet::Ignore, {}},
                      Case{"bytes=0-0,0-0", 100, RangeSet::Ignore, {}}));

TEST(ByteRanges, ManyTinyRangesAddingUpPastTheSizeAreIgnored) {
  std::string header = "bytes=0-0";
  // This makes eleven one-byte ranges, whose total just fits a size of 11 and exceeds a size of
  // 10.
  for (int i = 0; i < 10; ++i) header += ",0-0";
  // Even where they would fit, asking for the same byte again is overlap.
  EXPECT_EQ(http::parseByteRanges(header, 11).Result, RangeSet::Ignore);
  EXPECT_EQ(http::parseByteRanges(header, 10).Result, RangeSet::Ignore);
}

// Up to rangeLimit ranges make a multipart reply; past it, however small
// and distinct the ranges, the header is ignored and the whole file sent.
// Ranges past the end count too: the limit bounds the parsing as well.
TEST(ByteRanges, MoreRangesThanTheLimitAreIgnored) {
  // Range i is the single byte 2 * i, as in 0-0,2-2,4-4. The gaps rule out overlap, so only the
  // count can get the header ignored.
  auto ranges = [](std::size_t count) {
    std::string header = "bytes=";
    for (std::size_t i = 0; i < count; ++i) {
      std::string at = std::to_string(2 * i);
      header += (i ? "," : "") + at + "-" + at;
    }
    return header;
  };
  // The file is large enough to hold all the generated ranges, so none is dropped before the count
  // is compared.
  const std::uint64_t size = 1'000'000;
  RangeSet atLimit = http::parseByteRanges(ranges(http::rangeLimit), size);
  EXPECT_EQ(atLimit.Result, RangeSet::Satisfiable);
  EXPECT_EQ(atLimit.Ranges.size(), http::rangeLimit);
  EXPECT_EQ(http::parseByteRanges(ranges(http::rangeLimit + 1), size).Result, RangeSet::Ignore);
  // The extra range starts past the end. If dropped ranges did not count, the rest would be
  // exactly at the limit and the result Satisfiable.
  EXPECT_EQ(http::parseByteRanges(ranges(http::rangeLimit) + ",2000000-", size).Result, RangeSet::Ignore);
  // 400 KB of header asking 100,000 times for the same ten bytes.
  std::string flood = "bytes=0-9";
  // The loop starts at 1 because the string already holds one range. Comparing all pairs would
  // take about five billion steps, so a parser that collected everything before checking the limit
  // would stall here.
  for (int i = 1; i < 100'000; ++i) flood += ",0-9";
  EXPECT_EQ(http::parseByteRanges(flood, size).Result, RangeSet::Ignore);
}

}  // namespace
