// SPDX-License-Identifier: Apache-2.0
#include "http/core/response_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "http/core/later_reply.h"
#include "http/file/disk_reads.h"
#include "http/file/multipart_body.h"

namespace http {

// Builds a reply as a status, header fields and an ordered list of body pieces, each backed by
// memory, a range of an open file, or a shared source. Handlers append pieces through the write
// calls; whoever sends the reply asks a piece for its size and reads it by offset. A reply
// finished later is filled in a second writer, inside a LaterReply, and moved across by adopt().
// errorReply() builds on reset() to replace a half-made reply, and the last functions classify
// status codes and field names.
std::uint64_t BodyPiece::size() const {
  if (Source) return Source->size();
  return File ? Length : Bytes.size();
}

// Copies up to `n` bytes starting `at` bytes into this piece and returns the count. `at` must not
// exceed size(): the remaining length is an unsigned subtraction and would wrap.
std::size_t BodyPiece::read(std::uint64_t at, char* dst, std::size_t n, FileReads* reads) const {
  if (Source) return Source->read(at, dst, n, reads);
  if (!File) {
    std::size_t take = std::min<std::size_t>(n, Bytes.size() - static_cast<std::size_t>(at));
    std::memcpy(dst, Bytes.data() + at, take);
    return take;
  }
  // The minimum is taken in 64 bits before narrowing. With Offset 100, Length 50 and `at` 40, at
  // most 10 bytes are read, from file offset 140.
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, Length - at));
  return readFileAt(File, Offset + at, dst, n, Length - at, reads);
}

// The first status wins and later calls change nothing; 0 stands for "not set yet", which is why
// reset() restores it.
void ResponseWriter::writeHeader(int status) {
  if (status_ == 0) status_ = status;
}

void ResponseWriter::write(std::string_view bytes) {
  if (bytes.empty()) return;
  // Handlers often write in small steps; growing the last in-memory piece
  // keeps the list the loop walks short.
  if (!body_.empty() && body_.back().inMemory()) {
    body_.back().Bytes.append(bytes);
    return;
  }
  body_.emplace_back().Bytes.assign(bytes);
}

// Takes over the string's buffer only when it starts the body; otherwise the bytes are copied
// through write(), which may join them to the piece before.
void ResponseWriter::writeString(std::string&& bytes) {
  if (body_.empty() && !bytes.empty())
    body_.emplace_back().Bytes = std::move(bytes);
  else
    write(std::string_view(bytes));
}

void ResponseWriter::writeFile(std::shared_ptr<FileHandle> file, std::uint64_t offset, std::uint64_t length) {
  // An empty range adds no piece, so the body list holds no file piece of size 0.
  if (length == 0) return;
  BodyPiece& piece = body_.emplace_back();
  piece.File = std::move(file);
  piece.Offset = offset;
  piece.Length = length;
}

void ResponseWriter::writeShared(std::shared_ptr<const BodySource> source) {
  if (!source || source->size() == 0) return;
  body_.emplace_back().Source = std::move(source);
}

OpenedFile ResponseWriter::openFile(const std::string& path) {
  // Without an opener of its own, the writer uses a temporary one that lives for this single call.
  if (opener_) return opener_->open(path);
  FileOpener alone;
  return alone.open(path);
}

std::uint64_t ResponseWriter::bodySize() const {
  std::uint64_t total = 0;
  for (const BodyPiece& piece : body_) total += piece.size();
  return total;
}

// The writer and the caller share ownership, so the work can still fill the reply after this
// writer is reset or gone. A second call replaces the writer's reference to the first reply.
std::shared_ptr<LaterReply> ResponseWriter::replyLater() {
  later_ = std::make_shared<LaterReply>();
  return later_;
}

// Takes the headers, status and body of `done`, replacing what was here. The close flag is
// combined, so a close asked for on either writer holds. The opener, start time and later reply of
// this writer stay as they are.
void ResponseWriter::adopt(ResponseWriter&& done) {
  header_ = std::move(done.header_);
  status_ = done.status_;
  close_ = close_ || done.close_;
  body_ = std::move(done.body_);
}

// Clears everything that belongs to one reply but leaves opener_ in place. Clearing the headers
// keeps their buffers for the next reply.
void ResponseWriter::reset() {
  header_.clear();
  status_ = 0;
  close_ = false;
  body_.clear();
  later_.reset();
  started_ = {};
}

void errorReply(ResponseWriter& w, int status, std::string_view message) {
  // The error is the whole reply: whatever body and status the handler had
  // started on go, the headers it set stay.
  Headers kept = std::move(w.header());
  // The close flag and start time are saved as well, since reset() wipes both.
  bool close = w.closesConnection();
  auto started = w.startedAt();
  w.reset();
  w.markStarted(started);
  w.header() = std::move(kept);
  if (close) w.closeConnection();
  // A length set for the discarded body would not match the error text.
  w.header().remove("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  // Takes effect only because reset() put the status back to 0.
  w.writeHeader(status);
  // Both writes end up in one in-memory piece, as the body is empty at this point.
  w.write(message);
  w.write("\n");
}

// Returns a view of a string literal, valid for the life of the process; an unlisted code gives an
// empty view, so callers must cope with having no text.
std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// False for 1xx, 204 and 304, and also for 0, a writer's status before one is set.
bool statusAllowsBody(int status) { return status >= 200 && status != 204 && status != 304; }

bool isHopByHopField(std::string_view name) {
  // By length first: every reply's every field is looked at, twice over
  // HTTP/2, and almost none is one of these.
  switch (name.size()) {
    case 2: return equalsIgnoreCase(name, "te");
    case 7: return equalsIgnoreCase(name, "upgrade") || equalsIgnoreCase(name, "trailer");
    case 10: return equalsIgnoreCase(name, "connection") || equalsIgnoreCase(name, "keep-alive");
    // Content-Length describes the message rather than the connection, yet callers get true for it
    // as well.
    case 14: return equalsIgnoreCase(name, "content-length");
    case 16: return equalsIgnoreCase(name, "proxy-connection");
    case 17: return equalsIgnoreCase(name, "transfer-encoding");
    default: return false;
  }
}

}  // namespace http
