// SPDX-License-Identifier: Apache-2.0
// The group-commit writer shared by the database ledgers: one thread takes
// every ticket waiting, has the engine commit them as one batch, and hands
// the outcomes back to the loops, which build the replies.

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "http/core/later_reply.h"
#include "http/metrics/metrics.h"
#include "server/metrics.h"
#include "server/ticket_ledger.h"

namespace tidewatch {
namespace {

// A ticket's answer: the ticket as stored, or the batch's refusal.
void answer(const TicketLedger::Done& done, const CommitItem& item, std::string_view refusal) {
  if (item.Stored)
    done(&item.T, {});
  else
    done(nullptr, refusal.empty() ? std::string_view("ticket store failed") : refusal);
}

class GroupCommitLedger final : public TicketLedger {
 public:
  GroupCommitLedger(std::unique_ptr<CommitEngine> engine, CommitBounds bounds, CommitObserver observe)
      : engine_(std::move(engine)), bounds_(bounds), observe_(std::move(observe)) {
    writer_ = std::thread([this] { run(); });
  }
  ~GroupCommitLedger() override { close(); }

  void append(Ticket draft, Done done, std::shared_ptr<http::LaterReply> reply) override {
    std::size_t bytes = draft.Owner.size() + draft.Title.size() + draft.Body.size() + bounds_.EntryOverhead;
    {
      std::lock_guard lock(mu_);
      if (!closing_ && queue_.size() < bounds_.QueueLimit && queuedBytes_ + bytes <= bounds_.QueueByteLimit) {
        queuedBytes_ += bytes;
        queue_.push_back({std::move(draft), false});
        answers_.push_back({std::move(done), std::move(reply), std::this_thread::get_id()});
        wake_.notify_one();
        return;
      }
    }
    http::metrics::count(http::metrics::Limit::QueueLimit);
    done(nullptr, "ticket store busy");
  }

  void close() override {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      wake_.notify_one();
    }
    if (writer_.joinable()) writer_.join();
  }

 private:
  struct Answer {
    Done Finished;
    std::shared_ptr<http::LaterReply> Reply;
    // The appending thread: a loop's, which is the loop the reply waits
    // on. Tickets are grouped by it without touching their replies.
    std::thread::id From;
  };
  // One loop's share of a batch: its tickets and their answers, run there.
  struct LoopShare {
    std::thread::id Loop;
    std::vector<CommitItem> Items;
    std::vector<Answer> Answers;
    std::string Refusal;
    void run() {
      for (std::size_t i = 0; i < Items.size(); ++i)
        answer(Answers[i].Finished, Items[i], Refusal);
    }
  };

  // Takes every ticket waiting and commits them together, until closed and
  // drained.
  void run() {
    std::vector<CommitItem> batch;
    std::vector<Answer> answers;
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return !queue_.empty() || closing_; });
      if (queue_.empty()) return;
      batch.swap(queue_);
      answers.swap(answers_);
      queuedBytes_ = 0;
      lock.unlock();
      commit(batch, answers);
      batch.clear();
      answers.clear();
      lock.lock();
    }
  }

  void commit(std::vector<CommitItem>& batch, std::vector<Answer>& answers) {
    auto began = std::chrono::steady_clock::now();
    std::string refusal = engine_->commit(batch);
    auto took = std::chrono::steady_clock::now() - began;
    countCommit(batch.size(), took, refusal.empty());
    if (observe_) {
      std::size_t stored = 0;
      for (const CommitItem& item : batch) stored += item.Stored;
      observe_({batch.size(), stored, took, refusal});
    }
    try {
      answerOnLoops(batch, answers, refusal);
    } catch (...) {  // out of memory while grouping: answer what is left from here
      for (std::size_t i = 0; i < batch.size(); ++i)
        if (answers[i].Finished) answer(answers[i].Finished, batch[i], refusal);
    }
  }

  // Groups the batch by the loop each ticket came from and posts each group
  // there at once; tickets with no reply to finish are answered here. Every
  // allocation comes before the first ticket is moved into its group, and a
  // group that could not be handed to its loop is answered here, so running
  // out of memory on the way leaves no ticket unanswered.
  void answerOnLoops(std::vector<CommitItem>& batch, std::vector<Answer>& answers, const std::string& refusal) {
    std::vector<std::shared_ptr<LoopShare>> shares;
    std::vector<std::size_t> shareOf(batch.size(), noShare);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!answers[i].Reply) continue;
      std::size_t k = 0;
      while (k < shares.size() && shares[k]->Loop != answers[i].From) ++k;
      if (k == shares.size()) {
        shares.push_back(std::make_shared<LoopShare>());
        shares[k]->Loop = answers[i].From;
        shares[k]->Refusal = refusal;
      }
      shareOf[i] = k;
    }
    std::vector<std::size_t> counts(shares.size());
    for (std::size_t k : shareOf)
      if (k != noShare) ++counts[k];
    for (std::size_t k = 0; k < shares.size(); ++k) {
      shares[k]->Items.reserve(counts[k]);
      shares[k]->Answers.reserve(counts[k]);
    }
    // From here nothing allocates until the groups are posted.
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (shareOf[i] == noShare) {
        Done done = std::move(answers[i].Finished);
        answers[i].Finished = nullptr;
        answer(done, batch[i], refusal);
        continue;
      }
      LoopShare& share = *shares[shareOf[i]];
      share.Items.push_back(std::move(batch[i]));
      share.Answers.push_back(std::move(answers[i]));
      answers[i].Finished = nullptr;
    }
    std::size_t k = 0;
    try {
      for (; k < shares.size(); ++k) {
        // Any reply of the share still awaited proves its loop alive to run
        // the share (its replies all wait on the loop they came from); when
        // none is, nobody waits and it runs here.
        bool posted = false;
        for (const Answer& a : shares[k]->Answers)
          if ((posted = a.Reply->runOnWaitingLoop([s = shares[k]] { s->run(); }))) break;
        if (!posted) shares[k]->run();
      }
    } catch (...) {  // out of memory posting: the groups not yet handed over are answered here
      for (; k < shares.size(); ++k) shares[k]->run();
    }
  }

  static constexpr std::size_t noShare = static_cast<std::size_t>(-1);

  std::unique_ptr<CommitEngine> engine_;  // the writer thread's
  const CommitBounds bounds_;
  CommitObserver observe_;
  std::thread writer_;
  std::mutex mu_;  // guards the five below
  std::condition_variable wake_;
  std::vector<CommitItem> queue_;
  std::vector<Answer> answers_;  // one per queued ticket, in the same order
  std::size_t queuedBytes_ = 0;
  bool closing_ = false;
};

}  // namespace

std::unique_ptr<TicketLedger> makeGroupCommitLedger(std::unique_ptr<CommitEngine> engine, CommitBounds bounds,
                                                    CommitObserver observe) {
  return std::make_unique<GroupCommitLedger>(std::move(engine), bounds, std::move(observe));
}

}  // namespace tidewatch
