// SPDX-License-Identifier: Apache-2.0
// The SQLite ticket ledger: one writer thread commits every ticket waiting
// in one transaction (group commit), so one sync serves them all.

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "http/log.h"
#include "server/ticket_ledger.h"
#include "server/time.h"

namespace tidewatch {
namespace {

// Tickets waiting for the writer, and their text's bytes. Past either, a
// submission is refused at once (503 "ticket store busy"): a writer that
// cannot keep up, or waits on the disk, must not make the process hold
// without end what clients send. 1,024 tickets is a few dozen commits' worth
// at full speed; 16 MiB is 256 tickets with full 64 KiB bodies.
constexpr std::size_t queueLimit = 1024;
constexpr std::size_t queueByteLimit = 16 * 1024 * 1024;
// What a waiting ticket costs beyond its text (the record, the callback).
constexpr std::size_t queueEntryOverhead = 256;
// How long a commit waits for another writer's lock (an operator's sqlite3
// session in a write transaction) before it fails with "locked by another
// writer". Tickets queue behind it meanwhile, up to the bounds above.
constexpr int lockWaitMs = 1000;

// "TDWT" in the header's application id: how we know a file is ours.
constexpr std::int32_t applicationId = 0x54445754;
// user_version of the schema this build writes and reads.
constexpr std::int32_t schemaVersion = 1;

constexpr const char* schemaSql =
    "CREATE TABLE tickets ("
    "id INTEGER PRIMARY KEY, "  // 1, 2, 3, ... in commit order, never reused
    "owner TEXT NOT NULL, title TEXT NOT NULL, body TEXT NOT NULL, status TEXT NOT NULL, "
    "at TEXT NOT NULL)";  // RFC 3339 in the server's zone, as in the reply

// A failure's cause in words an operator acts on.
std::string causeOf(sqlite3* db, int code) {
  switch (code & 0xFF) {
    case SQLITE_FULL: return "disk full";
    case SQLITE_IOERR: return "I/O error";
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return "database locked by another writer";
    case SQLITE_READONLY: return "database or file system read-only";
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT: return "not a database, or a corrupt one";
    case SQLITE_CANTOPEN: {
      int err = db ? sqlite3_system_errno(db) : 0;
      return std::string("cannot open") + (err ? std::string(": ") + std::strerror(err) : "");
    }
    default: return sqlite3_errstr(code);
  }
}

// One SQLite connection, closed with the object.
class Database {
 public:
  Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() { close(); }

  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }
  void close() {
    sqlite3_finalize(insert_);
    insert_ = nullptr;
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
  }

  // Opens `path`, creating it if `create`, and readies it for appends; ""
  // on success, else the cause. `nextId` gets the first free id.
  std::string open(const std::string& path, bool create, std::int64_t& nextId);

  // Runs `sql`; the SQLite result code.
  int exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
  // The single integer `sql` yields, in `out`; the SQLite result code.
  int queryInt(const char* sql, std::int64_t& out);
  // Inserts one ticket inside the open transaction; the result code.
  int insert(const Ticket& t, const std::string& at);

 private:
  std::string fail(int code) { return causeOf(db_, code) + " (" + sqlite3_errmsg(db_) + ")"; }
  // Runs `sql`, a whole transaction; "" on success, else the cause, with
  // the transaction rolled back.
  std::string execTransaction(const std::string& sql) {
    int rc = exec(sql.c_str());
    if (rc == SQLITE_OK) return "";
    std::string why = fail(rc);
    exec("ROLLBACK");
    return why;
  }
  std::string checkSchema();
  // Switches to the WAL journal (a no-op when the file already uses it).
  bool walJournal();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

int Database::queryInt(const char* sql, std::int64_t& out) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      out = sqlite3_column_int64(stmt, 0);
      rc = SQLITE_OK;
    }
  }
  sqlite3_finalize(stmt);
  return rc;
}

