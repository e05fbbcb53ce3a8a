// SPDX-License-Identifier: Apache-2.0
#include "server/settings.h"

#include <cstdlib>

namespace tidewatch {

// Fills four global strings from the environment; they stay empty until init() runs, which must
// finish before other threads read them.
std::string adminUser;
std::string adminPass;
std::string pcapPath;
std::string ticketDb;

std::string envOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // Null is tested before *value reads the first character; PCAP_PATH="" yields the fallback.
  return value && *value ? value : fallback;
}

void init() {
  adminUser = envOr("ADMIN_USER", "queue-herder");
  adminPass = envOr("ADMIN_PASS", "");
  pcapPath = envOr("PCAP_PATH", "/var/lib/tidewatch/capture.pcap");
  ticketDb = envOr("TICKET_DB", "");
}

}  // namespace tidewatch
