// SPDX-License-Identifier: Apache-2.0
#include "server/ticket_json.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

using namespace tidewatch;

namespace {

using namespace std::string_literals;

// Checks ticket JSON in both directions: request bodies decoded into a TicketInput, and strings
// and whole tickets encoded for replies. The decoder reads one value from the start of the body,
// ignores whatever follows it, and requires that value to end within ticketBodyLimit. Most decode
// tables go through expectDecodes, which asks only for success or failure; the edge-of-limit test
// calls the decoder itself to tell the two kinds of failure apart. Bytes that are not UTF-8 become
// U+FFFD both ways, raw when decoding and as an escape when encoding.
const std::string fffd = "\xEF\xBF\xBD";

// The defaults let a row name only what it expects: an accepted input without a title or body here
// must decode to empty ones. For refused inputs the two texts are not compared.
struct DecodeCase {
  std::string input;
  bool ok;
  std::string title = "";
  std::string body = "";
};

// Malformed and TooLarge both count as a refusal here. The ASSERT returns from this helper alone,
// so the caller's loop goes on to its remaining rows.
void expectDecodes(const DecodeCase& c) {
  TicketInput in;
  bool ok = decodeTicketInput(c.input, in) == TicketDecode::Ok;
  // Some inputs run to 100,000 bytes and more, so a failure message shows only the first 80.
  std::string shown = c.input.size() > 80 ? c.input.substr(0, 80) + "..." : c.input;
  ASSERT_EQ(ok, c.ok) << "input: " << shown;
  if (!ok) return;
  EXPECT_EQ(in.Title, c.title) << "input: " << shown;
  EXPECT_EQ(in.Body, c.body) << "input: " << shown;
}

// "nullnull" is accepted because the value is complete after the first null. A top-level null is a
// ticket with both fields empty, the same as "{}". In the duplicate rows a later null clears an
// earlier "a" instead of leaving it in place.
TEST(DecodeTicketInputTest, Shapes) {
  const DecodeCase cases[] = {
      {"null", true},
      {" \t\r\n null", true},
      {"nullnull", true},
      {"{}", true},
      {" { } ", true},
      {R"({"title":"a","body":"b"})", true, "a", "b"},
      {R"({ "title" : "a" , "body" : "b" })", true, "a", "b"},
      {R"({"Title":"a","BODY":"b","priority":"high"})", true, "a", "b"},
      {R"({"tItLe":"a"})", true, "a"},
      {R"({"title":null,"body":null})", true},
      // Names match after their escapes are decoded.
      {R"({"t\u0069tle":"a","\u0042ody":"b"})", true, "a", "b"},
      {R"({"titl\u0065":"a"})", true, "a"},
      // Only ASCII case folds; near misses are other members.
      {R"({"title ":"a","titles":"b","tit":"c"})", true},
      {"{\"t\xC4\xB1tle\":\"a\"}", true},
      {"{\"titl\xFF\":\"a\"}", true},
      // The later duplicate wins, null included.
      {R"({"title":"a","TITLE":"b"})", true, "b"},
      {R"({"title":"a","title":null})", true},
      {R"({"title":null,"title":"a"})", true, "a"},
      // Other members are skipped whatever they hold.
      {R"({"x":{"a":[1,-2.5e+3,0.1E-2,0,true,false,null,"s",{},[]],"b":{"title":"no"}},"title":"t"})", true, "t"},
      {R"({"x":[],"y":{},"z":"\u00e9\ud800"})", true},
      // Matched members must be strings or null.
      {R"({"title":5})", false},
      {R"({"title":"a","body":true})", false},
      {R"({"body":false})", false},
      {R"({"title":[]})", false},
      {R"({"Body":{}})", false},
      {R"({"title":["a"]})", false},
      // The top-level value must be an object or null.
      {"[]", false},
      {R"("title")", false},
      {"5", false},
      {"true", false},
      {"false", false},
      {"", false},
      {"   \r\n\t", false},
  };
  for (const DecodeCase& c : cases) expectDecodes(c);
}

TEST(DecodeTicketInputTest, Malformed) {
  const char* cases[] = {
      "{",
      "{\"title\":\"a\"",
      "{\"title\":\"a\",",
      "{\"title\"}",
      "{\"title\" \"a\"}",
      "{\"title\":\"a\",}",
      "{,}",
      "{\"title\":\"a\" \"body\":\"b\"}",
      "{title:\"a\"}",
      "{'title':'a'}",
      "{\"title\":\"a}",
      "{\"x\":01}",
      "{\"x\":1.}",
      "{\"x\":.5}",
      "{\"x\":-}",
      "{\"x\":+1}",
      "{\"x\":1e}",
      "{\"x\":1e+}",
      "{\"x\":0x10}",
      "{\"x\":NaN}",
      "{\"x\":tru}",
      "{\"x\":nulL}",
      "{\"x\":True}",
      "{\"x\":truex}",
      "{\"title\":nullx}",
      "{\"x\":[1,]}",
      "{\"x\":[1 2]}",
      "{\"x\":[,1]}",
      "{\"x\":{\"a\"}}",
      "{\"x\":{\"a\":1,}}",
      "{\"x\":[}",
      "{\"x\":{]}",
      "{\"x\":\"a\\qb\"}",
      "{\"x\":\"\\u12G4\"}",
      "{\"x\":\"\\u12\"}",
      "{\"title\":\"\\ud800\\u12\"}",
      "{\"x\":\"\\x41\"}",
      "\f{}",
      "\xC2\xA0{}",
      "nul",
      "Null",
      "{}}",  // fine: the second brace is trailing
  };
  for (const char* input : cases) {
    std::string s = input;
    TicketInput in;
    // The expected result comes from the input itself: every row must be refused except "{}}".
    EXPECT_EQ(decodeTicketInput(s, in) == TicketDecode::Ok, s == "{}}") << "input: " << s;
  }
}

// A second object is not merged into the first: its "b" must not win the way a later duplicate
// member inside one object does.
TEST(DecodeTicketInputTest, TrailingBytesAreIgnored) {
  const DecodeCase cases[] = {
      {"{\"title\":\"a\"} garbage \xFF\x00{", true, "a"},
      {"{\"title\":\"a\"}{\"title\":\"b\"}", true, "a"},
      {"null{\"title\":\"b\"}", true},
      {"{\"title\":\"a\"}\x01\x02", true, "a"},
  };
  for (const DecodeCase& c : cases) expectDecodes(c);
}

TEST(DecodeTicketInputTest, Strings) {
  const DecodeCase cases[] = {
      {R"({"title":"\"\\\/\b\f\n\r\t"})", true, "\"\\/\b\f\n\r\t"},
      {R"({"title":"\u0041\u00e9\u20AC\u0000"})", true, "A\xC3\xA9\xE2\x82\xAC\0"s},
      {"{\"title\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \x7F\"}", true,
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \x7F"},
      // Surrogate escapes: pairs join, anything unpaired is U+FFFD.
      {R"({"title":"\ud83d\ude00"})", true, "\xF0\x9F\x98\x80"},
      {R"({"title":"\uD83D\uDE00"})", true, "\xF0\x9F\x98\x80"},
      {R"({"title":"\udbff\udfff"})", true, "\xF4\x8F\xBF\xBF"},
      {R"({"title":"\ud83d"})", true, fffd},
      {R"({"title":"\ud83dx"})", true, fffd + "x"},
      {R"({"title":"\ud83d\u0041"})", true, fffd + "A"},
      {R"({"title":"\ud83d\n"})", true, fffd + "\n"},
      {R"({"title":"\ud83d\ud83d\ude00"})", true, fffd + "\xF0\x9F\x98\x80"},
      {R"({"title":"\ude00"})", true, fffd},
      {R"({"title":"\ude00\ud83d"})", true, fffd + fffd},
      // Raw bytes that are not UTF-8: one U+FFFD for each.
      {"{\"title\":\"a\xFF"
       "b\"}",
       true, "a" + fffd + "b"},
      {"{\"title\":\"\x80\"}", true, fffd},
      {"{\"title\":\"\xC0\xAF\"}", true, fffd + fffd},             // overlong "/"
      {"{\"title\":\"\xE0\x80\xAF\"}", true, fffd + fffd + fffd},  // overlong "/"
      {"{\"title\":\"\xF0\x80\x80\xAF\"}", true, fffd + fffd + fffd + fffd},
      {"{\"title\":\"\xED\xA0\x80\"}", true, fffd + fffd + fffd},             // U+D800 in UTF-8
      {"{\"title\":\"\xF4\x90\x80\x80\"}", true, fffd + fffd + fffd + fffd},  // past U+10FFFF
      {"{\"title\":\"\xF5\x80\x80\x80\"}", true, fffd + fffd + fffd + fffd},
      {"{\"title\":\"\xE2\x82\"}", true, fffd + fffd},  // cut short by the quote
      {"{\"title\":\"\xE2\x82"
       "a\"}",
       true, fffd + fffd + "a"},
      {"{\"title\":\"\xF0\x9F\x98\"}", true, fffd + fffd + fffd},
      {"{\"title\":\"\xC3\"}", true, fffd},
      // Raw control characters are not allowed inside strings.
      {"{\"title\":\"a\tb\"}", false},
      {"{\"title\":\"a\nb\"}", false},
      {"{\"title\":\"\x01\"}", false},
      {"{\"title\":\"\x1F\"}", false},
      {"{\"title\":\"\0\"}"s, false},
      {"{\"x\":\"\x01\"}", false},
      {"{\"\x01\":1}", false},
  };
  for (const DecodeCase& c : cases) expectDecodes(c);
}

