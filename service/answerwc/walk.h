// When the periodic scans of the queues walk the key space.
//
// A walk of a million keys costs Redis most of a second whatever it looks
// for, so one walk (ScanQueues) serves the queued keys and the recovery of
// claims, and may serve every queue whose scan is due at about the same time. Each queue's job still
// ticks at its own period and asks, at each tick, whether its queue is due:
//  - while keyspace notifications are live they bring new entries at once,
//    and a queue is walked once per safety period (the safety net for
//    notifications lost, entries kept for a later try and claims of dead
//    instances);
//  - while they are not, at every tick.
// When one queue's walk is due, every other queue of the same QueueWalks that
// would be due within a quarter of its own period is walked with it, so that
// queues of equal periods share each walk whichever job ticks first, and a
// queue of a longer period keeps it. The walk runs on the job that ticked,
// and the other queues' entries are handled there too (on their own lanes,
// with their own handlers and reporters): a queue whose handling is slow (its
// mail API holds every send) then holds up the walks of the others. The
// service gives each queue walks of its own for that reason.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/context.h"
#include "base/redis.h"
#include "service/answerwc/instance.h"
#include "service/answerwc/queue.h"

namespace answerwc {

// When each queue is walked. Safe for concurrent use.
class WalkSchedule {
 public:
  // `safetyPeriod`: how often a queue is walked while notifications are live.
  explicit WalkSchedule(std::chrono::nanoseconds safetyPeriod) : safety_(safetyPeriod) {}

  // Adds a queue whose job ticks every `tick`; gives its index.
  size_t Add(std::chrono::nanoseconds tick);
  // The queues the tick of queue `queue` at `now` walks, in index order: none
  // when its own walk is not due, else it and every other queue due soon.
  // Those are noted as walked at `now`.
  std::vector<size_t> Due(size_t queue, bool notificationsLive, base::Clock::time_point now);

 private:
  struct Queue {
    std::chrono::nanoseconds tick;
    std::optional<base::Clock::time_point> last;  // its last walk
  };
  bool due(const Queue& q, bool notificationsLive, base::Clock::time_point now) const;

  const std::chrono::nanoseconds safety_;
  absl::Mutex mu_;
  std::vector<Queue> queues_ ABSL_GUARDED_BY(mu_);
};

// The walks of the queues of one instance.
class QueueWalks {
 public:
  QueueWalks(base::Redis& redis, Instance& instance, std::chrono::nanoseconds safetyPeriod)
      : redis_(redis), instance_(instance), schedule_(safetyPeriod) {}

  // Adds a queue whose job ticks every `tick`; `part` gives its part in one
  // walk (its handler with the state of one scan). Gives its index for Tick.
  size_t Add(std::chrono::nanoseconds tick, std::function<ScannedQueue()> part);
  // The tick of queue `queue`'s job: walks it, with the other queues due soon,
  // when it is due (WalkSchedule).
  void Tick(const base::Context& ctx, size_t queue, bool notificationsLive);

 private:
  base::Redis& redis_;
  Instance& instance_;
  WalkSchedule schedule_;
  absl::Mutex mu_;
  std::vector<std::function<ScannedQueue()>> parts_ ABSL_GUARDED_BY(mu_);
};

}  // namespace answerwc
