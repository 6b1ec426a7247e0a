// The pool and the access layer against the real server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "base/errors.h"
#include "common/dal/dal.h"
#include "common/repository/own_table.h"
#include "tests/support/pgdb.h"
#include "tests/support/seed.h"
#include "tests/support/tcp_relay.h"

namespace {

using namespace std::chrono_literals;
using base::Context;

TEST(DAL, NewBuildsEveryStore) {
  testsupport::TestDB db;
  auto d = dal::New(Context::Background(), db.URL(), nullptr);
  ASSERT_TRUE(d.ok()) << d.status();
  EXPECT_TRUE((*d)->Close(Context::Background()).ok());
}

TEST(DAL, NewGivesUpAfterOneSecondOnAServerThatNeverAnswers) {
  // A listener that completes the TCP handshake but never speaks.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string url = "host=127.0.0.1 port=" + std::to_string(ntohs(addr.sin_port)) +
                    " user=zarvo password=secret-pw dbname=zarvo sslmode=disable";

  auto start = std::chrono::steady_clock::now();
  auto d = dal::New(Context::Background(), url, nullptr);
  auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(absl::IsDeadlineExceeded(d.status())) << d.status();
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(std::string(d.status().message()).find("secret-pw"), std::string::npos);
}

TEST(DAL, NewFailsOnAMissingDatabase) {
  auto d = dal::New(Context::Background(), testsupport::PgURL() + " dbname=no_such_db_here", nullptr);
  ASSERT_FALSE(d.ok());
  EXPECT_NE(std::string(d.status().message()).find("no_such_db_here"), std::string::npos) << d.status();
}

TEST(Pool, ValuesGoAndComeBackInTheirForms) {
  testsupport::TestDB db;
  // The database's own settings do not change how values are read.
  const std::string name = db.One("SELECT current_database()");
  db.Exec("ALTER DATABASE " + name + " SET DateStyle = 'SQL, DMY'");
  db.Exec("ALTER DATABASE " + name + " SET TimeZone = 'Asia/Vladivostok'");
  auto pool = dal::Pool::Open(db.URL());
  ASSERT_TRUE(pool.ok());
  auto uuid = dal::ParseUUID("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
  ASSERT_TRUE(uuid.ok());
  auto t = model::ParseRFC3339("2026-12-15T14:30:05.123456+03:00");
  ASSERT_TRUE(t.ok());
  auto res = (*pool)->Query(Context::Background(),
                            "SELECT $1::uuid, $2::int4[], $3::timestamptz, $4::timestamp, $5::text IS NULL, "
                            "'{}'::int4[], NULL::int4[], current_setting('TimeZone')",
                            {dal::Arg(*uuid), dal::Arg(std::vector<int32_t>{3, -1, 7}), dal::Arg(*t), dal::Arg(*t),
                             dal::Arg(std::optional<std::string>())});
  ASSERT_TRUE(res.ok()) << res.status();
  dal::UUID u;
  std::vector<int32_t> arr, empty{9}, null{9};
  model::Time tz, ts;
  bool isNull = false;
  std::string zone;
  ASSERT_TRUE(res->Scan(0, u, arr, tz, ts, isNull, empty, null, zone).ok());
  EXPECT_EQ(u.String(), "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  EXPECT_EQ(arr, (std::vector<int32_t>{3, -1, 7}));
  EXPECT_TRUE(tz.Equal(*t));
  EXPECT_TRUE(ts.Equal(*t));  // a timestamp column holds the UTC wall time
  EXPECT_TRUE(isNull);
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(null.empty());
  EXPECT_EQ(zone, "UTC");
}

TEST(Pool, NullInANeverNullColumnFailsTheRead) {
  testsupport::TestDB db;
  auto d = dal::New(Context::Background(), db.URL(), nullptr);
  ASSERT_TRUE(d.ok());
  std::string id = testsupport::InsertQuestion(db, {.quiz = "1", .more = {{"title", std::nullopt}}});
  auto t = (*d)->Questions().GetQuestionTitleByID(Context::Background(), std::stoull(id));
  ASSERT_FALSE(t.ok());
  EXPECT_NE(std::string(t.status().message()).find("NULL"), std::string::npos) << t.status();
}

TEST(Pool, CancelledStatementStopsAndThePoolGoesOn) {
  testsupport::TestDB db;
  auto pool = *dal::Pool::Open(db.URL());
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  absl::Status st = pool->Exec(ctx, "SELECT pg_sleep(60)", {});
  cancel();
  EXPECT_TRUE(absl::IsDeadlineExceeded(st)) << st;
  // The call ends with its context (and the few seconds the pool gives a
  // cancelled statement to wind down), and the server stopped the statement
  // rather than sleeping on behind a dropped connection.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(db.WaitActivity("wait_event = 'PgSleep'", 0ms));
  EXPECT_TRUE(pool->Exec(Context::Background(), "SELECT 1", {}).ok());
}

TEST(Pool, BrokenConnectionIsReplacedOnTheNextUse) {
  testsupport::TestDB db;
  auto pool = *dal::Pool::Open(db.URL());
  auto pid = pool->Query(Context::Background(), "SELECT pg_backend_pid()", {});
  ASSERT_TRUE(pid.ok());
  int32_t backend = 0;
  ASSERT_TRUE(pid->Scan(0, backend).ok());
  // Waits (30 s at most) until the backend has ended.
  ASSERT_EQ(db.One("SELECT pg_terminate_backend($1, 30000)", {std::to_string(backend)}), "t");
  EXPECT_FALSE(pool->Exec(Context::Background(), "SELECT 1", {}).ok());  // the statement on the dead connection
  EXPECT_TRUE(pool->Exec(Context::Background(), "SELECT 1", {}).ok());   // a new connection
}

TEST(Pool, CloseWaitsForStatementsInFlightThenRefusesNewOnes) {
  testsupport::TestDB db;
  auto pool = *dal::Pool::Open(db.URL());
  absl::Status inFlight = absl::UnknownError("not run");
  std::jthread t([&] { inFlight = pool->Exec(Context::Background(), "SELECT pg_sleep(1)", {}); });
  EXPECT_TRUE(db.WaitActivity("wait_event = 'PgSleep'"));
  EXPECT_TRUE(pool->Close().ok());
  t.join();
  EXPECT_TRUE(inFlight.ok()) << inFlight;
  EXPECT_EQ(pool->OpenConnections(), 0);
  absl::Status after = pool->Exec(Context::Background(), "SELECT 1", {});
  EXPECT_TRUE(dal::IsPoolClosed(after)) << after;
}

// The reply to COMMIT decides what WithTx reports: a transaction the server
// may have committed is never reported as rolled back. (./run test starts the
// server waiting for an absent standby in sessions with synchronous_commit=on:
// their COMMIT is recorded, then waits.)
TEST(Pool, CommitOutcomeIsWhatTheServerAnswered) {
  struct Case {
    const char* name;
    bool onStandby;        // the session's commits wait for the absent standby
    const char* meanwhile;  // "cancel the caller", "end the connection" or nothing
    bool ok, unknown;
    const char* rows;
  } cases[] = {
      // The caller's context ends during COMMIT: the commit goes on; at its
      // own bound it is cancelled, and the server answers that it committed.
      {"held past its bound", true, "cancel the caller", true, false, "1"},
      {"connection ends while COMMIT waits", true, "end the connection", false, true, "1"},
      {"a deferred check refuses it", false, nullptr, false, false, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TestDB db;
    db.Exec(R"(CREATE TABLE t (v int);
               CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused at commit'; END $$
                 LANGUAGE plpgsql;
               CREATE CONSTRAINT TRIGGER refuse AFTER INSERT ON t DEFERRABLE INITIALLY DEFERRED
                 FOR EACH ROW WHEN (NEW.v < 0) EXECUTE FUNCTION refuse();)");
    auto pool = *dal::Pool::Open(db.URL() + (c.onStandby ? " options='-c synchronous_commit=on'" : ""));
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    std::thread meanwhile;
    if (c.meanwhile != nullptr) {
      meanwhile = std::thread([&, cancel = cancel] {
        std::string pid = db.WaitForSessionWaitingOn("SyncRep");
        if (std::string(c.meanwhile) == "cancel the caller") {
          cancel();
        } else {
          db.Exec("SELECT pg_terminate_backend($1)", {pid});
        }
      });
    }
    absl::Status st = pool->WithTx(ctx, [&](dal::DBTX& tx) {
      return tx.Exec(ctx, "INSERT INTO t VALUES ($1)", {dal::Arg(c.onStandby ? 1 : -1)});
    });
    if (meanwhile.joinable()) meanwhile.join();
    cancel();
    EXPECT_EQ(st.ok(), c.ok) << st;
    EXPECT_EQ(dal::IsCommitOutcomeUnknown(st), c.unknown) << st;
    if (c.unknown) {
      EXPECT_EQ(base::KindOf(st), base::ErrorKind::kOutcomeUnknown);
      EXPECT_TRUE(base::RetryLater(st));
    }
    if (!c.ok && !c.unknown) {
      EXPECT_NE(st.message().find("refused at commit"), std::string::npos) << st;
    }
    EXPECT_EQ(db.One("SELECT count(*) FROM t"), c.rows);
  }
}

// The service's own tables (the consumer offsets, the parked leads owed
// back): each found, created, or named for the operator; an earlier
// version's table gets its new columns, or the statement that adds them is named.
TEST(OwnTables, EachIsFoundOrCreatedOrItsStatementNamed) {
  const std::string role = "zt_role_" + std::to_string(::getpid());
  testsupport::PgExec(testsupport::PgURL(), "CREATE ROLE " + role + " LOGIN");
  struct Table {
    const char* name;
    std::string_view statement;
    const char* grants;
    std::function<absl::Status(dal::DAL&)> ensure;
    // The table as an earlier version made it, the statement that brings it
    // up to date, and a column that statement adds.
    const char* earlier;
    std::string_view upgrade;
    const char* added;
  } tables[] = {
      {"zarvo_consumer_offsets", repository::offsets::TableStatement(), "SELECT, INSERT, UPDATE",
       [](dal::DAL& d) { return d.Offsets().EnsureTable(Context::Background()); },
       "CREATE TABLE zarvo_consumer_offsets (consumer_group text NOT NULL, topic text NOT NULL, partition integer "
       "NOT NULL, next_offset bigint NOT NULL, PRIMARY KEY (consumer_group, topic, partition))",
       repository::StatementText(sqlcgen::kAddConsumerOffsetsMarks), "last_digest"},
      {"zarvo_parked_requeues", repository::requeue::TableStatement(), "SELECT, INSERT, UPDATE, DELETE",
       [](dal::DAL& d) { return d.Requeues().EnsureTable(Context::Background()); },
       "CREATE TABLE zarvo_parked_requeues (account_id uuid PRIMARY KEY, scan_cursor text NOT NULL DEFAULT '0', "
       "generation bigint NOT NULL DEFAULT 1, created_at timestamptz NOT NULL DEFAULT now())",
       repository::StatementText(sqlcgen::kAddParkedRequeuesRunID), "redis_run_id"},
  };
  struct Case {
    const char* name;
    bool existing;  // the table is there, this role may use it
    bool earlier;   // as an earlier version made it
    bool asRole;    // connect as a role without CREATE on the schema (nor owning the table)
    bool ok;
  } cases[] = {
      {"missing, created", false, false, false, true},
      {"there, a role that may not create tables", true, false, true, true},
      {"missing, a role that may not create tables", false, false, true, false},
      {"an earlier version's, brought up to date", true, true, false, true},
      {"an earlier version's, a role that does not own it", true, true, true, false},
  };
  for (const Table& t : tables) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(t.name) + ": " + c.name);
      testsupport::TestDB db;
      if (c.existing) {
        db.Exec(c.earlier ? std::string(t.earlier) : std::string(t.statement));
        db.Exec("GRANT " + std::string(t.grants) + " ON " + t.name + " TO " + role);
      }
      auto d = dal::New(Context::Background(), db.URL() + (c.asRole ? " user=" + role : ""), nullptr);
      ASSERT_TRUE(d.ok()) << d.status();
      for (int i = 0; i < 2; ++i) {  // and again: nothing changes
        absl::Status st = t.ensure(**d);
        EXPECT_EQ(st.ok(), c.ok) << st;
        if (!c.ok) {
          EXPECT_NE(st.message().find(c.earlier ? "must be owner" : "permission denied"), std::string::npos) << st;
          EXPECT_NE(std::string(st.message()).find(c.earlier ? t.upgrade : t.statement), std::string::npos) << st;
        }
      }
      EXPECT_EQ(db.One("SELECT to_regclass('" + std::string(t.name) + "') IS NOT NULL"),
                c.ok || c.existing ? "t" : "f");
      EXPECT_EQ(db.One("SELECT count(*) FROM information_schema.columns WHERE table_name = '" + std::string(t.name) +
                       "' AND column_name = '" + t.added + "'"),
                c.ok ? "1" : "0");
    }
  }
  testsupport::PgExec(testsupport::PgURL(), "DROP ROLE " + role);
}

// `db` reached through `relay`, with a password the server (trusting every
// login) does not need and no error may show.
constexpr char kRelaySecret[] = "relay-secret-7f3a";
std::string ThroughRelay(const testsupport::TestDB& db, const testsupport::TcpRelay& relay) {
  return db.URL() + " host=127.0.0.1 port=" + std::to_string(relay.port()) + " password=" + kRelaySecret;
}
// The same in the URL form, with `query` after "?".
std::string ThroughRelayAsURL(const testsupport::TestDB& db, const testsupport::TcpRelay& relay,
                              const std::string& query) {
  const std::string name = db.URL().substr(db.URL().rfind("dbname=") + 7);
  return "postgresql://postgres:" + std::string(kRelaySecret) + "@127.0.0.1:" + std::to_string(relay.port()) + "/" +
         name + "?sslmode=disable&" + query;
}

// A link that goes silent holds no statement past its bound: the pool's
// default one where the caller has no deadline, connect_timeout while
// connecting. The time limits are the point; the time taken is only checked
// against the service's 10 s stop.
TEST(Pool, StatementOverASilentLinkEndsWithinItsBound) {
  testsupport::TestDB db;
  struct Case {
    const char* name;
    bool connected;      // a connection was open before the link went silent
    const char* option;  // a setting of the connection string's own
    bool url;            // the string in the URL form
    std::chrono::milliseconds statement_timeout;
    const char* error;
  } cases[] = {
      {"open connection, default bound", true, "", false, 1s, "database statement timed out after 1s"},
      {"connecting, default bound", false, "", false, 1s, "database statement timed out after 1s"},
      {"connecting, the string's connect_timeout", false, "connect_timeout=2", false, 30s,
       "timed out connecting to the database at 127.0.0.1:"},
      {"connecting, the URL's connect_timeout", false, "connect_timeout=2", true, 30s,
       "timed out connecting to the database at 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TcpRelay relay(testsupport::PgPort());
    const std::string url =
        c.url ? ThroughRelayAsURL(db, relay, c.option) : ThroughRelay(db, relay) + " " + c.option;
    auto pool = dal::Pool::Open(url, {.statement_timeout = c.statement_timeout});
    ASSERT_TRUE(pool.ok()) << pool.status();
    if (c.connected) {
      ASSERT_TRUE((*pool)->Exec(Context::Background(), "SELECT 1", {}).ok());
    }
    relay.GoSilent();
    auto start = std::chrono::steady_clock::now();
    absl::Status st = (*pool)->Exec(Context::Background(), "SELECT 1", {});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(absl::IsDeadlineExceeded(st)) << st;
    EXPECT_EQ(base::KindOf(st), base::ErrorKind::kTimeout) << st;
    EXPECT_NE(st.message().find(c.error), std::string_view::npos) << st;
    EXPECT_EQ(st.message().find(kRelaySecret), std::string_view::npos) << st;
  }
}

// A stop cancels a statement whose server cannot be reached, the cancel
// request included: the caller is back well inside the 10 s stop.
TEST(Pool, CancelOverASilentLinkDoesNotHoldTheCaller) {
  testsupport::TestDB db;
  testsupport::TcpRelay relay(testsupport::PgPort());
  auto pool = *dal::Pool::Open(ThroughRelay(db, relay));
  ASSERT_TRUE(pool->Exec(Context::Background(), "SELECT 1", {}).ok());
  relay.GoSilent();
  auto [ctx, stop] = base::WithCancel(Context::Background());
  absl::Status st;
  std::jthread caller([&, ctx = ctx] { st = pool->Exec(ctx, "SELECT 1", {}); });
  ASSERT_TRUE(relay.WaitHeld(30s));  // the statement is out, and no answer comes
  auto start = std::chrono::steady_clock::now();
  stop();
  caller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_TRUE(absl::IsCancelled(st)) << st;
}

// Parallel callers share at most the pool's cap of connections, on the
// pool's count and on the server's.
TEST(Pool, NeverOpensMoreThanItsCap) {
  testsupport::TestDB db;
  constexpr int kCap = 3;
  auto pool = *dal::Pool::Open(db.URL() + " application_name=cap_test", {.max_conns = kCap});
  std::atomic<bool> done{false};
  int most = 0, mostOnServer = 0;
  std::jthread watch([&] {
    while (!done) {
      most = std::max(most, pool->OpenConnections());
      mostOnServer = std::max(
          mostOnServer, std::stoi(db.One("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'cap_test'")));
    }
  });
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < 12; i++) {
      callers.emplace_back([&] {
        for (int j = 0; j < 4; j++) {
          if (!pool->Exec(Context::Background(), "SELECT pg_sleep(0.05)", {}).ok()) failed++;
        }
      });
    }
  }
  done = true;
  watch.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LE(most, kCap);
  EXPECT_LE(mostOnServer, kCap);
}

