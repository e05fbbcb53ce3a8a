// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <ctime>
#include <string>
#include <vector>

#include "server/handlers.h"
#include "tests/server/reply_body.h"
#include "server/settings.h"
#include "server/templates.h"

using namespace tidewatch;

namespace {

// Tests page(), which renders the status page for the file at the global pcapPath: its size, the
// time since it last changed and a download link, or a waiting notice. The fixture points pcapPath
// into a fresh temporary directory, writeCapture() puts a file of chosen size and age there, and
// get() calls the handler directly. page() can reuse an earlier look at the file, so the later
// tests control each request's arrival time and check when a change must show and when it need
// not.
const std::string downloadLink = "<a href=\"/monitoring/capture.pcap\" download>download capture.pcap \xE2\x86\x92</a>";
// Stops just before the age, so a test can append an exact one or search for the prefix alone when
// the age is not fixed.
const std::string captured = "<p>captured since boot \xC2\xB7 last packet ";

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    buildPages();
    char dir[] = "/tmp/page_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    pcapPath = dir_ + "/capture.pcap";
  }
  // rmdir removes only an empty directory, so a test that creates anything besides the file at
  // pcapPath has to delete it itself.
  void TearDown() override {
    ::unlink(pcapPath.c_str());
    ::rmdir(dir_.c_str());
    pcapPath.clear();
  }

  // A capture of `bytes` bytes last modified `age` seconds before now.
  void writeCapture(std::size_t bytes, double age) {
    int fd = ::open(pcapPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string content(bytes, 'x');
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Working in whole nanoseconds keeps the split below in range. With now at 1000.5 s and an age
    // of 89.75, the result is 910.75 s, stored as 910 seconds and 750,000,000 nanoseconds.
    const long long nanos = now.tv_sec * 1'000'000'000LL + now.tv_nsec - static_cast<long long>(age * 1e9);
    const timespec times[2] = {{nanos / 1'000'000'000, nanos % 1'000'000'000},
                               {nanos / 1'000'000'000, nanos % 1'000'000'000}};
    // Has to come after the write, which would itself set the modification time to now.
    ASSERT_EQ(::utimensat(AT_FDCWD, pcapPath.c_str(), times, 0), 0);
  }

  // The default arrival is the largest possible value, which stands for unknown and makes page()
  // look at the file afresh. Tests of the reuse pass a real clock value instead.
  static http::ResponseWriter get(const std::string& path, const std::string& method = "GET",
                                  std::uint64_t arrival = std::numeric_limits<std::uint64_t>::max()) {
    http::Request r;
    r.Method = method;
    r.Path = path;
    r.ArrivedAt = arrival;
    http::ResponseWriter w;
    page(w, r);
    return w;
  }

  std::string dir_;
};

TEST_F(PageTest, OnlyTheRootAndMonitoringArePages) {
  // Paths match exactly: a trailing slash, another case or a longer path is a 404, and so is the
  // empty path.
  for (std::string path : {"/monitoring/", "/index.html", "/Monitoring", "/monitoring/x", "//", ""}) {
    http::ResponseWriter w = get(path);
    EXPECT_EQ(w.status(), 404) << path;
    EXPECT_EQ(memoryBody(w), "404 page not found\n") << path;
    EXPECT_EQ(w.header().get("Content-Type"), "text/plain; charset=utf-8") << path;
  }
  // The handler treats all four methods alike; even for HEAD it fills in the body.
  for (std::string method : {"GET", "POST", "DELETE", "HEAD"}) {
    for (std::string path : {"/", "/monitoring"}) {
      http::ResponseWriter w = get(path, method);
      EXPECT_EQ(w.status(), 200) << method << " " << path;
      EXPECT_EQ(w.header().get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_NE(memoryBody(w).find("<p>waiting for traffic</p>"), std::string::npos) << method << " " << path;
    }
  }
}

// No file exists here, so neither page shows an age that could advance between the two calls.
TEST_F(PageTest, RootAndMonitoringAreTheSamePage) { EXPECT_EQ(memoryBody(get("/")), memoryBody(get("/monitoring"))); }

TEST_F(PageTest, ShowsTheCaptureStatus) {
  struct Case {
    std::string Label;
    int Bytes;  // < 0: no file
    std::vector<std::string> Present;
    std::vector<std::string> Absent;
  };
  // A missing and an empty file both show 0 B; what tells them apart is the waiting notice against
  // the age and the link.
  const Case cases[] = {
      {"no file", -1, {"<h1>0 B</h1>", "<p>waiting for traffic</p>"}, {"captured since boot", downloadLink}},
      {"empty file", 0, {"<h1>0 B</h1>", captured + "1m30s ago</p>", downloadLink}, {"waiting"}},
      {"2 KiB", 2048, {"<h1>2.0 KiB</h1>", captured + "1m30s ago</p>", downloadLink}, {"waiting"}},
  };
  for (const auto& c : cases) {
    ::unlink(pcapPath.c_str());
    // A quarter second short of 90 s, so a slow machine still reads 1m30s.
    if (c.Bytes >= 0) writeCapture(c.Bytes, 89.75);
    http::ResponseWriter w = get("/");
    const std::string html = memoryBody(w);
    EXPECT_EQ(w.status(), 200) << c.Label;
    for (const auto& s : c.Present) EXPECT_NE(html.find(s), html.npos) << c.Label << ": " << s << "\n" << html;
    for (const auto& s : c.Absent) EXPECT_EQ(html.find(s), html.npos) << c.Label << ": " << s << "\n" << html;
  }
}

// Whatever at the path answers a status query is ready, whatever its kind,
// and shows its size; only a failed query (nothing there, a missing
// directory on the way) is "waiting". The download still refuses what it
// cannot serve.
TEST_F(PageTest, AnyObjectWithAStatusIsReady) {
  struct Case {
    const char* Kind;
    std::function<void(const std::string&)> Make;
    // Each kind brings its own removal, because unlink does not delete a directory. The path must
    // be free again before the next case creates its object.
    std::function<void(const std::string&)> Remove;
  };
  const Case cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       [](const std::string& p) { ::unlink(p.c_str()); }},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
       [](const std::string& p) { ::rmdir(p.c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Kind);
    c.Make(pcapPath);
    struct stat st {};
    // The expected size comes from stat, since the size of a directory depends on the file system.
    // This also stops the test if Make failed, as an ASSERT inside the lambda returns only from
    // the lambda.
    ASSERT_EQ(::stat(pcapPath.c_str(), &st), 0);
    const std::string html = memoryBody(get("/"));
    c.Remove(pcapPath);
    EXPECT_NE(html.find("<h1>" + size(st.st_size) + "</h1>"), html.npos) << html;
    EXPECT_NE(html.find(captured), html.npos) << html;
    EXPECT_NE(html.find(downloadLink), html.npos) << html;
    EXPECT_EQ(html.find("waiting for traffic"), html.npos) << html;
  }
  // Here the parent directory is missing, so the status query fails although the fixture's own
  // directory exists.
  pcapPath = dir_ + "/missing/capture.pcap";
  EXPECT_NE(memoryBody(get("/")).find("waiting for traffic"), std::string::npos);
}

