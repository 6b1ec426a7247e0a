// PostgreSQL on libpq: a connection pool whose statements honour a Context,
// value conversions for parameters and columns, and the shared errors.
#pragma once

#include <libpq-fe.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "base/context.h"
#include "base/errors.h"
#include "common/model/time.h"

namespace dal {

// ---- errors ----

// The shared "not found" error of the stores; test with IsNotFound.
absl::Status ErrNotFound();
bool IsNotFound(const absl::Status& st);
// The driver's no-rows condition of a "one" statement; test with IsNoRows.
absl::Status ErrNoRows();
bool IsNoRows(const absl::Status& st);
// Every statement on a closed pool fails with this; test with IsPoolClosed.
absl::Status ErrPoolClosed();
bool IsPoolClosed(const absl::Status& st);
// Other failures carry the kind of base/errors.h: no connection or the server
// going away is kUnavailable, data the server refuses (SQLSTATE classes 22 and
// 23) kBadData, any other error the server reports kServerError. A time limit
// of the pool's own that passes (the default statement bound, the connect
// time-out, the wait for a free connection) is kTimeout with code
// DeadlineExceeded; a caller's own context ending gives that context's error.
//
// A COMMIT whose reply never came (the connection ended, or no answer within
// its bound) may have been carried out by the server: WithTx gives an error of
// kind kOutcomeUnknown then, never one that says the transaction was rolled
// back; test with IsCommitOutcomeUnknown.
bool IsCommitOutcomeUnknown(const absl::Status& st);
// The server refused a row because its key exists already (SQLSTATE 23505).
bool IsUniqueViolation(const absl::Status& st);
// A statement waited for a lock longer than the pool's lock wait
// (PoolOptions::lock_timeout; SQLSTATE 55P03): of kind kLockTimeout.
bool IsLockTimeout(const absl::Status& st);

// ---- values ----

struct UUID {
  std::array<uint8_t, 16> b{};
  // Canonical 36-character lower-case text.
  std::string String() const;
  friend bool operator==(const UUID&, const UUID&) = default;
};
// Accepts the canonical form, upper-case digits, braces and the 32-digit form.
absl::StatusOr<UUID> ParseUUID(std::string_view s);

// A bound parameter in text form; nullopt is NULL. The server infers its type.
using Param = std::optional<std::string>;

Param Arg(std::nullopt_t);
Param Arg(const std::string& v);
Param Arg(std::string_view v);
Param Arg(const char* v);
Param Arg(int64_t v);
Param Arg(int32_t v);
Param Arg(int16_t v);
Param Arg(uint64_t v);
Param Arg(bool v);
Param Arg(const model::Time& v);  // sent at UTC
Param Arg(const UUID& v);
Param Arg(const std::vector<int32_t>& v);  // array literal "{1,2,3}"
template <class T>
Param Arg(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return Arg(*v);
}

// Column readers: a NULL into a plain value fails, into std::optional reads
// nullopt. Arrays read NULL as an empty list.
absl::Status ScanValue(const char* v, bool null, std::string& out);
absl::Status ScanValue(const char* v, bool null, int64_t& out);
absl::Status ScanValue(const char* v, bool null, int32_t& out);
absl::Status ScanValue(const char* v, bool null, int16_t& out);
absl::Status ScanValue(const char* v, bool null, bool& out);
absl::Status ScanValue(const char* v, bool null, model::Time& out);
absl::Status ScanValue(const char* v, bool null, UUID& out);
absl::Status ScanValue(const char* v, bool null, std::vector<int32_t>& out);
template <class T>
absl::Status ScanValue(const char* v, bool null, std::optional<T>& out) {
  if (null) {
    out.reset();
    return absl::OkStatus();
  }
  T val{};
  if (absl::Status st = ScanValue(v, false, val); !st.ok()) return st;
  out = std::move(val);
  return absl::OkStatus();
}

// ---- results ----

// A fully read result; rows are read by position.
class Result {
 public:
  Result() = default;
  explicit Result(PGresult* r) : res_(r, &PQclear) {}

  int Rows() const { return res_ ? PQntuples(res_.get()) : 0; }
  // The server's command tag: "COMMIT", "ROLLBACK", "INSERT 0 1", ...
  std::string CommandTag() const { return res_ ? PQcmdStatus(res_.get()) : ""; }
  int Columns() const { return res_ ? PQnfields(res_.get()) : 0; }

  // Reads the columns of `row`, in order, into `outs`.
  template <class... T>
  absl::Status Scan(int row, T&... outs) const {
    if (static_cast<int>(sizeof...(T)) > Columns()) {
      return absl::InternalError("expected " + std::to_string(sizeof...(T)) + " destination arguments in Scan, not " +
                                 std::to_string(Columns()));
    }
    absl::Status st;
    int col = 0;
    auto one = [&](auto& out) {
      if (st.ok()) st = ScanColumn(row, col, out);
      ++col;
    };
    (one(outs), ...);
    return st;
  }

 private:
  template <class T>
  absl::Status ScanColumn(int row, int col, T& out) const {
    bool null = PQgetisnull(res_.get(), row, col);
    absl::Status st = ScanValue(null ? nullptr : PQgetvalue(res_.get(), row, col), null, out);
    if (!st.ok()) {
      return base::Annotate(st, "can't scan into column " + std::to_string(col) + " (" + PQfname(res_.get(), col) + ")");
    }
    return st;
  }

  std::shared_ptr<PGresult> res_;
};

// ---- the statement interface ----

// A statement's context with its deadline; defined in pg.cc.
class Bound;

// What the statement set runs on: the pool (a transaction would do as well).
class DBTX {
 public:
  virtual ~DBTX() = default;
  // A statement without rows.
  virtual absl::Status Exec(const base::Context& ctx, std::string_view sql, const std::vector<Param>& args) = 0;
  // A query; every row of the result.
  virtual absl::StatusOr<Result> Query(const base::Context& ctx, std::string_view sql,
                                       const std::vector<Param>& args) = 0;
  // A fixed statement known by `name`: where the connection keeps prepared
  // statements it is parsed once and then run by name. By default it runs as
  // any query.
  virtual absl::StatusOr<Result> QueryPrepared(const base::Context& ctx, std::string_view name, std::string_view sql,
                                               const std::vector<Param>& args) {
    (void)name;
    return Query(ctx, sql, args);
  }
};

// ---- the pool ----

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
