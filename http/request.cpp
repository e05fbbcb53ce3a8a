#include "http/request.h"

#include <algorithm>

namespace http {
namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

std::string_view Headers::get(std::string_view name) const {
  for (const auto& [fieldName, value] : fields_) {
    if (equalsIgnoreCase(fieldName, name)) return value;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::ranges::any_of(fields_, [name](const auto& f) { return equalsIgnoreCase(f.first, name); });
}

void Headers::set(std::string_view name, std::string_view value) {
  // The first field keeps its place in the list so replies stay in the order
  // the handler built them; any later duplicates go.
  auto first = std::ranges::find_if(fields_, [name](const auto& f) { return equalsIgnoreCase(f.first, name); });
  if (first == fields_.end()) {
    add(name, value);
    return;
  }
  first->second.assign(value);
  auto rest = std::remove_if(std::next(first), fields_.end(),
                             [name](const auto& f) { return equalsIgnoreCase(f.first, name); });
  fields_.erase(rest, fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [name](const auto& f) { return equalsIgnoreCase(f.first, name); });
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
}

}  // namespace http
