// SPDX-License-Identifier: Apache-2.0
#include "server/ticket_json.h"

#include <array>
#include <cstdint>
#include <vector>

#include "http/core/ascii.h"

namespace tidewatch {

namespace {

constexpr std::string_view replacementChar = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// A read position in the decoder's view. Every read checks the end, so
// running out of input anywhere is an ordinary failure; RanOut remembers
// that the decoder wanted a byte the view does not hold, which tells a
// value cut off by the size limit from one that is malformed.
struct Cursor {
  std::string_view In;
  std::size_t Pos = 0;
  bool RanOut = false;

  bool atEnd() {
    if (Pos < In.size()) return false;
    RanOut = true;
    return true;
  }
  unsigned char peek() const { return static_cast<unsigned char>(In[Pos]); }
  bool consume(char c) {
    if (atEnd() || In[Pos] != c) return false;
    ++Pos;
    return true;
  }
  bool consumeWord(std::string_view word) {
    std::string_view have = In.substr(Pos, word.size());
    if (have != word) {
      if (have.size() < word.size() && word.starts_with(have)) RanOut = true;
      return false;
    }
    Pos += word.size();
    return true;
  }
};

void skipSpace(Cursor& c) {
  while (!c.atEnd()) {
    char ch = c.In[c.Pos];
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') return;
    ++c.Pos;
  }
}

// Length of the well-formed UTF-8 sequence starting at s[i] (1 for ASCII),
// or 0 when none starts there: overlong forms, UTF-16 surrogates, values
// past U+10FFFF and cut-off sequences all give 0.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  auto byteAt = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100u;
  };
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    unsigned b = byteAt(k);
    return b >= lo && b <= hi;
  };
  unsigned b0 = byteAt(0);
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2) ? 3 : 0;
  if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (b0 >= 0xE1 && b0 <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b0 == 0xF0) return cont(1, 0x90, 0xBF) && cont(2) && cont(3) ? 4 : 0;
  if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The value of the four hex digits at c.In[i], or -1.
int hex4(Cursor& c, std::size_t i) {
  int v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    if (k >= c.In.size()) {
      c.RanOut = true;
      return -1;
    }
    char ch = c.In[k];
    int d = ch >= '0' && ch <= '9'   ? ch - '0'
            : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
            : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                     : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// After "\u" and its four digits: a high surrogate takes the low one that
// follows as its pair; any other surrogate stands for U+FFFD and whatever
// follows is read on its own.
std::uint32_t joinSurrogates(Cursor& c, int unit) {
  if (unit < 0xD800 || unit > 0xDFFF) return static_cast<std::uint32_t>(unit);
  if (unit <= 0xDBFF && c.In.substr(c.Pos, 2) == "\\u") {
    int low = hex4(c, c.Pos + 2);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      c.Pos += 6;
      return 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
    }
  }
  return 0xFFFD;
}

// At a backslash inside a string.
bool readEscape(Cursor& c, std::string* out) {
  ++c.Pos;
  if (c.atEnd()) return false;
  char e = c.In[c.Pos++];
  char plain;
  switch (e) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': {
      int unit = hex4(c, c.Pos);
      if (unit < 0) return false;
      c.Pos += 4;
      std::uint32_t cp = joinSurrogates(c, unit);
      if (out) appendUtf8(*out, cp);
      return true;
    }
    default: return false;
  }
  if (out) out->push_back(plain);
  return true;
}

// Reads a string starting at its opening quote, decoding it into `out`
// unless that is null (the string is then only checked).
bool readString(Cursor& c, std::string* out) {
  if (!c.consume('"')) return false;
  for (;;) {
    if (c.atEnd()) return false;
    unsigned char b = c.peek();
    if (b == '"') {
      ++c.Pos;
      return true;
    }
    if (b < 0x20) return false;
    if (b == '\\') {
      if (!readEscape(c, out)) return false;
      continue;
    }
    if (b < 0x80) {
      // Plain ASCII runs are the common case: take them whole.
      std::size_t end = c.Pos + 1;
      while (end < c.In.size()) {
        unsigned char x = static_cast<unsigned char>(c.In[end]);
        if (x >= 0x80 || x < 0x20 || x == '"' || x == '\\') break;
        ++end;
      }
      if (out) out->append(c.In.substr(c.Pos, end - c.Pos));
      c.Pos = end;
      continue;
    }
    std::size_t n = utf8SequenceLength(c.In, c.Pos);
    if (out) out->append(n ? c.In.substr(c.Pos, n) : replacementChar);
    c.Pos += n ? n : 1;
  }
}

bool isDigit(Cursor& c) { return !c.atEnd() && c.peek() >= '0' && c.peek() <= '9'; }

