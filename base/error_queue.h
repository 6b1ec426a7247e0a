// The errors the workers report, on their way to the one task that logs them.
//
// Adding never waits: the work that reports goes on at once, and an error
// that finds the queue full is dropped and counted. One reader takes them in
// the order they came:
//
//   base::ErrorQueue queue;
//   queue.Add(err);                           // any thread
//   while (auto e = queue.Receive(ctx)) ...;  // the reader, until ctx is done
//   while (auto e = queue.TryReceive()) ...;  // then what is left
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <stop_token>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "base/context.h"

namespace base {

class ErrorQueue {
 public:
  static constexpr size_t kDefaultCapacity = 1024;

  explicit ErrorQueue(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  ErrorQueue(const ErrorQueue&) = delete;
  ErrorQueue& operator=(const ErrorQueue&) = delete;

  // Queues `err`. False when the queue is full: `err` is dropped (Dropped).
  bool Add(absl::Status err) ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock lock(&mu_);
    if (queue_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(err));
    return true;
  }

  // Takes the oldest error, waiting for one; nullopt once `ctx` is done.
  std::optional<absl::Status> Receive(const Context& ctx) ABSL_LOCKS_EXCLUDED(mu_) {
    // A stop wakes the wait: releasing the lock has the condition checked again.
    std::stop_callback wake(ctx.StopToken(), [this] { absl::MutexLock lock(&mu_); });
    absl::MutexLock lock(&mu_);
    auto ready = [this, &ctx]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !queue_.empty() || ctx.Done(); };
    mu_.Await(absl::Condition(&ready));
    if (ctx.Done()) return std::nullopt;
    return takeLocked();
  }

  // Takes the oldest error without waiting; nullopt when there is none.
  std::optional<absl::Status> TryReceive() ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock lock(&mu_);
    if (queue_.empty()) return std::nullopt;
    return takeLocked();
  }

  // The errors dropped so far because the queue was full.
  uint64_t Dropped() const ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock lock(&mu_);
    return dropped_;
  }

 private:
  absl::Status takeLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    absl::Status err = std::move(queue_.front());
    queue_.pop_front();
    return err;
  }

  const size_t capacity_;
  mutable absl::Mutex mu_;
  std::deque<absl::Status> queue_ ABSL_GUARDED_BY(mu_);
  uint64_t dropped_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace base
