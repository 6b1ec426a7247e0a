// The two maintenance statements.
#pragma once

#include <memory>

#include "absl/status/status.h"
#include "base/context.h"
#include "common/dal/sqlcgen/queries.h"

namespace repository::workers {

struct Deps {
  std::shared_ptr<sqlcgen::Queries> Queries;
  // Where set, each statement runs in a transaction of its own that waits for
  // locks as long as its deadline allows, not the pool's short lock wait.
  std::shared_ptr<dal::Pool> Pool;
};

// Each statement changes every live quiz at once: one quiz row that another
// service keeps locked for a few seconds (an owner's edit) would fail the
// whole run under the pool's short lock wait, run after run. They wait for
// locks within their deadline instead, holding one connection meanwhile;
// nothing waits for them.
class WorkerRepository {
 public:
  explicit WorkerRepository(Deps deps) : queries_(std::move(deps.Queries)), pool_(std::move(deps.Pool)) {}

  // Marks live quizzes whose deadline has passed as "timeout".
  absl::Status WorkerTimeoutProcess(const base::Context& ctx) {
    return patient(ctx, [&](sqlcgen::Queries& q) { return q.WorkerTimeoutProcess(ctx); });
  }
  // Recomputes the short statistics of every live quiz.
  absl::Status WorkerStatProcess(const base::Context& ctx) {
    return patient(ctx, [&](sqlcgen::Queries& q) { return q.WorkerStatProcess(ctx); });
  }

 private:
  template <class F>
  absl::Status patient(const base::Context& ctx, F run) {
    if (!pool_) return run(*queries_);
    return pool_->WithTx(ctx, [&](dal::DBTX& tx) -> absl::Status {
      if (absl::Status st = tx.Exec(ctx, "SET LOCAL lock_timeout = 0", {}); !st.ok()) return st;
      sqlcgen::Queries q(tx);
      return run(q);
    });
  }

  std::shared_ptr<sqlcgen::Queries> queries_;
  std::shared_ptr<dal::Pool> pool_;
};

inline std::shared_ptr<WorkerRepository> NewWorkerRepository(Deps deps) {
  return std::make_shared<WorkerRepository>(std::move(deps));
}

}  // namespace repository::workers
