// SPDX-License-Identifier: Apache-2.0
// The SQLite ticket engine: each batch of the group-commit writer is one
// transaction with one sync. It holds the file (a lock no second server
// gets) and checks, around every commit, that the path still names it.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include "http/core/log.h"
#include "http/metrics/metrics.h"
#include "server/ticket_ledger.h"
#include "server/time.h"

namespace tidewatch {
namespace {

// How long a commit waits for another writer's lock (an operator's sqlite3
// session in a write transaction) before it fails with "locked by another
// writer". Tickets queue behind it meanwhile, up to the bounds above.
constexpr int lockWaitMs = 1000;

// WAL pages past which the checkpointer copies the WAL into the file, on its
// own thread beside the writer (SQLite would do it in the committing thread,
// stalling every ticket waiting for a few milliseconds); SQLite's own default.
constexpr int checkpointPages = 1000;
// Past this many (some 32 MB), the writer checkpoints itself: under a load
// that never pauses the WAL is only started over after a checkpoint no
// commit runs beside, and must not grow without end.
constexpr int walPageLimit = 8 * checkpointPages;

// "TDWT" in the header's application id: how we know a file is ours.
constexpr std::int32_t applicationId = 0x54445754;
// user_version of the schema this build writes and reads.
constexpr std::int32_t schemaVersion = 1;

// Rows per INSERT statement, largest first: a batch is inserted in as few
// statements as these make up (a batch of 75 is 64 + 8 + 3 x 1). One
// statement of many rows costs SQLite's per-statement work (reset, the
// starting its program, opening the table's cursor) once for all of them.
constexpr std::array<std::size_t, 3> rowsPerInsert = {64, 8, 1};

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
    for (sqlite3_stmt*& insert : inserts_) {
      sqlite3_finalize(insert);
      insert = nullptr;
    }
    sqlite3_finalize(highest_);
    highest_ = nullptr;
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
  }

  // Opens `path`, creating it if `create`, and readies it for appends; ""
  // on success, else the cause. `nextId` gets the first free id. Unless
  // `readBack`, a write of our own first proves the file takes writes; with
  // it, the file is only read (what a failed commit left).
  std::string open(const std::string& path, bool create, std::int64_t& nextId, bool readBack = false);

  // Runs `sql`; the SQLite result code.
  int exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
  // The single integer `sql` yields, in `out`; the SQLite result code.
  int queryInt(const char* sql, std::int64_t& out);
  // Inserts `rows` (as many as one of rowsPerInsert), each with its time
  // as stored in `ats`, inside the open transaction, in one statement; the
  // result code. The text is bound without a copy: it must stay put until
  // the call returns.
  int insert(std::span<const CommitItem> rows, std::span<const std::string> ats);
  // The highest stored id (0 for none), in `out`; the result code.
  int highestId(std::int64_t& out);
  // Whether the file holds ticket `id` with the time `at`, in `out`; the
  // result code.
  int holds(std::int64_t id, const std::string& at, bool& out);
  // The cause of `code` with SQLite's own words.
  std::string fail(int code) { return causeOf(db_, code) + " (" + sqlite3_errmsg(db_) + ")"; }

 private:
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
  std::array<sqlite3_stmt*, rowsPerInsert.size()> inserts_{};  // of rowsPerInsert[i] rows
  sqlite3_stmt* highest_ = nullptr;
};

// "INSERT ... VALUES (?, ...), (?, ...), ..." of `rows` rows.
std::string insertSql(std::size_t rows) {
  std::string sql = "INSERT INTO tickets (id, owner, title, body, status, at) VALUES ";
  for (std::size_t i = 0; i < rows; ++i) sql += i ? ", (?, ?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?, ?)";
  return sql;
}

int Database::holds(std::int64_t id, const std::string& at, bool& out) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, "SELECT at = ? FROM tickets WHERE id = ?", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_text(stmt, 1, at.data(), static_cast<int>(at.size()), SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 2, id);
    rc = sqlite3_step(stmt);
    out = rc == SQLITE_ROW && sqlite3_column_int(stmt, 0) == 1;
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  sqlite3_finalize(stmt);
  return rc;
}

