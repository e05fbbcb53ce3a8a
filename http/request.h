#pragma once
// What a handler sees of a request, whichever protocol carried it.

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/ascii.h"

namespace http {

// Header fields in arrival order. Names are compared without regard to ASCII
// case; values are kept as received. Cleared fields keep their strings'
// buffers for the next request on the connection, so a steady stream of
// requests allocates nothing here.
class Headers {
 public:
  // The first value of `name`, or an empty view when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every field called `name` with one holding `value`.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  void clear() { count_ = 0; }
  bool empty() const { return count_ == 0; }

  std::span<const std::pair<std::string, std::string>> fields() const { return {fields_.data(), count_}; }

 private:
  void dropMatching(std::vector<std::pair<std::string, std::string>>::iterator from, std::string_view name);

  std::vector<std::pair<std::string, std::string>> fields_;  // the first count_ are live
  std::size_t count_ = 0;
};

// How many reads on the calling thread have brought in client bytes so far;
// the transport counts them. Everything a thread is handling arrived by the
// read that made the count what it is now.
inline thread_local std::uint64_t inputReads = 0;
inline std::uint64_t inputCount() { return inputReads; }
inline void countInput() { ++inputReads; }

struct Request {
  std::string Method;    // as sent, case kept ("GET", "post")
  std::string Target;    // the request-target as sent ("/a%20b?x=1")
  std::string Path;      // decoded path ("/a b"); empty for CONNECT's authority form
  std::string RawQuery;  // after "?", undecoded, without the "?"
  std::string Host;      // Host header or :authority
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  Headers Header;

  // The body as received, at most BodyLimit bytes of it. BodyTruncated says
  // the client sent more than that; the rest was never buffered.
  std::string Body;
  bool BodyTruncated = false;

  // inputCount() on the serving thread once the request had fully arrived.
  // A snapshot of outside state taken when the count was at least this was
  // taken after the request arrived, so it is as valid an answer as a fresh
  // one; requests read together can then share one. The maximum when not
  // known (such a request never shares).
  std::uint64_t Arrival = std::numeric_limits<std::uint64_t>::max();

  void reset();
};

// Fills Path and RawQuery from Method and Target: origin form ("/a?b"),
// absolute form ("https://host/a?b") and CONNECT's authority form, which
// leaves Path empty. A CONNECT with an origin-form target gets its path like
// any other method. False for anything else or a malformed percent escape.
bool parseTarget(Request& r);

// How much of a request body the HTTP layer buffers for a handler. One byte
// above the largest body any handler accepts, so a handler can tell "exactly
// at its limit" from "over it".
inline constexpr std::size_t BodyLimit = 65536 + 1;

}  // namespace http
