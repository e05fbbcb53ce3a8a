// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "server/pg_engine.h"

namespace tidewatch {
namespace {

// Checks three helpers of the Postgres engine: the test that tells a Postgres URI from a file
// path, the masking of passwords before a URI is logged, and the making of batch tokens. The first
// two run through tables whose rows carry the input as the failure message. None of it opens a
// database connection.
TEST(PgEngine, TicketDbNamesPostgresOnlyByItsUriScheme) {
  struct Case {
    const char* setting;
    bool postgres;
  } cases[] = {
      {"postgresql://tidewatch@db.example/tickets", true},
      {"postgres://db1,db2/tickets?target_session_attrs=read-write", true},
      {"/var/lib/tidewatch-tickets/tickets.db", false},
      {"postgresql:tickets.db", false},  // a relative file name, not a URI
      {"host=db dbname=tickets", false},  // key=value conninfo is not taken
      {"POSTGRESQL://db/tickets", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isPostgresUri(c.setting), c.postgres) << c.setting;
}

// In the "p@ss" row the password ends at the last '@', not the first. The colons in
// "db1:5432,db2:5432" follow the '@' and so mark ports, and passfile holds a path, so both stay
// readable.
TEST(PgEngine, LoggedUriHidesEveryPassword) {
  struct Case {
    const char* uri;
    const char* logged;
  } cases[] = {
      {"postgresql://tw:s3cret@db:5432/tickets", "postgresql://tw:***@db:5432/tickets"},
      {"postgresql://tw:p@ss@db/tickets", "postgresql://tw:***@db/tickets"},
      {"postgresql://tw@db/tickets?password=s3cret&sslmode=verify-full",
       "postgresql://tw@db/tickets?password=***&sslmode=verify-full"},
      {"postgresql://db/tickets?sslmode=require&password=x", "postgresql://db/tickets?sslmode=require&password=***"},
      {"postgresql://tw@db1:5432,db2:5432/tickets", "postgresql://tw@db1:5432,db2:5432/tickets"},
      {"postgresql://db/tickets?passfile=/etc/tidewatch/pgpass", "postgresql://db/tickets?passfile=/etc/tidewatch/pgpass"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactedUri(c.uri), c.logged) << c.uri;
}

TEST(PgEngine, BatchTokensAreDistinctHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string t = newBatchToken();
    ASSERT_EQ(t.size(), 32u);
    ASSERT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(t);
  }
  // The set drops repeats, so a single duplicate among the 1000 tokens leaves it at 999.
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace tidewatch
