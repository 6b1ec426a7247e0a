// The periodic runner of the maintenance jobs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "absl/status/status.h"
#include "base/context.h"
#include "base/error_queue.h"
#include "base/tasks.h"

namespace workers {

using Job = std::function<absl::Status(const base::Context&)>;

class Worker {
 public:
  // A period of zero or less never runs the job.
  explicit Worker(std::chrono::nanoseconds period)
      : period_(period), errChan_(std::make_shared<base::ErrorQueue>()) {}

  // Runs `job` once per period, the first time one period from now, until `ctx`
  // is cancelled. Errors and faults of a run go to the error queue.
  void Start(const base::Context& ctx, const Job& job);
  // Starts, in `tasks`, the task that takes each error off the queue until `ctx` is cancelled.
  void ExposeErr(const base::Context& ctx, base::TaskGroup& tasks);
  // One run: the job's error, or its fault turned into an error, goes to the queue.
  void RunOnce(const base::Context& ctx, const Job& job);
  // The runner's own error queue (one sender: the runner; one receiver: the drain task).
  const std::shared_ptr<base::ErrorQueue>& Errors() const { return errChan_; }

 private:
  std::chrono::nanoseconds period_;
  std::shared_ptr<base::ErrorQueue> errChan_;
};

inline Worker New(std::chrono::nanoseconds period) { return Worker(period); }

}  // namespace workers
