// SPDX-License-Identifier: Apache-2.0
#include "http/metrics/metrics_text.h"

#include <charconv>
#include <cmath>

namespace http::metrics {
namespace {

// Help text escapes backslash and newline; label values also the quote.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  // Goes byte by byte; UTF-8 text passes unchanged, since no byte of a multi-byte character equals
  // one of these ASCII ones.
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (quote && c == '"')
      out += "\\\"";
    else
      out += c;
  }
}

// The first label opens the brace and later ones follow a comma; head() closes it. Only the value
// is escaped, so the label's name must already be valid.
void appendLabel(std::string& out, const Label& l, bool& first) {
  out += first ? '{' : ',';
  first = false;
  out.append(l.first);
  out += "=\"";
  appendEscaped(out, l.second, true);
  out += '"';
}

}  // namespace

// Gives the shortest digits that read back as the same double, such as 0.025, whatever the locale.
// NaN and the infinities are handled first because to_chars spells them differently from the text
// format.
std::string formatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, ec == std::errc() ? end : buf);
}

void TextWriter::family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_.append(name);
  out_ += ' ';
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_.append(name);
  out_ += ' ';
  out_.append(type);
  out_ += '\n';
}

// `extra` goes after the other labels, as in name_bucket{loop="0",le="0.001"}. With no labels at
// all, no braces are written.
void TextWriter::head(std::string_view name, std::string_view suffix, Labels labels, const Label* extra) {
  out_.append(name);
  out_.append(suffix);
  bool first = true;
  for (const Label& l : labels) appendLabel(out_, l, first);
  if (extra) appendLabel(out_, *extra, first);
  if (!first) out_ += '}';
  out_ += ' ';
}

void TextWriter::sample(std::string_view name, Labels labels, std::uint64_t value) {
  head(name, "", labels);
  out_ += std::to_string(value);
  out_ += '\n';
}

void TextWriter::sample(std::string_view name, Labels labels, double value) {
  head(name, "", labels);
  out_ += formatValue(value);
  out_ += '\n';
}

// Turns each bucket's own count into the running totals the format wants: counts 2, 3, 1 over two
// bounds are written as 2, 5 and, for +Inf, 6, which is also _count.
void TextWriter::histogram(std::string_view name, Labels labels, const HistogramSnapshot& h) {
  std::uint64_t running = 0;
  for (std::size_t i = 0; i <= h.Bounds.size(); ++i) {
    // A bucket missing from Counts adds 0, so a short array is never read past its end.
    running += i < h.Counts.size() ? h.Counts[i] : 0;
    std::string bound = i < h.Bounds.size() ? formatValue(h.Bounds[i]) : "+Inf";
    Label le{"le", bound};
    head(name, "_bucket", labels, &le);
    out_ += std::to_string(running);
    out_ += '\n';
  }
  head(name, "_sum", labels);
  out_ += formatValue(h.Sum);
  out_ += '\n';
  head(name, "_count", labels);
  out_ += std::to_string(running);
  out_ += '\n';
}

}  // namespace http::metrics
