// SPDX-License-Identifier: Apache-2.0
#pragma once
// The page templates: the set built from server/web at start, the
// formatting functions templates may call, and render. The template engine
// (kainjow mustache) stays inside templates.cpp.
//
// Templates are mustache. A view record's fields are UpperCamelCase names
// ({{#Ready}}...{{/Ready}}); a lowerCamelCase name is a call of a
// registered function on one field, written as a section around the field's
// name: {{#size}}Size{{/size}}. Building the set rejects calls of functions
// that are not registered, so a misspelt call stops the process at start
// rather than rendering nothing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "http/core/response_writer.h"
#include "server/time.h"
#include "server/web_files.h"

namespace tidewatch {

// What a template can read from a view record or hand to a function.
using Value = std::variant<bool, std::int64_t, Timestamp, std::string_view>;

// One named field of a view record.
struct Field {
  std::string_view Name;
  Value Data;
};

// A view record as a template sees it: its fields by name. The caller keeps
// the strings alive while the template runs.
using View = std::span<const Field>;

// Builds the page set from `files`: "ago" and "size" registered (see
// server/time.h and below), every file parsed into a template named by the
// file's name. On any error (no files, a syntax error, a call of an
// unregistered function) writes the error to stderr and aborts the process:
// the service must not start with a broken page. Call before serving (main
// does, with the built-in files); the set is then only read, from many
// threads at once. Tests call it again to swap in pages of their own.
void buildPages(std::span<const EmbeddedFile> files = webFiles);

// Executes the page `name` on `data`, appending the output to `out`. A
// failed execution (an unknown name, a function handed the wrong field) is
// logged as "render <name>: <error>" and returns false; `out` then holds
// what was produced before the failure.
bool render(std::string_view name, View data, std::string& out);

// Replies 200 with `html` as a "text/html; charset=utf-8" page: a copy of
// it, or the shared page itself, which the reply then holds without one.
void sendHtml(http::ResponseWriter& w, std::string_view html);
void sendHtml(http::ResponseWriter& w, std::shared_ptr<const http::SharedBytes> html);

// A byte count for people: "1023 B", "1.5 KiB", "1024.0 GiB". One decimal,
// exact halves going to the even digit; GiB is the largest unit.
std::string size(std::int64_t n);

}  // namespace tidewatch
