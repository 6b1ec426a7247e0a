// One periodic job: a step run once per period until the service stops.
#pragma once

#include <chrono>
#include <functional>

#include "absl/status/status.h"
#include "base/context.h"
#include "service/frame/reporter.h"

namespace frame {

class PeriodicJob {
 public:
  // One run. Its error is reported as `failed` (by default on the reporter's
  // queue); a step that reports several failures of its entries returns OK.
  using Step = std::function<absl::Status(const base::Context&)>;

  // A period of zero or less never runs the step.
  PeriodicJob(std::chrono::nanoseconds period, Step step, Reporter& reporter, What failed = What::Queued())
      : period_(period), step_(std::move(step)), reporter_(reporter), failed_(std::move(failed)) {}

  // Runs the step once per period, the first time one period from now, until
  // `ctx` is done; each tick is marked with the reporter (Reporter::Ticked).
  void Start(const base::Context& ctx);
  // One run. A fault (an exception) escaping the step is caught and reported
  // like an error.
  void RunOnce(const base::Context& ctx);

  std::chrono::nanoseconds period() const { return period_; }

 private:
  std::chrono::nanoseconds period_;
  Step step_;
  Reporter& reporter_;
  What failed_;
};

}  // namespace frame
