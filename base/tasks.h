// Long-lived tasks, one thread each, joined at shutdown.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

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
      std::lock_guard lk(mu_);
      running_++;
    }
    threads_.emplace_back([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lk(mu_);
      running_--;
      cv_.notify_all();
    });
  }

  // Waits until every task has returned, or until `ctx` is done. Returns true
  // when all returned (and joins them). Tasks still running are detached: the
  // caller is about to end the process.
  bool Wait(const Context& ctx) {
    std::stop_callback wake(ctx.StopToken(), [this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    bool all;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return running_ == 0 || ctx.Done(); });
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
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace base
