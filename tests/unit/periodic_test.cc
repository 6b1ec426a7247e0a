// The periodic job every maintenance loop runs on: its schedule and what it
// does with a step's faults and errors.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "base/error_queue.h"
#include "base/tasks.h"
#include "service/frame/periodic.h"
#include "service/frame/reporter.h"

namespace {

using namespace std::chrono_literals;
using base::Context;

TEST(PeriodicJob, FaultsAndErrorsAreReportedAndTheLoopGoesOn) {
  base::ErrorQueue errq;
  frame::Reporter reporter(errq, nullptr);
  std::atomic<int> runs{0};
  frame::PeriodicJob job(
      20ms,
      [&](const Context&) -> absl::Status {
        int n = runs++;
        if (n == 0) throw std::runtime_error("boom");
        if (n == 1) throw 42;
        return absl::UnavailableError("db down");
      },
      reporter);
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  std::jthread t([&, ctx = ctx] { job.Start(ctx); });
  absl::Cleanup stop = [cancel = cancel] { cancel(); };  // before the job is joined, whatever happens
  std::vector<std::string> got;
  auto [patience, giveUp] = base::WithTimeout(Context::Background(), 30s);
  for (int i = 0; i < 3; ++i) {
    auto err = errq.Receive(patience);
    ASSERT_TRUE(err.has_value()) << "error " << i << " not handed over within 30 s";
    got.push_back(std::string(err->message()));
  }
  giveUp();
  EXPECT_EQ(got[0], "boom");
  EXPECT_FALSE(got[1].empty());
  EXPECT_EQ(got[2], "db down");
}

TEST(PeriodicJob, TheDrainedQueueKeepsJobsMovingAndNothingRunsBeforeOnePeriod) {
  constexpr auto kSlow = 300ms;
  base::ErrorQueue errq;
  frame::Reporter reporter(errq, nullptr);
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  std::atomic<int> fastRuns{0};
  std::atomic<int> neverRuns{0};
  std::atomic<base::Clock::rep> slowFirstRun{0};  // since the clock's epoch; 0 until it ran
  frame::PeriodicJob slow(
      kSlow,
      [&](const Context&) {
        base::Clock::rep none = 0;
        slowFirstRun.compare_exchange_strong(none, base::Clock::now().time_since_epoch().count());
        return absl::InternalError("slow");
      },
      reporter);
  frame::PeriodicJob never(
      0s,
      [&](const Context&) {
        neverRuns++;
        return absl::InternalError("never");
      },
      reporter);
  frame::PeriodicJob fast(
      10ms,
      [&](const Context&) {
        fastRuns++;
        return absl::InternalError("drained");
      },
      reporter);
  const auto started = base::Clock::now();
  {
    base::TaskGroup tasks;
    tasks.Go([&, ctx = ctx] { reporter.Drain(ctx); });
    tasks.Go([&, ctx = ctx] { slow.Start(ctx); });
    tasks.Go([&, ctx = ctx] { never.Start(ctx); });
    tasks.Go([&, ctx = ctx] { fast.Start(ctx); });
    // Until the slow job has run once and the fast one a few times (30 s at
    // most): the errors are taken off the queue, so the runs go on.
    for (auto until = started + 30s;
         (slowFirstRun.load() == 0 || fastRuns.load() < 3) && base::Clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    cancel();
    tasks.Wait(Context::Background());
  }
  ASSERT_NE(slowFirstRun.load(), 0) << "the slow job did not run within 30 s";
  EXPECT_GE(base::Clock::time_point(base::Clock::duration(slowFirstRun.load())) - started, kSlow);
  EXPECT_GE(fastRuns.load(), 3);
  EXPECT_EQ(neverRuns.load(), 0) << "a job of period zero never runs";
}

}  // namespace