// `depth` arrays ("[[]]") or objects ({"a":{"a":null}}) inside each other.
std::string nested(std::size_t depth, bool objects) {
  std::string s;
  // An object level costs six bytes, five to open and one to close, against two for an array. 6000
  // objects thus take 36,004 bytes with the inner null.
  for (std::size_t i = 0; i < depth; ++i) s += objects ? "{\"a\":" : "[";
  // The innermost object needs a value after its colon, while an innermost array may stay empty.
  if (objects) s += "null";
  s += std::string(depth, objects ? '}' : ']');
  return s;
}

// The 30,000-level row must decode, so depth cannot be tied to a small fixed cap, and a decoder
// that recursed would need a stack frame per level. Closers are matched by kind as well as number:
// with one ']' missing, the '}' meets an open array and the input fails.
TEST(DecodeTicketInputTest, NestingIsBoundOnlyBySize) {
  // The ticket object itself is one level; 16,000 more fit in the limit.
  const DecodeCase cases[] = {
      {"{\"x\":" + nested(16000, false) + ",\"title\":\"deep\"}", true, "deep"},
      {"{\"x\":" + nested(6000, true) + ",\"title\":\"deep\"}", true, "deep"},
      {"{\"x\":" + std::string(30000, '[') + std::string(30000, ']') + "}", true},
      {"{\"x\":" + std::string(30000, '[') + std::string(29999, ']') + "}", false},
      {"{\"x\":" + std::string(100, '[') + std::string(99, ']') + "}}", false},
      {"{\"x\":[{\"a\":[]}}]}", false},  // closers out of order
      {"{\"x\":" + std::string(100000, '[') + "}", false},
      {std::string(100000, '['), false},
      {std::string(100000, '{'), false},
  };
  for (const DecodeCase& c : cases) expectDecodes(c);
}

