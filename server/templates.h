#pragma once
// The page templates: the set built from server/web at start, the
// formatting functions templates may call, and render.
//
// Templates are mustache. A view record's fields are UpperCamelCase names
// ({{#Ready}}...{{/Ready}}); a lowerCamelCase name is a call of a
// registered function on one field, written as a section around the field's
// name: {{#size}}Size{{/size}}. Building the set rejects calls of functions
// that are not registered, so a misspelt call stops the process at start
// rather than rendering nothing.

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <kainjow/mustache.hpp>

#include "http/response_writer.h"
#include "server/web_files.h"

// An instant with nanosecond precision, counted from January 1 of year 1,
// 00:00:00 UTC, so the zero value is that zero instant: "no time at all".
struct Timestamp {
  std::int64_t Seconds = 0;
  std::int32_t Nanoseconds = 0;  // 0 to 999,999,999
};

// The instant `seconds` and `nanoseconds` after the Unix epoch, as stat(2)
// and clock_gettime(2) give it.
Timestamp unixTimestamp(std::int64_t seconds, std::int64_t nanoseconds);

// The wall-clock time now.
Timestamp timeNow();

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

// A function templates may call. Throws std::exception when handed a value
// of the wrong kind; render reports that as a failed execution.
using Function = std::string (*)(const Value&);

struct TemplateSet {
  std::map<std::string, Function, std::less<>> Functions;
  std::map<std::string, kainjow::mustache::mustache, std::less<>> Templates;
};

// Built once by buildPages during initialisation, read-only afterwards and
// executed from many threads at once.
extern TemplateSet pages;

// A set with "ago" and "size" registered and every file of `files` parsed
// into a template named by the file's name. On any error (no files, a
// syntax error, a call of an unregistered function) writes the error to
// stderr and aborts the process.
TemplateSet buildTemplateSet(std::span<const EmbeddedFile> files);

// Builds `pages` from the built-in files; call once, before serving.
void buildPages();

// Executes the template `name` of `pages` on `data`, appending the output
// to `out`. Returns "" on success, else the error text; `out` then holds
// what was produced before the failure.
std::string execute(std::string_view name, View data, std::string& out);

// Replies 200 with `html` as a "text/html; charset=utf-8" page.
void sendHtml(http::ResponseWriter& w, std::string_view html);

// Replies with the template `name` of `pages` executed on `data`: sets
// "Content-Type: text/html; charset=utf-8" and status 200 and writes the
// output into `w`. A failed execution is logged as "render <name>: <error>"
// and the reply is left as far as it got; no error reply follows.
void render(http::ResponseWriter& w, std::string_view name, View data);

// How long ago `t` was, in whole seconds with halves rounded away from zero:
// "1m30s ago", "25h1m1s ago", "-5s ago" for the future, "never" for the zero
// instant. The second form takes "now" from the caller.
std::string ago(Timestamp t);
std::string ago(Timestamp t, Timestamp now);

// A byte count for people: "1023 B", "1.5 KiB", "1024.0 GiB". One decimal,
// exact halves going to the even digit; GiB is the largest unit.
std::string size(std::int64_t n);
