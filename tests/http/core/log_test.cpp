// SPDX-License-Identifier: Apache-2.0
#include "http/core/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

namespace {

// Pins the local zone for each test and restores the caller's afterwards,
// so other suites in the same binary see the environment they started with.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) savedTz_ = tz;
    setTz("UTC");
  }
  void TearDown() override {
    if (savedTz_) {
      setTz(savedTz_->c_str());
    } else {
      unsetenv("TZ");
      tzset();
    }
  }
  static void setTz(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> savedTz_;
};

TEST_F(LogTest, FormatsLocalTimeWithZeroPadding) {
  struct Case {
    std::time_t When;
    std::string_view Message;
    std::string Expected;
  };
  const Case cases[] = {
      {1767323045, "started", "2026/01/02 03:04:05 started\n"},
      {1797228062, "x", "2026/12/14 06:01:02 x\n"},
      {0, "", "1970/01/01 00:00:00 \n"},
      {951868799, "leap day", "2000/02/29 23:59:59 leap day\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::formatLogLine(c.When, c.Message), c.Expected) << c.When;
  }
}

TEST_F(LogTest, UsesLocalTimeZone) {
  setTz("UTC-2");  // POSIX sign: two hours east of UTC
  EXPECT_EQ(http::formatLogLine(1767323045, "m"), "2026/01/02 05:04:05 m\n");
}

TEST_F(LogTest, FatalWritesThenExitsWithStatusOne) {
  EXPECT_EXIT(http::logFatal("cannot bind"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} cannot bind\n$");
}

TEST_F(LogTest, SuppressedCountIsWrittenWhenItsSecondEnds) {
  // Start at the beginning of a second, so that all lines fall in one.
  std::time_t start = std::time(nullptr);
  while (std::time(nullptr) == start) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  testing::internal::CaptureStderr();
  for (int i = 0; i < http::diagnosticsPerSecond + 3; ++i) http::logDiagnostic("handshake failed");
  // No later diagnostic comes: the count must still be written.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  std::string out = testing::internal::GetCapturedStderr();
  std::size_t lines = 0;
  for (char c : out) lines += c == '\n';
  EXPECT_EQ(lines, static_cast<std::size_t>(http::diagnosticsPerSecond) + 1) << out;
  EXPECT_NE(out.find(" http: 3 similar diagnostics suppressed\n"), std::string::npos) << out;
}

}  // namespace
