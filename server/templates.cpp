// SPDX-License-Identifier: Apache-2.0
#include "server/templates.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <forward_list>
#include <functional>
#include <map>
#include <stdexcept>
#include <vector>

#include <kainjow/mustache.hpp>

#include "http/core/log.h"

namespace tidewatch {

namespace {

namespace mu = kainjow::mustache;
using Data = mu::data;
using Component = mu::component<std::string>;

// A function templates may call. Throws std::exception when handed a value
// of the wrong kind; render reports that as a failed execution.
using Function = std::string (*)(const Value&);

struct TemplateSet {
  std::map<std::string, Function, std::less<>> Functions;
  std::map<std::string, mu::mustache, std::less<>> Templates;
};

// Built by buildPages during initialisation, read-only afterwards and
// executed from many threads at once.
TemplateSet pages;

// ---- functions ---------------------------------------------------------

// Adapts a typed formatting function to the set's Function signature.
template <typename Arg, std::string (*fn)(Arg)>
std::string call(const Value& v) {
  const Arg* arg = std::get_if<Arg>(&v);
  if (!arg) throw std::invalid_argument("argument of the wrong type");
  return fn(*arg);
}

// ---- building ----------------------------------------------------------

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view space = " \t\r\n";
  const auto first = s.find_first_not_of(space);
  if (first == s.npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

bool isFunctionName(std::string_view name) { return !name.empty() && name[0] >= 'a' && name[0] <= 'z'; }

bool isFieldName(std::string_view name) {
  if (name.empty() || name[0] < 'A' || name[0] > 'Z') return false;
  for (char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '_') return false;
  }
  return true;
}

std::string where(const Component& c) { return " at " + std::to_string(c.position); }

// What the engine does not check: every lowerCamelCase name is a call of a
// registered function, written as a section around one field name. Partials
// are refused too, as execution never resolves them. Returns the first
// error, or "" when `source` is fine. Runs the engine's own parser so the
// tree walked is exactly the one that will be executed.
std::string checkTemplate(const std::string& source, const TemplateSet& set) {
  mu::context<std::string> names;
  mu::context_internal<std::string> state{names};
  Component root;
  std::string error;
  mu::parser<std::string> parser{source, state, root, error};
  if (!error.empty()) return error;
  root.walk_children([&](Component& c) {
    const auto& tag = c.tag;
    if (tag.type == mu::tag_type::partial) {
      error = "partial \"" + tag.name + "\" is not supported" + where(c);
    } else if (tag.type == mu::tag_type::comment || tag.type == mu::tag_type::section_end ||
               !isFunctionName(tag.name)) {
      return Component::walk_control::walk;
    } else if (!set.Functions.contains(tag.name)) {
      error = "function \"" + tag.name + "\" not defined" + where(c);
    } else if (tag.type != mu::tag_type::section_begin || !isFieldName(trimmed(*tag.section_text))) {
      error =
          "function \"" + tag.name + "\" must be called as {{#" + tag.name + "}}Field{{/" + tag.name + "}}" + where(c);
    }
    return error.empty() ? Component::walk_control::walk : Component::walk_control::stop;
  });
  return error;
}

// Like a panic during initialisation: the service must not start with a
// broken page.
[[noreturn]] void abortBuild(std::string_view name, std::string_view error) {
  std::fprintf(stderr, "template: %.*s: %.*s\n", static_cast<int>(name.size()), name.data(),
               static_cast<int>(error.size()), error.data());
  std::abort();
}

// ---- execution ---------------------------------------------------------

const Data yes{true};
const Data no{false};

// Resolves the names of one execution: values of enclosing sections first
// (mustache scoping), then the set's functions, then the view's fields.
// Lives on the stack of one render call; nothing in the set is written.
class Execution final : public mu::basic_context<std::string> {
 public:
  Execution(const TemplateSet& set, View view) : set_(set), view_(view) {}

  void push(const Data* data) override { sections_.push_back(data); }
  void pop() override { sections_.pop_back(); }
  const Data* get_partial(const std::string&) const override { return nullptr; }

  const Data* get(const std::string& name) const override {
    if (name == ".") return sections_.empty() ? nullptr : sections_.back();
    for (auto it = sections_.rbegin(); it != sections_.rend(); ++it) {
      if (const Data* d = (*it)->get(name)) return d;
    }
    if (auto fn = set_.Functions.find(name); fn != set_.Functions.end()) return callable(*fn);
    if (const Value* v = field(name)) return shown(name, *v);
    return nullptr;
  }

