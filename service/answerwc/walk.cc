#include "service/answerwc/walk.h"

#include <algorithm>
#include <utility>

namespace answerwc {

size_t WalkSchedule::Add(std::chrono::nanoseconds tick) {
  absl::MutexLock lock(&mu_);
  queues_.push_back(Queue{.tick = tick});
  return queues_.size() - 1;
}

bool WalkSchedule::due(const Queue& q, bool notificationsLive, base::Clock::time_point now) const {
  if (!q.last) return true;
  const std::chrono::nanoseconds every = notificationsLive ? std::max(safety_, q.tick) : q.tick;
  // A quarter of a tick early: walked with another queue's walk rather than
  // in one of its own a moment later.
  return now - *q.last >= every - q.tick / 4;
}

std::vector<size_t> WalkSchedule::Due(size_t queue, bool notificationsLive, base::Clock::time_point now) {
  absl::MutexLock lock(&mu_);
  std::vector<size_t> walked;
  if (queue >= queues_.size() || !due(queues_[queue], notificationsLive, now)) return walked;
  for (size_t i = 0; i < queues_.size(); i++) {
    if (due(queues_[i], notificationsLive, now)) {
      queues_[i].last = now;
      walked.push_back(i);
    }
  }
  return walked;
}

size_t QueueWalks::Add(std::chrono::nanoseconds tick, std::function<ScannedQueue()> part) {
  absl::MutexLock lock(&mu_);
  parts_.push_back(std::move(part));
  return schedule_.Add(tick);
}

void QueueWalks::Tick(const base::Context& ctx, size_t queue, bool notificationsLive) {
  std::vector<ScannedQueue> parts;
  {
    absl::MutexLock lock(&mu_);
    // In index order, the order every walk takes the queues' turns in
    // (Instance::Start), so two walks at once never wait for each other's.
    for (size_t i : schedule_.Due(queue, notificationsLive, base::Clock::now())) parts.push_back(parts_[i]());
  }
  if (!parts.empty()) ScanQueues(ctx, redis_, instance_, parts);
}

}  // namespace answerwc
