// SPDX-License-Identifier: Apache-2.0
// The PostgreSQL side of the ticket ledger: the schema, the one statement
// that commits a batch, and the look-up that settles a commit whose reply
// never came. Every wait on the server is bounded (poll on libpq's socket).

#include "server/pg_engine.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "http/core/log.h"

namespace tidewatch {
namespace {

// Marks the tables as ours, and takes the lock under which the first
// servers to meet an empty database create them ("TDWT").
constexpr std::int64_t schemaLockKey = 0x54445754;
// schema_version in the tidewatch table that this build writes and reads.
constexpr int schemaVersion = 1;

// The ids come from one counter row, locked by the UPDATE until the commit:
// batches of all hosts take their ids one after another in commit order,
// and a failed batch rolls its increment back with it (a sequence would
// leave a gap). Each batch leaves a row in ticket_batches under its token,
// so a commit whose reply was lost can be looked up.
constexpr const char* schemaSql =
    "CREATE TABLE tidewatch (schema_version integer NOT NULL, next_id bigint NOT NULL); "
    "INSERT INTO tidewatch VALUES (1, 1); "
    "CREATE TABLE tickets (id bigint PRIMARY KEY, owner text NOT NULL, title bytea NOT NULL, "
    "body bytea NOT NULL, status text NOT NULL, at text NOT NULL); "
    "CREATE TABLE ticket_batches (token text PRIMARY KEY, first_id bigint NOT NULL, tickets integer NOT NULL)";

// Title and body are bytea: a ticket's text may hold NUL, which a text
// column refuses.
constexpr const char* commitSql =
    "WITH counter AS (UPDATE tidewatch SET next_id = next_id + $1 RETURNING next_id - $1 AS first_id), "
    "batch AS (INSERT INTO ticket_batches (token, first_id, tickets) "
    "SELECT $2, first_id, $1 FROM counter RETURNING first_id), "
    "stored AS (INSERT INTO tickets (id, owner, title, body, status, at) "
    "SELECT batch.first_id + u.n - 1, u.owner, u.title, u.body, u.status, u.at FROM batch, "
    "unnest($3::text[], $4::bytea[], $5::bytea[], $6::text[], $7::text[]) "
    "WITH ORDINALITY AS u(owner, title, body, status, at, n)), "
    "done AS (DELETE FROM ticket_batches WHERE token = $8) "
    "SELECT first_id FROM batch";

// Type oids of the binary parameters.
constexpr unsigned int int4Oid = 23, textOid = 25, byteaOid = 17, textArrayOid = 1009, byteaArrayOid = 1001;

// The error's lines joined into one.
std::string oneLine(const char* text) {
  std::string out;
  for (const char* p = text ? text : ""; *p; ++p) {
    if (*p == '\n') {
      if (p[1]) out += "; ";
    } else if (*p != '\r') {
      out += *p;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// A failed statement's cause in words an operator acts on.
std::string causeOf(const char* sqlstate) {
  std::string code = sqlstate ? sqlstate : "";
  if (code == "53100") return "disk full";
  if (code == "25006") return "database read-only";
  if (code == "42501") return "no permission on the ticket tables";
  if (code == "57014") return "commit cancelled by the database";
  if (code == "55P03" || code == "40001" || code == "40P01") return "database busy";
  if (code.rfind("53", 0) == 0) return "database out of resources";
  if (code.empty()) return "database error";
  return "database error " + code;
}

// A SQLSTATE saying the session ends: what ran may or may not have committed.
bool sessionEnds(const char* sqlstate) {
  std::string code = sqlstate ? sqlstate : "";
  return code.rfind("08", 0) == 0 || code == "57P01" || code == "57P02" || code == "57P03";
}

void putInt32(std::string& out, std::uint32_t v) {
  char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}

// A one-dimensional array in PostgreSQL's binary form, of the text `field`
// picks from each item.
template <typename Items, typename Field>
std::string binaryArray(const Items& items, unsigned int elementOid, Field field) {
  std::string out;
  putInt32(out, 1);  // dimensions
  putInt32(out, 0);  // no nulls
  putInt32(out, elementOid);
  putInt32(out, static_cast<std::uint32_t>(items.size()));
  putInt32(out, 1);  // lower bound
  for (const auto& item : items) {
    const std::string& s = field(item);
    putInt32(out, static_cast<std::uint32_t>(s.size()));
    out += s;
  }
  return out;
}

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool isPostgresUri(const std::string& setting) {
  return setting.rfind("postgresql://", 0) == 0 || setting.rfind("postgres://", 0) == 0;
}

std::string redactedUri(const std::string& uri) {
  std::string out = uri;
  std::size_t start = out.find("://");
  if (start != std::string::npos) {
    start += 3;
    std::size_t end = out.find_first_of("/?", start);
    std::size_t at = out.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at != std::string::npos && at >= start) {
      std::size_t colon = out.find(':', start);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
    }
  }
  for (std::size_t p = out.find("password="); p != std::string::npos; p = out.find("password=", p + 1)) {
    if (p > 0 && out[p - 1] != '?' && out[p - 1] != '&') continue;
    std::size_t v = p + 9, e = out.find('&', v);
    out.replace(v, (e == std::string::npos ? out.size() : e) - v, "***");
  }
  return out;
}

std::string newBatchToken() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

struct PgEngine::Reply {
  std::unique_ptr<PGresult, decltype(&PQclear)> Result{nullptr, PQclear};
  bool Lost = false;  // the connection failed or the reply did not come in time
  std::string Error;  // the database's or libpq's words when not ok

  bool ok() const {
    if (Lost || !Result) return false;
    ExecStatusType s = PQresultStatus(Result.get());
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
  }
  const char* sqlstate() const { return Result ? PQresultErrorField(Result.get(), PG_DIAG_SQLSTATE) : nullptr; }
  std::string value(int row = 0, int col = 0) const {
    return Result && PQntuples(Result.get()) > row ? PQgetvalue(Result.get(), row, col) : "";
  }
};

bool PgEngine::connected() {
  if (!conn_) return false;
  // An idle connection the server has ended (a restart, a failover) has its
  // last words waiting on the socket: read them now rather than find out by
  // sending a commit into it.
  pollfd p{PQsocket(conn_), POLLIN, 0};
  if (::poll(&p, 1, 0) > 0) PQconsumeInput(conn_);
  if (PQstatus(conn_) == CONNECTION_OK) return true;
  disconnect();
  return false;
}

void PgEngine::disconnect() {
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
}

std::string PgEngine::connect() {
  disconnect();
  // The URI's own settings win over the first two; the encoding is ours,
  // since the binary text parameters are sent as UTF-8.
  std::string timeout = std::to_string(connectTimeoutSeconds);
  const char* keys[] = {"connect_timeout", "fallback_application_name", "dbname", "client_encoding", nullptr};
  const char* values[] = {timeout.c_str(), "tidewatch", uri_.c_str(), "UTF8", nullptr};
  conn_ = PQconnectdbParams(keys, values, 1);
  if (!conn_) return "out of memory";
  if (PQstatus(conn_) != CONNECTION_OK) {
    std::string why = oneLine(PQerrorMessage(conn_));
    disconnect();
    return why.empty() ? "connection failed" : why;
  }
  // The database's warnings (a synchronous standby's wait cut short, say)
  // become log lines, not text on standard error.
  PQsetNoticeProcessor(
      conn_, [](void*, const char* message) { http::logDiagnostic("ticket store: database says: " + oneLine(message)); },
      nullptr);
  // Replies are waited for with poll, so a send never blocks past its bound.
  if (PQsetnonblocking(conn_, 1) != 0) {
    std::string why = oneLine(PQerrorMessage(conn_));
    disconnect();
    return why;
  }
  return "";
}

// Waits until the socket is ready for `events` or the deadline passes.
static bool waitFor(pg_conn* conn, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{PQsocket(conn), events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let libpq find the fault
  }
}

PgEngine::Reply PgEngine::run(const char* sql, int params, const unsigned int* types, const char* const* values,
                              const int* lengths, const int* formats) {
  Reply r;
  if (!conn_) {
    r.Lost = true;
    r.Error = "not connected";
    return r;
  }
  auto deadline = std::chrono::steady_clock::now() + replyTimeout;
  auto lose = [&](std::string why) {
    r.Lost = true;
    r.Error = std::move(why);
    disconnect();
    return std::move(r);
  };
  int sent = params == 0 ? PQsendQuery(conn_, sql)
                         : PQsendQueryParams(conn_, sql, params, types, values, lengths, formats, 0);
  if (!sent) return lose(oneLine(PQerrorMessage(conn_)));
  for (;;) {
    int f = PQflush(conn_);
    if (f == 0) break;
    if (f < 0) return lose(oneLine(PQerrorMessage(conn_)));
    if (!waitFor(conn_, POLLOUT | POLLIN, deadline)) return lose("no reply within the time limit");
    if (!PQconsumeInput(conn_)) return lose(oneLine(PQerrorMessage(conn_)));
  }
  // A simple query of several statements gives one result each: the first
  // failure, else the last result, is the answer.
  for (;;) {
    while (PQisBusy(conn_)) {
      if (!waitFor(conn_, POLLIN, deadline)) return lose("no reply within the time limit");
      if (!PQconsumeInput(conn_)) break;  // the result so far says why, or the status below does
    }
    PGresult* res = PQgetResult(conn_);
    if (!res) break;
    if (r.Result && PQresultStatus(r.Result.get()) == PGRES_FATAL_ERROR)
      PQclear(res);
    else
      r.Result.reset(res);
    if (PQstatus(conn_) != CONNECTION_OK) break;
  }
  if (r.Result && PQresultStatus(r.Result.get()) == PGRES_FATAL_ERROR)
    r.Error = oneLine(PQresultErrorMessage(r.Result.get()));
  if (PQstatus(conn_) != CONNECTION_OK || sessionEnds(r.sqlstate())) {
    if (r.Error.empty()) r.Error = oneLine(PQerrorMessage(conn_));
    return lose(r.Error);
  }
  if (!r.Result) return lose("no result");
  return r;
}

std::string PgEngine::prepareSchema() {
  auto simple = [this](const char* sql) { return run(sql, 0, nullptr, nullptr, nullptr, nullptr); };
  auto fail = [&](const Reply& r) {
    if (conn_) simple("ROLLBACK");
    return r.Error.empty() ? std::string("unexpected reply") : r.Error;
  };
  Reply r = simple("BEGIN");
  if (!r.ok()) return fail(r);
  r = simple(("SELECT pg_advisory_xact_lock(" + std::to_string(schemaLockKey) + ")").c_str());
  if (!r.ok()) return fail(r);
  r = simple(
      "SELECT current_schema() IS NOT NULL, to_regclass('tidewatch') IS NOT NULL, "
      "(SELECT count(*) FROM pg_catalog.pg_class WHERE relnamespace = "
      "(SELECT oid FROM pg_catalog.pg_namespace WHERE nspname = current_schema()) AND relkind IN ('r', 'p', 'v', 'm', 'f'))");
  if (!r.ok()) return fail(r);
  if (r.value(0, 0) != "t") {
    simple("ROLLBACK");
    return "no schema to keep the tables in (search_path names none that exists)";
  }
  bool ours = r.value(0, 1) == "t";
  std::string tables = r.value(0, 2);
  if (!ours) {
    if (tables != "0") {
      simple("ROLLBACK");
      return "not a ticket database of ours (another application's tables)";
    }
    r = simple(schemaSql);
    if (!r.ok()) return fail(r);
    r = simple("COMMIT");
    return r.ok() ? "" : fail(r);
  }
  r = simple("SELECT schema_version FROM tidewatch");
  if (!r.ok()) return fail(r);
  std::string version = r.value();
  if (version != std::to_string(schemaVersion)) {
    simple("ROLLBACK");
    return "ticket schema version " + (version.empty() ? std::string("missing") : version) +
           ", this build knows only " + std::to_string(schemaVersion);
  }
  // A counter behind the highest stored id (a table restored without the
  // other) would give out ids again.
  r = simple(
      "SELECT next_id > (SELECT coalesce(max(id), 0) FROM tickets) "
      "AND to_regclass('ticket_batches') IS NOT NULL FROM tidewatch");
  if (!r.ok()) return fail(r);
  if (r.value() != "t") {
    simple("ROLLBACK");
    return "the ticket counter is behind the stored tickets, or a table is missing";
  }
  // Proves the role may take ids (the commit's first step) before serving.
  r = simple("UPDATE tidewatch SET next_id = next_id");
  if (!r.ok()) return fail(r);
  r = simple("ROLLBACK");
  return r.ok() ? "" : fail(r);
}

std::string PgEngine::durabilityGap() {
  Reply r = run("SELECT current_setting('synchronous_commit'), current_setting('fsync')", 0, nullptr, nullptr,
                nullptr, nullptr);
  if (!r.ok()) return "";
  if (r.value(0, 1) == "off") return "the database runs with fsync off: a crash of its host may lose acknowledged tickets";
  if (r.value(0, 0) == "off")
    return "synchronous_commit is off for this session: a crash of the database may lose acknowledged tickets";
  return "";
}

PgEngine::Outcome PgEngine::commit(const std::vector<const Ticket*>& batch, const std::string& token,
                                   const std::string& previousToken) {
  std::string count = std::to_string(batch.size());
  using T = const Ticket*;
  std::string owners = binaryArray(batch, textOid, [](T t) -> const std::string& { return t->Owner; });
  std::string titles = binaryArray(batch, byteaOid, [](T t) -> const std::string& { return t->Title; });
  std::string bodies = binaryArray(batch, byteaOid, [](T t) -> const std::string& { return t->Body; });
  std::string statuses = binaryArray(batch, textOid, [](T t) -> const std::string& { return t->Status; });
  std::vector<std::string> stamps;
  stamps.reserve(batch.size());
  for (const Ticket* t : batch) stamps.push_back(formatRfc3339(t->At));
  std::string ats = binaryArray(stamps, textOid, [](const std::string& s) -> const std::string& { return s; });
  const char* values[] = {count.c_str(), token.c_str(), owners.data(), titles.data(),
                          bodies.data(), statuses.data(), ats.data(), previousToken.c_str()};
  const int lengths[] = {0, 0, int(owners.size()), int(titles.size()), int(bodies.size()),
                         int(statuses.size()), int(ats.size()), 0};
  const int formats[] = {0, 0, 1, 1, 1, 1, 1, 0};
  static const unsigned int types[] = {int4Oid, textOid, textArrayOid, byteaArrayOid, byteaArrayOid,
                                       textArrayOid, textArrayOid, textOid};
  Reply r = run(commitSql, 8, types, values, lengths, formats);
  Outcome out;
  if (r.ok() && isDigits(r.value())) {
    out.Result = Outcome::Committed;
    out.FirstId = std::stoll(r.value());
    return out;
  }
  out.Detail = r.Error.empty() ? "unexpected reply" : r.Error;
  if (r.Lost) {
    out.Result = Outcome::Unknown;
    out.Cause = "database unreachable";
  } else {
    out.Result = Outcome::NotStored;
    out.Cause = causeOf(r.sqlstate());
  }
  return out;
}

PgEngine::Outcome PgEngine::lookUp(const std::string& token) {
  Outcome out;
  out.Cause = "database unreachable";
  const char* values[] = {token.c_str()};
  // Taking the token first: a commit of it still under way either
  // finished before (the insert finds its row, waiting for it if need be)
  // or can no longer finish (its own insert of the token fails).
  Reply r = run("INSERT INTO ticket_batches (token, first_id, tickets) VALUES ($1, 0, 0) ON CONFLICT (token) DO NOTHING",
                1, nullptr, values, nullptr, nullptr);
  if (!r.ok()) {
    out.Detail = r.Error;
    return out;
  }
  if (std::strcmp(PQcmdTuples(r.Result.get()), "1") == 0) {
    out.Result = Outcome::NotStored;
    return out;
  }
  r = run("SELECT first_id, tickets FROM ticket_batches WHERE token = $1", 1, nullptr, values, nullptr, nullptr);
  if (!r.ok() || !isDigits(r.value(0, 0))) {
    out.Detail = r.Error.empty() ? "unexpected reply" : r.Error;
    return out;
  }
  out.Result = r.value(0, 1) == "0" ? Outcome::NotStored : Outcome::Committed;
  out.FirstId = std::stoll(r.value(0, 0));
  return out;
}

}  // namespace tidewatch