int Database::highestId(std::int64_t& out) {
  sqlite3_reset(highest_);
  int rc = sqlite3_step(highest_);
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_ERROR : rc;
  out = sqlite3_column_int64(highest_, 0);
  sqlite3_reset(highest_);
  return SQLITE_OK;
}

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

int Database::insert(std::span<const CommitItem> rows, std::span<const std::string> ats) {
  std::size_t which = 0;
  while (rowsPerInsert[which] != rows.size()) ++which;
  sqlite3_stmt* stmt = inserts_[which];
  sqlite3_reset(stmt);
  auto text = [stmt](int column, const std::string& s) {
    sqlite3_bind_text(stmt, column, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Ticket& t = rows[i].T;
    int first = static_cast<int>(i * 6);
    sqlite3_bind_int64(stmt, first + 1, t.ID);
    text(first + 2, t.Owner);
    text(first + 3, t.Title);
    text(first + 4, t.Body);
    text(first + 5, t.Status);
    text(first + 6, ats[i]);
  }
  int rc = sqlite3_step(stmt);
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

std::string Database::open(const std::string& path, bool create, std::int64_t& nextId, bool readBack) {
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
  why = readBack ? execTransaction("PRAGMA synchronous = FULL")
                 : execTransaction("PRAGMA synchronous = FULL; BEGIN IMMEDIATE; PRAGMA user_version = " +
                                   std::to_string(schemaVersion) + "; COMMIT");
  if (!why.empty()) return why;
  std::int64_t highest = 0;
  try {
    for (std::size_t i = 0; rc == SQLITE_OK && i < rowsPerInsert.size(); ++i)
      rc = sqlite3_prepare_v3(db_, insertSql(rowsPerInsert[i]).c_str(), -1, SQLITE_PREPARE_PERSISTENT, &inserts_[i],
                              nullptr);
  } catch (...) {
    rc = SQLITE_NOMEM;
  }
  if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db_, "SELECT coalesce(max(id), 0) FROM tickets", -1, &highest_, nullptr);
  if (rc == SQLITE_OK) rc = highestId(highest);
  if (rc != SQLITE_OK) return fail(rc);
  nextId = highest + 1;
  return "";
}

// Which file a descriptor or path is.
struct FileIdentity {
  dev_t Device = 0;
  ino_t Inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Copies the WAL into the file on its own thread and connection, when the
// writer asks (passive: it never holds the writer up).
class Checkpointer {
 public:
  explicit Checkpointer(std::string path) : path_(std::move(path)), thread_([this] { run(); }) {}
  ~Checkpointer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      wake_.notify_one();
    }
    thread_.join();
  }

  // From the writer, after a commit left the WAL this long: never waits.
  void ask() {
    std::lock_guard lock(mu_);
    wanted_ = true;
    wake_.notify_one();
  }
  // Closes its connection and takes no new one until resume(): the writer's
  // next opening is then the file's only one, and SQLite recovers the WAL
  // from what is on disk. Waits for a checkpoint under way.
  void pause() {
    std::unique_lock lock(mu_);
    paused_ = true;
    idle_.wait(lock, [this] { return !running_; });
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  void resume() {
    std::lock_guard lock(mu_);
    paused_ = false;
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || (wanted_ && !paused_); });
      if (stop_) break;
      wanted_ = false;
      running_ = true;
      lock.unlock();
      checkpoint();
      lock.lock();
      running_ = false;
      idle_.notify_all();
    }
    if (db_) sqlite3_close_v2(db_);
  }

  // A failure here costs nothing but a longer WAL: the next ask tries
  // again, with a fresh connection.
  void checkpoint() {
    if (!db_ && sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      sqlite3_close_v2(db_);
      db_ = nullptr;
      return;
    }
    if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_close_v2(db_);
      db_ = nullptr;
    }
  }

  const std::string path_;
  sqlite3* db_ = nullptr;  // its thread's, or pause()'s while it is idle
  std::mutex mu_;          // guards the five below
  std::condition_variable wake_, idle_;
  bool wanted_ = false, paused_ = false, running_ = false, stop_ = false;
  std::thread thread_;
};

class SqliteEngine final : public CommitEngine {
 public:
  explicit SqliteEngine(std::string path)
      : path_(std::move(path)), checkpointer_(std::make_unique<Checkpointer>(path_)) {}
  ~SqliteEngine() override {
    checkpointer_.reset();  // first: the writer's connection is then the last, which ends the WAL
    db_.close();
    // Only now: closing any descriptor of the file drops the process's
    // POSIX locks on it, SQLite's included.
    if (held_ >= 0) ::close(held_);
  }

