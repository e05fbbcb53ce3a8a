// SPDX-License-Identifier: Apache-2.0
#include "http/metrics/metrics.h"

#include <dirent.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "http/core/ascii.h"

namespace http::metrics {
namespace {

// Counts what the HTTP layer does and turns those counts into the text a scrape returns. A
// counting call adds to the calling thread's own LoopCounters; scrape() later adds every thread's
// block into one Totals, writes it through a TextWriter and lets the registered collectors append
// their families. The name tables are indexed by enum value, so their order must match the enums
// in metrics.h: a name in the wrong place mislabels a count, and one left out shifts those after
// it and leaves an empty label at the end.
constexpr std::array<std::string_view, std::size_t(Limit::Count)> limitNames = {
    "headerTimeout",     "idleTimeout",       "bodyTimeout",        "sendTimeout",
    "requestHeaderLimit", "requestFieldLimit", "chunkLineLimit",     "keyUpdateLimit",
    "connectionHeaderBudget", "oversizeBlockLimit", "quietFrameCredit", "headerBudgetBytes",
    "uploadBudgetBytes", "connectionUploadLimit", "ticketBodyLimit",   "queueLimit",
    "lockWaitMs",        "connectionFileLimit"};
// "plain_http" never comes from classifyHandshakeFailure; countPlainHttp() counts it directly.
constexpr std::array<std::string_view, std::size_t(HandshakeFailure::Count)> failureNames = {
    "timeout", "closed", "version", "group", "alpn", "plain_http", "other"};
constexpr std::array<std::string_view, std::size_t(Proto::Count)> protoNames = {"h1", "h2"};
constexpr std::array<std::string_view, std::size_t(Route::Count)> routeNames = {"page", "capture", "tickets",
                                                                                "other"};
constexpr std::array<std::string_view, std::size_t(Group::Count)> groupNames = {"X25519MLKEM768", "X25519",
                                                                                "other"};
// Indexed by status / 100 - 1, so 404 falls at index 3, "4xx".
constexpr std::array<std::string_view, statusClasses> classNames = {"1xx", "2xx", "3xx", "4xx", "5xx"};

// Taken once while the program's statics are initialized. It uses the wall clock because the value
// is exported as Unix time, which a steady clock cannot give.
const double startedAt = [] {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since).count();
}();

// Guards the collectors' list and is held while they run in scrape(), so a collector must not call
// addCollector() or scrape() itself.
std::mutex collectorsMu;
// The list is built on the first call, so it can be used even from another file's static
// initializer.
std::vector<std::function<void(TextWriter&)>>& collectors() {
  static std::vector<std::function<void(TextWriter&)>> list;
  return list;
}

// Bounds in seconds, for the exposition, from nanoseconds.
template <std::size_t N>
std::array<double, N> seconds(const std::array<std::uint64_t, N>& ns) {
  // For example, 25'000'000 ns becomes 0.025, the value shown in the bucket's `le` label.
  std::array<double, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<double>(ns[i]) / 1e9;
  return out;
}

// One histogram summed over threads. Counts holds each bucket's own count, not a running total
// (TextWriter::histogram makes it cumulative), and its last element is the bucket above the
// highest bound.
template <std::size_t N>
struct HistogramSum {
  std::array<std::uint64_t, N + 1> Counts{};
  std::uint64_t Sum = 0;
  // The owning thread may be observing meanwhile, so Counts and Sum can differ by an observation
  // that is half recorded.
  void add(const Histogram<N>& h) {
    for (std::size_t i = 0; i <= N; ++i) Counts[i] += h.Buckets[i].get();
    Sum += h.Sum.get();
  }
};

// Everything the HTTP layer's threads counted, added up.
struct Totals {
  // Plain integers are enough here: a Totals belongs to the one scrape that fills it.
  std::uint64_t TcpAccepted = 0;
  std::array<std::uint64_t, std::size_t(Proto::Count)> Opened{}, Closed{};
  std::array<std::uint64_t, std::size_t(Group::Count)> Handshakes{};
  std::array<std::uint64_t, std::size_t(HandshakeFailure::Count)> Failures{};
  std::uint64_t Requests[std::size_t(Route::Count)][statusClasses][std::size_t(Proto::Count)] = {};
  std::uint64_t ReplyBytes = 0;
  HistogramSum<requestBoundsNs.size()> Duration;
  std::array<std::uint64_t, std::size_t(Limit::Count)> Limits{};
  // Keyed by loop number and ordered, so the loops are exported in the same order at every scrape.
  std::map<int, HistogramSum<lagBoundsNs.size()>> Lag;

