#include <fcntl.h>

#include <ctime>
#include <memory>

#include "http/file_server.h"
#include "server/handlers.h"
#include "server/settings.h"

void capture(http::ResponseWriter& w, const http::Request& r) {
  int fd = ::open(pcapPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    http::errorReply(w, 404, "no capture yet");
    return;
  }
  // Owned from here on: the writer keeps it while the reply is sent and it
  // closes however the request ends.
  auto file = std::make_shared<http::FileHandle>(fd);
  w.header().set("Content-Type", "application/vnd.tcpdump.pcap");
  w.header().set("Content-Disposition", "attachment; filename=\"capture.pcap\"");
  // The capture is always being written, so "now" is its modification time.
  http::serveFile(w, r, std::move(file), std::time(nullptr));
}
