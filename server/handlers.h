// SPDX-License-Identifier: Apache-2.0
#pragma once
// The program's request handlers, bound to their paths in main.

#include <string>
#include <utility>

#include "http/core/response_writer.h"
#include "server/ticket_ledger.h"

namespace tidewatch {

// "/monitoring/capture.pcap": the capture file as a download.
void capture(http::ResponseWriter& w, const http::Request& r);

// "/api/tickets": ticket submission. Holds what it uses: the administrator's
// credentials (who may post, and every ticket's owner) and the ledger the
// tickets go to, which must outlive it. Safe from any number of loops.
class TicketIntake {
 public:
  TicketIntake(std::string adminUser, std::string adminPass, TicketLedger& ledger)
      : user_(std::move(adminUser)), pass_(std::move(adminPass)), ledger_(ledger) {}

  // The handler.
  void apiTickets(http::ResponseWriter& w, const http::Request& r) const;
  // Its checks that need no body (method, credentials): the refusal, or an
  // untouched writer. A client is invited to send its body only past them.
  void screenTickets(http::ResponseWriter& w, const http::Request& r) const;

  // Both bound to this intake, for the router.
  http::Handler handler() const {
    return [this](http::ResponseWriter& w, const http::Request& r) { apiTickets(w, r); };
  }
  http::Handler screen() const {
    return [this](http::ResponseWriter& w, const http::Request& r) { screenTickets(w, r); };
  }

 private:
  const std::string user_, pass_;
  TicketLedger& ledger_;
};

// Every other path: the status page at "/" and "/monitoring", 404 elsewhere.
void page(http::ResponseWriter& w, const http::Request& r);

}  // namespace tidewatch
