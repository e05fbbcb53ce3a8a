// SPDX-License-Identifier: Apache-2.0
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "server/handlers.h"
#include "tests/server/reply_body.h"
#include "server/ticket_ledger.h"
#include "server/ticket_json.h"
#include "server/tickets.h"

using namespace tidewatch;

namespace {

// Base64 of "queue-herder:pw".
constexpr const char* goodAuth = "Basic cXVldWUtaGVyZGVyOnB3";

// Drives the ticket endpoint without a network, and checks the store that keeps tickets in memory.
// call builds a request, passes it to one TicketIntake shared by the whole run and returns the
// reply as plain values. Because that intake and its ledger live on between tests, ids have no
// fixed start, and a test may compare them only with ids it has seen itself. The store test stands
// apart and fills a TicketStore of its own.
class ApiTicketsTest : public ::testing::Test {};

// Holds copies, since the writer they come from is gone once call returns.
struct Reply {
  int status;
  std::string body;
  http::Headers headers;
};

// One intake over one memory ledger for the whole run: numbers continue
// from test to test.
const TicketIntake& intake() {
  // The ledger must be declared before the intake that is given a reference to it: function
  // statics are destroyed in reverse order, so the intake goes first.
  static std::unique_ptr<TicketLedger> ledger = makeMemoryLedger();
  static TicketIntake tickets("queue-herder", "pw", *ledger);
  return tickets;
}

Reply call(const std::string& method, const char* authorization, const std::string& body) {
  http::Request r;
  r.Method = method;
  r.Path = "/api/tickets";
  if (authorization) r.Header.set("Authorization", authorization);
  // One byte past the limit is kept so the decoder can tell a body that is too long from one that
  // ends early. BodyTruncated is set only when more than that was cut: a body of limit + 1 bytes
  // arrives whole.
  r.Body = body.substr(0, ticketBodyLimit + 1);
  r.BodyTruncated = body.size() > ticketBodyLimit + 1;
  http::ResponseWriter w;
  intake().apiTickets(w, r);
  return Reply{w.status(), memoryBody(w), w.header()};
}

// Gives -1 for a body that does not open with an id, as with the plain-text refusals, so a check
// for a positive id also proves the ticket was taken.
long long idOf(const Reply& reply) {
  std::smatch m;
  std::regex_search(reply.body, m, std::regex(R"(^\{"id":(\d+),)"));
  return m.empty() ? -1 : std::stoll(m[1]);
}

// Rows with several faults pin the order of the checks: method, then credentials, then body. PUT
// without credentials and with a broken body gets 405, and POST with the same two faults gets 401.
TEST_F(ApiTicketsTest, RejectsInOrderWithoutUsingANumber) {
  long long first = idOf(call("POST", goodAuth, "null"));
  ASSERT_GT(first, 0);

  struct Case {
    std::string method;
    const char* auth;
    std::string body;
    int status;
    std::string message;
    const char* header;  // "Name: value" expected on the reply, or null
  };
  const std::string write405 = "tickets are write-only, ask your Scrum Master\n";
  const Case cases[] = {
      {"GET", goodAuth, "", 405, write405, "Allow: POST"},
      {"GET", nullptr, "", 405, write405, "Allow: POST"},
      {"post", goodAuth, "{}", 405, write405, "Allow: POST"},
      {"PUT", nullptr, "{", 405, write405, "Allow: POST"},
      {"POST", nullptr, "{}", 401, "auth required\n", "WWW-Authenticate: Basic realm=\"Tallyfern\""},
      {"POST", "Basic cXVldWUtaGVyZGVyOlB3", "{}", 401, "auth required\n",
       "WWW-Authenticate: Basic realm=\"Tallyfern\""},
      {"POST", nullptr, "{", 401, "auth required\n", "WWW-Authenticate: Basic realm=\"Tallyfern\""},
      {"POST", goodAuth, "", 400, "bad json\n", nullptr},
      {"POST", goodAuth, "[]", 400, "bad json\n", nullptr},
      {"POST", goodAuth, "{\"title\":5}", 400, "bad json\n", nullptr},
      {"POST", goodAuth, std::string(70000, ' ') + "{}", 400, "bad json\n", nullptr},
  };
  for (const Case& c : cases) {
    Reply reply = call(c.method, c.auth, c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.body.substr(0, 20);
    EXPECT_EQ(reply.body, c.message);
    EXPECT_EQ(reply.headers.get("Content-Type"), "text/plain; charset=utf-8");
    if (c.header) {
      std::string_view h = c.header;
      std::size_t colon = h.find(": ");
      EXPECT_EQ(reply.headers.get(h.substr(0, colon)), h.substr(colon + 2));
    }
    // Each of these headers must also be absent from replies with any other status.
    EXPECT_EQ(reply.headers.has("Allow"), c.status == 405);
    EXPECT_EQ(reply.headers.has("WWW-Authenticate"), c.status == 401);
  }

  // Eleven refusals lie between the two accepted tickets, yet the ids are consecutive.
  EXPECT_EQ(idOf(call("POST", goodAuth, "{}")), first + 1);
}

TEST_F(ApiTicketsTest, StoresAndEchoesTheTicket) {
  Reply reply = call("POST", goodAuth, R"({"Title":"a<b & c","BODY":"line\nnext","x":[1]} trailing)");
  ASSERT_EQ(reply.status, 201);
  EXPECT_EQ(reply.headers.get("Content-Type"), "application/json");
  // The raw strings need their own delimiter because the pattern itself contains )". A fraction of
  // a second is optional, has at most nine digits and may not end in zero.
  std::regex shape(
      R"re(\{"id":[1-9]\d*,"owner":"queue-herder","title":"a\\u003cb \\u0026 c","body":"line\\nnext",)re"
      R"re("status":"todo","at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d)"\}\n)re");
  EXPECT_TRUE(std::regex_match(reply.body, shape)) << reply.body;
}

TEST_F(ApiTicketsTest, NullAndEmptyObjectGiveEmptyFields) {
  for (const char* body : {"null", "{}", " {\"title\":null} x"}) {
    Reply reply = call("POST", goodAuth, body);
    ASSERT_EQ(reply.status, 201) << body;
    EXPECT_NE(reply.body.find(R"(,"title":"","body":"","status":"todo",)"), std::string::npos) << reply.body;
  }
}

// Tickets across several record chunks and text blocks, with empty texts and
// texts too large to share a block, all read back as they were added.
TEST(TicketStoreTest, KeepsEveryTicketAsAdded) {
  TicketStore store;
  // Texts depend only on the index and letter, so the read-back loop can compute them again:
  // textOf(100, 't') is "tttt100". Every seventh is empty, a rule that comes first and so also
  // empties 1001. Bodies use i + 1, which makes the 3 MiB text the body of ticket 4999 and then
  // the title of ticket 5000.
  auto textOf = [](std::size_t i, char c) {
    if (i % 7 == 0) return std::string();
    if (i == 5000) return std::string(3 << 20, c);         // larger than a block
    if (i % 1000 == 1) return std::string(300 * 1024, c);  // fills blocks unevenly
    return std::string(i % 97 + 1, c) + std::to_string(i);
  };
  constexpr std::size_t count = 10000;
  for (std::size_t i = 0; i < count; ++i) {
    Ticket t;
    t.ID = static_cast<std::int64_t>(i) + 1;
    t.Owner = "owner";
    t.Title = textOf(i, 't');
    t.Body = textOf(i + 1, 'b');
    t.Status = "todo";
    t.At.OffsetSeconds = static_cast<int>(i % 3600);
    const StoredTicket& kept = store.append(t);
    ASSERT_EQ(kept.Title, t.Title) << i;
  }
  ASSERT_EQ(store.size(), count);
  // This second pass runs after all appends, so it catches a text that was right when added but
  // was moved or overwritten later.
  for (std::size_t i = 0; i < count; ++i) {
    const StoredTicket& s = store[i];
    ASSERT_EQ(s.ID, static_cast<std::int64_t>(i) + 1);
    ASSERT_EQ(s.Owner, "owner");
    ASSERT_EQ(s.Title, textOf(i, 't')) << i;
    ASSERT_EQ(s.Body, textOf(i + 1, 'b')) << i;
    ASSERT_EQ(s.Status, "todo");
    ASSERT_EQ(s.At.OffsetSeconds, static_cast<int>(i % 3600));
  }
}

}  // namespace
