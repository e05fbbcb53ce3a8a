// SPDX-License-Identifier: Apache-2.0
// The PostgreSQL ticket ledger: one writer thread per process commits every
// ticket waiting in one statement (group commit) through a PgEngine, so
// event loops never wait on the database. Several processes on several
// hosts may share one database: the ids come from the database's counter.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "http/log.h"
#include "server/pg_engine.h"
#include "server/ticket_ledger.h"
#include "server/time.h"

namespace tidewatch {
namespace {

using Clock = std::chrono::steady_clock;

// Tickets waiting for the writer, and their text's bytes: the same bounds
// as the SQLite ledger's, for the same reason. Past either, 503 "ticket
// store busy". The one batch whose outcome is being settled is held beside
// them.
constexpr std::size_t queueLimit = 1024;
constexpr std::size_t queueByteLimit = 16 * 1024 * 1024;
constexpr std::size_t queueEntryOverhead = 256;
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
// A stop waits this long for the outcome of a commit whose reply was lost;
// past it, the tickets of that batch are refused as of unknown outcome.
constexpr std::chrono::seconds settleAtStopLimit = std::chrono::seconds(5);

class PgLedger final : public TicketLedger {
 public:
  explicit PgLedger(std::string uri) : engine_(std::move(uri)) {}
  ~PgLedger() override { close(); }

  // Connects and checks the schema at start-up; "" or the cause.
  std::string start() {
    std::string why = engine_.connect();
    if (!why.empty()) return "cannot connect: " + why;
    why = engine_.prepareSchema();
    if (!why.empty()) return why;
    std::string gap = engine_.durabilityGap();
    if (!gap.empty()) http::logLine("ticket store: " + gap);
    writer_ = std::thread([this] { run(); });
    return "";
  }

  void append(Ticket draft, Done done) override {
    std::size_t bytes = draft.Owner.size() + draft.Title.size() + draft.Body.size() + queueEntryOverhead;
    {
      std::lock_guard lock(mu_);
      if (!closing_ && queue_.size() < queueLimit && queuedBytes_ + bytes <= queueByteLimit) {
        queuedBytes_ += bytes;
        queue_.push_back({std::move(draft), std::move(done)});
        wake_.notify_one();
        return;
      }
    }
    done(nullptr, "ticket store busy");
  }

  void close() override {
    {
      std::lock_guard lock(mu_);
      if (!closing_) stopAt_ = Clock::now();
      closing_ = true;
      wake_.notify_one();
    }
    if (writer_.joinable()) writer_.join();
  }

 private:
  struct Waiting {
    Ticket T;
    Done Finished;
  };
  // A batch sent whose reply never came.
  struct Unsettled {
    std::vector<Waiting> Batch;
    std::string Token;
    Clock::time_point SentAt;
    bool Retried = false;  // already sent again once after it was found not stored
  };

  void run() {
    std::vector<Waiting> batch;
    std::unique_lock lock(mu_);
    for (;;) {
      // With a batch to settle, it is tried again after the back-off even
      // with nothing new queued (and a stop does not make it spin).
      if (unsettled_)
        wake_.wait_until(lock, std::max(reconnectAt_, Clock::now() + firstBackoff),
                         [this] { return !queue_.empty(); });
      else
        wake_.wait(lock, [this] { return !queue_.empty() || closing_; });
      if (queue_.empty() && closing_ && !unsettled_) return;
      batch.swap(queue_);
      queuedBytes_ = 0;
      bool stopping = closing_;
      auto stopAt = stopAt_;
      lock.unlock();
      try {
        if (unsettled_) settle(stopping && Clock::now() - stopAt > settleAtStopLimit);
        if (!batch.empty()) commit(batch, false);
      } catch (const std::exception& e) {  // out of memory: these tickets fail, the writer goes on
        refuse(batch, std::string("out of memory (") + e.what() + ")");
      }
      batch.clear();
      lock.lock();
    }
  }

