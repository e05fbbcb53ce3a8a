// SPDX-License-Identifier: Apache-2.0
// The PostgreSQL ticket ledger: the shared group-commit writer over an
// engine that commits each batch in one statement through a PgEngine.
// Several processes on several hosts may share one database: the ids come
// from the database's counter. Here: connecting with a back-off, and
// settling a commit whose reply was lost before its tickets are answered.

#include <algorithm>
#include <chrono>
#include <exception>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "http/core/log.h"
#include "server/pg_engine.h"
#include "server/ticket_ledger.h"
#include "server/time.h"

namespace tidewatch {
namespace {

using Clock = std::chrono::steady_clock;

// After a failed connection attempt no other is made for this long, doubled
// on each further failure up to the most; meanwhile tickets are refused at
// once with the last cause. The first success resets it.
constexpr std::chrono::milliseconds firstBackoff = std::chrono::milliseconds(50);
constexpr std::chrono::milliseconds mostBackoff = std::chrono::milliseconds(2000);
// A batch found not stored after its reply was lost is sent once more if
// it is found out this soon after it was sent (the connection was dropped
// under it, as by a restart of the database); later, its clients have
// likely given up, and it is refused.
constexpr std::chrono::seconds resendWithin = std::chrono::seconds(1);
// How long the writer keeps trying to find out whether a commit whose reply
// was lost is stored (tickets queue behind it meanwhile, within the
// writer's bounds); past it, that batch's tickets are refused as of unknown
// outcome and the log names the batch.
constexpr std::chrono::seconds settleLimit = std::chrono::seconds(10);

class PgCommitEngine final : public CommitEngine {
 public:
  explicit PgCommitEngine(std::string uri) : engine_(std::move(uri)) {}

  // Connects and checks the schema at start-up; "" or the cause.
  std::string start() {
    std::string why = engine_.connect();
    if (!why.empty()) return "cannot connect: " + why;
    why = engine_.prepareSchema();
    if (!why.empty()) return why;
    std::string gap = engine_.durabilityGap();
    if (!gap.empty()) http::logLine("ticket store: " + gap);
    return "";
  }

  std::string commit(std::span<CommitItem> batch) override {
    try {
      return send(batch, false);
    } catch (const std::exception& e) {  // out of memory: this batch fails, the writer goes on
      return std::string("ticket store failed: out of memory (") + e.what() + ")";
    }
  }

 private:
  // Stamps and commits `batch`; "" once stored, else the refusal.
  std::string send(std::span<CommitItem> batch, bool resent) {
    if (!ensureConnected()) return refusal(lastCause_);
    std::vector<const Ticket*> tickets;
    tickets.reserve(batch.size());
    for (CommitItem& item : batch) {
      item.T.At = localNow();
      tickets.push_back(&item.T);
    }
    std::string token = newBatchToken();
    auto sentAt = Clock::now();
    PgEngine::Outcome out = engine_.commit(tickets, token, previousToken_);
    switch (out.Result) {
      case PgEngine::Outcome::Committed:
        previousToken_ = token;
        return stored(batch, out.FirstId);
      case PgEngine::Outcome::NotStored:
        noteFailure(out);
        return refusal(out.Cause);
      case PgEngine::Outcome::Unknown:
        break;
    }
    noteFailure(out);
    // previousToken_ stays: if this batch is not stored, neither is the
    // removal it carried, and the next commit carries it again.
    reconnectAt_ = Clock::now();  // look it up at once
    return settle(batch, token, sentAt, resent);
  }

  // Finds out whether the batch sent under `token` is stored, trying for at
  // most settleLimit. Not stored, and found out soon: sent once more.
  std::string settle(std::span<CommitItem> batch, const std::string& token, Clock::time_point sentAt, bool resent) {
    auto giveUpAt = Clock::now() + settleLimit;
    for (;;) {
      PgEngine::Outcome out;
      if (ensureConnected()) out = engine_.lookUp(token);
      if (out.Result == PgEngine::Outcome::Committed) {
        previousToken_ = token;  // settled: its record may go with the next commit
        return stored(batch, out.FirstId);
      }
      if (out.Result == PgEngine::Outcome::NotStored) {
        if (!resent && Clock::now() - sentAt < resendWithin) return send(batch, true);
        return refusal(lastCause_);
      }
      if (!out.Detail.empty()) noteFailure(out);
      auto now = Clock::now();
      if (now >= giveUpAt) {
        http::logLine("ticket store: gave up finding out whether batch " + token + " of " +
                      std::to_string(batch.size()) + " tickets was stored: look it up in ticket_batches");
        return refusal("commit outcome unknown");
      }
      std::this_thread::sleep_until(std::min(std::max(reconnectAt_, now + firstBackoff), giveUpAt));
    }
  }

  // True when connected, connecting now if the back-off allows.
  bool ensureConnected() {
    if (engine_.connected()) return true;
    auto now = Clock::now();
    if (now < reconnectAt_) return false;
    std::string why = engine_.connect();
    if (why.empty()) {
      backoff_ = firstBackoff;
      return true;
    }
    reconnectAt_ = now + backoff_;
    backoff_ = std::min(backoff_ * 2, mostBackoff);
    PgEngine::Outcome out;
    out.Cause = "database unreachable";
    out.Detail = why;
    noteFailure(out);
    return false;
  }

  std::string stored(std::span<CommitItem> batch, std::int64_t firstId) {
    if (!lastFailure_.empty()) http::logDiagnostic("ticket store: commits succeed again");
    lastFailure_.clear();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      batch[i].T.ID = firstId + static_cast<std::int64_t>(i);
      batch[i].Stored = true;
    }
    return "";
  }

  static std::string refusal(const std::string& cause) { return "ticket store failed: " + cause; }

  // One log line per change of cause.
  void noteFailure(const PgEngine::Outcome& out) {
    lastCause_ = out.Cause;
    std::string failure = out.Cause + " (" + out.Detail + ")";
    if (failure != lastFailure_) http::logDiagnostic("ticket store: commit failed: " + failure);
    lastFailure_ = failure;
  }

  PgEngine engine_;
  std::string previousToken_;  // our last batch whose outcome is known to be stored
  std::string lastFailure_;
  std::string lastCause_ = "database unreachable";
  std::chrono::milliseconds backoff_ = firstBackoff;
  Clock::time_point reconnectAt_;  // before it no connection is tried
};

}  // namespace

std::unique_ptr<TicketLedger> openPostgresLedger(const std::string& uri, std::string& error) {
  auto engine = std::make_unique<PgCommitEngine>(uri);
  std::string why = engine->start();
  if (!why.empty()) {
    error = "TICKET_DB " + redactedUri(uri) + ": " + why;
    return nullptr;
  }
  return makeGroupCommitLedger(std::move(engine));
}

}  // namespace tidewatch
