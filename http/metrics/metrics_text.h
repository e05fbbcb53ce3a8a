// SPDX-License-Identifier: Apache-2.0
#pragma once
// The Prometheus text exposition format (version 0.0.4): families of
// samples, each led by its # HELP and # TYPE lines. Pure formatting; what
// the numbers are is http/metrics/metrics.h's business.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace http::metrics {

using Label = std::pair<std::string_view, std::string_view>;
using Labels = std::initializer_list<Label>;

// A histogram as scraped: per bucket the observations at or below its
// bound (not yet cumulative), then those above the last bound; the sum in
// the family's unit.
struct HistogramSnapshot {
  std::span<const double> Bounds;
  std::span<const std::uint64_t> Counts;  // Bounds.size() + 1 entries
  double Sum = 0;
};

class TextWriter {
 public:
  // Starts a family; `type` is "counter", "gauge" or "histogram". Every
  // sample of the family must follow before the next family starts.
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, Labels labels, std::uint64_t value);
  void sample(std::string_view name, Labels labels, double value);
  // The _bucket (cumulative, "+Inf" last), _sum and _count lines of one
  // histogram series.
  void histogram(std::string_view name, Labels labels, const HistogramSnapshot& h);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void head(std::string_view name, std::string_view suffix, Labels labels, const Label* extra = nullptr);
  std::string out_;
};

// A number as the format writes it: the shortest text that reads back to
// the same double; "+Inf", "-Inf", "NaN" for the others.
std::string formatValue(double v);

}  // namespace http::metrics
