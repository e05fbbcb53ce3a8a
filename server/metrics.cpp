// SPDX-License-Identifier: Apache-2.0
#include "server/metrics.h"

#include <sys/stat.h>

#include <array>
#include <string>

#include "server/settings.h"

namespace tidewatch {
namespace {

using http::metrics::Counter;
using http::metrics::Histogram;
using http::metrics::PerThread;

// Indexed by TicketRefusal's numeric value, so the order must match the enum's. A value added
// before Count without a name here still compiles and leaves an empty label.
constexpr std::array<std::string_view, std::size_t(TicketRefusal::Count)> refusalNames = {
    "method", "auth", "bad_json", "too_large", "store_busy", "store_failed"};
constexpr std::array<std::uint64_t, 6> perCommitBounds = {1, 4, 16, 64, 256, 1024};
// Nanoseconds, from 0.5 ms to 1 s; writeTickets converts them to seconds for the scrape.
constexpr std::array<std::uint64_t, 6> commitBoundsNs = {500'000,     1'000'000,   5'000'000,
                                                         25'000'000, 100'000'000, 1'000'000'000};

// What one thread counted: the event loops count submissions, the ledger's
// writer its commits.
struct alignas(64) TicketCounters {
  Counter Stored;
  std::array<Counter, std::size_t(TicketRefusal::Count)> Refused;
  std::array<Counter, 2> Commits;  // ok, failed
  Histogram<perCommitBounds.size()> PerCommit;
  Histogram<commitBoundsNs.size()> CommitDuration;
};

// The calling thread's own block, so counting threads don't contend for one counter; writeTickets
// adds the blocks up.
TicketCounters& local() { return PerThread<TicketCounters>::local(); }

// Divides each bound by `scale`: with 1e9, 500'000 ns becomes 0.0005 s, while 1 keeps plain counts
// as they are.
template <std::size_t N>
std::array<double, N> asDoubles(const std::array<std::uint64_t, N>& v, double scale) {
  std::array<double, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<double>(v[i]) / scale;
  return out;
}

void writeCapture(http::metrics::TextWriter& w) {
  struct stat st {};
  // Any stat failure, not just a missing file, counts as not ready. The scrape looks at the path
  // afresh each time and keeps no state.
  bool ready = ::stat(pcapPath.c_str(), &st) == 0;
  w.family("tidewatch_capture_ready", "gauge", "1 when the capture file exists (the status page shows it), else 0.");
  w.sample("tidewatch_capture_ready", {}, std::uint64_t{ready});
  w.family("tidewatch_capture_size_bytes", "gauge", "Size of the capture file, 0 while there is none.");
  w.sample("tidewatch_capture_size_bytes", {}, ready ? static_cast<std::uint64_t>(st.st_size) : 0);
  w.family("tidewatch_capture_age_seconds", "gauge",
           "Seconds since the capture file last changed; absent while there is none.");
  // The family is already declared by now, so without a file only the sample is left out; an age
  // of 0 would read as just changed.
  if (!ready) return;
  // File times are wall-clock times, so the age needs CLOCK_REALTIME, not a steady clock.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The nanosecond part may be negative and still come out right: now 10.1 s and changed at 8.9 s
  // gives 2 - 0.8 = 1.2. A file time ahead of the clock gives a negative age.
  double age = static_cast<double>(now.tv_sec - st.st_mtim.tv_sec) + (now.tv_nsec - st.st_mtim.tv_nsec) / 1e9;
  w.sample("tidewatch_capture_age_seconds", {}, age);
}

void writeTickets(http::metrics::TextWriter& w, bool durable) {
  std::uint64_t stored = 0;
  std::array<std::uint64_t, std::size_t(TicketRefusal::Count)> refused{};
  std::array<std::uint64_t, 2> commits{};
  // One slot more than there are bounds, for values above the last one.
  std::array<std::uint64_t, perCommitBounds.size() + 1> perCommit{};
  std::array<std::uint64_t, commitBoundsNs.size() + 1> duration{};
  std::uint64_t perCommitSum = 0, durationSum = 0;
  // Counters are read one at a time while other threads go on counting, so a scrape may include a
  // commit's result but not yet its size or duration.
  PerThread<TicketCounters>::forEach([&](const TicketCounters& c) {
    stored += c.Stored.get();
    for (std::size_t i = 0; i < refused.size(); ++i) refused[i] += c.Refused[i].get();
    for (std::size_t i = 0; i < commits.size(); ++i) commits[i] += c.Commits[i].get();
    for (std::size_t i = 0; i < perCommit.size(); ++i) perCommit[i] += c.PerCommit.Buckets[i].get();
    for (std::size_t i = 0; i < duration.size(); ++i) duration[i] += c.CommitDuration.Buckets[i].get();
    perCommitSum += c.PerCommit.Sum.get();
    durationSum += c.CommitDuration.Sum.get();
  });
  w.family("tidewatch_tickets_accepted_total", "counter", "Tickets stored and answered 201.");
  w.sample("tidewatch_tickets_accepted_total", {}, stored);
  w.family("tidewatch_tickets_refused_total", "counter", "Ticket submissions refused, by cause.");
  // Causes that never occurred are written too, with 0, so each series exists from the first
  // scrape.
  for (std::size_t i = 0; i < refused.size(); ++i)
    w.sample("tidewatch_tickets_refused_total", {{"cause", refusalNames[i]}}, refused[i]);
  // Without a ticket database the commit families are left out altogether rather than shown as
  // zeros.
  if (!durable) return;
  w.family("tidewatch_ticket_commits_total", "counter", "Commits of the ticket database, by result.");
  w.sample("tidewatch_ticket_commits_total", {{"result", "ok"}}, commits[0]);
  w.sample("tidewatch_ticket_commits_total", {{"result", "failed"}}, commits[1]);
  static const auto countBounds = asDoubles(perCommitBounds, 1);
  w.family("tidewatch_ticket_commit_tickets", "histogram", "Tickets in each commit of the ticket database.");
  w.histogram("tidewatch_ticket_commit_tickets", {}, {countBounds, perCommit, static_cast<double>(perCommitSum)});
  static const auto timeBounds = asDoubles(commitBoundsNs, 1e9);
  w.family("tidewatch_ticket_commit_duration_seconds", "histogram",
           "How long each commit of the ticket database took, its sync to disk included.");
  // The sum is kept in whole nanoseconds and must be scaled by the same 1e9 as the bounds.
  w.histogram("tidewatch_ticket_commit_duration_seconds", {},
              {timeBounds, duration, static_cast<double>(durationSum) / 1e9});
}

}  // namespace

void countTicketStored() { local().Stored.add(); }
// `why` must be a real cause: Count would index one past the end of the array.
void countTicketRefused(TicketRefusal why) { local().Refused[std::size_t(why)].add(); }

// Failed commits are observed in both histograms as well, so their sizes and durations mix with
// those of successful ones.
void countCommit(std::size_t tickets, std::chrono::steady_clock::duration took, bool ok) {
  TicketCounters& c = local();
  c.Commits[ok ? 0 : 1].add();
  c.PerCommit.observe(perCommitBounds, tickets);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
  // A negative duration becomes 0; cast directly to unsigned it would turn into a huge value and
  // spoil the sum.
  c.CommitDuration.observe(commitBoundsNs, ns > 0 ? static_cast<std::uint64_t>(ns) : 0);
}

// Matches whole paths only: "/monitoring/" with a trailing slash is Other.
http::metrics::Route routeOf(std::string_view path) {
  using http::metrics::Route;
  if (path == "/api/tickets") return Route::Tickets;
  if (path == "/monitoring/capture.pcap") return Route::Capture;
  if (path == "/" || path == "/monitoring") return Route::Page;
  return Route::Other;
}

void addProgramMetrics(bool durable) {
  http::metrics::routeOf = routeOf;
  // `durable` is copied into the collector, so the choice made at start holds for every later
  // scrape.
  http::metrics::addCollector([durable](http::metrics::TextWriter& w) {
    writeTickets(w, durable);
    writeCapture(w);
  });
}

}  // namespace tidewatch
