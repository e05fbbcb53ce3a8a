// SPDX-License-Identifier: Apache-2.0
#include "server/templates.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "http/core/response_writer.h"
#include "tests/server/reply_body.h"

using namespace tidewatch;

namespace {

// Checks how byte counts are formatted, how page templates are built and how they render into a
// reply. buildPages installs one set of templates for the whole process and render looks pages up
// in it by name, so a test must build its set before it renders. From there the HTML goes through
// sendHtml into a ResponseWriter, and memoryBody reads it back. Failed renders show up as log
// lines on stderr, which renderLogged captures.
constexpr std::int64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;

// Renders into a reply as the status page does: whatever was produced,
// even by a failed execution, goes out.
void renderReply(http::ResponseWriter& w, std::string_view name, View view) {
  std::string html;
  render(name, view, html);
  sendHtml(w, html);
}

// Renders with stderr captured; returns the log lines written meanwhile.
std::vector<std::string> renderLogged(http::ResponseWriter& w, std::string_view name, View view) {
  ::testing::internal::CaptureStderr();
  // Rendering has to happen between the two capture calls, which must stay paired: gtest allows
  // one stderr capturer at a time.
  renderReply(w, name, view);
  std::string err = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  // A line counts once its newline is found, so "a\nb" yields just "a" and a tail without a
  // newline is dropped.
  for (std::size_t start = 0, end; (end = err.find('\n', start)) != err.npos; start = end + 1) {
    lines.push_back(err.substr(start, end - start));
  }
  return lines;
}

// The message part of a log line, after "YYYY/MM/DD HH:MM:SS ".
std::string message(const std::string& line) { return line.size() > 20 ? line.substr(20) : ""; }

// Counts below 1024, negative ones included, print as whole bytes. INT64_MIN has a row because its
// negation does not fit in int64_t. The unit is picked from the raw count before rounding, and
// INT64_MAX shows the top end: 2^63 - 1 over 2^30 rounds to 2^33, which is 8589934592.0.
TEST(SizeTest, FormatsByteCounts) {
  struct Case {
    std::int64_t N;
    std::string Expected;
  };
  const Case cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {-5, "-5 B"},
      {INT64_MIN, "-9223372036854775808 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1280, "1.2 KiB"},  // 1.25 exactly: the tie goes to the even digit
      {1792, "1.8 KiB"},  // 1.75 exactly
      {2816, "2.8 KiB"},  // 2.75 exactly
      {1075, "1.0 KiB"},  // 1.0498..., below the half
      {2047, "2.0 KiB"},
      {MiB - 1, "1024.0 KiB"},  // stays in the smaller unit, rounded afterwards
      {MiB, "1.0 MiB"},
      {MiB * 9 / 4, "2.2 MiB"},  // 2.25 exactly
      {GiB - 1, "1024.0 MiB"},
      {GiB, "1.0 GiB"},
      {GiB * 1024, "1024.0 GiB"},  // no unit above GiB
      {INT64_MAX, "8589934592.0 GiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(size(c.N), c.Expected) << c.N;
}

// The numbers in the messages are byte offsets into the source: in "<h1>{{Size</h1>" the tag opens
// at 4, after the four bytes of "<h1>". A function can be used only as a plain section around a
// field name, so a bare tag, an inverted section and a nested tag are all refused.
TEST(TemplateSetDeathTest, BrokenTemplatesAbortTheBuild) {
  struct Case {
    std::string_view Source;
    std::string Error;  // a regular expression for stderr
  };
  const Case cases[] = {
      {"{{#Ready}}<h1>", "template: t.html: Unclosed section \"Ready\""},
      {"<h1>{{Size</h1>", "template: t.html: Unclosed tag at 4"},
      {"{{#bytes}}Size{{/bytes}}", "function \"bytes\" not defined at 0"},
      {"{{#Ready}}{{ago}}{{/Ready}}", "function \"ago\" must be called as"},
      {"{{^size}}Size{{/size}}", "function \"size\" must be called as"},
      {"{{#size}}{{Size}}{{/size}}", "function \"size\" must be called as"},
      {"{{> other.html}}", "partial \"other.html\" is not supported"},
  };
  for (const auto& c : cases) {
    const EmbeddedFile files[] = {{"t.html", c.Source}};
    // The build runs in a child process that is expected to die, so the set installed in this
    // process does not change.
    EXPECT_DEATH(buildPages(files), c.Error) << c.Source;
  }
  // An explicitly empty list is an error, unlike the call without arguments, which builds the
  // built-in pages. The star is escaped because the expected text is a regular expression.
  EXPECT_DEATH(buildPages({}), "template: web/\\*.html: pattern matches no files");
}

// Runs each test against a set of its own, then puts the built-in one back.
class RenderTest : public ::testing::Test {
 protected:
  // The single page is named t.html, the name the tests of this fixture render it by.
  void use(std::string_view source) {
    const EmbeddedFile files[] = {{"t.html", source}};
    buildPages(files);
  }
  // Runs even when an ASSERT has ended the test early, so a test's own set cannot leak into the
  // next one.
  void TearDown() override { buildPages(); }
};

TEST_F(RenderTest, UnknownNameSendsAnEmptyPageAndLogsOnce) {
  buildPages();
  http::ResponseWriter w;
  const auto lines = renderLogged(w, "missing.html", {});
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header().get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(memoryBody(w), "");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(message(lines[0]), "render missing.html: template \"missing.html\" is not defined");
}

TEST_F(RenderTest, ReplacesTheContentType) {
  use("x");
  http::ResponseWriter w;
  w.header().set("Content-Type", "text/plain");
  renderReply(w, "t.html", {});
  // A count of one proves the old value was replaced; a second Content-Type added beside it would
  // give two.
  EXPECT_EQ(w.header().fields().size(), 1u);
  EXPECT_EQ(w.header().get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(memoryBody(w), "x");
}

TEST_F(RenderTest, EscapesValuesAndCallsFunctionsOnFields) {
  // The text inside a function section names a field, with the blanks around it ignored. The same
  // Bytes value therefore shows as "1.5 KiB" through size and as 1536 on its own.
  use("{{Name}}|{{#Ready}}yes{{/Ready}}{{^Ready}}no{{/Ready}}|{{#size}} Bytes {{/size}}|{{Bytes}}");
  const Field view[] = {{"Name", std::string_view("<a href='x'>&\"")}, {"Ready", false}, {"Bytes", std::int64_t{1536}}};
  http::ResponseWriter w;
  EXPECT_TRUE(renderLogged(w, "t.html", view).empty());
  EXPECT_EQ(memoryBody(w), "&lt;a href=&apos;x&apos;&gt;&amp;&quot;|no|1.5 KiB|1536");
}

// Output stops at the failing tag: "done\n" before it is kept, while the newline after it never
// reaches the body. The status is still 200, so the log line is the only sign of the failure.
TEST_F(RenderTest, FailedExecutionLogsAndKeepsWhatWasWritten) {
  struct Case {
    std::string_view Source;
    std::string Log;
  };
  const Case cases[] = {
      {"done\n{{#size}}Name{{/size}}\n", "render t.html: size of Name: argument of the wrong type"},
      {"done\n{{#ago}}Missing{{/ago}}\n", "render t.html: ago: no field \"Missing\" in the view"},
      {"done\n{{When}}\n", "render t.html: field \"When\" is a timestamp; show it through a function"},
  };
  const Field view[] = {{"Name", std::string_view("n")}, {"When", Timestamp{}}};
  for (const auto& c : cases) {
    use(c.Source);
    http::ResponseWriter w;
    const auto lines = renderLogged(w, "t.html", view);
    EXPECT_EQ(w.status(), 200) << c.Source;
    EXPECT_EQ(memoryBody(w), "done\n") << c.Source;
    ASSERT_EQ(lines.size(), 1u) << c.Source;
    EXPECT_EQ(message(lines[0]), c.Log);
  }
}

// The built-in page, rendered straight from a view record.
class IndexPageTest : public ::testing::Test {
 protected:
  void SetUp() override { buildPages(); }
  static std::string page(bool ready, std::int64_t bytes, Timestamp updated) {
    const Field view[] = {{"Ready", ready}, {"Size", bytes}, {"Updated", updated}};
    http::ResponseWriter w;
    renderReply(w, "index.html", view);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.header().get("Content-Type"), "text/html; charset=utf-8");
    return memoryBody(w);
  }
  // Nanoseconds are carried over so the age is s whole seconds plus the time until rendering; 90
  // is expected to read "1m30s".
  static Timestamp secondsAgo(std::int64_t s) {
    const Timestamp now = timeNow();
    return {now.Seconds - s, now.Nanoseconds};
  }
};

constexpr std::string_view downloadLink =
    "<p><a href=\"/monitoring/capture.pcap\" download>download capture.pcap \xE2\x86\x92</a></p>";

TEST_F(IndexPageTest, Head) {
  const std::string html = page(false, 0, {});
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(html.rfind("<!doctype html>\n<html lang=\"en\">\n<head>\n", 0), 0u);
  for (std::string_view part :
       {"<meta charset=\"utf-8\">", "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
        "<title>Traffic capture</title>", "font-size: clamp(64px, 16vw, 160px);"}) {
    EXPECT_NE(html.find(part), html.npos) << part;
  }
  // Any "{{" left over would mean a tag went out unrendered.
  EXPECT_EQ(html.find("{{"), html.npos);
}

TEST_F(IndexPageTest, States) {
  struct Case {
    std::string Label;
    bool Ready;
    std::int64_t Size;
    Timestamp Updated;
    std::vector<std::string> Present;
    std::vector<std::string> Absent;
  };
  const std::string captured = "<p>captured since boot \xC2\xB7 last packet ";
  // The Absent lists prove that the other branch stayed out of the page. The "empty" row has zero
  // bytes but is ready, so it must show the download link: the branch follows Ready, not Size.
  const Case cases[] = {
      {"waiting",
       false,
       0,
       {},
       {"<h1>0 B</h1>", "<p>waiting for traffic</p>"},
       {"captured since boot", "capture.pcap", "never"}},
      {"two KiB, 90 s old",
       true,
       2048,
       secondsAgo(90),
       {"<h1>2.0 KiB</h1>", captured + "1m30s ago</p>", std::string(downloadLink)},
       {"waiting"}},
      {"empty",
       true,
       0,
       secondsAgo(5),
       {"<h1>0 B</h1>", captured + "5s ago</p>", std::string(downloadLink)},
       {"waiting"}},
  };
  for (const auto& c : cases) {
    const std::string html = page(c.Ready, c.Size, c.Updated);
    for (const auto& s : c.Present) EXPECT_NE(html.find(s), html.npos) << c.Label << ": " << s << "\n" << html;
    for (const auto& s : c.Absent) EXPECT_EQ(html.find(s), html.npos) << c.Label << ": " << s << "\n" << html;
  }
}

}  // namespace
