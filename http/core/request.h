// SPDX-License-Identifier: Apache-2.0
#pragma once
// What a handler sees of a request, whichever protocol carried it.

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/core/ascii.h"

namespace http {

// Header fields in arrival order. Names are compared without regard to ASCII
// case; values are kept as received. Cleared fields keep their strings'
// buffers for the next request on the connection, so a steady stream of
// requests allocates nothing here.
class Headers {
 public:
  Headers() = default;
  Headers(const Headers&) = default;
  Headers& operator=(const Headers&) = default;
  // A moved-from Headers is empty (the vector's move leaves no fields for
  // count_ to point at).
  Headers(Headers&& other) noexcept : fields_(std::move(other.fields_)), count_(std::exchange(other.count_, 0)) {}
  Headers& operator=(Headers&& other) noexcept {
    if (this != &other) {
      fields_ = std::move(other.fields_);
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }

  // The first value of `name`, or an empty view when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every field called `name` with one holding `value`.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  void clear() { count_ = 0; }
  // Gives back every buffer clear() keeps: for a connection going idle.
  void release() {
    decltype(fields_)().swap(fields_);
    count_ = 0;
  }
  bool empty() const { return count_ == 0; }

  // What holding a field of these sizes costs: its pair of strings, and the
  // heap block of each one too long to be kept inside its string. A field
  // "a:" costs 64 bytes, not 1.
  static std::size_t fieldCost(std::size_t nameSize, std::size_t valueSize);
  // What the fields hold now, cleared ones kept for reuse included.
  std::size_t heldBytes() const;

  std::span<const std::pair<std::string, std::string>> fields() const { return {fields_.data(), count_}; }

 private:
  void dropMatching(std::vector<std::pair<std::string, std::string>>::iterator from, std::string_view name);

  std::vector<std::pair<std::string, std::string>> fields_;  // the first count_ are live
  std::size_t count_ = 0;
};

// Requests that arrived together may share one moment.
//
// The transport ticks this clock once for every read that brings client
// bytes on an event loop's thread, so a reading names "after the last read
// so far". A request's ArrivedAt is the reading once it had fully arrived.
// What a handler learns of outside state (a file's status) at reading R
// was learnt after every request with ArrivedAt <= R had arrived whole, so
// it answers them as well as a look of their own would: requests that came
// in one read (pipelined, or streams of one HTTP/2 read) may share one look,
// and no request is ever answered from a look taken before it arrived.
// Per thread: readings of different threads do not compare.
class InputClock {
 public:
  static std::uint64_t now() { return reads_; }
  static void tick() { ++reads_; }

 private:
  static inline thread_local std::uint64_t reads_ = 0;
};

struct Request {
  std::string Method;    // as sent, case kept ("GET", "post")
  std::string Target;    // the request-target as sent ("/a%20b?x=1")
  std::string Path;      // decoded path ("/a b"); empty for CONNECT's authority form
  std::string RawQuery;  // after "?", undecoded, without the "?"
  std::string Host;      // Host header or :authority
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  Headers Header;

  // The body as received, at most one byte more than the route's body limit
  // (Router::bodyLimit). BodyTruncated says the client sent more than that;
  // the rest was never buffered.
  std::string Body;
  bool BodyTruncated = false;

  // InputClock::now() on the serving thread once the request had fully
  // arrived; the maximum when not known (such a request shares no look).
  std::uint64_t ArrivedAt = std::numeric_limits<std::uint64_t>::max();

  void reset();
  // reset(), and the strings' and fields' buffers given back: for a
  // connection going idle.
  void release();
};

// Fills Path and RawQuery from Method and Target: origin form ("/a?b"),
// absolute form ("https://host/a?b") and CONNECT's authority form, which
// leaves Path empty. A CONNECT with an origin-form target gets its path like
// any other method. False for anything else or a malformed percent escape.
bool parseTarget(Request& r);

// How many body bytes a handler is given when its route names no limit of
// its own (Router::handle). The HTTP layer buffers one byte more than a
// route's limit, so a handler can tell "exactly at its limit" from "over it".
inline constexpr std::size_t defaultBodyLimit = 65536;
constexpr std::size_t bodyBufferFor(std::size_t bodyLimit) { return bodyLimit + 1; }
// What is buffered of a body whose route is not known (a target that does
// not parse) or names no limit.
inline constexpr std::size_t defaultBodyBuffer = bodyBufferFor(defaultBodyLimit);

// Appends to r.Body what `buffer` bytes in all leave room for; past that,
// marks the body truncated (BodyTruncated). Returns how many of `bytes`
// were kept. The body's buffer never grows past `buffer`.
std::size_t keepBody(Request& r, std::string_view bytes, std::size_t buffer);

}  // namespace http
