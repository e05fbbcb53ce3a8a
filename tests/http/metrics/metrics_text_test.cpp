// SPDX-License-Identifier: Apache-2.0
#include "http/metrics/metrics_text.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>
#include <thread>

#include "http/metrics/metrics.h"

namespace http::metrics {
namespace {

// A help text has its backslashes and newlines escaped but keeps its quotes; a label value has its
// quotes escaped too. Without labels the braces go, while a label with an empty value is still
// written. The last sample is the largest 64-bit count, which a detour through double would round.
TEST(MetricsTextTest, FamiliesEscapeHelpAndLabelValues) {
  TextWriter w;
  w.family("a_total", "counter", "back\\slash and\nnewline \"kept\"");
  w.sample("a_total", {}, std::uint64_t{0});
  w.sample("a_total", {{"x", "q\"\\\n"}, {"y", ""}}, std::uint64_t{18446744073709551615u});
  EXPECT_EQ(w.text(),
            "# HELP a_total back\\\\slash and\\nnewline \"kept\"\n"
            "# TYPE a_total counter\n"
            "a_total 0\n"
            "a_total{x=\"q\\\"\\\\\\n\",y=\"\"} 18446744073709551615\n");
}

// The long value needs 17 significant digits, so formatting with a fixed, smaller precision would
// fail here. Comparing texts also lets NaN be checked, which as a double never equals itself.
TEST(MetricsTextTest, ValuesReadBackExactly) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0.0, "0"},
      {0.001, "0.001"},
      {1799107702.7154965, "1799107702.7154965"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatValue(c.v), c.text) << c.text;
}

// The counts go in per bucket and come out as running totals: 2, 2+0=2, 2+0+3=5. The +Inf bucket
// therefore equals the count line.
TEST(MetricsTextTest, HistogramBucketsAreCumulativeWithInfLast) {
  const std::array<double, 2> bounds = {0.01, 1};
  const std::array<std::uint64_t, 3> counts = {2, 0, 3};  // the last is above 1
  TextWriter w;
  w.histogram("d_seconds", {{"loop", "0"}}, {bounds, counts, 7.5});
  EXPECT_EQ(w.text(),
            "d_seconds_bucket{loop=\"0\",le=\"0.01\"} 2\n"
            "d_seconds_bucket{loop=\"0\",le=\"1\"} 2\n"
            "d_seconds_bucket{loop=\"0\",le=\"+Inf\"} 5\n"
            "d_seconds_sum{loop=\"0\"} 7.5\n"
            "d_seconds_count{loop=\"0\"} 5\n");
}

// Upper bounds are inclusive: 0 and 10 fall in the first bucket, 11 and 100 in the second, and 101
// in the extra one past the last bound.
TEST(MetricsTest, HistogramPutsABoundaryValueInItsBucket) {
  Histogram<2> h;
  const std::array<std::uint64_t, 2> bounds = {10, 100};
  for (std::uint64_t v : {0u, 10u, 11u, 100u, 101u}) h.observe(bounds, v);
  EXPECT_EQ(h.Buckets[0].get(), 2u);
  EXPECT_EQ(h.Buckets[1].get(), 2u);
  EXPECT_EQ(h.Buckets[2].get(), 1u);
  EXPECT_EQ(h.Sum.get(), 222u);
}

// The texts are OpenSSL's and the stream's, as the log shows them.
TEST(MetricsTest, HandshakeFailuresSortIntoTheirReasons) {
  struct Case {
    bool timedOut;
    const char* reason;
    HandshakeFailure want;
  } cases[] = {
      {true, "Connection timed out", HandshakeFailure::Timeout},
      {false, "error:0A000102:SSL routines::unsupported protocol", HandshakeFailure::Version},
      {false, "error:0A000065:SSL routines::no suitable key share", HandshakeFailure::Group},
      {false, "error:0A0000EB:SSL routines::no application protocol", HandshakeFailure::Alpn},
      {false, "EOF", HandshakeFailure::Closed},
      {false, "Connection reset by peer", HandshakeFailure::Closed},
      {false, "error:0A00010B:SSL routines::wrong version number", HandshakeFailure::Version},
      {false, "error:0A000126:SSL routines::unexpected eof while reading", HandshakeFailure::Closed},
      {false, "error:0A00009C:SSL routines::http request", HandshakeFailure::Other},
  };
  for (const Case& c : cases) EXPECT_EQ(classifyHandshakeFailure(c.timedOut, c.reason), c.want) << c.reason;
}

TEST(MetricsTest, ScrapeSumsEveryThreadsCounts) {
  // The leading newline and trailing space make the key match a whole sample name, not part of a
  // longer one. A missing sample gives -1, which no count can equal.
  auto value = [](const std::string& text, const std::string& key) {
    auto at = text.find("\n" + key + " ");
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + key.size() + 2));
  };
  std::string key = "tidewatch_limit_hits_total{limit=\"chunkLineLimit\"}";
  // Counts outlive a single test in this process, so only the difference is checked.
  double before = value(scrape(), key);
  count(Limit::ChunkLineLimit);
  // Joined before the scrape, so this count must still be included after its thread has ended.
  std::thread([] { count(Limit::ChunkLineLimit); }).join();
  EXPECT_EQ(value(scrape(), key), before + 2);
}

}  // namespace
}  // namespace http::metrics
