// SPDX-License-Identifier: Apache-2.0
// The group-commit writer with an engine that only numbers: answers reach
// the loop that waits for each reply, in batches, and the engine's verdict
// per ticket is what each answer says.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "http/core/later_reply.h"
#include "server/ticket_ledger.h"

namespace tidewatch {
namespace {

// Stores every ticket but those titled "refuse".
class NumberingEngine final : public CommitEngine {
 public:
  std::string commit(std::span<CommitItem> batch) override {
    std::string refusal;
    for (CommitItem& item : batch) {
      if (item.T.Title == "refuse") {
        refusal = "ticket store failed: refused";
        continue;
      }
      item.T.ID = ++last_;
      item.Stored = true;
    }
    return refusal;
  }

 private:
  std::int64_t last_ = 0;
};

Ticket draft(const char* title) {
  Ticket t;
  t.Title = title;
  return t;
}

struct Loop {
  boost::asio::io_context Context{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> Guard{Context.get_executor()};
  std::thread Thread{[this] { Context.run(); }};
  ~Loop() {
    Guard.reset();
    Thread.join();
  }
};

TEST(GroupCommitTest, AnswersRunOnTheLoopThatWaitsWithTheEngineVerdict) {
  std::vector<CommitReport> reports;
  std::mutex mu;
  auto ledger = makeGroupCommitLedger(std::make_unique<NumberingEngine>(), {},
                                      [&](const CommitReport& r) {
                                        std::lock_guard lock(mu);
                                        reports.push_back({r.Tickets, r.Stored, r.Took, {}});
                                      });
  Loop loops[2];
  constexpr int perLoop = 200;
  struct Seen {
    std::thread::id Thread;
    std::int64_t Id = -1;
    std::string Refusal;
  };
  std::vector<Seen> seen(2 * perLoop + 1);
  std::atomic<int> answered{0};
  std::promise<void> all;
  auto note = [&](int slot, const Ticket* stored, std::string_view refusal) {
    seen[slot] = {std::this_thread::get_id(), stored ? stored->ID : 0, std::string(refusal)};
    if (++answered == 2 * perLoop + 1) all.set_value();
  };
  for (int l = 0; l < 2; ++l) {
    boost::asio::post(loops[l].Context, [&, l] {
      for (int i = 0; i < perLoop; ++i) {
        int slot = l * perLoop + i;
        auto later = std::make_shared<http::LaterReply>();
        // The loop waits for the reply (a loop does, right after the
        // handler returns, long before a commit ends).
        later->whenFinished(loops[l].Context.get_executor(), [] {});
        ledger->append(draft("t"), [&, slot, later](const Ticket* t, std::string_view why) {
          note(slot, t, why);
          later->finish();
        }, later);
      }
    });
  }
  // No loop waits for this one: it is answered on the writer's thread.
  ledger->append(draft("refuse"), [&](const Ticket* t, std::string_view why) { note(2 * perLoop, t, why); });
  all.get_future().wait();
  ledger->close();

  std::vector<std::int64_t> ids;
  for (int l = 0; l < 2; ++l)
    for (int i = 0; i < perLoop; ++i) {
      const Seen& s = seen[l * perLoop + i];
      EXPECT_EQ(s.Thread, loops[l].Thread.get_id());
      EXPECT_TRUE(s.Refusal.empty());
      ids.push_back(s.Id);
    }
  std::sort(ids.begin(), ids.end());
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], static_cast<std::int64_t>(i + 1));
  EXPECT_EQ(seen[2 * perLoop].Id, 0);
  EXPECT_EQ(seen[2 * perLoop].Refusal, "ticket store failed: refused");
  EXPECT_NE(seen[2 * perLoop].Thread, loops[0].Thread.get_id());
  EXPECT_NE(seen[2 * perLoop].Thread, loops[1].Thread.get_id());
  std::size_t tickets = 0;
  for (const CommitReport& r : reports) tickets += r.Tickets;
  EXPECT_EQ(tickets, 2u * perLoop + 1);
}

}  // namespace
}  // namespace tidewatch
