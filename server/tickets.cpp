// SPDX-License-Identifier: Apache-2.0
// "/api/tickets": write-only ticket intake, and the in-memory ledger.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "http/core/later_reply.h"
#include "server/auth.h"
#include "server/handlers.h"
#include "server/metrics.h"
#include "server/ticket_json.h"
#include "server/ticket_ledger.h"
#include "server/tickets.h"

namespace tidewatch {

TicketStore::Reservation TicketStore::reserve(std::size_t textBytes) {
  if (count_ % chunkSize == 0) chunks_.push_back(std::make_unique_for_overwrite<Slot[]>(chunkSize));
  Reservation room;
  room.Record = chunks_.back()[count_ % chunkSize].Bytes;
  ++count_;
  if (textBytes == 0) return room;
  if (textBytes > blockSize / 4) {  // a large text gets a block of its own
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(textBytes));
    room.Text = blocks_.back().get();
    return room;
  }
  if (left_ < textBytes) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(blockSize));
    free_ = blocks_.back().get();
    left_ = blockSize;
  }
  room.Text = free_;
  free_ += textBytes;
  left_ -= textBytes;
  return room;
}

const StoredTicket& TicketStore::fill(Reservation room, const Ticket& t) {
  StoredTicket& s = *::new (room.Record) StoredTicket;
  char* at = room.Text;
  auto keep = [&at](std::string_view text) {
    if (text.empty()) return std::string_view();
    std::memcpy(at, text.data(), text.size());
    std::string_view kept(at, text.size());
    at += text.size();
    return kept;
  };
  s.ID = t.ID;
  s.Owner = keep(t.Owner);
  s.Title = keep(t.Title);
  s.Body = keep(t.Body);
  s.Status = keep(t.Status);
  s.At = t.At;
  return s;
}

namespace {

// Held for a few tens of nanoseconds at a time (a number, a clock read, a
// few pointer moves), by up to one thread per loop: a waiter spins rather
// than sleep in the kernel, whose sleep and wake-up cost more than the hold.
// A holder that lost its CPU is waited for with yields, not burned.
class SpinLock {
 public:
  void lock() {
    for (int spins = 0; held_.exchange(true, std::memory_order_acquire); ++spins) {
      while (held_.load(std::memory_order_relaxed)) {
        if (++spins < spinsBeforeYield)
          __builtin_ia32_pause();
        else
          std::this_thread::yield();
      }
    }
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  static constexpr int spinsBeforeYield = 256;
  std::atomic<bool> held_{false};
};

// The in-memory store. Only the number, the time and the room a ticket
// takes are handed out in order, under the lock; the copy into that room is
// made after, beside other threads' copies. So concurrent tickets get
// consecutive numbers in the order they came, each with a time taken with
// its number, and the lock is never held while bytes move.
class MemoryLedger final : public TicketLedger {
 public:
  bool answersAtOnce() const override { return true; }

  void append(Ticket draft, Done done, std::shared_ptr<http::LaterReply>) override {
    TicketStore::Reservation room;
    {
      std::lock_guard lock(mu_);
      draft.At = localNow();
      draft.ID = nextID_++;
      room = tickets_.reserve(TicketStore::textSize(draft));
    }
    TicketStore::fill(room, draft);
    done(&draft, {});
  }

  void close() override {}

 private:
  SpinLock mu_;  // guards the two below
  TicketStore tickets_;
  std::int64_t nextID_ = 1;
};

void writeTicket(http::ResponseWriter& w, const Ticket& t) {
  countTicketStored();
  w.header().set("Content-Type", "application/json");
  w.writeHeader(201);
  w.writeString(encodeTicket(t));
}

// The reply to a ticket, whichever ledger it went to: the ticket as stored,
// or the refusal.
void answerTicket(http::ResponseWriter& w, const Ticket* stored, std::string_view refusal) {
  if (stored) return writeTicket(w, *stored);
  countTicketRefused(refusal == "ticket store busy" ? TicketRefusal::StoreBusy : TicketRefusal::StoreFailed);
  w.header().set("Retry-After", "1");
  http::errorReply(w, 503, refusal);
}

}  // namespace

std::unique_ptr<TicketLedger> makeMemoryLedger() { return std::make_unique<MemoryLedger>(); }

void TicketIntake::screenTickets(http::ResponseWriter& w, const http::Request& r) const {
  if (r.Method != "POST") {
    countTicketRefused(TicketRefusal::Method);
    w.header().set("Allow", "POST");
    http::errorReply(w, 405, "tickets are write-only, ask your Scrum Master");
    return;
  }
  if (!authorized(r, user_, pass_)) {
    countTicketRefused(TicketRefusal::Auth);
    w.header().set("WWW-Authenticate", "Basic realm=\"Tallyfern\"");
    http::errorReply(w, 401, "auth required");
  }
}

void TicketIntake::apiTickets(http::ResponseWriter& w, const http::Request& r) const {
  screenTickets(w, r);
  if (w.answered()) return;
  TicketInput input;
  TicketDecode decoded = decodeTicketInput(r.Body, input);
  if (decoded != TicketDecode::Ok) {
    countTicketRefused(decoded == TicketDecode::TooLarge ? TicketRefusal::TooLarge : TicketRefusal::BadJson);
    if (decoded == TicketDecode::TooLarge) http::metrics::count(http::metrics::Limit::TicketBodyLimit);
    http::errorReply(w, 400, "bad json");
    // The rest of an oversized body is never read, so the connection
    // cannot be trusted to find the next request where it starts.
    if (decoded == TicketDecode::TooLarge) w.closeConnection();
    return;
  }
  Ticket draft;
  draft.Owner = user_;
  draft.Title = std::move(input.Title);
  draft.Body = std::move(input.Body);
  draft.Status = "todo";
  if (ledger_.answersAtOnce()) {
    ledger_.append(std::move(draft), [&w](const Ticket* stored, std::string_view refusal) {
      answerTicket(w, stored, refusal);
    });
    return;
  }
  // The reply waits for the commit; the event loop does not.
  std::shared_ptr<http::LaterReply> later = w.replyLater();
  ledger_.append(
      std::move(draft),
      [later](const Ticket* stored, std::string_view refusal) {
        http::ResponseWriter& reply = later->writer();
        try {
          answerTicket(reply, stored, refusal);
        } catch (...) {  // out of memory: whatever the reply holds goes, the connection is not left waiting
          reply.reset();
          reply.writeHeader(500);
        }
        later->finish();
      },
      later);
}

}  // namespace tidewatch
