// What the files of the PostgreSQL layer share and its users do not see: the
// errors the layer makes, a statement's bound, one open connection and the
// round trips on it. Include it from common/dal/pg_*.cc only.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/context.h"
#include "base/gotime.h"
#include "common/dal/pg_pool.h"
#include "common/dal/pg_values.h"

namespace dal {

// ---- errors the layer makes (pg_errors.cc) ----

// No connection, or the server went away: an outage.
absl::Status Unreachable(const std::string& text);
// libpq's last message on `c`, trimmed ("out of memory" without a connection).
std::string ConnError(PGconn* c);
// The error the server replied with, of the kind its SQLSTATE tells.
absl::Status ResultError(const PGresult* r);
// A time limit of the pool's own that passed.
absl::Status TimedOut(std::string text);
// A COMMIT without a reply (IsCommitOutcomeUnknown).
absl::Status CommitOutcomeUnknown(std::string text);

// ---- a statement's bound ----

// The context a statement runs under: its caller's when that has a deadline,
// else a child of it that ends after the pool's default bound.
class Bound {
 public:
  Bound(const base::Context& caller, std::chrono::nanoseconds fallback)
      : caller_(caller), ctx_(caller), fallback_(fallback) {
    if (!caller.Deadline()) std::tie(ctx_, cancel_) = base::WithTimeout(caller, fallback);
  }
  ~Bound() {
    if (cancel_) cancel_();
  }
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;

  const base::Context& ctx() const { return ctx_; }
  bool Done() const { return ctx_.Done(); }
  // Once Done: the caller's context error, or the default bound's time-out.
  absl::Status Err() const {
    if (!cancel_ || caller_.Done()) return caller_.Err();
    return TimedOut("database statement timed out after " + base::FormatDuration(fallback_));
  }
  // Whether the caller's context gives the statement its deadline.
  bool CallersDeadline() const { return !cancel_; }

 private:
  base::Context caller_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::chrono::nanoseconds fallback_;
};

// ---- one connection (pg_conn.cc) ----

struct Pool::Conn {
  PGconn* pg = nullptr;
  // Names of the statements prepared on this connection.
  std::unordered_set<std::string> prepared;
  ~Conn() {
    if (pg) PQfinish(pg);
  }
};

// Opens one connection, polling the handshake in slices so the statement's
// deadline can stop it. The handshake as a whole gets connect_timeout: libpq
// enforces it only in its blocking connect, not in this polled one.
absl::StatusOr<PGconn*> Connect(const Bound& b, const std::vector<const char*>& keys,
                                const std::vector<const char*>& vals);

// What one round trip does: run a statement text, prepare a statement under a
// name, or run the statement prepared under that name.
enum class Step { kQuery, kPrepare, kRunPrepared };

// Sends one statement and reads its whole result under `b`: once it is done
// a cancel request goes out (see SendCancel), the server gets kCancelGrace to
// end the statement, and then the connection is given up; its error is
// returned (with `reply_over_cancel`, the server's reply to the cancelled
// statement is returned instead when it comes within the grace). Sets
// `broken` when the connection cannot be used again, and `replied` when the
// server's whole reply was read.
absl::StatusOr<Result> Execute(const Bound& b, PGconn* c, std::string_view sql, const std::vector<Param>& args,
                               bool& broken, Step step = Step::kQuery, const std::string& name = {},
                               bool reply_over_cancel = false, bool* replied = nullptr);

// A statement of a transaction: under its caller's deadline, or the default one.
absl::StatusOr<Result> Execute(const base::Context& ctx, PGconn* c, std::string_view sql,
                               const std::vector<Param>& args, bool& broken);

}  // namespace dal
