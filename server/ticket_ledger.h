// SPDX-License-Identifier: Apache-2.0
#pragma once
// Where tickets go when they must outlive the process (TICKET_DB). The
// ticket handler only appends and waits for the commit; which database is
// behind it (SQLite here, a shared server database later) is the ledger's
// business.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/tickets.h"

namespace tidewatch {

class TicketLedger {
 public:
  // Called once per appended ticket: with the ticket as stored (its ID and
  // At filled in) once it is committed, or with null and a one-line reason
  // (the 503 reply's text) when it was not stored.
  using Done = std::function<void(const Ticket* stored, std::string_view refusal)>;

  virtual ~TicketLedger() = default;

  // Numbers, stamps and stores `draft` (its ID and At are the ledger's to
  // set). `done` runs on the ledger's thread, or at once on the caller's
  // when the ticket is refused before it is queued. IDs are consecutive in
  // the order tickets are committed; a refused or failed ticket uses none.
  virtual void append(Ticket draft, Done done) = 0;

  // Commits what was appended so far, then refuses new tickets. Returns once
  // every `done` has run. Safe to call twice.
  virtual void close() = 0;
};

// Opens the SQLite database at `path`, creating it when it does not exist.
// Null, with `error` set to one line naming the cause, when the file cannot
// be opened or written or is not a ticket database of ours.
std::unique_ptr<TicketLedger> openSqliteLedger(const std::string& path, std::string& error);

// From now on apiTickets stores tickets in `ledger` instead of in memory.
// Call before serving; the ledger must outlive serving.
void keepTicketsIn(TicketLedger* ledger);

}  // namespace tidewatch
