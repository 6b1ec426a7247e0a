#include "service/answerwc/lanes.h"

#include <algorithm>
#include <utility>

namespace answerwc {

Lanes::Lanes(const base::Context& scan, int count, Run run, PutBack putBack, size_t waiting)
    : scan_(scan),
      work_(base::WithCancel(base::Context::Background())),
      run_(std::move(run)),
      putBack_(std::move(putBack)),
      count_(static_cast<size_t>(std::max(count, 1))),
      capacity_(count_ + waiting),
      onStop_(scan.StopToken(), OnStop{this}) {}

Lanes::~Lanes() { Finish(); }

void Lanes::OnStop::operator()() const {
  std::lock_guard lk(lanes->mu_);
  if (!lanes->stopAt_) lanes->stopAt_ = base::Clock::now();
  lanes->cv_.notify_all();
}

size_t Lanes::Room(size_t want) {
  want = std::clamp<size_t>(want, 1, capacity_);
  std::unique_lock lk(mu_);
  auto free = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return capacity_ - std::min(capacity_, queue_.size() + busy_);
  };
  cv_.wait(lk, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return free() >= want || scan_.Done(); });
  return scan_.Done() ? 0 : free();
}

bool Lanes::Submit(Entry& e) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return queue_.size() + busy_ < capacity_ || scan_.Done();
  });
  if (scan_.Done()) return false;
  queue_.push_back(std::move(e));
  if (threads_.size() < count_ && threads_.size() < queue_.size() + busy_) {
    threads_.emplace_back([this] { lane(); });
  }
  cv_.notify_all();
  return true;
}

void Lanes::lane() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !queue_.empty() || closing_; });
    if (queue_.empty()) return;
    Entry e = std::move(queue_.front());
    queue_.pop_front();
    busy_++;
    lk.unlock();
    if (scan_.Done()) {
      putBack_(e);  // handed over, never started
    } else {
      run_(work_.first, e);
    }
    lk.lock();
    busy_--;
    cv_.notify_all();
  }
}

void Lanes::awaitIdle(std::unique_lock<std::mutex>& lk) {
  auto idle = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return queue_.empty() && busy_ == 0; };
  while (!idle()) {
    if (!stopAt_) {
      cv_.wait(lk,
               [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return idle() || stopAt_.has_value(); });
      continue;
    }
    // Stopped: the entries in hand get the grace, then their calls are cut.
    if (!cv_.wait_until(lk, *stopAt_ + kStopGrace, idle)) {
      lk.unlock();
      work_.second();
      lk.lock();
      cv_.wait(lk, idle);
    }
  }
}

void Lanes::Finish() {
  if (finished_) return;
  finished_ = true;
  {
    std::unique_lock lk(mu_);
    awaitIdle(lk);
    closing_ = true;
    cv_.notify_all();
  }
  for (auto& t : threads_) t.join();
  work_.second();
}

}  // namespace answerwc