// Pages are reused while nothing they show has changed; a change of any
// shown value alone must show up.
TEST_F(PageTest, EveryChangeOfTheFileShowsOnTheNextView) {
  // Each step changes one thing: first the age, then the size at the same age, then whether the
  // file exists. A reuse check that ignored one of them would return the previous page.
  writeCapture(2048, 89.75);
  EXPECT_NE(memoryBody(get("/")).find(captured + "1m30s ago</p>"), std::string::npos);
  writeCapture(2048, 3599.75);
  EXPECT_NE(memoryBody(get("/")).find(captured + "1h0m0s ago</p>"), std::string::npos);
  writeCapture(3072, 3599.75);
  EXPECT_NE(memoryBody(get("/")).find("<h1>3.0 KiB</h1>"), std::string::npos);
  ::unlink(pcapPath.c_str());
  EXPECT_NE(memoryBody(get("/")).find("waiting for traffic"), std::string::npos);
}

// A request that arrived before the file was last looked at may be answered
// from that look; one that arrived after it gets a fresh look.
TEST_F(PageTest, RequestsThatArrivedTogetherShareOneLook) {
  writeCapture(2048, 10);
  // Moves the clock on, so that a look made by an earlier test cannot serve this arrival time.
  http::InputClock::tick();
  const std::uint64_t together = http::InputClock::now();
  EXPECT_NE(memoryBody(get("/", "GET", together)).find("<h1>2.0 KiB</h1>"), std::string::npos);
  writeCapture(4096, 10);
  // The file already holds 4096 bytes, but this request carries the same arrival time as the one
  // before, so it is answered from that look and still shows 2.0 KiB.
  EXPECT_NE(memoryBody(get("/", "GET", together)).find("<h1>2.0 KiB</h1>"), std::string::npos);
  http::InputClock::tick();
  EXPECT_NE(memoryBody(get("/", "GET", http::InputClock::now())).find("<h1>4.0 KiB</h1>"), std::string::npos);
  writeCapture(1024, 10);
  // No tick precedes this call; the default arrival alone forces the fresh look.
  EXPECT_NE(memoryBody(get("/")).find("<h1>1.0 KiB</h1>"), std::string::npos) << "arrival unknown: always looks";
}

// Replies hold the page itself, not a copy of it; one that is still waiting
// on its client keeps the page it was given once a newer one replaces it.
TEST_F(PageTest, RepliesShareThePageAndKeepTheirOwn) {
  writeCapture(2048, 10);
  http::InputClock::tick();
  const std::uint64_t together = http::InputClock::now();
  http::ResponseWriter first = get("/", "GET", together);
  http::ResponseWriter second = get("/", "GET", together);
  // One body piece per reply means the page was not split up, and it makes the index 0 used below
  // valid.
  ASSERT_EQ(first.body().size(), 1u);
  ASSERT_EQ(second.body().size(), 1u);
  EXPECT_NE(first.body()[0].Source, nullptr);
  // Equal pointers prove the sharing; comparing the text would also pass for two separate copies.
  EXPECT_EQ(first.body()[0].Source, second.body()[0].Source);
  EXPECT_EQ(first.bodySize(), memoryBody(first).size());
  writeCapture(4096, 10);
  http::InputClock::tick();
  EXPECT_NE(memoryBody(get("/", "GET", http::InputClock::now())).find("<h1>4.0 KiB</h1>"), std::string::npos);
  // The first reply is read again after a newer page was rendered: its Source must still hold the
  // old text.
  EXPECT_NE(memoryBody(first).find("<h1>2.0 KiB</h1>"), std::string::npos);
}

TEST_F(PageTest, FollowsSymlinks) {
  // 1536 bytes is 1.5 KiB. A query on the link itself would report the length of the path stored
  // in it.
  writeCapture(1536, 0);
  const std::string link = dir_ + "/link.pcap";
  ASSERT_EQ(::symlink(pcapPath.c_str(), link.c_str()), 0);
  const std::string target = pcapPath;
  pcapPath = link;
  const std::string html = memoryBody(get("/"));
  ::unlink(link.c_str());
  // Put back so that TearDown deletes the real file; with the link already gone, the directory is
  // then empty and can be removed.
  pcapPath = target;
  EXPECT_NE(html.find("<h1>1.5 KiB</h1>"), std::string::npos) << html;
}

}  // namespace