  // Adds one thread's block, field by field with relaxed reads. The result is no single instant's
  // snapshot: counts read later may include events that those read earlier missed.
  void add(const LoopCounters& c) {
    TcpAccepted += c.TcpAccepted.get();
    for (std::size_t p = 0; p < Opened.size(); ++p) {
      Opened[p] += c.Opened[p].get();
      Closed[p] += c.Closed[p].get();
    }
    for (std::size_t g = 0; g < Handshakes.size(); ++g) Handshakes[g] += c.Handshakes[g].get();
    for (std::size_t f = 0; f < Failures.size(); ++f) Failures[f] += c.HandshakeFailures[f].get();
    for (std::size_t r = 0; r < std::size_t(Route::Count); ++r)
      for (std::size_t s = 0; s < statusClasses; ++s)
        for (std::size_t p = 0; p < std::size_t(Proto::Count); ++p) Requests[r][s][p] += c.Requests[r][s][p].get();
    ReplyBytes += c.ReplyBytes.get();
    Duration.add(c.RequestDuration);
    for (std::size_t l = 0; l < Limits.size(); ++l) Limits[l] += c.LimitHits[l].get();
    // Threads that run no probed loop keep Loop at -1 and are left out, so they add no empty lag
    // series.
    if (int loop = c.Loop.load(std::memory_order_relaxed); loop >= 0) Lag[loop].add(c.LoopLag);
  }
};

// Counts the entries of /proc/self/fd except "." and "..", then takes off the one opendir() itself
// opened: 12 entries give 11. Returns 0 when the directory cannot be opened, which also happens
// when the process has no descriptor left.
std::uint64_t openDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 0;
  std::uint64_t n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n > 0 ? n - 1 : 0;  // not the one reading the directory
}

// The second number in statm is the resident size in pages, so it is multiplied by the page size:
// 2500 pages of 4096 bytes give 10240000. Returns 0 when the file cannot be opened or parsed.
std::uint64_t residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long long size = 0, resident = 0;
  int got = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  return got == 2 ? resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// Each family() call comes before the samples of its name, as the text format wants. Zero counts
