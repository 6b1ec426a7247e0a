// Recomputes the short statistics of every live quiz.
#pragma once

#include <chrono>
#include <memory>

#include "common/dal/dal.h"
#include "service/workers/worker.h"

namespace shortstat {

class ShortStat {
 public:
  // The period goes to the worker; a period of zero or less makes Start only wait for ctx to end.
  ShortStat(std::shared_ptr<dal::DAL> d, std::chrono::nanoseconds period) : w_(period), d_(std::move(d)) {}

  void Start(const base::Context& ctx) {
    // Blocks until ctx is cancelled, and the lambda holds this, so the ShortStat must outlive the
    // call.
    w_.Start(ctx, [this](const base::Context& c) { return Run(c); });
  }
  // Failed runs reach the worker's queue; this starts the task in tasks that takes them off.
  void ExposeErr(const base::Context& ctx, base::TaskGroup& tasks) { w_.ExposeErr(ctx, tasks); }
  workers::Worker& Runner() { return w_; }

  // One run of the job.
  absl::Status Run(const base::Context& ctx) {
    absl::Status st = d_->WorkerRepo->WorkerStatProcess(ctx);
    // A run with no rows to change counts as a success, so nothing goes to the queue.
    if (dal::IsNoRows(st)) return absl::OkStatus();
    return st;
  }

 private:
  workers::Worker w_;
  std::shared_ptr<dal::DAL> d_;
};

inline std::unique_ptr<ShortStat> New(std::shared_ptr<dal::DAL> d, std::chrono::nanoseconds period) {
  return std::make_unique<ShortStat>(std::move(d), period);
}

}  // namespace shortstat