 private:
  using Entry = std::pair<const std::string, Function>;

  const Value* field(std::string_view name) const {
    for (const Field& f : view_) {
      if (f.Name == name) return &f.Data;
    }
    return nullptr;
  }

  // The engine hands a section's body, the argument's field name, to a
  // lambda; its result goes out unescaped, so escape it here.
  const Data* callable(const Entry& fn) const {
    return &made_.emplace_front(mu::lambda2{[this, &fn](const std::string& body, const mu::renderer&) {
      const std::string_view arg = trimmed(body);
      const Value* v = field(arg);
      if (!v) throw std::runtime_error(fn.first + ": no field \"" + std::string(arg) + "\" in the view");
      try {
        return mu::html_escape(fn.second(*v));
      } catch (const std::exception& e) {
        throw std::runtime_error(fn.first + " of " + std::string(arg) + ": " + e.what());
      }
    }});
  }

  const Data* shown(std::string_view name, const Value& v) const {
    if (const bool* b = std::get_if<bool>(&v)) return *b ? &yes : &no;
    if (const auto* n = std::get_if<std::int64_t>(&v)) return &made_.emplace_front(std::to_string(*n));
    if (const auto* s = std::get_if<std::string_view>(&v)) return &made_.emplace_front(std::string(*s));
    throw std::runtime_error("field \"" + std::string(name) + "\" is a timestamp; show it through a function");
  }

  const TemplateSet& set_;
  View view_;
  std::vector<const Data*> sections_;
  mutable std::forward_list<Data> made_;  // values handed out, alive until the render ends
};

struct StringSink {
  std::string& Out;
  StringSink& operator<<(const std::string& s) {
    Out += s;
    return *this;
  }
};

TemplateSet buildTemplateSet(std::span<const EmbeddedFile> files) {
  TemplateSet set;
  // Registered before anything is parsed, so templates may call them.
  set.Functions.emplace("ago", call<Timestamp, ago>);
  set.Functions.emplace("size", call<std::int64_t, size>);
  if (files.empty()) abortBuild("web/*.html", "pattern matches no files");
  for (const EmbeddedFile& file : files) {
    const std::string source(file.Bytes);
    if (std::string error = checkTemplate(source, set); !error.empty()) abortBuild(file.Name, error);
    auto [it, added] = set.Templates.try_emplace(std::string(file.Name), source);
    if (!it->second.is_valid()) abortBuild(file.Name, it->second.error_message());
  }
  return set;
}

// Returns "" on success, else the error text.
std::string execute(std::string_view name, View data, std::string& out) {
  auto it = pages.Templates.find(name);
  if (it == pages.Templates.end()) return "template \"" + std::string(name) + "\" is not defined";
  // Safe from many threads at once: the build refused every construct that
  // makes the engine record an error in the shared template, the one thing
  // its execution would otherwise write.
  Execution execution{pages, data};
  StringSink sink{out};
  try {
    it->second.render(execution, sink);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

void buildPages(std::span<const EmbeddedFile> files) { pages = buildTemplateSet(files); }

bool render(std::string_view name, View data, std::string& out) {
  std::string error = execute(name, data, out);
  if (error.empty()) return true;
  std::string line = "render ";
  line.append(name).append(": ").append(error);
  http::logLine(line);
  return false;
}

void sendHtml(http::ResponseWriter& w, std::string_view html) {
  sendHtml(w, std::make_shared<const http::SharedBytes>(std::string(html)));
}

void sendHtml(http::ResponseWriter& w, std::shared_ptr<const http::SharedBytes> html) {
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  w.writeShared(std::move(html));
}

std::string size(std::int64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  static constexpr const char* units[] = {" KiB", " MiB", " GiB"};
  double f = static_cast<double>(n) / 1024;
  int unit = 0;
  while (f >= 1024 && unit < 2) {
    f /= 1024;
    ++unit;
  }
  // to_chars rounds the exact binary value; a true tie goes to the even digit.
  char digits[64];
  auto end = std::to_chars(digits, digits + sizeof digits, f, std::chars_format::fixed, 1).ptr;
  return std::string(digits, end) + units[unit];
}

}  // namespace tidewatch