// are written too, so every label combination is present from the first scrape.
void writeHttp(TextWriter& w, const Totals& t) {
  w.family("tidewatch_tcp_connections_accepted_total", "counter",
           "TCP connections accepted on the service's address, before the TLS handshake.");
  w.sample("tidewatch_tcp_connections_accepted_total", {}, t.TcpAccepted);

  w.family("tidewatch_connections_accepted_total", "counter",
           "Connections that finished the TLS handshake and began HTTP, by protocol.");
  for (std::size_t p = 0; p < protoNames.size(); ++p)
    w.sample("tidewatch_connections_accepted_total", {{"protocol", protoNames[p]}}, t.Opened[p]);
  w.family("tidewatch_connections_closed_total", "counter", "HTTP connections that ended, by protocol.");
  for (std::size_t p = 0; p < protoNames.size(); ++p)
    w.sample("tidewatch_connections_closed_total", {{"protocol", protoNames[p]}}, t.Closed[p]);
  // A connection may open and close between the two reads, so Closed can exceed Opened for a
  // moment; the gauge then shows 0, where an unsigned subtraction would wrap to a huge number.
  w.family("tidewatch_connections_open", "gauge", "HTTP connections open now, by protocol.");
  for (std::size_t p = 0; p < protoNames.size(); ++p)
    w.sample("tidewatch_connections_open", {{"protocol", protoNames[p]}},
             t.Opened[p] >= t.Closed[p] ? t.Opened[p] - t.Closed[p] : 0);

  w.family("tidewatch_tls_handshakes_total", "counter", "TLS handshakes completed, by key-exchange group.");
  for (std::size_t g = 0; g < groupNames.size(); ++g)
    w.sample("tidewatch_tls_handshakes_total", {{"group", groupNames[g]}}, t.Handshakes[g]);
  w.family("tidewatch_tls_handshake_failures_total", "counter",
           "Connections that ended before a TLS handshake completed, by reason.");
  for (std::size_t f = 0; f < failureNames.size(); ++f)
    w.sample("tidewatch_tls_handshake_failures_total", {{"reason", failureNames[f]}}, t.Failures[f]);

  w.family("tidewatch_http_requests_total", "counter",
           "Replies handed to their connection, by route, status class and protocol.");
  // Writes 4 routes x 5 classes x 2 protocols = 40 samples, so a new route adds 10.
  for (std::size_t r = 0; r < routeNames.size(); ++r)
    for (std::size_t s = 0; s < statusClasses; ++s)
      for (std::size_t p = 0; p < protoNames.size(); ++p)
        w.sample("tidewatch_http_requests_total",
                 {{"route", routeNames[r]}, {"code", classNames[s]}, {"protocol", protoNames[p]}},
                 t.Requests[r][s][p]);
  w.family("tidewatch_http_response_bytes_total", "counter",
           "Bytes of HTTP replies (heads, bodies, HTTP/2 frames) the TLS layer took for sending.");
  w.sample("tidewatch_http_response_bytes_total", {}, t.ReplyBytes);
  // Converted once, on the first scrape, as the bounds are constants.
  static const auto requestBounds = seconds(requestBoundsNs);
  w.family("tidewatch_http_request_duration_seconds", "histogram",
           "From a request's dispatch to its handler until its reply was handed to the connection.");
  w.histogram("tidewatch_http_request_duration_seconds", {},
              {requestBounds, t.Duration.Counts, static_cast<double>(t.Duration.Sum) / 1e9});

  w.family("tidewatch_limit_hits_total", "counter",
           "Clients refused or cut off at a named limit, by the limit's constant.");
  for (std::size_t l = 0; l < limitNames.size(); ++l)
    w.sample("tidewatch_limit_hits_total", {{"limit", limitNames[l]}}, t.Limits[l]);
}

// Descriptors and memory are read at the moment of the scrape; only the lag and the start time
// were recorded earlier.
void writeProcess(TextWriter& w, const Totals& t) {
  w.family("process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch, in seconds.");
  w.sample("process_start_time_seconds", {}, startedAt);
  w.family("process_open_fds", "gauge", "Open file descriptors.");
  w.sample("process_open_fds", {}, openDescriptors());
  w.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  w.sample("process_resident_memory_bytes", {}, residentBytes());
  static const auto lagBounds = seconds(lagBoundsNs);
  w.family("tidewatch_loop_lag_seconds", "histogram",
           "How late a timer due now ran on each event loop, sampled once a second.");
  // Only loops whose probe has started are in the map, each with its own set of buckets.
  for (const auto& [loop, h] : t.Lag) {
    std::string index = std::to_string(loop);
    w.histogram("tidewatch_loop_lag_seconds", {{"loop", index}},
                {lagBounds, h.Counts, static_cast<double>(h.Sum) / 1e9});
  }
  w.family("tidewatch_build_info", "gauge", "Always 1; the labels name the build.");
  w.sample("tidewatch_build_info", {{"version", buildVersion}, {"openssl", OpenSSL_version(OPENSSL_VERSION_STRING)}},
           std::uint64_t{1});
}

}  // namespace

// `l` must name a real limit: Limit::Count would index one past the table's end.
std::string_view limitName(Limit l) { return limitNames[std::size_t(l)]; }
std::string_view handshakeFailureName(HandshakeFailure f) { return failureNames[std::size_t(f)]; }

