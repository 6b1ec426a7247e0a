// Periodic ticks: the first one period after construction, at most one pending.
#pragma once

#include <chrono>

#include "base/context.h"

namespace base {

class Ticker {
 public:
  explicit Ticker(std::chrono::nanoseconds period)
      : period_(std::chrono::duration_cast<Clock::duration>(period)), next_(Clock::now() + period_) {}

  // Waits for the next tick. Returns false when `ctx` is done first. A tick that
  // fell due while the caller was busy is delivered at once; ticks beyond that
  // one are dropped, and the next tick keeps the original schedule.
  bool Wait(const Context& ctx) {
    auto now = Clock::now();
    if (now >= next_) {
      if (ctx.Done()) return false;
      auto missed = (now - next_) / period_ + 1;
      next_ += missed * period_;
      return true;
    }
    if (ctx.WaitUntil(next_)) return false;
    next_ += period_;
    return true;
  }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace base