// With every connection busy a caller waits for one under its deadline: past
// it, a time-out; a connection freed in time is its.
TEST(Pool, CallerWaitsForAFreeConnectionWithinItsDeadline) {
  testsupport::TestDB db;
  auto pool = *dal::Pool::Open(db.URL(), {.max_conns = 2});
  auto [hold, release] = base::WithCancel(Context::Background());
  std::vector<std::jthread> holders;
  for (int i = 0; i < 2; i++) {
    holders.emplace_back([&, hold = hold] { (void)pool->Exec(hold, "SELECT pg_sleep(60)", {}); });
  }
  ASSERT_TRUE(db.WaitActivity(
      "(SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event = 'PgSleep') = 2"));

  auto [brief, cancelBrief] = base::WithTimeout(Context::Background(), 300ms);
  absl::Status st = pool->Exec(brief, "SELECT 1", {});
  cancelBrief();
  EXPECT_TRUE(absl::IsDeadlineExceeded(st)) << st;
  EXPECT_EQ(base::KindOf(st), base::ErrorKind::kTimeout) << st;
  EXPECT_NE(st.message().find("free database connection"), std::string_view::npos) << st;
  EXPECT_EQ(pool->OpenConnections(), 2);

  absl::Status waited = absl::UnknownError("not run");
  std::jthread waiter([&] { waited = pool->Exec(Context::Background(), "SELECT 1", {}); });
  release();
  waiter.join();
  EXPECT_TRUE(waited.ok()) << waited;
}