  // Opens at start-up; "" or the cause.
  std::string start() {
    struct stat st {};
    bool exists = ::stat(path_.c_str(), &st) == 0;
    if (exists) {
      if (S_ISDIR(st.st_mode)) return "is a directory";
    } else if (errno == ENOENT) {
      // SQLite would only say it cannot open the file; say why.
      std::string dir = path_.substr(0, path_.find_last_of('/') + 1);
      if (::access(dir.empty() ? "." : dir.c_str(), W_OK) != 0)
        return std::string("cannot create the file in its directory: ") + std::strerror(errno);
    }
    // A second server on the file is refused before it writes anything.
    std::string why = exists ? holdFile() : "";
    if (!why.empty()) return why;
    std::int64_t next = 1;
    why = db_.open(path_, true, next);
    if (why.empty() && !exists) why = holdFile();
    if (!why.empty()) return why;
    watchWal();
    lastId_ = next - 1;
    return "";
  }

  std::string commit(std::span<CommitItem> batch) override {
    if (lost_) return lostRefusal;
    if (!stillAtPath()) return loseFile();
    std::string failure = write(batch);
    if (failure.empty()) {
      // Committed into the file we hold; acknowledged only while the path
      // still names it.
      if (!stillAtPath()) return loseFile();
      for (CommitItem& item : batch) item.Stored = true;
      lastId_ = batch.back().T.ID;
      if (!lastFailure_.empty()) http::logDiagnostic("ticket store: commits succeed again");
      lastFailure_.clear();
      return "";
    }
    // The connection may be left in any state, and a failed sync says
    // nothing of what reached the file: open it again (SQLite recovers its
    // journal) and count as stored what it holds.
    db_.close();
    std::string unknown = settle(batch);
    bool stored = false;
    for (const CommitItem& item : batch) stored = stored || item.Stored;
    std::string logged = failure + (!unknown.empty() ? "; outcome unknown: " + unknown
                                    : stored          ? "; the file holds the batch all the same"
                                                      : "");
    if (logged != lastFailure_) http::logDiagnostic("ticket store: commit failed: " + logged);
    lastFailure_ = logged;
    if (stored) return "";
    if (failure.starts_with("database locked")) http::metrics::count(http::metrics::Limit::LockWaitMs);
    return "ticket store failed: " + failure.substr(0, failure.find(" ("));
  }

 private:
  static constexpr const char* lostRefusal = "ticket store failed: database file replaced or deleted";

  // Opens the file once more and locks it; "" or the cause.
  std::string holdFile() {
    held_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (held_ < 0) return std::string("cannot open: ") + std::strerror(errno);
    if (::flock(held_, LOCK_EX | LOCK_NB) != 0)
      return errno == EWOULDBLOCK ? "in use by another tidewatch server (it holds the file's lock)"
                                  : std::string("cannot lock: ") + std::strerror(errno);
    struct stat st {};
    if (::fstat(held_, &st) != 0) return std::string("cannot stat: ") + std::strerror(errno);
    identity_ = {st.st_dev, st.st_ino};
    return "";
  }

  // Whether the path still names the file we hold (not replaced, not
  // deleted). One stat(2), a microsecond.
  bool stillAtPath() const {
    struct stat st {};
    return ::stat(path_.c_str(), &st) == 0 && FileIdentity{st.st_dev, st.st_ino} == identity_;
  }

  // From now on every ticket is refused: whatever is written to the file we
  // hold is in no file the path names.
  std::string loseFile() {
    lost_ = true;
    http::logDiagnostic("ticket store: TICKET_DB " + path_ +
                        " is no longer the file in use (replaced or deleted); tickets are refused until a restart; "
                        "the last id acknowledged was " + std::to_string(lastId_));
    checkpointer_->pause();  // for good: the path names a file that is not ours
    db_.close();
    return lostRefusal;
  }

