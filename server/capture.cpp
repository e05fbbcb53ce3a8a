#include <ctime>
#include <memory>

#include "http/file_server.h"
#include "server/handlers.h"
#include "server/settings.h"

void capture(http::ResponseWriter& w, const http::Request& r) {
  // The writer keeps the file while the reply is sent; it closes however
  // the request ends.
  std::shared_ptr<http::FileHandle> file = http::openRegularFile(pcapPath);
  if (!file) {
    http::errorReply(w, 404, "no capture yet");
    return;
  }
  w.header().set("Content-Type", "application/vnd.tcpdump.pcap");
  w.header().set("Content-Disposition", "attachment; filename=\"capture.pcap\"");
  // The capture is always being written, so "now" is its modification time.
  http::serveFile(w, r, std::move(file), std::time(nullptr));
}
