// SPDX-License-Identifier: Apache-2.0
#pragma once
// One PostgreSQL connection that commits batches of tickets. It knows the
// schema and the statements, nothing about threads or queues: whoever owns
// it (the ledger's writer thread) calls it from one thread at a time, and
// every call returns within a bounded time (connectTimeout, replyTimeout).

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "server/tickets.h"

struct pg_conn;

namespace tidewatch {

// True when TICKET_DB names a PostgreSQL database (a libpq URI) rather than
// an SQLite file.
bool isPostgresUri(const std::string& setting);

// The URI with any password in it replaced by "***", for the log.
std::string redactedUri(const std::string& uri);

class PgEngine {
 public:
  // Connecting gives up on a host after this long unless the URI sets its
  // own connect_timeout.
  static constexpr int connectTimeoutSeconds = 5;
  // Longest wait for the reply to one statement. Past it the connection is
  // dropped and the commit's outcome is unknown (resolved by lookUp).
  static constexpr std::chrono::seconds replyTimeout = std::chrono::seconds(10);

  struct Outcome {
    enum Kind {
      Committed,  // stored with ids FirstId, FirstId+1, ...
      NotStored,  // certainly not stored (the statement failed and was rolled back)
      Unknown,    // the connection failed before the reply: it may be stored or not
    };
    Kind Result = Unknown;
    std::int64_t FirstId = 0;
    std::string Cause;   // for the 503 reply: "database unreachable", "disk full", ...
    std::string Detail;  // for the log: the database's own words
  };

  explicit PgEngine(std::string uri) : uri_(std::move(uri)) {}
  PgEngine(const PgEngine&) = delete;
  PgEngine& operator=(const PgEngine&) = delete;
  ~PgEngine() { disconnect(); }

  // True when the connection is up, as far as can be seen without waiting.
  bool connected();
  void disconnect();

  // Connects; "" on success, else the cause (for the log).
  std::string connect();
  // Creates the schema in an empty database, or checks that the one there
  // is ours and of this version; "" or the cause. Needs a connection.
  std::string prepareSchema();

  // "" when the database makes each commit durable before it answers, else
  // what it does instead (for a warning at start). Needs a connection.
  std::string durabilityGap();

  // Takes the next ids from the shared counter and stores `batch` under
  // them in one transaction, recorded with `token` (unique per batch; see
  // lookUp). `previousToken`, when not empty, is a batch of ours whose reply
  // came: its record is no longer needed and goes in the same transaction.
  Outcome commit(const std::vector<const Ticket*>& batch, const std::string& token,
                 const std::string& previousToken);

  // After an Unknown outcome, on a fresh connection: whether the batch
  // recorded with `token` is stored, and under which ids. A batch not found
  // is fenced off in the same step (its token is taken), so a commit still
  // under way on the dropped connection can never land after the answer.
  Outcome lookUp(const std::string& token);

 private:
  // Sends one statement (several when `params` is 0: a simple query) and
  // waits, at most replyTimeout, for its result. A connection that fails
  // or does not answer in time is dropped.
  struct Reply;
  Reply run(const char* sql, int params, const unsigned int* types, const char* const* values, const int* lengths,
            const int* formats);

  const std::string uri_;
  pg_conn* conn_ = nullptr;
};

// A fresh batch token: 128 random bits in hex.
std::string newBatchToken();

}  // namespace tidewatch
