// SPDX-License-Identifier: Apache-2.0
#pragma once
// Process-wide settings, read from the environment once at start and only
// read afterwards, from any thread, without locks.

#include <string>

namespace tidewatch {

extern std::string adminUser;  // ADMIN_USER, default "queue-herder"
extern std::string adminPass;  // ADMIN_PASS, no default; the service refuses to start without it
extern std::string pcapPath;   // PCAP_PATH, default "/var/lib/tidewatch/capture.pcap"
extern std::string ticketDb;   // TICKET_DB, default "": tickets kept in memory only

// Reads the four settings above, in that order. An unset or empty variable
// takes the default; values are taken as they are, untrimmed.
void init();

// The value of environment variable `name`, or `fallback` when it is unset
// or empty.
std::string envOr(const char* name, const char* fallback);

}  // namespace tidewatch
