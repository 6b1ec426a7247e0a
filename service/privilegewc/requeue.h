// Moves the parked leads of accounts that bought privileges back to the
// delivery queue: the obligations the tariff consumer records with each
// purchase (repository::requeue), carried out by every instance.
#pragma once

#include <chrono>
#include <cstdint>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "base/context.h"
#include "base/redis.h"
#include "common/repository/requeue/requeue.h"
#include "service/frame/periodic.h"
#include "service/frame/reporter.h"

namespace privilegewc {

inline constexpr std::chrono::seconds kRequeuePeriod{5};
// Keys SCAN looks at per step.
inline constexpr int64_t kRequeueScanCount = 1000;
// Accounts taken on per tick, the longest waiting first.
inline constexpr int32_t kRequeueBatch = 100;
// Walking time per tick, well within the three periods after which the loop
// counts as stalled; each call of the tick is bounded by it too.
inline constexpr std::chrono::seconds kRequeueTickBudget{5};

struct RequeueDeps {
  base::Redis& Redis;
  repository::requeue::RequeueRepository& Requeues;
  std::chrono::nanoseconds Period{kRequeuePeriod};
  int64_t ScanCount = kRequeueScanCount;
  // Steps per tick at most; 0: as many as the tick's budget allows.
  int MaxSteps = 0;
};

// Walks the key space, for each account owed its leads, with SCAN MATCH
// "<account ID>:*" and renames each key found back to its queue key (the key
// without that prefix). The walk goes a step at a time (one SCAN page and its
// renames) and stores its cursor after each step, so a tick ends when its
// budget is spent, and a walk cut short by a stop, a kill or Redis going away
// goes on from its last step, on whichever instance ticks next. The accounts
// take turns, a step each. A walk that got round the whole key space deletes
// its obligation. Steps done twice (two instances at once, a kill before the
// cursor was stored) do no harm: a key moved already is gone.
//
// A SCAN cursor is good only on the server that gave it: a restarted Redis
// (or another one after a failover) orders its keys anew, and an old cursor
// would pass over some of them. Each step asks the server's run id in the
// same pipeline as its SCAN (one connection, so one server) and keeps it
// with the cursor; a walk whose cursor came from another run id starts again
// from the beginning.
//
// Never over an entry written under the queue key meanwhile (RENAMENX): that
// lead is in the queue, and the parked one stays parked until the account's
// next purchase. A lead parked after the purchase committed is moved back by
// the lead worker itself, which reads the privileges again after parking.
class RequeueWorker {
 public:
  RequeueWorker(RequeueDeps deps, frame::Reporter& reporter);

  // One tick per period, the first one period after start, and one at once
  // after each Wake, until `ctx` ends.
  void Start(const base::Context& ctx);
  // Asks for a tick now (a purchase was just committed); the ticks of the
  // period keep their schedule. A wake before Start, or during a tick, brings
  // one tick after it. Safe from any thread.
  void Wake();
  // One tick. A failure ends it and is returned (the obligations stay, for
  // the next tick); prints "RESET STALE" and the error, or "<nil>" for each
  // account whose leads are all back.
  absl::Status resetStaleMessages(const base::Context& ctx);

 private:
  // One step of the walk of `r`: true when the walk is over or left to
  // another instance (r is finished with for this tick).
  absl::StatusOr<bool> step(const base::Context& ctx, repository::requeue::Requeue& r);

  RequeueDeps deps_;
  frame::Reporter& reporter_;
  frame::PeriodicJob job_;
  absl::Mutex mu_;
  // Ends the current wait for the next tick; none outside a wait.
  base::CancelFunc endWait_ ABSL_GUARDED_BY(mu_);
  bool woken_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace privilegewc
