// SPDX-License-Identifier: Apache-2.0
#include "http/core/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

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

namespace {

// The diagnostics' window: the wall-clock second, what it has written, and
// what it has only counted.
struct DiagnosticWindow {
  std::mutex Mu;
  std::condition_variable Counting;  // a window has begun to count
  std::time_t Second = 0;
  int Written = 0;
  unsigned long Suppressed = 0;
  bool FlusherStarted = false;

  // The count of the window that has ended by `now`, taken; 0 if none.
  unsigned long takeEnded(std::time_t now) {
    if (now == Second) return 0;
    Second = now;
    Written = 0;
    return std::exchange(Suppressed, 0);
  }
};

// Never destroyed: the flushing thread may wait on it while the process
// exits (and destroying a condition variable that is waited on blocks).
DiagnosticWindow& diagnosticWindow() {
  static DiagnosticWindow* window = new DiagnosticWindow;
  return *window;
}

void logSuppressed(unsigned long count) {
  if (count) logLine("http: " + std::to_string(count) + " similar diagnostics suppressed");
}

// Writes a window's count when the window ends, so that it has the time of
// that second and is written even if nothing else fails after it. One
// thread for the process, started with the first count; it sleeps while
// nothing is counted.
void flushWindows() {
  DiagnosticWindow& w = diagnosticWindow();
  std::unique_lock lock(w.Mu);
  for (;;) {
    w.Counting.wait(lock, [&w] { return w.Suppressed > 0; });
    auto end = std::chrono::system_clock::from_time_t(w.Second + 1);
    w.Counting.wait_until(lock, end, [] { return false; });
    unsigned long count = w.takeEnded(std::time(nullptr));
    lock.unlock();
    logSuppressed(count);
    lock.lock();
  }
}

}  // namespace

void logDiagnostic(std::string_view message) {
  DiagnosticWindow& w = diagnosticWindow();
  unsigned long report = 0;
  {
    std::lock_guard lock(w.Mu);
    report = w.takeEnded(std::time(nullptr));
    if (w.Written == diagnosticsPerSecond) {
      if (w.Suppressed++ == 0) {
        if (!w.FlusherStarted) {
          w.FlusherStarted = true;
          std::thread(flushWindows).detach();
        }
        w.Counting.notify_one();
      }
      return;
    }
    ++w.Written;
  }
  logSuppressed(report);
  logLine(message);
}

void logFatal(std::string_view message) {
  logLine(message);
  // Skip static destructors and atexit handlers: other threads may still be
  // running and using them.
  std::_Exit(1);
}

}  // namespace http
