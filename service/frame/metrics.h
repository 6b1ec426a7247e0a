// The service's metrics, all in one place: what each worker counts, the
// outside requests, the queue scans, the Kafka consumers and the liveness of
// every worker loop. Workers reach them through their Reporter, on the line
// that decides the outcome.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "base/context.h"
#include "base/http.h"
#include "base/kafka.h"
#include "base/metrics.h"

namespace frame {

// The two Redis queues by their label ("answer", "toRespondent").
inline constexpr std::string_view kLeadQueue = "answer";
inline constexpr std::string_view kRespondentQueue = "toRespondent";
// Leads parked under their owner's account until a purchase.
inline constexpr std::string_view kParkedQueue = "parked";

// What became of a queued lead or respondent copy.
enum class EntryOutcome {
  kDelivered,  // mailed (or the owner has no target to mail)
  kParked,     // a reminder went out instead; the lead waits for a purchase
  kKept,       // an outside failure: kept for a later scan
  kDropped,    // bad data that no retry mends: reported and dropped
};

// What became of one handling of a tariff record. A grant whose leads could
// not be moved back counts as applied and then, rewound, as retried.
enum class PurchaseOutcome {
  kApplied,         // the privileges were written
  kInvalid,         // the record was reported and skipped: no retry mends it
  kAlreadyApplied,  // met again: written before, nothing written now
  kRetried,         // rewound for a later try
  kPending,         // no account for the buyer yet: kept until it appears, then counted as applied
};

// What became of one rewriting task.
enum class TaskOutcome {
  kDone,            // every question has its copy
  kInvalid,         // reported and skipped
  kAlreadyApplied,  // met again: its copies were stored before
  kRetried,         // rewound for a later try
  kDropped,         // failed on data that no retry mends: reported and skipped
  kSetAside,        // failed with "retry later" past its deadline: set aside for an operator
};

// The two Kafka consumers by their label.
inline constexpr std::string_view kTariffConsumer = "tariffs";
inline constexpr std::string_view kRewritingConsumer = "rewriting";

// The outside HTTP APIs whose requests are timed.
inline constexpr std::string_view kMailApi = "mail";
inline constexpr std::string_view kChatApi = "chat";

class Metrics {
 public:
  // Registers every family of the service, each series of a known label set
  // at zero, and the process's own metrics.
  Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  base::metrics::Registry& registry() { return registry_; }
  // The whole exposition.
  std::string Render() const { return registry_.Render(); }

  // zarvo_build_info{version,commit} 1.
  void SetBuild(std::string_view version, std::string_view commit);

  void QueueEntry(std::string_view queue, EntryOutcome outcome);
  // An entry of `queue` dead-lettered after too many mails of unknown outcome.
  void MailSetAside(std::string_view queue);
  void RemindersSent(int mails);
  void Purchase(PurchaseOutcome outcome);
  // Purchases kept until their account appears: how many, and the age of the
  // oldest (as the database has them; every instance reports the same).
  void PendingPurchases(int64_t count, int64_t oldestAgeSeconds);
  void PrivilegesExpired(int rows = 1);
  void ExpiryHistoryFailed();
  void RewritingTask(TaskOutcome outcome);
  void QuestionsRewritten(int questions = 1);
  void ChatAttempt();
  // Since when the oldest rewriting task this instance is working on has been
  // failing; none when no task is failing.
  void OldestFailingTask(std::optional<base::Clock::time_point> since);
  // One request to `api`: its status class ("2xx" ... "5xx", or "error" when
  // no status came back) and how long it took.
  void HttpRequest(std::string_view api, const absl::StatusOr<base::HttpResponse>& resp,
                   std::chrono::nanoseconds took);
  // An observer for the HTTP client of `api` that times the requests `which`
  // selects (all when empty).
  base::HttpObserver ObserveHttp(std::string_view api, std::function<bool(const base::HttpRequest&)> which = {});
  // One scan of `queue` took `took`.
  void Scanned(std::string_view queue, std::chrono::nanoseconds took);
  // The keys of `queue` the last complete scan saw.
  void QueueDepth(std::string_view queue, size_t keys);
  // Whether Redis's keyspace notifications wake the queue workers now.
  void QueueNotifications(bool live);
  // What QueueNotifications said last (false before it was called).
  bool QueueNotificationsLive() const { return notificationsLive_.load(std::memory_order_relaxed); }
  // `keys` keys of `queue` were handed over by a notification.
  void QueueNotified(std::string_view queue, size_t keys);
  // Accounts whose parked leads are owed back, and how long the longest has
  // waited (zero when none is).
  void MoveBacksOwed(int64_t accounts, std::chrono::seconds oldest);
  // ---- waits: from when a piece of work was made to when it was done ----
  // A lead or copy of `queue`, whose answers were created at `created`, was
  // accepted by the mail API now. Nothing for a time in the future.
  void LeadWaited(std::string_view queue, std::chrono::system_clock::time_point created);
  // The grant of a purchase whose record has the timestamp `recordMs` (Unix
  // milliseconds) was committed now; likewise the copies of a rewriting task.
  // Nothing for a missing (0) or future timestamp.
  void PurchaseWaited(int64_t recordMs);
  void RewritingTaskWaited(int64_t recordMs);

