#include "http/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace http {

std::string formatLogLine(std::time_t when, std::string_view message) {
  std::tm local{};
  localtime_r(&when, &local);
  char prefix[64];
  int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ",
                        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                        local.tm_hour, local.tm_min, local.tm_sec);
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

void logFatal(std::string_view message) {
  logLine(message);
  // Skip static destructors and atexit handlers: other threads may still be
  // running and using them.
  std::_Exit(1);
}

}  // namespace http
