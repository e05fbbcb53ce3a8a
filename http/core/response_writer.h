// SPDX-License-Identifier: Apache-2.0
#pragma once
// The reply a handler builds. The handler sets headers, a status and a body,
// then returns; the connection loop (HTTP/1.1 or HTTP/2) sends it. For HEAD
// the loop sends the headers the body would have had, Content-Length
// included, and drops the body. Bodies are
// held as a list of pieces: bytes in memory, a range of an open file, or a
// body shared with other replies (a page kept whole, the parts of a
// multipart/byteranges reply, http/core/body_source.h); the loop reads the last
// two in chunks as it sends, so a large file is never loaded whole.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/core/ascii.h"
#include "http/core/body_source.h"
#include "http/core/http_date.h"
#include "http/core/request.h"
#include "http/file/file_opener.h"

namespace http {

class LaterReply;

struct BodyPiece {
  std::string Bytes;  // used when File and Source are null
  std::shared_ptr<FileHandle> File;
  std::uint64_t Offset = 0;  // file range, when File is set
  std::uint64_t Length = 0;
  std::shared_ptr<const BodySource> Source;

  bool inMemory() const { return !File && !Source; }
  std::uint64_t size() const;
  // Copies up to `n` of the piece's bytes, starting `at` bytes into it, to
  // `dst` and returns how many (fewer only when a file read comes up short).
  // 0 for n > 0 means the file has fewer bytes than the piece promises: the
  // reply cannot be completed. With `reads` no file read waits on the disk
  // (BodySource::read).
  std::size_t read(std::uint64_t at, char* dst, std::size_t n, FileReads* reads = nullptr) const;
};

class ResponseWriter {
 public:
  Headers& header() { return header_; }
  const Headers& header() const { return header_; }

  // Sets the status. Only the first call counts; writing a body without one
  // means 200.
  void writeHeader(int status);
  // Appends bytes to the body.
  void write(std::string_view bytes);
  // The same for bytes made whole beforehand, taken without a copy.
  void writeString(std::string&& bytes);
  // Appends `length` bytes of `file` starting at `offset`; the loop reads them
  // when it sends, the file stays open until then.
  void writeFile(std::shared_ptr<FileHandle> file, std::uint64_t offset, std::uint64_t length);
  // Asks for the connection to end after this reply (HTTP/1.1; an HTTP/2
  // stream ends with its reply anyway).
  void closeConnection() { close_ = true; }
  bool closesConnection() const { return close_; }
  // Appends a body shared with other replies (a page kept whole) or made as
  // the loop sends it (a multipart/byteranges body); the reply holds a
  // reference, not a copy.
  void writeShared(std::shared_ptr<const BodySource> source);
  // Opens `path` for this reply's body (FileOpener::open): through the
  // connection's opener when its loop gave one, so that the connection's
  // replies share descriptors and stay within its bound; else on its own.
  OpenedFile openFile(const std::string& path);
  // For the loop: the opener of this writer's connection, which must outlive
  // the writer. Kept across reset().
  void useFileOpener(FileOpener* opener) { opener_ = opener; }
  int status() const { return status_ ? status_ : 200; }
  // Whether a status or body has been given yet.
  bool answered() const { return status_ != 0 || !body_.empty(); }
  const std::vector<BodyPiece>& body() const { return body_; }
  // For the loop: trades the body for `pieces` (best an empty list), so
  // that the body can be sent after the writer has moved on to another
  // request. Both lists keep their capacity, for reuse.
  void swapBody(std::vector<BodyPiece>& pieces) { body_.swap(pieces); }
  std::uint64_t bodySize() const;

  // Lets the handler finish its reply after it returns (http/core/later_reply.h):
  // the loop then sends, for this request, what the returned reply's own
  // writer holds once it is finished, and nothing of this writer.
  std::shared_ptr<LaterReply> replyLater();
  // For the loop: the later reply the handler asked for, if any; the writer
  // forgets it.
  std::shared_ptr<LaterReply> takeLater() { return std::move(later_); }
  // For the loop: takes a finished reply's headers, status, body and close
  // request in place of this writer's own.
  void adopt(ResponseWriter&& done);

  void reset();

  // When the router took up this reply's request (serveGuarded), for the
  // request-duration metric; the epoch when it has not. Cleared by reset().
  std::chrono::steady_clock::time_point startedAt() const { return started_; }
  void markStarted(std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) { started_ = at; }

 private:
  Headers header_;
  int status_ = 0;
  std::chrono::steady_clock::time_point started_{};
  bool close_ = false;
  std::vector<BodyPiece> body_;
  FileOpener* opener_ = nullptr;
  std::shared_ptr<LaterReply> later_;
};

// A handler answers one request by filling the writer. A plain function, or
// an object bound to what it uses (a store, its settings).
using Handler = std::function<void(ResponseWriter&, const Request&)>;

// The shared error reply: drops any Content-Length set so far, sets
// "Content-Type: text/plain; charset=utf-8" and "X-Content-Type-Options:
// nosniff", sends `status` and `message` plus a newline as the whole body.
// Headers the handler set before (Allow, WWW-Authenticate) go out with it.
void errorReply(ResponseWriter& w, int status, std::string_view message);

// Whether a reply with this status may carry a body (not 1xx, 204 or 304).
bool statusAllowsBody(int status);

// Header fields that only mean something to one HTTP/1.1 hop; never copied
// from a handler into a reply of either protocol.
bool isHopByHopField(std::string_view name);

// Every field a reply's head carries besides the status, in order, for
// either protocol: the handler's own fields but hop-by-hop ones, then
// Content-Length (`length`, the body's size in digits) when the status
// allows a body, then Date (`date`, currentHttpDate()) unless the handler
// set one. Calls `field(name, value)` for each; names are as the handler
// wrote them, the two added ones capitalised.
template <class Field>
void forEachHeadField(const ResponseWriter& w, std::string_view length, std::string_view date, Field&& field) {
  bool haveDate = false;
  for (const auto& [name, value] : w.header().fields()) {
    if (isHopByHopField(name)) continue;
    if (!haveDate && equalsIgnoreCase(name, "date")) haveDate = true;
    field(std::string_view(name), std::string_view(value));
  }
  if (statusAllowsBody(w.status())) field(std::string_view("Content-Length"), length);
  if (!haveDate) field(std::string_view("Date"), date);
}

// "OK", "Not Found", ... for the status line; "" for unknown codes.
std::string_view statusText(int status);

}  // namespace http
