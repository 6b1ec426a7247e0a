/*
 * Runs a job on each tick until the context ends, turning a failed status or a thrown exception
 * into an error on the worker's queue, which a separate task drains.
 */
#include "service/workers/worker.h"

#include <exception>
#include <string>

#include "base/ticker.h"

namespace workers {

void Worker::Start(const base::Context& ctx, const Job& job) {
  // Waits out the context without ever running the job.
  if (period_ <= std::chrono::nanoseconds::zero()) {
    ctx.Wait();
    return;
  }
  base::Ticker ticker(period_);
  while (ticker.Wait(ctx)) RunOnce(ctx, job);
}

void Worker::RunOnce(const base::Context& ctx, const Job& job) {
  absl::Status st;
  // Catching here keeps one faulty run from ending the loop.
  try {
    st = job(ctx);
  } catch (const std::exception& e) {
    st = absl::InternalError(e.what());
  } catch (...) {
    st = absl::InternalError("unknown fault");
  }
  // Dropped when nobody takes it before `ctx` ends.
  if (!st.ok()) errChan_->Send(ctx, std::move(st));
}

void Worker::ExposeErr(const base::Context& ctx, base::TaskGroup& tasks) {
  tasks.Go([q = errChan_, ctx] {
    // Each error taken off is discarded; the loop runs while Receive yields one.
    while (q->Receive(ctx)) {
    }
  });
}

}  // namespace workers
