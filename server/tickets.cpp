// SPDX-License-Identifier: Apache-2.0
// "/api/tickets": write-only ticket intake and the in-memory store behind it.

#include <cstdint>
#include <cstring>
#include <mutex>

#include "http/later_reply.h"
#include "server/auth.h"
#include "server/handlers.h"
#include "server/settings.h"
#include "server/ticket_json.h"
#include "server/ticket_ledger.h"
#include "server/tickets.h"

namespace tidewatch {

const StoredTicket& TicketStore::append(const Ticket& t) {
  if (count_ % chunkSize == 0) chunks_.push_back(std::make_unique_for_overwrite<Slot[]>(chunkSize));
  StoredTicket& s = *::new (chunks_.back()[count_ % chunkSize].Bytes) StoredTicket;
  s.ID = t.ID;
  s.Owner = keep(t.Owner);
  s.Title = keep(t.Title);
  s.Body = keep(t.Body);
  s.Status = keep(t.Status);
  s.At = t.At;
  ++count_;
  return s;
}

std::string_view TicketStore::keep(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > blockSize / 4) {  // a large text gets a block of its own
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
    std::memcpy(blocks_.back().get(), text.data(), text.size());
    return {blocks_.back().get(), text.size()};
  }
  if (left_ < text.size()) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(blockSize));
    free_ = blocks_.back().get();
    left_ = blockSize;
  }
  std::memcpy(free_, text.data(), text.size());
  std::string_view kept(free_, text.size());
  free_ += text.size();
  left_ -= text.size();
  return kept;
}

namespace {

// The store, in creation order.
TicketStore tickets;
std::int64_t nextID = 1;
std::mutex mu;  // guards tickets and nextID

// Set when TICKET_DB names a database: tickets go there instead.
TicketLedger* ledger = nullptr;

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
  tickets.append(t);
  return t;
}

void writeTicket(http::ResponseWriter& w, const Ticket& t) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(201);
  w.writeString(encodeTicket(t));
}

// The reply waits for the commit; the event loop does not.
void appendToLedger(http::ResponseWriter& w, TicketInput input) {
  Ticket draft;
  draft.Owner = adminUser;
  draft.Title = std::move(input.Title);
  draft.Body = std::move(input.Body);
  draft.Status = "todo";
  std::shared_ptr<http::LaterReply> later = w.replyLater();
  ledger->append(std::move(draft), [later](const Ticket* stored, std::string_view refusal) {
    http::ResponseWriter& reply = later->writer();
    try {
      if (stored) {
        writeTicket(reply, *stored);
      } else {
        reply.header().set("Retry-After", "1");
        http::errorReply(reply, 503, refusal);
      }
    } catch (...) {  // out of memory: whatever the reply holds goes, the connection is not left waiting
      reply.reset();
      reply.writeHeader(500);
    }
    later->finish();
  });
}

}  // namespace

void keepTicketsIn(TicketLedger* l) { ledger = l; }

void screenTickets(http::ResponseWriter& w, const http::Request& r) {
  if (r.Method != "POST") {
    w.header().set("Allow", "POST");
    http::errorReply(w, 405, "tickets are write-only, ask your Scrum Master");
    return;
  }
  if (!authorized(r)) {
    w.header().set("WWW-Authenticate", "Basic realm=\"Tallyfern\"");
    http::errorReply(w, 401, "auth required");
  }
}

void apiTickets(http::ResponseWriter& w, const http::Request& r) {
  screenTickets(w, r);
  if (w.answered()) return;
  TicketInput input;
  TicketDecode decoded = decodeTicketInput(r.Body, input);
  if (decoded != TicketDecode::Ok) {
    http::errorReply(w, 400, "bad json");
    // The rest of an oversized body is never read, so the connection
    // cannot be trusted to find the next request where it starts.
    if (decoded == TicketDecode::TooLarge) w.closeConnection();
    return;
  }
  if (ledger) return appendToLedger(w, std::move(input));
  writeTicket(w, storeTicket(std::move(input)));
}

}  // namespace tidewatch
