/*
 * Runs a step once per tick until the context ends, turning anything the step throws into an
 * internal error for the reporter.
 */
#include "service/frame/periodic.h"

#include <exception>

#include "base/ticker.h"

namespace frame {

void PeriodicJob::Start(const base::Context& ctx) {
  // A non-positive period never ticks; waiting on ctx still makes Start return only at stop.
  if (period_ <= std::chrono::nanoseconds::zero()) {
    ctx.Wait();
    return;
  }
  base::Ticker ticker(period_);
  while (ticker.Wait(ctx)) {
    reporter_.Ticked();
    RunOnce(ctx);
  }
}

void PeriodicJob::RunOnce(const base::Context& ctx) {
  absl::Status st;
  try {
    st = step_(ctx);
  } catch (const std::exception& e) {
    st = absl::InternalError(e.what());
  } catch (...) {
    st = absl::InternalError("unknown fault");
  }
  reporter_.Report(st, failed_);
}

}  // namespace frame