// The schema's indexes the statements rely on: none missing in the stand-in
// schema; one dropped is named with the statements that need it.
TEST(Statements, MissingIndexesAreNamed) {
  testsupport::TestDB db;
  auto d = dal::New(Context::Background(), db.URL(), nullptr);
  ASSERT_TRUE(d.ok()) << d.status();
  auto none = (*d)->Queries().MissingIndexes(Context::Background());
  ASSERT_TRUE(none.ok()) << none.status();
  EXPECT_TRUE(none->empty());

  db.Exec("DROP INDEX answer_session");
  auto one = (*d)->Queries().MissingIndexes(Context::Background());
  ASSERT_TRUE(one.ok()) << one.status();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Table, "answer");
  EXPECT_EQ((*one)[0].Column, "session");
  EXPECT_NE((*one)[0].UsedBy.find("GetAllAnswersWithTitles"), std::string::npos);
}

TEST(Statements, EachBeginsWithItsNameLine) {
  for (const auto& s : sqlcgen::kAllStatements) {
    const char* kind = s.kind == sqlcgen::Kind::kOne ? "one" : s.kind == sqlcgen::Kind::kMany ? "many" : "exec";
    EXPECT_EQ(s.text.substr(0, s.text.find('\n')), "-- name: " + std::string(s.name) + " :" + kind);
  }
  std::set<std::string_view> names;
  for (const auto& s : sqlcgen::kAllStatements) EXPECT_TRUE(names.insert(s.name).second) << s.name;
}

}  // namespace
