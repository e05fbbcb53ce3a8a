// SPDX-License-Identifier: Apache-2.0
#pragma once
// Handlers for the protocol fuzzers: one that echoes the request, one that
// serves a small file with ranges and conditionals, so the fuzzers reach the
// body, file and error paths of the loops.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "http/core/router.h"
#include "http/file/file_server.h"

inline void fuzzEcho(http::ResponseWriter& w, const http::Request& r) {
  w.header().set("X-Method", r.Method);
  w.write(r.Path);
  w.write(r.Body);
}

inline void fuzzFile(http::ResponseWriter& w, const http::Request& r) {
  static const std::string path = [] {
    char name[] = "/tmp/fuzz-file-XXXXXX";
    int fd = ::mkstemp(name);
    std::string bytes(4096, 'x');
    if (fd >= 0) {
      (void)!::write(fd, bytes.data(), bytes.size());
      ::close(fd);
    }
    return std::string(name);
  }();
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    http::errorReply(w, 404, "no file");
    return;
  }
  w.header().set("Content-Type", "application/octet-stream");
  http::serveFile(w, r, std::make_shared<http::FileHandle>(fd), 1700000000);
}

inline http::Router fuzzRouter() {
  http::Router router;
  router.handle("/", fuzzEcho);
  router.handle("/file", fuzzFile);
  return router;
}
