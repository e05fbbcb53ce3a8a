// SPDX-License-Identifier: Apache-2.0
#pragma once
// Request-target helpers: percent-decoding, clean form, and escaping back.

#include <optional>
#include <string>
#include <string_view>

namespace http {

// Decodes %XX escapes of a URL path. Returns nothing for a malformed escape
// ("%", "%4", "%zz"). "+" stays "+".
std::optional<std::string> unescapePath(std::string_view raw);

// Escapes a decoded path for a Location header: bytes outside the unreserved
// set and "/:@!$&'()*+,;=" become %XX (upper-case hex).
std::string escapePath(std::string_view path);

// The canonical form of a decoded path: a leading "/", no empty segments,
// no "." or ".." segments (".." above the root stays at the root); a trailing
// "/" is kept when the input had one and the result is not just "/". A final
// "." or ".." segment counts as a trailing "/": "/a/." and "/a/b/.." both
// become "/a/".
std::string cleanPath(std::string_view path);

// Whether cleanPath would return `path` unchanged; looks without building
// anything, for the paths of nearly every request.
bool isCleanPath(std::string_view path);

}  // namespace http
