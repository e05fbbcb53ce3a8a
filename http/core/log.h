// SPDX-License-Identifier: Apache-2.0
#pragma once
// The process log: one line per event on standard error, prefixed with the
// local date and time ("2026/12/14 06:01:02 message").

#include <ctime>
#include <string>
#include <string_view>

namespace http {

// Formats one log line, newline included, for the given wall-clock second.
std::string formatLogLine(std::time_t when, std::string_view message);

// Writes one line for "now" with a single write(2), so lines from different
// threads never interleave.
void logLine(std::string_view message);

// For the HTTP layer's diagnostics, which clients can cause at will (failed
// handshakes, failing handlers): the first diagnosticsPerSecond lines of each
// wall-clock second are written, the rest only counted, and when the second
// ends one line says how many were suppressed (a thread of the log's own
// writes it then, if no later diagnostic has first).
inline constexpr int diagnosticsPerSecond = 5;
void logDiagnostic(std::string_view message);

// Writes the line, then ends the process with exit status 1.
[[noreturn]] void logFatal(std::string_view message);

}  // namespace http
