// SPDX-License-Identifier: Apache-2.0
#pragma once
// The bytes a handler's reply holds in memory, for tests that call handlers
// with no loop: its own bytes and a page it shares (SharedBytes). File
// ranges and multipart bodies, which the loops read as they send, are left
// out.

#include <string>

#include "http/core/response_writer.h"

namespace tidewatch {

inline std::string memoryBody(const http::ResponseWriter& w) {
  std::string out;
  for (const http::BodyPiece& piece : w.body()) {
    if (piece.inMemory())
      out += piece.Bytes;
    else if (const auto* shared = dynamic_cast<const http::SharedBytes*>(piece.Source.get()))
      out += shared->bytes();
  }
  return out;
}

}  // namespace tidewatch
