// SPDX-License-Identifier: Apache-2.0
#include "http/core/request.h"

#include <algorithm>
#include <utility>

#include "http/core/path.h"

namespace http {
namespace {

using Field = std::pair<std::string, std::string>;

// The heap a string of this capacity holds: nothing while it fits inside the
// string itself, else its bytes and terminator in one glibc chunk (8 bytes
// of header, rounded up to 16).
std::size_t heapBytes(std::size_t capacity) {
  static const std::size_t inlineCapacity = std::string().capacity();
  if (capacity <= inlineCapacity) return 0;
  return (capacity + 1 + 8 + 15) / 16 * 16;
}

bool fillPathAndQuery(Request& r, std::string_view pathAndQuery) {
  auto q = pathAndQuery.find('?');
  std::string_view rawPath = pathAndQuery.substr(0, q);
  r.RawQuery.assign(q == std::string_view::npos ? std::string_view() : pathAndQuery.substr(q + 1));
  auto decoded = unescapePath(rawPath);
  if (!decoded) return false;
  r.Path = std::move(*decoded);
  return true;
}

}  // namespace

bool parseTarget(Request& r) {
  std::string_view t = r.Target;
  r.Path.clear();
  r.RawQuery.clear();
  if (!t.empty() && t.front() == '/') return fillPathAndQuery(r, t);
  // CONNECT's authority form ("host:port") names no path; such a request
  // matches no route and ends at the catch-all.
  if (r.Method == "CONNECT") return !t.empty();
  auto scheme = t.find("://");
  if (scheme != std::string_view::npos && scheme > 0) {
    std::string_view rest = t.substr(scheme + 3);
    auto slash = rest.find_first_of("/?");
    if (slash == std::string_view::npos) {
      r.Path = "/";
      return true;
    }
    if (rest[slash] == '?') {
      r.Path = "/";
      r.RawQuery.assign(rest.substr(slash + 1));
      return true;
    }
    return fillPathAndQuery(r, rest.substr(slash));
  }
  return false;
}

std::string_view Headers::get(std::string_view name) const {
  for (const auto& [fieldName, value] : fields()) {
    if (equalsIgnoreCase(fieldName, name)) return value;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::ranges::any_of(fields(), [name](const auto& f) { return equalsIgnoreCase(f.first, name); });
}

void Headers::set(std::string_view name, std::string_view value) {
  // The first field keeps its place in the list so replies stay in the order
  // the handler built them; any later duplicates go.
  auto live = fields_.begin() + static_cast<std::ptrdiff_t>(count_);
  auto first = std::find_if(fields_.begin(), live, [name](const auto& f) { return equalsIgnoreCase(f.first, name); });
  if (first == live) {
    add(name, value);
    return;
  }
  first->second.assign(value);
  dropMatching(std::next(first), name);
}

void Headers::add(std::string_view name, std::string_view value) {
  if (count_ < fields_.size()) {
    fields_[count_].first.assign(name);
    fields_[count_].second.assign(value);
  } else {
    fields_.emplace_back(std::string(name), std::string(value));
  }
  ++count_;
}

void Headers::remove(std::string_view name) { dropMatching(fields_.begin(), name); }

// Removes the live fields called `name` from `from` on, keeping order. The
// removed entries rotate behind the live ones, buffers intact, for reuse.
void Headers::dropMatching(std::vector<std::pair<std::string, std::string>>::iterator from, std::string_view name) {
  auto live = fields_.begin() + static_cast<std::ptrdiff_t>(count_);
  auto kept = from;
  for (auto it = from; it != live; ++it) {
    if (equalsIgnoreCase(it->first, name)) continue;
    if (it != kept) std::swap(*it, *kept);
    ++kept;
  }
  count_ = static_cast<std::size_t>(kept - fields_.begin());
}

std::size_t Headers::fieldCost(std::size_t nameSize, std::size_t valueSize) {
  return sizeof(Field) + heapBytes(nameSize) + heapBytes(valueSize);
}

std::size_t Headers::heldBytes() const {
  std::size_t held = fields_.capacity() * sizeof(Field);
  for (const auto& [name, value] : fields_) held += heapBytes(name.capacity()) + heapBytes(value.capacity());
  return held;
}

void Request::release() {
  // Not *this = Request(): a string moved from an empty one keeps its own
  // buffer (libstdc++ copies a short string into it). A swap hands the
  // buffers to the temporary, which frees them.
  Request fresh;
  std::swap(*this, fresh);
}

void Request::reset() {
  // clear() keeps each string's buffer, which is the point: one Request
  // serves every request of a connection.
  Method.clear();
  Target.clear();
  Path.clear();
  RawQuery.clear();
  Host.clear();
  ProtoMajor = 1;
  ProtoMinor = 1;
  Header.clear();
  Body.clear();
  BodyTruncated = false;
  ArrivedAt = std::numeric_limits<std::uint64_t>::max();
}

std::size_t keepBody(Request& r, std::string_view bytes, std::size_t buffer) {
  std::size_t room = buffer - std::min(buffer, r.Body.size());
  std::size_t take = std::min(bytes.size(), room);
  std::size_t need = r.Body.size() + take;
  if (need > r.Body.capacity()) {
    // The string would double its buffer, to twice `buffer` at worst for a
    // body that fills it; growing into a new one caps it at `buffer`.
    std::string bigger;
    bigger.reserve(std::min(buffer, std::max(need, 2 * r.Body.capacity())));
    bigger.append(r.Body);
    r.Body.swap(bigger);
  }
  r.Body.append(bytes.substr(0, take));
  if (take < bytes.size()) r.BodyTruncated = true;
  return take;
}

}  // namespace http
