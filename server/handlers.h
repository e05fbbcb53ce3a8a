// SPDX-License-Identifier: Apache-2.0
#pragma once
// The program's request handlers, bound to their paths in main.

#include "http/response_writer.h"

namespace tidewatch {

// "/monitoring/capture.pcap": the capture file as a download.
void capture(http::ResponseWriter& w, const http::Request& r);

// "/api/tickets": ticket submission.
void apiTickets(http::ResponseWriter& w, const http::Request& r);
// Its checks that need no body (method, credentials): the refusal, or an
// untouched writer. A client is invited to send its body only past them.
void screenTickets(http::ResponseWriter& w, const http::Request& r);

// Every other path: the status page at "/" and "/monitoring", 404 elsewhere.
void page(http::ResponseWriter& w, const http::Request& r);

}  // namespace tidewatch