  // A worker reported `err` (counted by its kind; nothing for OK).
  void Error(std::string_view worker, const absl::Status& err);
  // A reported error was not logged: the queue to the reporting task was full.
  void ReportDropped();

  // ---- worker loops ----

  // Registers the loop of `worker`, which ticks once per `period`. Its last
  // tick is the later of its Ticked calls and `activity` (when given), and
  // counts from now until the first.
  void AddLoop(std::string worker, std::chrono::nanoseconds period,
               std::function<base::Clock::time_point()> activity = {});
  // The loop of `worker` ticked now (nothing for an unregistered worker).
  void Ticked(std::string_view worker);

  struct LoopState {
    std::string worker;
    std::chrono::nanoseconds period;
    std::chrono::nanoseconds sinceTick;
    // No tick for longer than kStallPeriods periods.
    bool stalled = false;
  };
  static constexpr int kStallPeriods = 3;
  std::vector<LoopState> Loops() const;

  // ---- Kafka consumers ----

  // A partition of `consumer` was assigned with a stored offset past its end:
  // its log was replaced (frame::LogReplaced).
  void KafkaLogReplaced(std::string_view consumer);

  // Reports the lag and assignment of `consumer` under the label `name`
  // ("tariffs", "rewriting") at each scrape; `consumer` must outlive the scrapes.
  void WatchConsumer(std::string name, const base::kafka::Consumer& consumer);

 private:
  struct Loop {
    std::string worker;
    std::chrono::nanoseconds period;
    std::function<base::Clock::time_point()> activity;
    base::Clock::time_point ticked;
  };
  struct Watched {
    std::string name;
    const base::kafka::Consumer* consumer;
  };
  // The last tick of `l`.
  static base::Clock::time_point lastTick(const Loop& l);

  base::metrics::Registry registry_;
  base::metrics::Family<base::metrics::Gauge>& build_;
  base::metrics::Family<base::metrics::Counter>& entries_;
  base::metrics::Family<base::metrics::Counter>& setAside_;
  base::metrics::Counter& reminders_;
  base::metrics::Family<base::metrics::Counter>& purchases_;
  base::metrics::Gauge& pendingPurchases_;
  base::metrics::Gauge& pendingPurchaseAge_;
  base::metrics::Counter& expired_;
  base::metrics::Counter& historyFailures_;
  base::metrics::Family<base::metrics::Counter>& tasks_;
  base::metrics::Counter& rewritten_;
  base::metrics::Counter& chatAttempts_;
  base::metrics::Family<base::metrics::Histogram>& http_;
  base::metrics::Family<base::metrics::Histogram>& scans_;
  base::metrics::Family<base::metrics::Gauge>& depth_;
  base::metrics::Gauge& notifications_;
  std::atomic<bool> notificationsLive_{false};
  base::metrics::Family<base::metrics::Counter>& notified_;
  base::metrics::Family<base::metrics::Counter>& errors_;
  base::metrics::Counter& reportsDropped_;
  base::metrics::Family<base::metrics::Counter>& logsReplaced_;
  base::metrics::Family<base::metrics::Histogram>& leadWait_;
  base::metrics::Histogram& purchaseWait_;
  base::metrics::Histogram& taskWait_;
  // OldestFailingTask, in Clock ticks since its epoch; 0 for none.
  std::atomic<int64_t> oldestTask_{0};
  base::metrics::Gauge& moveBacksOwed_;
  base::metrics::Gauge& moveBackOldest_;

  mutable absl::Mutex mu_;
  std::vector<Loop> loops_ ABSL_GUARDED_BY(mu_);
  std::vector<Watched> consumers_ ABSL_GUARDED_BY(mu_);
};

}  // namespace frame
