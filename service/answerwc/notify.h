// Queued keys taken when they are written: Redis's keyspace notifications
// wake the queue workers, and the periodic scans stay as the safety net.
//
// On a connection of its own the service listens to the keyspace events of
// the queue keys ("__keyspace@<db>__:answer:*", "...:toRespondent:*") and of
// the parked leads ("...:<account ID>:answer:*"). A key is handed to its
// worker (TakeQueued, through the same claim, read and handling as a scan)
// when it was
//   - written: "set" on a queue key (SET, SETEX, MSET and the like);
//   - moved back from parking: "rename_from" on a parked key (a purchase's
//     sweep, or a lead parked while its owner bought).
// Nothing else wakes a worker. In particular not a claim renamed back to its
// queue key ("rename_to"): an entry this or another instance kept after an
// outside failure waits for the next scan, as it always did, instead of
// bouncing between the instances at once; and the claims of a dead instance
// are moved back by a scan's walk, which claims them at once. A claim itself
// (the queue key renamed to "zarvo-claim:...") is a "rename_from" on a queue
// key: not a wake-up either.
//
// A notification is not durable: a reconnect, or a client output buffer that
// overflowed, loses those of the moment; the next scan takes what they missed.
// Every instance hears of every key and tries to claim it; the claim
// (RENAMENX) gives it to exactly one.
//
// The server must send these events: notify-keyspace-events must hold K (keyspace
// channels), $ (string commands: SET) and g (generic commands: RENAME). At
// start, and whenever the connection is made again, the service reads the
// setting and adds what is missing, keeping the flags already set. Where
// CONFIG is refused it says so once, the gauge zarvo_queue_notifications
// stays 0, and it listens all the same (an operator may have set the flags).
#pragma once

#include <chrono>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "base/context.h"
#include "base/redis.h"
#include "service/answerwc/queue.h"
#include "service/frame/reporter.h"

namespace answerwc {

// The notify-keyspace-events flags the wake-up needs.
inline constexpr char kKeyspaceFlags[] = "K$g";
// The flags to add to `current` (the setting as CONFIG GET gives it) so that
// it holds kKeyspaceFlags; empty when it does ("A" stands for "$g" and more).
std::string MissingKeyspaceFlags(std::string_view current);
// Reads notify-keyspace-events and adds the missing flags with CONFIG SET,
// keeping those set. Fails when CONFIG is refused.
absl::Status EnsureKeyspaceEvents(const base::Context& ctx, base::Redis& redis);

// Keys handed over, waiting for their worker: each once however often it
// was notified, at most kMaxWaiting (the scan takes the others).
class Waiting {
 public:
  static constexpr size_t kMaxWaiting = 100000;
  explicit Waiting(const base::Context& ctx);
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

  void Add(std::vector<std::string>& keys);
  // Waits until keys wait or `ctx` is done, and takes them all (none once done).
  std::vector<std::string> Take();
  // As Take, waiting at most `wait` (none when none came).
  std::vector<std::string> TakeWithin(std::chrono::milliseconds wait);

 private:
  struct OnStop {
    Waiting* waiting;
    void operator()() const;
  };
  const base::Context ctx_;
  absl::Mutex mu_;
  absl::CondVar added_;
  std::vector<std::string> keys_ ABSL_GUARDED_BY(mu_);
  std::set<std::string> seen_ ABSL_GUARDED_BY(mu_);
  std::stop_callback<OnStop> onStop_;  // last: removed before what it touches
};

// One queue woken by the notifications.
struct NotifiedQueue {
  std::string prefix;  // "answer:"
  // Its leads are parked ("<account ID>:<queue key>") and moved back.
  bool parked = false;
  // Takes the keys at once (the worker's takeNotified), and with them those
  // `more` gives while they keep coming (TakeQueued).
  std::function<void(const base::Context& ctx, const std::vector<std::string>& keys, const MoreKeys& more)> take;
};

// The keyspace channel patterns for `queues` in database `db`.
std::vector<std::string> NotificationPatterns(uint64_t db, const std::vector<NotifiedQueue>& queues);
// The queue (index into `queues`) and queue key that the keyspace event
// `event` on `channel` wakes, if any.
std::optional<std::pair<size_t, std::string>> Wakes(const std::vector<NotifiedQueue>& queues,
                                                    std::string_view channel, std::string_view event);

// How long a run of notified keys waits for more before it ends.
inline constexpr std::chrono::milliseconds kMoreKeysWait{20};

class QueueNotifications {
 public:
  QueueNotifications(base::Redis& redis, uint64_t db, frame::Reporter& reporter, std::vector<NotifiedQueue> queues);

  // Listens and hands each notified key to its queue's `take`, one call per
  // queue at a time with all the keys notified meanwhile (and, through its
  // `more`, those notified while it runs), until `ctx` is done.
  void Start(const base::Context& ctx);

 private:
  // Before each connection: the flags, said once when CONFIG is refused.
  absl::Status connecting(const base::Context& ctx);

  base::Redis& redis_;
  const uint64_t db_;
  frame::Reporter& reporter_;
  const std::vector<NotifiedQueue> queues_;
  bool flagsSet_ = false;     // on the listening thread only
  bool refusalSaid_ = false;  // likewise
};

}  // namespace answerwc
