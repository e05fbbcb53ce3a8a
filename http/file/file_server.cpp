// SPDX-License-Identifier: Apache-2.0
#include "http/file/file_server.h"

#include <unistd.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "http/core/ascii.h"
#include "http/core/http_date.h"
#include "http/file/byte_ranges.h"
#include "http/file/multipart_body.h"

namespace http {
namespace {

enum class Precondition { Proceed, NotModified, Failed };

bool isGetOrHead(const Request& r) { return r.Method == "GET" || r.Method == "HEAD"; }

// Whether a list of entity tags is "*". Commas inside quoted tags do not
// split members, so a tag like "a, *" is not mistaken for one.
bool listsStar(std::string_view value) {
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && value[i] == '"') quoted = !quoted;
    if (i == value.size() || (!quoted && value[i] == ',')) {
      if (trimOws(value.substr(start, i - start)) == "*") return true;
      start = i + 1;
    }
  }
  return false;
}

bool anyListsStar(const Headers& h, std::string_view name) {
  for (const auto& [fieldName, value] : h.fields()) {
    if (equalsIgnoreCase(fieldName, name) && listsStar(value)) return true;
  }
  return false;
}

// A date field counts only when it appears once and parses; anything else is
// ignored, as RFC 9110 asks of the recipient.
std::optional<std::time_t> dateField(const Headers& h, std::string_view name, std::time_t now) {
  std::optional<std::string_view> value;
  for (const auto& [fieldName, fieldValue] : h.fields()) {
    if (!equalsIgnoreCase(fieldName, name)) continue;
    if (value) return std::nullopt;
    value = fieldValue;
  }
  if (!value) return std::nullopt;
  return parseHttpDate(*value, now);
}

// RFC 9110 section 13.2.2, steps 1-4. We have no entity tag, so a tag list
// never matches and only "*" (the file exists) does.
Precondition evaluatePreconditions(const Request& r, std::time_t modified) {
  const Headers& h = r.Header;
  std::time_t now = std::time(nullptr);
  if (h.has("If-Match")) {
    if (!anyListsStar(h, "If-Match")) return Precondition::Failed;
  } else if (auto since = dateField(h, "If-Unmodified-Since", now); since && modified > *since) {
    return Precondition::Failed;
  }
  if (h.has("If-None-Match")) {
    if (anyListsStar(h, "If-None-Match")) {
      return isGetOrHead(r) ? Precondition::NotModified : Precondition::Failed;
    }
  } else if (isGetOrHead(r)) {
    if (auto since = dateField(h, "If-Modified-Since", now); since && modified <= *since) {
      return Precondition::NotModified;
    }
  }
  return Precondition::Proceed;
}

RangeSet requestedRanges(const Request& r, std::uint64_t size) {
  // Our only validator is a modification date, which is never strong enough
  // for If-Range, and we have no entity tag: the condition is always false.
  if (!r.Header.has("Range") || r.Header.has("If-Range")) return {};
  return parseByteRanges(r.Header.get("Range"), size);
}

// Unpredictable, so file contents cannot be crafted to contain it.
std::string randomBoundary() {
  thread_local std::random_device source;
  static constexpr char digits[] = "0123456789abcdef";
  std::string boundary;
  for (int word = 0; word < 4; ++word) {
    std::uint32_t bits = source();
    for (int nibble = 0; nibble < 8; ++nibble, bits >>= 4) boundary += digits[bits & 0xf];
  }
  return boundary;
}

void serveWhole(ResponseWriter& w, const std::shared_ptr<FileHandle>& file, std::uint64_t size) {
  w.writeHeader(200);
  w.writeFile(file, 0, size);
}

void serveOneRange(ResponseWriter& w, const std::shared_ptr<FileHandle>& file, const ByteRange& range,
                   std::uint64_t size) {
  w.header().set("Content-Range", contentRange(range, size));
  w.writeHeader(206);
  w.writeFile(file, range.Start, range.Length);
}

void serveMultipart(ResponseWriter& w, const std::shared_ptr<FileHandle>& file, const std::vector<ByteRange>& ranges,
                    std::uint64_t size) {
  std::string partType(w.header().get("Content-Type"));
  std::string boundary = randomBoundary();
  w.header().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  w.writeHeader(206);
  w.writeShared(std::make_shared<const MultipartBody>(file, size, ranges, std::move(boundary), std::move(partType)));
}

}  // namespace

void serveFile(ResponseWriter& w, const Request& r, std::shared_ptr<FileHandle> file, std::time_t modified) {
  off_t end = ::lseek(file->fd(), 0, SEEK_END);
  if (end < 0) {
    errorReply(w, 500, "500 Internal Server Error");
    return;
  }
  auto size = static_cast<std::uint64_t>(end);
  Headers& h = w.header();

  Precondition outcome = evaluatePreconditions(r, modified);
  if (outcome == Precondition::Failed) {
    h.remove("Content-Type");
    w.writeHeader(412);
    return;
  }
  h.set("Accept-Ranges", "bytes");
  h.set("Last-Modified", formatHttpDate(modified));
  if (outcome == Precondition::NotModified) {
    h.remove("Content-Type");
    w.writeHeader(304);
    return;
  }

  RangeSet ranges = requestedRanges(r, size);
  if (ranges.Result == RangeSet::Unsatisfiable) {
    h.set("Content-Range", "bytes */" + std::to_string(size));
    errorReply(w, 416, "invalid range: failed to overlap");
  } else if (ranges.Result == RangeSet::Ignore || ranges.Ranges.empty()) {
    serveWhole(w, file, size);
  } else if (ranges.Ranges.size() == 1) {
    serveOneRange(w, file, ranges.Ranges.front(), size);
  } else {
    serveMultipart(w, file, ranges.Ranges, size);
  }
}

}  // namespace http
