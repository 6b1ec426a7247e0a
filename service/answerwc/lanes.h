// The lanes of one queue scan: a bounded number of threads that handle the
// entries the scan takes, side by side, and the stop grace of those in hand.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/context.h"
#include "service/answerwc/queue.h"

namespace answerwc {

// Usage:
//
//   Lanes lanes(scanCtx, inFlight, run, putBack);
//   while (size_t room = lanes.Room(want)) {
//     ... take up to `room` entries; for each:
//     if (!lanes.Submit(e)) /* stopped: e is still the caller's */;
//   }
//   lanes.Finish();
//
// Room, Submit and Finish are called from one thread, the scan's.
class Lanes {
 public:
  // Handles one entry on a lane; `work` is the context for its outside calls.
  using Run = std::function<void(const base::Context& work, const Entry& e)>;
  // Takes back an entry that was handed over but not started before the scan stopped.
  using PutBack = std::function<void(const Entry& e)>;

  // At most `count` lanes (at least one), each started when an entry first
  // needs it, and at most `waiting` entries handed over waiting for a lane
  // besides. Once `scan` is done no entry is accepted and none is started:
  // those waiting for a lane go to `putBack` instead of `run`.
  Lanes(const base::Context& scan, int count, Run run, PutBack putBack, size_t waiting = 0);
  // Finishes, if Finish was not called.
  ~Lanes();
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  // The number of lanes.
  size_t count() const { return count_; }

  // Waits until at least `want` entries (1 to count() + waiting) may be handed
  // over without a wait, and gives how many may: those start at once, or as
  // soon as a lane ends its entry. Gives 0 once the scan stopped.
  size_t Room(size_t want);

  // Hands `e` to a lane, waiting while every lane has an entry and `waiting`
  // more wait. Returns false,
  // leaving `e` with the caller, when the scan stopped first; moves from `e`
  // only when it returns true.
  [[nodiscard]] bool Submit(Entry& e);

  // Returns once every entry handed over has been handled (or put back) and
  // the lanes are joined. While the scan runs the entries take as long as they
  // take. Once it stopped they have kStopGrace from the stop; then `work` is
  // cancelled, which cuts their outside calls, and they are waited for.
  void Finish();

 private:
  // Wakes the waits when the scan stops and notes when that was.
  struct OnStop {
    Lanes* lanes;
    void operator()() const;
  };

  // One lane: takes entries until the lanes are closed.
  void lane();
  // Waits until no entry waits for a lane and none is being handled, with the
  // stop grace once the scan stopped.
  void awaitIdle() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const base::Context scan_;
  // Outlives the stop of `scan_` by kStopGrace (see Finish).
  std::pair<base::Context, base::CancelFunc> work_;
  const Run run_;
  const PutBack putBack_;
  const size_t count_;
  const size_t capacity_;  // count_ and the entries that may wait
  bool finished_ = false;

  absl::Mutex mu_;
  absl::CondVar entryReady_;  // lanes wait here for an entry (or the close)
  absl::CondVar roomFreed_;   // the scan's thread waits here for room, the end of entries, the stop
  std::deque<Entry> queue_ ABSL_GUARDED_BY(mu_);  // handed over, waiting for a lane
  size_t busy_ ABSL_GUARDED_BY(mu_) = 0;          // entries being handled
  bool closing_ ABSL_GUARDED_BY(mu_) = false;     // lanes end once the queue is empty
  std::optional<base::Clock::time_point> stopAt_ ABSL_GUARDED_BY(mu_);
  std::vector<std::thread> threads_;  // grown by Submit, joined by Finish

  // Last: it is removed before the state it touches.
  std::stop_callback<OnStop> onStop_;
};

}  // namespace answerwc
