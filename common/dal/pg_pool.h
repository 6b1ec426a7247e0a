// The PostgreSQL connection pool: statements that honour a Context, each
// within a bound, and transactions on one connection (pg_tx.cc).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "base/context.h"
#include "common/dal/pg_dbtx.h"
#include "common/dal/pg_values.h"

namespace dal {

// A statement's context with its deadline; defined in pg_internal.h.
class Bound;

// Connections the pool keeps open at most, by default. Every worker holds a
// connection only for a statement or a short transaction, never across a
// call to an outside service: a lane of the lead or respondent worker holds
// one for well under a millisecond of a lead that waits ~100 ms for the mail
// API, so their 16 lanes each seldom use more than a few at once. When they do
// (an instant mail API, a backlog), the database is the bottleneck, and more
// backends on its cores only add contention: on two cores 8 connections
// deliver more leads a second than 16.
inline constexpr int kDefaultMaxConns = 8;
// The bound of a statement whose caller gives no deadline.
inline constexpr std::chrono::seconds kDefaultStatementTimeout{30};
// How long a statement waits for a row or lock another transaction holds.
inline constexpr std::chrono::seconds kDefaultLockTimeout{2};

struct PoolOptions {
  // Connections open at once, idle and busy (and being opened). A caller that
  // finds them all busy waits for one under its deadline.
  int max_conns = kDefaultMaxConns;
  // Where a caller's context has no deadline, each statement (the wait for a
  // connection and the connecting included) ends after this long.
  std::chrono::nanoseconds statement_timeout = kDefaultStatementTimeout;
  // How long each statement waits for a lock (a row another transaction
  // changed or locked, an advisory lock) before it fails with kLockTimeout,
  // the server's lock_timeout of every connection; zero: as long as its
  // deadline allows. A transaction that needs to wait longer sets its own
  // (SET LOCAL lock_timeout).
  std::chrono::nanoseconds lock_timeout = kDefaultLockTimeout;
};

// How long the pool, and the statements run on it, can take:
// - connecting: connect_timeout (10 s unless the connection string sets it),
//   the whole handshake, within the statement's deadline;
// - a statement: its caller's deadline, else PoolOptions::statement_timeout;
//   a silent peer is noticed by TCP keepalives (10 s idle, then 3 probes 5 s
//   apart) and tcp_user_timeout (30 s), again unless the string sets them;
// - a statement whose context ends: a cancel request goes out from a helper
//   thread nobody waits for, and the caller waits at most 3 s more for the
//   server to end the statement before the connection is dropped;
// - a free connection: waited for under the statement's deadline.
class Pool final : public DBTX {
 public:
  // How long COMMIT may take before the server is asked to cancel it.
  static constexpr std::chrono::seconds kCommitTimeout{5};

  // Checks the connection string; opens no connection yet. Link settings the
  // string leaves out (connect_timeout, keepalives, keepalives_idle,
  // keepalives_interval, keepalives_count, tcp_user_timeout) get the values
  // above; what the string (or libpq's environment variable for it) sets wins.
  static absl::StatusOr<std::shared_ptr<Pool>> Open(const std::string& conninfo, PoolOptions opts = {});
  ~Pool() override;

  absl::Status Exec(const base::Context& ctx, std::string_view sql, const std::vector<Param>& args) override;
  absl::StatusOr<Result> Query(const base::Context& ctx, std::string_view sql,
                               const std::vector<Param>& args) override;
  // Each connection prepares the statement once, under `name`.
  absl::StatusOr<Result> QueryPrepared(const base::Context& ctx, std::string_view name, std::string_view sql,
                                       const std::vector<Param>& args) override;
  // Takes a connection and checks that the server answers.
  absl::Status Ping(const base::Context& ctx);
  // Refuses new statements (callers waiting for a connection get the closed
  // error), waits for those in flight, each within its bound, and closes every
  // connection.
  absl::Status Close();

  // Connections open now (idle and busy, and being opened); never more than
  // PoolOptions::max_conns. For tests and benchmarks.
  int OpenConnections();
  // Round trips to the server so far (statements sent, preparations and
  // connection set-up included); for benchmarks.
  int64_t RoundTrips() const;

  // Runs `fn` inside one transaction on one connection: its statements all
  // take effect when `fn` returns OK and the commit succeeds, none otherwise.
  // A fault escaping `fn` rolls back and is rethrown.
  //
  // COMMIT is not cut by `ctx`: it has a bound of its own (kCommitTimeout),
  // after which the server is asked to cancel it and its reply is waited for
  // a little longer. Its reply alone decides: "COMMIT" is success (also when
  // it came after the cancel, e.g. a commit that was waiting for a standby);
  // an error reply on a live connection means rolled back. Without a reply
  // the outcome is unknown (IsCommitOutcomeUnknown): the caller must be able
  // to find out whether its work was applied, as a Kafka consumer does with
  // its offsets committed in the same transaction.
  absl::Status WithTx(const base::Context& ctx, const std::function<absl::Status(DBTX& tx)>& fn);

 private:
  struct Conn;
  class Tx;
  Pool(std::vector<std::pair<std::string, std::string>> params, PoolOptions opts);
  absl::StatusOr<std::unique_ptr<Conn>> Acquire(const base::Context& ctx);
  absl::StatusOr<std::unique_ptr<Conn>> Acquire(const Bound& bound);
  void Release(std::unique_ptr<Conn> c, bool broken);
  absl::StatusOr<Result> Run(const base::Context& ctx, std::string_view sql, const std::vector<Param>& args,
                             std::string_view name = {});

  // Connection keywords and values: the operator's, then the link defaults.
  const std::vector<std::pair<std::string, std::string>> params_;
  std::vector<const char*> keys_, vals_;  // params_ as PQconnectStartParams takes them
  const PoolOptions opts_;
  const std::string lockTimeout_;  // opts_.lock_timeout as the server's setting takes it
  absl::Mutex mu_;
  absl::CondVar cv_;
  std::vector<std::unique_ptr<Conn>> idle_ ABSL_GUARDED_BY(mu_);
  int busy_ ABSL_GUARDED_BY(mu_) = 0;  // connections handed out (or being opened)
  int open_ ABSL_GUARDED_BY(mu_) = 0;  // connections alive or being opened
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  std::atomic<int64_t> round_trips_{0};
};

}  // namespace dal
