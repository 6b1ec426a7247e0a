#include "service/workers/maintenance.h"

#include "common/dal/pg.h"

namespace workers {

namespace {

// No rows to change is a run like any other.
absl::Status NoRowsIsDone(absl::Status st) { return dal::IsNoRows(st) ? absl::OkStatus() : st; }

}  // namespace

absl::Status Timeout(repository::workers::WorkerRepository& repo, const base::Context& ctx) {
  return NoRowsIsDone(repo.WorkerTimeoutProcess(ctx));
}

absl::Status ShortStat(repository::workers::WorkerRepository& repo, const base::Context& ctx) {
  return NoRowsIsDone(repo.WorkerStatProcess(ctx));
}

}  // namespace workers
