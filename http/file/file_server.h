// SPDX-License-Identifier: Apache-2.0
#pragma once
// Serves an open, seekable file as a reply: byte ranges (single and
// multipart) and conditional requests evaluated by RFC 9110 against a given
// modification time.

#include <ctime>
#include <memory>

#include "http/core/response_writer.h"

namespace http {

// Serves `file` as the reply to `r`. The size is taken once, by seeking to the
// end, and at most that many bytes are ever sent. "Content-Type" must already
// be set by the caller; it is never guessed. Sets "Last-Modified" (from
// `modified`) and "Accept-Ranges: bytes", and answers 200, 206, 304, 412 or
// 416; the loops send Content-Length from the body's size. HEAD gets the
// same headers (the loop drops the body); every other method is served like
// GET.
void serveFile(ResponseWriter& w, const Request& r, std::shared_ptr<FileHandle> file, std::time_t modified);

}  // namespace http
