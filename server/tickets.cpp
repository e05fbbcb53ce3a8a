// "/api/tickets": write-only ticket intake and the in-memory store behind it.

#include <cstdint>
#include <deque>
#include <mutex>

#include "server/auth.h"
#include "server/handlers.h"
#include "server/settings.h"
#include "server/ticket_json.h"
#include "server/tickets.h"

namespace {

// The store, in creation order. A deque never moves what it holds, so an
// append costs the same with a million tickets as with one.
std::deque<Ticket> tickets;
std::int64_t nextID = 1;
std::mutex mu;  // guards tickets and nextID

// Numbers the ticket, stamps it and appends it in one locked step, so
// concurrent submissions get consecutive numbers in list order. Returns the
// caller's own copy.
Ticket storeTicket(TicketInput input) {
  std::lock_guard lock(mu);
  Ticket t;
  t.At = localNow();
  t.ID = nextID++;
  t.Owner = adminUser;
  t.Title = std::move(input.Title);
  t.Body = std::move(input.Body);
  t.Status = "todo";
  tickets.push_back(t);
  return t;
}

}  // namespace

void apiTickets(http::ResponseWriter& w, const http::Request& r) {
  if (r.Method != "POST") {
    w.header().set("Allow", "POST");
    http::errorReply(w, 405, "tickets are write-only, ask your Scrum Master");
    return;
  }
  if (!authorized(r)) {
    w.header().set("WWW-Authenticate", "Basic realm=\"Tallyfern\"");
    http::errorReply(w, 401, "auth required");
    return;
  }
  TicketInput input;
  if (!decodeTicketInput(r.Body, input)) {
    http::errorReply(w, 400, "bad json");
    return;
  }
  Ticket t = storeTicket(std::move(input));
  w.header().set("Content-Type", "application/json");
  w.writeHeader(201);
  w.write(encodeTicket(t));
}
