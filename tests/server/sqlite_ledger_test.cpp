// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "server/ticket_ledger.h"
#include "server/time.h"

namespace tidewatch {
namespace {

std::string tempDir() {
  char dir[] = "/tmp/ledger-XXXXXX";
  EXPECT_NE(::mkdtemp(dir), nullptr);
  return dir;
}

Ticket draft(int n) {
  Ticket t;
  t.Owner = "owner";
  t.Title = "title " + std::to_string(n);
  t.Body = "body";
  t.Status = "todo";
  return t;
}

// The first column of every row `sql` yields from the file, as text.
std::vector<std::string> column(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  std::vector<std::string> values;
  while (sqlite3_step(stmt) == SQLITE_ROW) values.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return values;
}

std::vector<std::int64_t> storedIds(const std::string& path) {
  std::vector<std::int64_t> ids;
  for (const std::string& id : column(path, "SELECT id FROM tickets ORDER BY id")) ids.push_back(std::stoll(id));
  return ids;
}

// Every stored row as "id|title|at", in id order: what a ticket's answer
// said, row by row.
std::vector<std::string> storedRows(const std::string& path) {
  return column(path, "SELECT id || '|' || title || '|' || at FROM tickets ORDER BY id");
}

// While another writer holds the lock, the writer thread waits on its first
// batch and the queue fills: past its bound tickets are refused at once.
// Every ticket is answered exactly once, and those acknowledged are exactly
// those stored, numbered 1..N in order, each row holding its own ticket's
// text and time (the big batch goes in as statements of several rows).
TEST(SqliteLedgerTest, QueuePastItsBoundIsRefusedAndNoIdIsSkipped) {
  std::string dir = tempDir(), path = dir + "/t.db", error;
  auto ledger = openSqliteLedger(path, error);
  ASSERT_TRUE(ledger) << error;
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  std::mutex mu;
  std::vector<std::int64_t> acked;
  std::vector<std::string> ackedRows;
  std::map<std::string, int> refusals;
  std::atomic<int> answered{0};
  constexpr int appended = 2100;  // more than the queue and one batch hold
  for (int i = 0; i < appended; ++i)
    ledger->append(draft(i), [&](const Ticket* stored, std::string_view refusal) {
      std::lock_guard lock(mu);
      ++answered;
      if (stored) {
        acked.push_back(stored->ID);
        ackedRows.push_back(std::to_string(stored->ID) + "|" + stored->Title + "|" + formatRfc3339(stored->At));
      } else
        ++refusals[std::string(refusal)];
    });
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ledger->close();

  EXPECT_EQ(answered, appended);
  EXPECT_GT(refusals["ticket store busy"], 0);
  std::vector<std::int64_t> expected(acked.size());
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::int64_t>(i + 1);
  EXPECT_EQ(acked, expected);
  EXPECT_EQ(storedIds(path), expected);
  EXPECT_EQ(storedRows(path), ackedRows);
  std::filesystem::remove_all(dir);
}

// Closing commits what is queued; a ledger opened again continues the
// numbering after the highest stored id.
TEST(SqliteLedgerTest, CloseCommitsTheQueueAndNumberingContinuesAfterReopening) {
  std::string dir = tempDir(), path = dir + "/t.db", error;
  for (int round = 0; round < 2; ++round) {
    auto ledger = openSqliteLedger(path, error);
    ASSERT_TRUE(ledger) << error;
    std::vector<std::int64_t> ids;
    std::mutex mu;
    for (int i = 0; i < 50; ++i)
      ledger->append(draft(i), [&](const Ticket* stored, std::string_view) {
        std::lock_guard lock(mu);
        ids.push_back(stored ? stored->ID : 0);
      });
    ledger->close();
    ASSERT_EQ(ids.size(), 50u);
    EXPECT_EQ(ids.front(), 1 + 50 * round);
    EXPECT_EQ(ids.back(), 50 + 50 * round);
    bool refusedAfterClose = false;
    ledger->append(draft(0), [&](const Ticket* stored, std::string_view) { refusedAfterClose = !stored; });
    EXPECT_TRUE(refusedAfterClose);
  }
  EXPECT_EQ(storedIds(path).size(), 100u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tidewatch
