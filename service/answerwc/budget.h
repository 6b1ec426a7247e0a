// How many bytes of queued values one process holds at once.
//
// A lead costs the process many times its value's length while it is handled
// (decoded, rendered, mailed), and up to twice LEADS_IN_FLIGHT leads are in
// hand at a time. So the values read are counted from their read until their
// entry is settled, over both queues, and reading waits while they would pass
// the budget's capacity: the longest value the limit lets through still goes
// (alone if need be), and the memory of the entries in hand stays bounded
// whatever is queued, while the ordinary leads of a few kilobytes never wait.
#pragma once

#include <cstddef>
#include <stop_token>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/context.h"

namespace answerwc {

// The longest queued value read, in bytes, when the setting does not say
// otherwise; a longer one is dropped as bad data without being read.
inline constexpr size_t kDefaultValueLimit = size_t{1} << 20;

// The capacity for a value limit: one value of the longest kind, and a quarter
// as much again for the ordinary leads beside it.
constexpr size_t ValueBudgetFor(size_t valueLimit) { return valueLimit + valueLimit / 4; }

class ValueBudget {
 public:
  explicit ValueBudget(size_t capacity) : capacity_(capacity) {}
  ValueBudget(const ValueBudget&) = delete;
  ValueBudget& operator=(const ValueBudget&) = delete;

  size_t capacity() const { return capacity_; }

  // Takes up to `max` of the bytes free now, without waiting; 0 when none are.
  size_t TakeFree(size_t max) ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock lock(&mu_);
    const size_t free = held_ >= capacity_ ? 0 : capacity_ - held_;
    const size_t n = free < max ? free : max;
    held_ += n;
    return n;
  }

  // Waits until `bytes` more fit, or nothing is held (so that any one value
  // goes), and takes them. Returns false, taking nothing, once `ctx` is done.
  bool Take(const base::Context& ctx, size_t bytes) ABSL_LOCKS_EXCLUDED(mu_) {
    // Before the lock: a callback run at once (a stop come already) takes it too.
    std::stop_callback wake(ctx.StopToken(), [this] {
      absl::MutexLock lock(&mu_);
      freed_.SignalAll();
    });
    absl::MutexLock lock(&mu_);
    while (!(ctx.Done() || held_ == 0 || held_ + bytes <= capacity_)) freed_.Wait(&mu_);
    if (ctx.Done()) return false;
    held_ += bytes;
    return true;
  }

  // Gives back bytes taken before.
  void Give(size_t bytes) ABSL_LOCKS_EXCLUDED(mu_) {
    if (bytes == 0) return;
    absl::MutexLock lock(&mu_);
    held_ = bytes > held_ ? 0 : held_ - bytes;
    freed_.SignalAll();
  }

  size_t held() const ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock lock(&mu_);
    return held_;
  }

 private:
  const size_t capacity_;
  mutable absl::Mutex mu_;
  absl::CondVar freed_;
  size_t held_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace answerwc
