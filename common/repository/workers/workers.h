// The two maintenance statements.
#pragma once

#include <memory>

#include "absl/status/status.h"
#include "base/context.h"
#include "common/dal/sqlcgen/queries.h"

namespace repository::workers {

struct Deps {
  std::shared_ptr<sqlcgen::Queries> Queries;
};

class WorkerRepository {
 public:
  explicit WorkerRepository(Deps deps) : queries_(std::move(deps.Queries)) {}

  // Marks live quizzes whose deadline has passed as "timeout".
  absl::Status WorkerTimeoutProcess(const base::Context& ctx) { return queries_->WorkerTimeoutProcess(ctx); }
  // Recomputes the short statistics of every live quiz.
  absl::Status WorkerStatProcess(const base::Context& ctx) { return queries_->WorkerStatProcess(ctx); }

 private:
  std::shared_ptr<sqlcgen::Queries> queries_;
};

inline std::shared_ptr<WorkerRepository> NewWorkerRepository(Deps deps) {
  return std::make_shared<WorkerRepository>(std::move(deps));
}

}  // namespace repository::workers
