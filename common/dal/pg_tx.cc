// A transaction of the pool: its statements on the one connection it holds,
// and its end (COMMIT under a bound of its own, or ROLLBACK).
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.h"
#include "common/dal/pg_internal.h"
#include "common/dal/pg_pool.h"

namespace dal {

// The statements of a transaction, all on the connection it holds.
class Pool::Tx final : public DBTX {
 public:
  explicit Tx(PGconn* pg) : pg_(pg) {}

  absl::Status Exec(const base::Context& ctx, std::string_view sql, const std::vector<Param>& args) override {
    return Run(ctx, sql, args).status();
  }
  absl::StatusOr<Result> Query(const base::Context& ctx, std::string_view sql,
                               const std::vector<Param>& args) override {
    return Run(ctx, sql, args);
  }
  bool broken() const { return broken_; }

  // Ends the transaction with COMMIT under its own bound; see Pool::WithTx.
  absl::Status Commit() {
    // Never sent: the server ends the transaction with the connection.
    if (broken_) return Unreachable("transaction connection lost");
    auto [cctx, cancel] = base::WithTimeout(base::Context::Background(), kCommitTimeout);
    bool replied = false;
    Bound b(cctx, kCommitTimeout);
    absl::StatusOr<Result> r = Execute(b, pg_, "COMMIT", {}, broken_, Step::kQuery, {},
                                       /*reply_over_cancel=*/true, &replied);
    cancel();
    if (replied && r.ok()) {
      if (r->CommandTag() == "COMMIT") return absl::OkStatus();
      // "ROLLBACK": the transaction had failed before, and the server rolled it back.
      return base::WithKind(absl::AbortedError("transaction rolled back at COMMIT: a statement of it had failed"),
                            base::ErrorKind::kServerError);
    }
    // The server refused the COMMIT and goes on serving the connection: it
    // rolled the transaction back (a deferred check, a serialization failure,
    // a cancel that came before the commit was recorded).
    if (replied && PQstatus(pg_) == CONNECTION_OK && base::KindOf(r.status()) != base::ErrorKind::kUnavailable) {
      return r.status();
    }
    // No reply, or the connection ended with the COMMIT on its way: whether
    // the server recorded the commit cannot be told from here.
    broken_ = true;
    return CommitOutcomeUnknown("outcome of COMMIT unknown: " + std::string(r.status().message()));
  }

 private:
  absl::StatusOr<Result> Run(const base::Context& ctx, std::string_view sql, const std::vector<Param>& args) {
    if (broken_) return Unreachable("transaction connection lost");
    return Execute(ctx, pg_, sql, args, broken_);
  }

  PGconn* pg_;
  bool broken_ = false;
};

absl::Status Pool::WithTx(const base::Context& ctx, const std::function<absl::Status(DBTX& tx)>& fn) {
  auto c = Acquire(ctx);
  if (!c.ok()) return c.status();
  Tx tx((*c)->pg);
  // The end of a transaction is not cut by the caller's context: a rollback
  // that cannot run drops the connection, which ends the transaction as well;
  // COMMIT has its own bound and rules (Tx::Commit).
  auto finish = [&](std::string_view sql) {
    auto [fctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    absl::Status st = tx.broken() ? Unreachable("transaction connection lost") : tx.Exec(fctx, sql, {});
    cancel();
    return st;
  };
  absl::Status st = tx.Exec(ctx, "BEGIN", {});
  bool clean = st.ok();  // the connection is outside any transaction and usable
  if (st.ok()) {
    try {
      st = fn(tx);
    } catch (...) {
      (void)finish("ROLLBACK");
      Release(*std::move(c), true);
      throw;
    }
    if (st.ok()) {
      st = tx.Commit();
      clean = st.ok();
    } else {
      clean = finish("ROLLBACK").ok();
    }
  }
  Release(*std::move(c), tx.broken() || !clean);
  return st;
}

}  // namespace dal
