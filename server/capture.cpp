// SPDX-License-Identifier: Apache-2.0
#include <ctime>
#include <memory>

#include "http/file/file_server.h"
#include "server/handlers.h"
#include "server/settings.h"

namespace tidewatch {

void capture(http::ResponseWriter& w, const http::Request& r) {
  // The writer keeps the file while the reply is sent; it closes however
  // the request ends.
  http::OpenedFile opened = w.openFile(pcapPath);
  if (opened.Result == http::OpenedFile::Busy) {
    // This connection holds as many files as it may, or the process is near
    // its descriptor limit: nothing is wrong with the capture.
    w.header().set("Retry-After", "1");
    http::errorReply(w, 503, "capture busy, try again");
    return;
  }
  if (!opened.File) {
    http::errorReply(w, 404, "no capture yet");
    return;
  }
  w.header().set("Content-Type", "application/vnd.tcpdump.pcap");
  w.header().set("Content-Disposition", "attachment; filename=\"capture.pcap\"");
  // The capture is always being written, so "now" is its modification time.
  http::serveFile(w, r, std::move(opened.File), std::time(nullptr));
}

}  // namespace tidewatch