  // After a failed commit: reads what the file holds and marks the batch's
  // tickets stored accordingly (the batch is one transaction: all or none,
  // told by its last numbered ticket, id and time). "" once known, else why
  // it is not.
  std::string settle(std::span<CommitItem> batch) {
    if (!stillAtPath()) return "the file at the path is no longer the one in use";
    checkpointer_->pause();
    std::int64_t next = 0;
    std::string why = db_.open(path_, false, next, true);
    checkpointer_->resume();
    if (why.empty()) watchWal();
    const Ticket* last = nullptr;
    for (const CommitItem& item : batch)
      if (item.T.ID != 0) last = &item.T;
    bool stored = false;
    if (why.empty() && last) {
      try {
        if (int rc = db_.holds(last->ID, formatRfc3339(last->At), stored); rc != SQLITE_OK) why = db_.fail(rc);
      } catch (...) {
        why = "out of memory";
      }
    }
    if (!why.empty()) {
      db_.close();
      return why;
    }
    for (CommitItem& item : batch) item.Stored = stored && item.T.ID != 0;
    if (stored) lastId_ = last->ID;
    return "";
  }

  // After each commit, on the writer's connection: the WAL's length.
  static int onWalPages(void* self, sqlite3* db, const char*, int pages) {
    if (pages >= walPageLimit)
      sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    else if (pages >= checkpointPages)
      static_cast<SqliteEngine*>(self)->checkpointer_->ask();
    return SQLITE_OK;
  }
  void watchWal() { sqlite3_wal_hook(db_.get(), &SqliteEngine::onWalPages, this); }

  // Numbers, stamps and inserts the batch in one transaction; "" once it is
  // committed, else the cause. Numbers follow the highest id the file holds,
  // read inside the write transaction.
  std::string write(std::span<CommitItem> batch) {
    for (CommitItem& item : batch) item.T.ID = 0;
    if (!db_) {
      std::int64_t next = 0;
      std::string why = db_.open(path_, false, next);
      if (!why.empty()) return why;
      watchWal();
    }
    int rc = db_.exec("BEGIN IMMEDIATE");
    std::int64_t id = 0;
    if (rc == SQLITE_OK) rc = db_.highestId(id);
    for (std::size_t done = 0; rc == SQLITE_OK && done < batch.size();) {
      std::size_t rows = 0;
      for (std::size_t r : rowsPerInsert)
        if (r <= batch.size() - done) {
          rows = r;
          break;
        }
      std::span<CommitItem> part = batch.subspan(done, rows);
      for (std::size_t i = 0; rc == SQLITE_OK && i < rows; ++i) {
        Ticket& t = part[i].T;
        t.ID = ++id;
        t.At = localNow();
        try {
          ats_[i].clear();
          appendRfc3339(ats_[i], t.At);
        } catch (...) {  // out of memory: this batch fails, the writer goes on
          rc = SQLITE_NOMEM;
        }
      }
      if (rc == SQLITE_OK) rc = db_.insert(part, std::span(ats_).first(rows));
      done += rows;
    }
    if (rc == SQLITE_OK) rc = db_.exec("COMMIT");
    if (rc == SQLITE_OK) return "";
    std::string why = db_.fail(rc);
    if (!sqlite3_get_autocommit(db_.get())) db_.exec("ROLLBACK");
    return why;
  }

  const std::string path_;
  Database db_;
  int held_ = -1;            // our own descriptor of the file, locked
  FileIdentity identity_;    // the file held_ names
  bool lost_ = false;        // the path no longer names it
  std::int64_t lastId_ = 0;  // the highest id acknowledged, or found at start
  std::string lastFailure_;
  // The times of one INSERT's rows as stored, kept for their capacity.
  std::array<std::string, rowsPerInsert.front()> ats_;
  std::unique_ptr<Checkpointer> checkpointer_;
};

}  // namespace

std::unique_ptr<TicketLedger> openSqliteLedger(const std::string& path, std::string& error) {
  // SQLite's allocation counters take a process-wide mutex on every one of
  // its allocations, a tenth of the writer's time; nothing reads them. Only
  // possible before SQLite's first use in the process (else it is refused,
  // harmlessly).
  static const bool quiet = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)quiet;
  auto engine = std::make_unique<SqliteEngine>(path);
  std::string why = engine->start();
  if (!why.empty()) {
    error = "TICKET_DB " + path + ": " + why;
    return nullptr;
  }
  return makeGroupCommitLedger(std::move(engine));
}

}  // namespace tidewatch