int Database::insert(const Ticket& t, const std::string& at) {
  sqlite3_reset(insert_);
  sqlite3_bind_int64(insert_, 1, t.ID);
  sqlite3_bind_text(insert_, 2, t.Owner.data(), static_cast<int>(t.Owner.size()), SQLITE_STATIC);
  sqlite3_bind_text(insert_, 3, t.Title.data(), static_cast<int>(t.Title.size()), SQLITE_STATIC);
  sqlite3_bind_text(insert_, 4, t.Body.data(), static_cast<int>(t.Body.size()), SQLITE_STATIC);
  sqlite3_bind_text(insert_, 5, t.Status.data(), static_cast<int>(t.Status.size()), SQLITE_STATIC);
  sqlite3_bind_text(insert_, 6, at.data(), static_cast<int>(at.size()), SQLITE_STATIC);
  int rc = sqlite3_step(insert_);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

bool Database::walJournal() {
  sqlite3_stmt* stmt = nullptr;
  bool wal = false;
  if (sqlite3_prepare_v2(db_, "PRAGMA journal_mode = WAL", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    auto mode = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    wal = mode && std::strcmp(mode, "wal") == 0;
  }
  sqlite3_finalize(stmt);
  return wal;
}

// A new file gets our schema; an existing one must carry our application id
// and a schema version we know.
std::string Database::checkSchema() {
  std::int64_t app = 0, version = 0, tables = 0;
  int rc = queryInt("PRAGMA application_id", app);
  if (rc == SQLITE_OK) rc = queryInt("PRAGMA user_version", version);
  if (rc == SQLITE_OK) rc = queryInt("SELECT count(*) FROM sqlite_schema", tables);
  if (rc != SQLITE_OK) return fail(rc);
  if (app == 0 && version == 0 && tables == 0) {
    return execTransaction(std::string("BEGIN IMMEDIATE; ") + schemaSql +
                           "; PRAGMA application_id = " + std::to_string(applicationId) +
                           "; PRAGMA user_version = " + std::to_string(schemaVersion) + "; COMMIT");
  }
  if (app != applicationId) return "not a ticket database of ours (another application's tables)";
  if (version != schemaVersion)
    return "ticket schema version " + std::to_string(version) + ", this build knows only " +
           std::to_string(schemaVersion);
  return "";
}

std::string Database::open(const std::string& path, bool create, std::int64_t& nextId) {
  close();
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) return fail(rc);
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, lockWaitMs);
  // A file SQLite could only open for reading would fail every commit.
  if (sqlite3_db_readonly(db_, "main") == 1) return "cannot be written (read-only file or file system)";
  if (!walJournal()) {
    rc = sqlite3_errcode(db_);
    return rc == SQLITE_OK ? "cannot use the WAL journal" : fail(rc);
  }
  std::string why = checkSchema();
  if (!why.empty()) return why;
  // Every commit is on disk before its tickets are acknowledged. A write of
  // our own proves the file and its directory take writes (the WAL and its
  // index live beside the file).
  why = execTransaction("PRAGMA synchronous = FULL; BEGIN IMMEDIATE; PRAGMA user_version = " +
                        std::to_string(schemaVersion) + "; COMMIT");
  if (!why.empty()) return why;
  std::int64_t highest = 0;
  rc = queryInt("SELECT coalesce(max(id), 0) FROM tickets", highest);
  if (rc == SQLITE_OK)
    rc = sqlite3_prepare_v2(db_, "INSERT INTO tickets (id, owner, title, body, status, at) VALUES (?, ?, ?, ?, ?, ?)",
                            -1, &insert_, nullptr);
  if (rc != SQLITE_OK) return fail(rc);
  nextId = highest + 1;
  return "";
}

class SqliteLedger final : public TicketLedger {
 public:
  explicit SqliteLedger(std::string path) : path_(std::move(path)) {}
  ~SqliteLedger() override { close(); }

  // Opens at start-up; "" or the cause.
  std::string start() {
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return "is a directory";
    } else if (errno == ENOENT) {
      // SQLite would only say it cannot open the file; say why.
      std::string dir = path_.substr(0, path_.find_last_of('/') + 1);
      if (::access(dir.empty() ? "." : dir.c_str(), W_OK) != 0)
        return std::string("cannot create the file in its directory: ") + std::strerror(errno);
    }
    std::string why = db_.open(path_, true, nextId_);
    if (!why.empty()) return why;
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

  // Takes every ticket waiting and commits them together, until closed and
  // drained.
  void run() {
    std::vector<Waiting> batch;
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return !queue_.empty() || closing_; });
      if (queue_.empty()) return;
      batch.swap(queue_);
      queuedBytes_ = 0;
      lock.unlock();
      commit(batch);
      batch.clear();
      lock.lock();
    }
  }

  void commit(std::vector<Waiting>& batch) {
    std::string failure;
    try {
      failure = write(batch);
    } catch (const std::exception& e) {  // out of memory: this batch fails, the writer goes on
      failure = std::string("out of memory (") + e.what() + ")";
    }
    if (failure.empty()) {
      nextId_ += static_cast<std::int64_t>(batch.size());
      if (!lastFailure_.empty()) http::logDiagnostic("ticket store: commits succeed again");
      lastFailure_.clear();
      for (Waiting& w : batch) w.Finished(&w.T, {});
      return;
    }
    // The connection may be left in any state; the next batch opens it
    // again and takes the numbering from what the file holds.
    db_.close();
    if (failure != lastFailure_) http::logDiagnostic("ticket store: commit failed: " + failure);
    lastFailure_ = failure;
    std::string refusal = "ticket store failed: " + failure.substr(0, failure.find(" ("));
    for (Waiting& w : batch) w.Finished(nullptr, refusal);
  }

  // Numbers, stamps and inserts the batch in one transaction; "" once it is
  // committed, else the cause.
  std::string write(std::vector<Waiting>& batch) {
    if (!db_) {
      std::string why = db_.open(path_, false, nextId_);
      if (!why.empty()) return why;
    }
    int rc = db_.exec("BEGIN IMMEDIATE");
    std::int64_t id = nextId_;
    for (std::size_t i = 0; rc == SQLITE_OK && i < batch.size(); ++i) {
      Ticket& t = batch[i].T;
      t.ID = id++;
      t.At = localNow();
      rc = db_.insert(t, formatRfc3339(t.At));
    }
    if (rc == SQLITE_OK) rc = db_.exec("COMMIT");
    if (rc == SQLITE_OK) return "";
    std::string why = causeOf(db_.get(), rc) + " (" + sqlite3_errmsg(db_.get()) + ")";
    if (!sqlite3_get_autocommit(db_.get())) db_.exec("ROLLBACK");
    return why;
  }

  const std::string path_;
  Database db_;              // the writer thread's, once started
  std::int64_t nextId_ = 1;  // the writer thread's, once started
  std::string lastFailure_;
  std::thread writer_;
  std::mutex mu_;  // guards the four below
  std::condition_variable wake_;
  std::vector<Waiting> queue_;
  std::size_t queuedBytes_ = 0;
  bool closing_ = false;
};

}  // namespace

std::unique_ptr<TicketLedger> openSqliteLedger(const std::string& path, std::string& error) {
  auto ledger = std::make_unique<SqliteLedger>(path);
  std::string why = ledger->start();
  if (!why.empty()) {
    error = "TICKET_DB " + path + ": " + why;
    return nullptr;
  }
  return ledger;
}

}  // namespace tidewatch
