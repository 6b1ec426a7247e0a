// Long-lived tasks, one thread each, joined at shutdown.
#pragma once

#include <functional>
#include <stop_token>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/context.h"

namespace base {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  void Go(std::function<void()> fn) {
    {
      absl::MutexLock lock(&mu_);
      running_++;
    }
    threads_.emplace_back([this, fn = std::move(fn)] {
      fn();
      absl::MutexLock lock(&mu_);
      running_--;
      cv_.SignalAll();
    });
  }

  // Waits until every task has returned, or until `ctx` is done. Returns true
  // when all returned (and joins them). Tasks still running are detached: the
  // caller is about to end the process.
  bool Wait(const Context& ctx) {
    std::stop_callback wake(ctx.StopToken(), [this] {
      absl::MutexLock lock(&mu_);
      cv_.SignalAll();
    });
    bool all;
    {
      absl::MutexLock lock(&mu_);
      while (running_ != 0 && !ctx.Done()) cv_.Wait(&mu_);
      all = running_ == 0;
    }
    for (auto& t : threads_) {
      if (!t.joinable()) continue;
      if (all) t.join();
      else t.detach();
    }
    return all;
  }

 private:
  absl::Mutex mu_;
  absl::CondVar cv_;
  int running_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<std::thread> threads_;
};

}  // namespace base