bool readDigits(Cursor& c) {
  if (!isDigit(c)) return false;
  while (isDigit(c)) ++c.Pos;
  return true;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool readNumber(Cursor& c) {
  c.consume('-');
  if (!c.consume('0') && !readDigits(c)) return false;
  if (c.consume('.') && !readDigits(c)) return false;
  if (c.consume('e') || c.consume('E')) {
    if (!c.consume('+')) c.consume('-');
    if (!readDigits(c)) return false;
  }
  return true;
}

bool skipScalar(Cursor& c) {
  if (c.atEnd()) return false;
  switch (c.peek()) {
    case '"': return readString(c, nullptr);
    case 't': return c.consumeWord("true");
    case 'f': return c.consumeWord("false");
    case 'n': return c.consumeWord("null");
    default: return readNumber(c);
  }
}

// A member name and its colon, with the white space around them.
bool readMemberName(Cursor& c, std::string* name) {
  skipSpace(c);
  if (!readString(c, name)) return false;
  skipSpace(c);
  return c.consume(':');
}

// Checks one value and moves past it, without recursion so that hostile
// nesting cannot exhaust the stack. Nesting needs no limit of its own: each
// level costs an input byte and one bit here, so the size limit bounds it.
bool skipValue(Cursor& c) {
  std::vector<bool> closers;  // one per open container: true for '}'
  auto closer = [&] { return closers.back() ? '}' : ']'; };
  for (;;) {
    skipSpace(c);
    if (c.atEnd()) return false;
    char ch = c.In[c.Pos];
    if (ch == '{' || ch == '[') {
      ++c.Pos;
      closers.push_back(ch == '{');
      skipSpace(c);
      if (!c.consume(closer())) {
        if (ch == '{' && !readMemberName(c, nullptr)) return false;
        continue;
      }
      closers.pop_back();
    } else if (!skipScalar(c)) {
      return false;
    }
    // A value just ended: close what ends with it, or move to the next one.
    for (;;) {
      if (closers.empty()) return true;
      skipSpace(c);
      if (c.consume(closer())) {
        closers.pop_back();
        continue;
      }
      if (!c.consume(',')) return false;
      if (closers.back() && !readMemberName(c, nullptr)) return false;
      break;
    }
  }
}

std::string* fieldNamed(std::string_view name, TicketInput& in) {
  if (http::equalsIgnoreCase(name, "title")) return &in.Title;
  if (http::equalsIgnoreCase(name, "body")) return &in.Body;
  return nullptr;
}

// A title or body: a string, or null for empty.
bool readField(Cursor& c, std::string& field) {
  skipSpace(c);
  if (c.consumeWord("null")) {
    field.clear();
    return true;
  }
  if (c.atEnd() || c.peek() != '"') return false;
  std::string value;
  if (!readString(c, &value)) return false;
  field = std::move(value);
  return true;
}

}  // namespace

namespace {

bool decodeValue(Cursor& c, TicketInput& out) {
  skipSpace(c);
  if (c.consumeWord("null")) return true;
  if (!c.consume('{')) return false;
  skipSpace(c);
  if (c.consume('}')) return true;
  std::string name;
  for (;;) {
    name.clear();
    if (!readMemberName(c, &name)) return false;
    if (std::string* field = fieldNamed(name, out)) {
      if (!readField(c, *field)) return false;
    } else if (!skipValue(c)) {
      return false;
    }
    skipSpace(c);
    if (c.consume('}')) return true;
    if (!c.consume(',')) return false;
  }
}

}  // namespace

TicketDecode decodeTicketInput(std::string_view body, TicketInput& out) {
  Cursor c{body.substr(0, ticketBodyLimit)};
  if (decodeValue(c, out)) return TicketDecode::Ok;
  // Out of input at the limit with more of the body behind it: the value
  // did not end within the limit, whatever the bytes past it would say.
  return c.RanOut && body.size() > ticketBodyLimit ? TicketDecode::TooLarge : TicketDecode::Malformed;
}

namespace {

// Bytes the reply form writes as they are: printable ASCII but for the
// quotation mark, backslash and the three HTML-sensitive characters.
constexpr auto plainReplyBytes = [] {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b) plain[b] = b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
  return plain;
}();

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (plainReplyBytes[b]) {
      std::size_t end = i + 1;
      while (end < s.size() && plainReplyBytes[static_cast<unsigned char>(s[end])]) ++end;
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    if (b >= 0x80) {
      std::size_t n = utf8SequenceLength(s, i);
      std::string_view seq = s.substr(i, n);
      if (n == 0) {
        out += "\\ufffd";
        n = 1;
      } else if (seq == "\xE2\x80\xA8") {
        out += "\\u2028";
      } else if (seq == "\xE2\x80\xA9") {
        out += "\\u2029";
      } else {
        out += seq;
      }
      i += n;
      continue;
    }
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out.push_back(hex[b >> 4]);
          out.push_back(hex[b & 15]);
        } else {
          out.push_back(static_cast<char>(b));
        }
    }
    ++i;
  }
  out.push_back('"');
}

std::string encodeTicket(const Ticket& t) {
  std::string out;
  // The fixed text, the id and the time come to some 110 bytes; strings
  // that need escapes may still make it grow.
  out.reserve(128 + t.Owner.size() + t.Title.size() + t.Body.size() + t.Status.size());
  out += "{\"id\":";
  out += std::to_string(t.ID);
  out += ",\"owner\":";
  appendJsonString(out, t.Owner);
  out += ",\"title\":";
  appendJsonString(out, t.Title);
  out += ",\"body\":";
  appendJsonString(out, t.Body);
  out += ",\"status\":";
  appendJsonString(out, t.Status);
  out += ",\"at\":";
  out += '"';  // the time has nothing to escape
  appendRfc3339(out, t.At);
  out += '"';
  out += "}\n";
  return out;
}

}  // namespace tidewatch
