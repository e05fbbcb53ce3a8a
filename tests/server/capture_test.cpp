// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "server/handlers.h"
#include "tests/server/reply_body.h"
#include "server/settings.h"

using namespace tidewatch;

namespace {

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/capture_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    pcapPath = dir_ + "/capture.pcap";
  }
  void TearDown() override {
    if (::unlink(pcapPath.c_str()) != 0) ::rmdir(pcapPath.c_str());
    ::rmdir(dir_.c_str());
    pcapPath.clear();
  }

  static http::ResponseWriter get() {
    http::Request r;
    r.Method = "GET";
    r.Path = "/monitoring/capture.pcap";
    http::ResponseWriter w;
    capture(w, r);
    return w;
  }

  std::string dir_;
};

// Only a regular file is a capture. Whatever else sits at the path is
// answered like a missing file, at once: a FIFO must not wait for a writer
// (it would hold the event loop), and a directory has no bytes to send.
TEST_F(CaptureTest, AnythingButARegularFileIsNoCaptureYet) {
  int held = -1;
  struct Case {
    const char* Name;
    std::function<void()> Make;
  };
  const Case cases[] = {
      {"missing", [] {}},
      {"directory", [] { ASSERT_EQ(::mkdir(pcapPath.c_str(), 0700), 0); }},
      // Held open for writing (O_RDWR never waits on Linux), so even a
      // blocking open would return: what it got is still no file.
      {"fifo with a writer",
       [&held] {
         ASSERT_EQ(::mkfifo(pcapPath.c_str(), 0600), 0);
         held = ::open(pcapPath.c_str(), O_RDWR | O_CLOEXEC);
         ASSERT_GE(held, 0);
         ASSERT_EQ(::write(held, "bytes", 5), 5);
       }},
      {"socket",
       [&held] {
         held = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(pcapPath.size(), sizeof addr.sun_path);
         std::memcpy(addr.sun_path, pcapPath.c_str(), pcapPath.size() + 1);
         ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ASSERT_EQ(::listen(held, 1), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Make();
    http::ResponseWriter w = get();
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(memoryBody(w), "no capture yet\n");
    EXPECT_EQ(w.header().get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(w.header().has("Content-Disposition"));
    if (held >= 0) ::close(held);
    held = -1;
    if (::unlink(pcapPath.c_str()) != 0) ::rmdir(pcapPath.c_str());
  }
}

TEST_F(CaptureTest, RegularFileIsServed) {
  int fd = ::open(pcapPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "pcap", 4), 4);
  ::close(fd);
  http::ResponseWriter w = get();
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header().get("Content-Type"), "application/vnd.tcpdump.pcap");
  EXPECT_EQ(w.header().get("Content-Disposition"), "attachment; filename=\"capture.pcap\"");
  EXPECT_EQ(w.bodySize(), 4u);
}

}  // namespace