// The first match wins, so the order of the tests matters: a timeout outranks whatever the text
// says, and a text that mentions a version is Version even if it also fits a later test. Matching
// is case-sensitive. For example, "no application protocol" gives Alpn and "unexpected eof while
// reading" gives Closed.
HandshakeFailure classifyHandshakeFailure(bool timedOut, std::string_view reason) {
  if (timedOut) return HandshakeFailure::Timeout;
  auto has = [reason](std::string_view what) { return reason.find(what) != std::string_view::npos; };
  if (has("unsupported protocol") || has("version")) return HandshakeFailure::Version;
  if (has("key share") || has("shared group") || has("shared cipher")) return HandshakeFailure::Group;
  if (has("application protocol")) return HandshakeFailure::Alpn;
  if (reason == "EOF" || has("reset by peer") || has("Broken pipe") || has("unexpected eof"))
    return HandshakeFailure::Closed;
  return HandshakeFailure::Other;
}

// Counts on the calling thread's block. Until the program sets routeOf, every reply counts as
// Route::Other.
void countReply(Proto p, std::string_view path, int status, std::chrono::steady_clock::time_point started) {
  LoopCounters& c = local();
  Route r = routeOf ? routeOf(path) : Route::Other;
  // 200 gives index 1 and 503 gives 4. A status outside 100..599 is counted as 5xx, which keeps
  // the index inside the array.
  std::size_t cls = status >= 100 && status < 600 ? static_cast<std::size_t>(status / 100 - 1) : 4;
  c.Requests[std::size_t(r)][cls][std::size_t(p)].add();
  // Such a reply is in the request counter but not in the histogram, so the histogram's count can
  // be the lower of the two.
  if (started == std::chrono::steady_clock::time_point{}) return;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
  // A negative time becomes 0 before the cast, which would otherwise make it enormous. A reply
  // after 7 ms is above the 5 ms bound and within 25 ms, so it lands in bucket 2.
  c.RequestDuration.observe(requestBoundsNs, ns > 0 ? static_cast<std::uint64_t>(ns) : 0);
}

// A null `ssl` or a group without a name counts as Group::Other. Anything but exactly "h2", an
// empty ALPN choice included, means HTTP/1.
Proto countHandshake(SSL* ssl, std::string_view alpn) {
  const char* name = ssl ? SSL_group_to_name(ssl, SSL_get_negotiated_group(ssl)) : nullptr;
  std::string_view n = name ? name : "";
  Group g = equalsIgnoreCase(n, "X25519MLKEM768") ? Group::X25519MLKEM768
            : equalsIgnoreCase(n, "x25519")       ? Group::X25519
                                                  : Group::Other;
  local().Handshakes[std::size_t(g)].add();
  return alpn == "h2" ? Proto::H2 : Proto::H1;
}

// A timeout moves two metrics, the failure reason and the headerTimeout limit, so the two must not
// be added together.
void countHandshakeFailure(bool timedOut, std::string_view reason) {
  HandshakeFailure f = classifyHandshakeFailure(timedOut, reason);
  local().HandshakeFailures[std::size_t(f)].add();
  if (f == HandshakeFailure::Timeout) count(Limit::HeaderTimeout);
}

// Collectors run in the order they were added, on whichever thread scrapes, so what they capture
// must stay valid as long as scrapes can happen.
void addCollector(std::function<void(TextWriter&)> collect) {
  std::lock_guard lock(collectorsMu);
  collectors().push_back(std::move(collect));
}

// The lock on the threads' blocks is held only while they are summed, not while the text is
// written, so a thread counting for the first time waits briefly at most.
std::string scrape() {
  Totals t;
  PerThread<LoopCounters>::forEach([&t](const LoopCounters& c) { t.add(c); });
  TextWriter w;
  writeHttp(w, t);
  writeProcess(w, t);
  std::lock_guard lock(collectorsMu);
  for (const auto& collect : collectors()) collect(w);
  return w.take();
}

}  // namespace http::metrics