TEST(DecodeTicketInputTest, FirstValueMustEndWithinLimit) {
  auto titleOfSize = [](std::size_t total) {  // {"title":"aaa"} of `total` bytes
    // The fixed text around the title is 12 bytes, 10 before it and 2 after. A total below 12
    // would wrap the unsigned subtraction.
    return "{\"title\":\"" + std::string(total - 12, 'a') + "\"}";
  };
  // Leading spaces count towards the limit: limit - 2 of them plus "{}" ends exactly on it, and
  // one more space is too many. Bytes after the value do not count, so "{}" passes with twice the
  // limit behind it.
  const DecodeCase cases[] = {
      {std::string(ticketBodyLimit - 2, ' ') + "{}", true},
      {std::string(ticketBodyLimit - 1, ' ') + "{}", false},
      {std::string(ticketBodyLimit + 10, ' ') + "{}", false},
      {std::string(ticketBodyLimit - 4, ' ') + "null", true},
      {std::string(ticketBodyLimit - 3, ' ') + "null", false},
      {titleOfSize(ticketBodyLimit), true, std::string(ticketBodyLimit - 12, 'a')},
      {titleOfSize(ticketBodyLimit + 1), false},
      {"{}" + std::string(ticketBodyLimit * 2, 'x'), true},
      {titleOfSize(ticketBodyLimit) + std::string(100, ' '), true, std::string(ticketBodyLimit - 12, 'a')},
  };
  for (const DecodeCase& c : cases) expectDecodes(c);
}

