// SPDX-License-Identifier: Apache-2.0
#pragma once
// The program's part of the metrics endpoint: which route a path is, the
// ticket counts, and the capture's state, read when scraped.

#include <chrono>
#include <cstddef>
#include <string_view>

#include "http/metrics/metrics.h"

namespace tidewatch {

// Why a ticket submission was refused, as the metric labels it.
enum class TicketRefusal : std::uint8_t { Method, Auth, BadJson, TooLarge, StoreBusy, StoreFailed, Count };

void countTicketStored();
void countTicketRefused(TicketRefusal why);
// A commit of `tickets` tickets that took `took`; `ok` false when it failed.
void countCommit(std::size_t tickets, std::chrono::steady_clock::duration took, bool ok);

// The route table's names for the request metrics.
http::metrics::Route routeOf(std::string_view path);

// Adds the program's families to every scrape: tickets, the capture at
// pcapPath, and, with `durable` (TICKET_DB set), the commits. Call once,
// before serving.
void addProgramMetrics(bool durable);

}  // namespace tidewatch