  // Stamps and commits `batch`; every ticket is answered unless the outcome
  // is unknown, when the batch moves to unsettled_.
  void commit(std::vector<Waiting>& batch, bool retried) {
    if (!ensureConnected()) return refuse(batch, lastCause_);
    std::vector<const Ticket*> tickets;
    tickets.reserve(batch.size());
    for (Waiting& w : batch) {
      w.T.At = localNow();
      tickets.push_back(&w.T);
    }
    std::string token = newBatchToken();
    auto sentAt = Clock::now();
    PgEngine::Outcome out = engine_.commit(tickets, token, previousToken_);
    switch (out.Result) {
      case PgEngine::Outcome::Committed:
        previousToken_ = token;
        return acknowledge(batch, out.FirstId);
      case PgEngine::Outcome::NotStored:
        noteFailure(out);
        return refuse(batch, out.Cause);
      case PgEngine::Outcome::Unknown:
        noteFailure(out);
        // previousToken_ stays: if this batch is not stored, neither is the
        // removal it carried, and the next commit carries it again.
        unsettled_ = Unsettled{std::move(batch), std::move(token), sentAt, retried};
        reconnectAt_ = Clock::now();  // look it up at once
        return settle(false);
    }
  }

  // Finds out whether the unsettled batch is stored. Not stored: sent once
  // more (the database is reachable again, so it likely goes through).
  // `giveUp`: when it cannot be found out now, refuse its tickets.
  void settle(bool giveUp) {
    PgEngine::Outcome out;
    if (ensureConnected()) out = engine_.lookUp(unsettled_->Token);
    if (out.Result == PgEngine::Outcome::Unknown) {
      if (!out.Detail.empty()) noteFailure(out);
      if (!giveUp) return;
      http::logLine("ticket store: gave up finding out whether batch " + unsettled_->Token + " of " +
                    std::to_string(unsettled_->Batch.size()) + " tickets was stored: look it up in ticket_batches");
      std::vector<Waiting> batch = std::move(unsettled_->Batch);
      unsettled_.reset();
      return refuse(batch, "commit outcome unknown");
    }
    Unsettled u = std::move(*unsettled_);
    unsettled_.reset();
    if (out.Result == PgEngine::Outcome::Committed) {
      previousToken_ = u.Token;  // settled: its record may go with the next commit
      return acknowledge(u.Batch, out.FirstId);
    }
    if (!u.Retried && Clock::now() - u.SentAt < resendWithin) return commit(u.Batch, true);
    refuse(u.Batch, lastCause_);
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

  void acknowledge(std::vector<Waiting>& batch, std::int64_t firstId) {
    if (!lastFailure_.empty()) http::logDiagnostic("ticket store: commits succeed again");
    lastFailure_.clear();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      batch[i].T.ID = firstId + static_cast<std::int64_t>(i);
      batch[i].Finished(&batch[i].T, {});
    }
  }

  void refuse(std::vector<Waiting>& batch, const std::string& cause) {
    std::string refusal = "ticket store failed: " + cause;
    for (Waiting& w : batch) w.Finished(nullptr, refusal);
  }

  // One log line per change of cause.
  void noteFailure(const PgEngine::Outcome& out) {
    lastCause_ = out.Cause;
    std::string failure = out.Cause + " (" + out.Detail + ")";
    if (failure != lastFailure_) http::logDiagnostic("ticket store: commit failed: " + failure);
    lastFailure_ = failure;
  }

  // The writer thread's, once started:
  PgEngine engine_;
  std::optional<Unsettled> unsettled_;
  std::string previousToken_;  // our last batch whose commit was acknowledged
  std::string lastFailure_;
  std::string lastCause_ = "database unreachable";
  std::chrono::milliseconds backoff_ = firstBackoff;
  Clock::time_point reconnectAt_;  // before it no connection is tried

  std::thread writer_;
  std::mutex mu_;  // guards the five below
  std::condition_variable wake_;
  std::vector<Waiting> queue_;
  std::size_t queuedBytes_ = 0;
  bool closing_ = false;
  Clock::time_point stopAt_;
};

}  // namespace

std::unique_ptr<TicketLedger> openPostgresLedger(const std::string& uri, std::string& error) {
  auto ledger = std::make_unique<PgLedger>(uri);
  std::string why = ledger->start();
  if (!why.empty()) {
    error = "TICKET_DB " + redactedUri(uri) + ": " + why;
    return nullptr;
  }
  return ledger;
}

}  // namespace tidewatch
