// SPDX-License-Identifier: Apache-2.0
#pragma once
// Where tickets go. The ticket handler hands every ticket to one ledger and
// answers with what the ledger tells it: the memory ledger (the default)
// answers at once, a database ledger (TICKET_DB) once the ticket is
// committed. Which store is behind it is the ledger's business.
//
// Database ledgers share one group-commit writer (GroupCommitLedger): it
// queues tickets within fixed bounds, and one thread hands every ticket
// waiting to the engine's commit() as one batch, then sends each ticket's
// outcome back to the loop that waits for it, one wake-up per loop per batch.
// An engine only commits.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "server/tickets.h"

namespace http {
class LaterReply;
}

namespace tidewatch {

class TicketLedger {
 public:
  // Called once per appended ticket: with the ticket as stored (its ID and
  // At filled in), or with null and a one-line reason (the 503 reply's
  // text) when it was not stored.
  using Done = std::function<void(const Ticket* stored, std::string_view refusal)>;

  virtual ~TicketLedger() = default;

  // Whether append always runs `done` before it returns, on the caller's
  // thread; the caller may then answer in place instead of later.
  virtual bool answersAtOnce() const { return false; }

  // Numbers, stamps and stores `draft` (its ID and At are the ledger's to
  // set). IDs are consecutive in the order tickets are stored; a refused or
  // failed ticket uses none. `done` runs at once on the caller's thread when
  // the ledger answers at once or refuses the ticket before queueing it;
  // otherwise on the loop that waits for `reply` (which `done` finishes),
  // or, with no reply or no loop waiting for it, on the ledger's thread.
  virtual void append(Ticket draft, Done done, std::shared_ptr<http::LaterReply> reply = nullptr) = 0;

  // Stores what was appended so far, then refuses new tickets. Returns once
  // every `done` has run or been handed to its loop. Safe to call twice.
  virtual void close() = 0;
};

// The in-memory store: tickets kept until the process ends. Answers at
// once; safe from any number of threads.
std::unique_ptr<TicketLedger> makeMemoryLedger();

// A ticket of a batch, as the writer hands it to the engine.
struct CommitItem {
  Ticket T;             // the engine sets ID and At
  bool Stored = false;  // the engine sets it once the database holds T
};

// What a database ledger's engine does on the writer thread: nothing but
// commit. Called from one thread only, one batch at a time.
class CommitEngine {
 public:
  virtual ~CommitEngine() = default;
  // Numbers (after the highest id stored), stamps (localNow(), taken with
  // the number) and stores `batch` in one transaction, and sets Stored on
  // each ticket the database holds afterwards. After a failed or unknown
  // outcome it first finds out what the database really holds, so that
  // Stored is true exactly for the tickets stored. Returns "" when every
  // ticket is stored, else the refusal for the others ("ticket store
  // failed: <cause>", the 503 text). Must not throw.
  virtual std::string commit(std::span<CommitItem> batch) = 0;
};

// How much may wait for the writer, and what one batch holds. Past either
// queue bound a ticket is refused at once (503 "ticket store busy"): a
// writer that cannot keep up, or waits on its database, must not make the
// process hold without end what clients send.
struct CommitBounds {
  std::size_t QueueLimit = 1024;                // tickets waiting
  std::size_t QueueByteLimit = 16 * 1024 * 1024;  // their text, plus EntryOverhead each
  std::size_t EntryOverhead = 256;              // a waiting ticket beyond its text
};

// One commit as the writer saw it, for counters: how many tickets it held,
// how many were stored, how long commit() took, and its refusal ("" when
// all were stored). Called on the writer thread after each commit.
struct CommitReport {
  std::size_t Tickets = 0;
  std::size_t Stored = 0;
  std::chrono::nanoseconds Took{};
  std::string_view Refusal;
};
using CommitObserver = std::function<void(const CommitReport&)>;

// The group-commit writer over `engine`: a TicketLedger whose thread (started
// here) only calls engine.commit(), and whose answers run on the tickets'
// loops. `observe`, when given, hears of every commit.
std::unique_ptr<TicketLedger> makeGroupCommitLedger(std::unique_ptr<CommitEngine> engine, CommitBounds bounds = {},
                                                    CommitObserver observe = nullptr);

// Opens the SQLite database at `path`, creating it when it does not exist,
// as a group-commit ledger. Null, with `error` set to one line naming the
// cause, when the file cannot be opened or written, is not a ticket database
// of ours, or is in use by another server.
std::unique_ptr<TicketLedger> openSqliteLedger(const std::string& path, std::string& error);

// Connects to the PostgreSQL database `uri` names (a libpq URI), creating
// the tables when it has none, as a group-commit ledger that several
// servers may share. Null, with `error` set to one line naming the cause,
// when it cannot be reached or holds tables not ours.
std::unique_ptr<TicketLedger> openPostgresLedger(const std::string& uri, std::string& error);

}  // namespace tidewatch