// A failure is the size limit's when the decoder needed a byte past it and
// the body has one; an input that just ends early, or breaks the syntax
// before the limit, is malformed.
TEST(DecodeTicketInputTest, LimitOrSyntaxAtTheEdge) {
  const std::size_t limit = ticketBodyLimit;
  auto spaces = [](std::size_t n) { return std::string(n, ' '); };
  struct Case {
    std::string input;
    TicketDecode want;
  };
  const Case cases[] = {
      {spaces(limit - 2) + "{}", TicketDecode::Ok},        // ends on the last byte
      {spaces(limit - 1) + "{}", TicketDecode::TooLarge},  // ends on byte limit + 1
      {spaces(limit - 1) + "{", TicketDecode::Malformed},  // ends early, nothing past
      {spaces(limit - 1) + "{}" + spaces(9), TicketDecode::TooLarge},
      {spaces(limit) + "{}", TicketDecode::TooLarge},
      {spaces(limit + 1), TicketDecode::TooLarge},
      {spaces(limit), TicketDecode::Malformed},                    // empty value within the limit
      {spaces(limit - 3) + "null", TicketDecode::TooLarge},        // a word cut by the limit
      {spaces(limit - 3) + "nulx", TicketDecode::TooLarge},        // wrong, but past the limit
      {spaces(limit - 3) + "nux" + "l", TicketDecode::Malformed},  // wrong before the limit
      {spaces(limit - 8) + "[\"\\u12\"]", TicketDecode::Malformed},
      {"{\"title\":\"" + std::string(limit - 13, 'a') + "\\u0041\"}", TicketDecode::TooLarge},
      {"x" + spaces(limit), TicketDecode::Malformed},
      {"{\"title\":5}" + spaces(limit), TicketDecode::Malformed},
  };
  for (const Case& c : cases) {
    TicketInput in;
    EXPECT_EQ(decodeTicketInput(c.input, in), c.want)
        << "input: " << c.input.size() << " bytes ending "
        << c.input.substr(c.input.size() - std::min<std::size_t>(c.input.size(), 12));
  }
}

// The characters <, > and & are escaped as well as those JSON demands, and so are U+2028 and
// U+2029; their neighbour U+2027 passes through as it is. In the last row the cut-short sequence
// gives one replacement per byte and must not swallow the < after it.
TEST(AppendJsonStringTest, Escapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\0\x01\x0B\x1F"s, R"("\u0000\u0001\u000b\u001f")"},
      {"<a href='x'>&amp;", R"("\u003ca href='x'\u003e\u0026amp;")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xA7", "\"\\u2028|\\u2029|\xE2\x80\xA7\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 \x7F", "\"caf\xC3\xA9 \xF0\x9F\x98\x80 \x7F\""},
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xE2\x82<", R"("\ufffd\ufffd\u003c")"},
  };
  for (const Case& c : cases) {
    // Starting with text already in place proves that the function appends and does not overwrite.
    std::string out = "prefix:";
    appendJsonString(out, c.in);
    EXPECT_EQ(out, "prefix:" + c.want) << "input: " << c.in;
  }
}

TEST(EncodeTicketTest, ReplyForm) {
  using namespace std::chrono;
  Ticket t;
  t.ID = 42;
  t.Owner = "queue-herder";
  t.Title = "fix <b> & \"quotes\"";
  t.Body = "";
  t.Status = "todo";
  // The time is given in UTC and the offset in seconds, so 09:05:07.250 with 3600 prints as
  // 10:05:07.25+01:00, without the trailing zero of the fraction.
  t.At = ZonedTime{sys_days(2026y / March / 1) + 9h + 5min + 7s + 250ms, 3600};
  EXPECT_EQ(encodeTicket(t),
            "{\"id\":42,\"owner\":\"queue-herder\",\"title\":\"fix \\u003cb\\u003e \\u0026 \\\"quotes\\\"\","
            "\"body\":\"\",\"status\":\"todo\",\"at\":\"2026-03-01T10:05:07.25+01:00\"}\n");

  // The largest int64 must print digit for digit; a detour through double would turn it into
  // ...808. Offset 0 prints as Z, and a whole second has no fraction.
  t.ID = 9223372036854775807;
  t.Owner = "adm\xFFin";
  t.Title = "";
  t.At = ZonedTime{sys_days(2026y / March / 1), 0};
  EXPECT_EQ(encodeTicket(t),
            "{\"id\":9223372036854775807,\"owner\":\"adm\\ufffdin\",\"title\":\"\",\"body\":\"\",\"status\":\"todo\","
            "\"at\":\"2026-03-01T00:00:00Z\"}\n");
}

}  // namespace
