// SPDX-License-Identifier: Apache-2.0
#include "http/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace http {

std::string formatLogLine(std::time_t when, std::string_view message) {
  std::tm local{};
  localtime_r(&when, &local);
  char prefix[64];
  int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
                        local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(prefix, n > 0 ? static_cast<std::size_t>(n) : 0);
  line.reserve(line.size() + message.size() + 1);
  line.append(message);
  line.push_back('\n');
  return line;
}

void logLine(std::string_view message) {
  std::string line = formatLogLine(std::time(nullptr), message);
  const char* data = line.data();
  std::size_t left = line.size();
  // A pipe or tty may take less than the whole line; keep going so the line
  // is never cut short. Nowhere to report a failure, so give up on errors.
  while (left > 0) {
    ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

void logDiagnostic(std::string_view message) {
  static std::mutex mu;
  static std::time_t second = 0;
  static int written = 0;
  static unsigned long suppressed = 0;
  unsigned long report = 0;
  {
    std::lock_guard lock(mu);
    std::time_t now = std::time(nullptr);
    if (now != second) {
      second = now;
      written = 0;
      report = suppressed;
      suppressed = 0;
    }
    if (written == diagnosticsPerSecond) {
      ++suppressed;
      return;
    }
    ++written;
  }
  if (report) logLine("http: " + std::to_string(report) + " similar diagnostics suppressed");
  logLine(message);
}

void logFatal(std::string_view message) {
  logLine(message);
  // Skip static destructors and atexit handlers: other threads may still be
  // running and using them.
  std::_Exit(1);
}

}  // namespace http
