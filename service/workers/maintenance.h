// The two maintenance jobs: steps of a periodic job (frame::PeriodicJob),
// whose periods are settings (initialize::LoopPeriods).
#pragma once

#include <chrono>

#include "absl/status/status.h"
#include "base/context.h"
#include "common/repository/workers/workers.h"

namespace workers {

// How often the records of charged leads past their retention are removed.
inline constexpr std::chrono::seconds kLeadChargesPeriod{3600};

// Marks quizzes whose deadline has passed as timed out.
absl::Status Timeout(repository::workers::WorkerRepository& repo, const base::Context& ctx);
// Recomputes the short statistics of every live quiz.
absl::Status ShortStat(repository::workers::WorkerRepository& repo, const base::Context& ctx);

}  // namespace workers
