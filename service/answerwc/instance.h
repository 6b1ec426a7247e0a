// This process's name on the shared Redis queues, and its heartbeat.
//
// Several instances of the service scan the same queues. An entry one of them
// takes is renamed to a claim key of that instance, so it is never held only
// in a process's memory; the instance's heartbeat key tells the others that
// its claims are in hand. A claim whose instance has no heartbeat any more is
// recovered by the next scan of any instance.
//
// Keys (none matches "answer:*", "toRespondent:*" or "<account ID>:*"):
//   "zarvo-heartbeat:<id>"               the heartbeat, with a short expiry
//   "zarvo-claim:<id>:<queue key>"         an entry claimed, no count spent for it
//   "zarvo-claim:<id>:charged:<queue key>" the same, as earlier versions wrote
//                                        it for an entry whose count they spent
//                                        (whether it was is the database's word)
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "base/context.h"
#include "base/redis.h"
#include "service/answerwc/budget.h"

namespace answerwc {

inline constexpr char kClaimKeyPrefix[] = "zarvo-claim:";
inline constexpr char kHeartbeatKeyPrefix[] = "zarvo-heartbeat:";
inline constexpr char kChargedMark[] = "charged:";

struct HeartbeatTimes {
  // How long the heartbeat key lives after each write.
  std::chrono::milliseconds expiry{std::chrono::seconds(15)};
  // How often it is written while a scan runs; well below `expiry`, so that a
  // slow write or a busy machine never lets it lapse.
  std::chrono::milliseconds refresh{std::chrono::seconds(3)};
};

class Instance {
 public:
  // `id` empty: a random UUID, a new one at every process start. An id never
  // holds ':'. Its scans read no queue value longer than `valueLimit` bytes,
  // and hold at once no more of them than the budget for it (budget.h).
  explicit Instance(base::Redis& redis, std::string id = {}, HeartbeatTimes times = {},
                    size_t valueLimit = kDefaultValueLimit);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  const std::string& id() const { return id_; }
  // The longest queue value its scans read.
  size_t valueLimit() const { return valueLimit_; }
  // The bytes of queue values this instance holds, over all its queues.
  ValueBudget& budget() const { return budget_; }
  std::string HeartbeatKey() const { return kHeartbeatKeyPrefix + id_; }
  // "zarvo-claim:<id>:<queue key>", with "charged:" before the queue key when `charged`.
  std::string ClaimKey(std::string_view queueKey, bool charged) const;

  // A claim key taken apart.
  struct ClaimOf {
    std::string instance;
    bool charged = false;
    std::string queueKey;
  };
  static std::optional<ClaimOf> ParseClaimKey(std::string_view key);

  // One scan's hold on the heartbeat and on its queue. While any hold lives the
  // heartbeat is written every `refresh`; when the last one ends it is deleted,
  // for this instance then holds nothing in hand.
  class Hold {
   public:
    Hold(Instance* instance, std::string queue) : instance_(instance), queue_(std::move(queue)) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { instance_->release(queue_); }

   private:
    Instance* instance_;
    std::string queue_;
  };

  // Writes the heartbeat (under a bound of its own) and starts a scan of the
  // queue `queue` (its key prefix). Scans of one queue by one instance take
  // turns, so at the start of a scan every claim of this instance on that
  // queue is a leftover of an earlier scan. Fails when the heartbeat cannot be
  // written: nothing may be claimed then.
  absl::StatusOr<std::unique_ptr<Hold>> Start(const std::string& queue);

  // True while the heartbeat is known to live for a while yet: its last
  // successful write is less than `expiry - refresh` ago.
  bool Alive() const;

 private:
  void release(const std::string& queue);
  // Writes the heartbeat; notes when the write went out once it succeeded.
  absl::Status beat();
  void refresh(std::stop_token stop);

  base::Redis& redis_;
  const std::string id_;
  const HeartbeatTimes times_;
  const size_t valueLimit_;
  mutable ValueBudget budget_;
  // Steady-clock time (ns since epoch) at which the last successful write was sent.
  std::atomic<int64_t> lastBeat_{0};

  absl::Mutex mu_;
  absl::CondVar turns_;
  std::set<std::string> scanning_ ABSL_GUARDED_BY(mu_);  // queues with a scan running
  std::jthread refresher_ ABSL_GUARDED_BY(mu_);          // runs while `scanning_` is not empty
};

}  // namespace answerwc
