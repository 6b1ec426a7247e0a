/*
 * Builds the service's metric registry and feeds it. The constructor registers each family,
 * creates every series whose label set is known so it shows zero before its first event, and adds
 * gauges computed at scrape time. The recording methods turn outcome enums into label strings and
 * increment, set or observe the matching series. Loop liveness and watched consumers live in
 * vectors guarded by mu_: AddLoop, Ticked and WatchConsumer write them, while Loops and the scrape
 * callbacks read them. The oldest failing task is kept as an atomic tick count, so its gauge is
 * read without the lock.
 */
#include "service/frame/metrics.h"

#include <algorithm>
#include <string>

#include "base/errors.h"

namespace frame {

namespace {

using base::metrics::LabelValues;
using base::metrics::Sample;

// Request durations from a fast local reply to a mail API or chat model at its slowest.
const std::vector<double> kHttpBuckets = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
// Scans from an empty queue to a backlog that takes minutes.
const std::vector<double> kScanBuckets = {0.01, 0.05, 0.1, 0.5, 1, 5, 15, 30, 60, 120, 300};
// Waits from work taken within a moment of its arrival to work that waited
// for a scan period, a retry or an hour's outage.
const std::vector<double> kWaitBuckets = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 180, 600, 3600};

// Every enumerator returns its own label here, so "unknown" comes back only for a value outside
// the listed cases. PurchaseLabel and TaskLabel below follow the same pattern.
std::string_view EntryLabel(EntryOutcome o) {
  switch (o) {
    case EntryOutcome::kDelivered: return "delivered";
    case EntryOutcome::kParked: return "parked";
    case EntryOutcome::kKept: return "kept";
    case EntryOutcome::kDropped: return "dropped";
  }
  return "unknown";
}

std::string_view PurchaseLabel(PurchaseOutcome o) {
  switch (o) {
    case PurchaseOutcome::kApplied: return "applied";
    case PurchaseOutcome::kInvalid: return "invalid";
    case PurchaseOutcome::kAlreadyApplied: return "already_applied";
    case PurchaseOutcome::kRetried: return "retried";
    case PurchaseOutcome::kPending: return "pending";
  }
  return "unknown";
}

std::string_view TaskLabel(TaskOutcome o) {
  switch (o) {
    case TaskOutcome::kDone: return "done";
    case TaskOutcome::kInvalid: return "invalid";
    case TaskOutcome::kAlreadyApplied: return "already_applied";
    case TaskOutcome::kRetried: return "retried";
    case TaskOutcome::kDropped: return "dropped";
    case TaskOutcome::kSetAside: return "set_aside";
  }
  return "unknown";
}

// Classifies by the hundreds digit, so 404 / 100 = 4 gives "4xx". A status outside 200–599 (e.g.
// 101, giving 1) also falls to "error", the same as a failed StatusOr with no response at all.
std::string_view StatusClass(const absl::StatusOr<base::HttpResponse>& resp) {
  if (!resp.ok()) return "error";
  switch (resp->status / 100) {
    case 2: return "2xx";
    case 3: return "3xx";
    case 4: return "4xx";
    case 5: return "5xx";
  }
  return "error";
}

// Converts to fractional seconds, e.g. 1500 ms becomes 1.5, the unit that every histogram and age
// gauge here uses.
double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Values are taken in the order given, and that order must match the label names the family was
// registered with (queue before outcome, for example).
LabelValues Labels(std::initializer_list<std::string_view> values) {
  return LabelValues(values.begin(), values.end());
}

}  // namespace

// Every initializer below uses registry_, which is declared before these references in the class
// and so is constructed first. Families without labels are resolved once with With() to their
// single series, so later calls skip the label lookup.
Metrics::Metrics()
    : build_(registry_.AddGauge("zarvo_build_info", "The running build: version and commit; always 1.",
                                {"version", "commit"})),
      entries_(registry_.AddCounter("zarvo_queue_entries_total",
                                    "Leads (answer) and respondent copies (toRespondent) by what became of them: "
                                    "delivered, parked for a purchase, kept after an outside failure, or dropped "
                                    "as bad data.",
                                    {"queue", "outcome"})),
      setAside_(registry_.AddCounter("zarvo_mail_set_aside_total",
                                     "Leads and respondent copies dead-lettered after too many mails of unknown "
                                     "outcome (sent, their reply lost or a 500, 502, 504), their charge kept.",
                                     {"queue"})),
      reminders_(registry_.AddCounter("zarvo_reminders_sent_total", "Top-up reminders mailed to owners.").With()),
      purchases_(registry_.AddCounter("zarvo_purchases_total", "Tariff records handled, by outcome.", {"outcome"})),
      pendingPurchases_(registry_
                            .AddGauge("zarvo_pending_purchases",
                                      "Purchases kept until their buyer's account appears, as of the last look.")
                            .With()),
      pendingPurchaseAge_(registry_
                              .AddGauge("zarvo_pending_purchase_oldest_age_seconds",
                                        "Age of the oldest purchase waiting for its account; 0 when none waits.")
                              .With()),
      expired_(registry_.AddCounter("zarvo_privileges_expired_total", "Expired privileges deleted.").With()),
      historyFailures_(registry_
                           .AddCounter("zarvo_expiry_history_failures_total",
                                       "Expiries whose history entry the customer service did not take.")
                           .With()),
      tasks_(registry_.AddCounter("zarvo_rewriting_tasks_total", "Question rewriting tasks handled, by outcome.",
                                  {"outcome"})),
      rewritten_(registry_.AddCounter("zarvo_questions_rewritten_total", "Questions stored rewritten.").With()),
      chatAttempts_(registry_.AddCounter("zarvo_chat_attempts_total", "Requests to rewrite a question.").With()),
      http_(registry_.AddHistogram("zarvo_http_request_duration_seconds",
                                   "Requests to the outside HTTP APIs (mail, chat) by status class.",
                                   {"api", "status_class"}, kHttpBuckets)),
      scans_(registry_.AddHistogram("zarvo_scan_duration_seconds", "Scans of a Redis queue, from start to settled.",
                                    {"queue"}, kScanBuckets)),
      depth_(registry_.AddGauge("zarvo_queue_depth", "Keys of the queue seen by its last complete scan.", {"queue"})),
      notifications_(registry_
                         .AddGauge("zarvo_queue_notifications",
                                   "1 while Redis keyspace notifications wake the queue workers; 0 while queued "
                                   "keys wait for the scan period.")
                         .With()),
      notified_(registry_.AddCounter("zarvo_queue_notified_keys_total",
                                     "Queued keys handed to the workers by a keyspace notification.", {"queue"})),
      errors_(registry_.AddCounter("zarvo_errors_total", "Errors reported by the workers, by kind.",
                                   {"worker", "kind"})),
      reportsDropped_(registry_
                          .AddCounter("zarvo_reports_dropped_total",
                                      "Reported errors not logged because the queue to the reporting task was full.")
                          .With()),
      logsReplaced_(registry_.AddCounter("zarvo_kafka_log_replaced_total",
                                         "Partitions assigned with a stored offset past their end: the log the "
                                         "consumer read was replaced, and it started afresh in the new one.",
                                         {"consumer"})),
      leadWait_(registry_.AddHistogram("zarvo_lead_wait_seconds",
                                       "From the creation of a lead's answers (or a respondent copy's) to its mail "
                                       "being accepted by the mail API.",
                                       {"queue"}, kWaitBuckets)),
      purchaseWait_(registry_
                        .AddHistogram("zarvo_purchase_wait_seconds",
                                      "From a tariff record's timestamp to the commit of its grant.", {},
                                      kWaitBuckets)
                        .With()),
      taskWait_(registry_
                    .AddHistogram("zarvo_rewriting_task_wait_seconds",
                                  "From a rewriting task's record timestamp to the commit of its copies.", {},
                                  kWaitBuckets)
                    .With()),
      moveBacksOwed_(registry_
                         .AddGauge("zarvo_parked_requeues_pending",
                                   "Accounts whose parked leads are owed back after a purchase.")
                         .With()),
      moveBackOldest_(registry_
                          .AddGauge("zarvo_parked_requeue_oldest_age_seconds",
                                    "How long the longest waiting account has been owed its parked leads.")
                          .With()) {
  // Each series is touched once so that it is exported at zero before its first event. For the two
  // Kafka-free queues this gives 2×4−1 = 7 entry series, because the respondent queue has no
  // "parked" one.
  for (std::string_view q : {kLeadQueue, kRespondentQueue}) {
    leadWait_.With(Labels({q}));
    for (EntryOutcome o : {EntryOutcome::kDelivered, EntryOutcome::kParked, EntryOutcome::kKept,
                           EntryOutcome::kDropped}) {
      if (q == kRespondentQueue && o == EntryOutcome::kParked) continue;  // copies are never parked
      entries_.With(Labels({q, EntryLabel(o)}));
    }
    scans_.With(Labels({q}));
    setAside_.With(Labels({q}));
  }
  // The parked queue has a depth of its own, but it gets no scan, wait or notification series.
  for (std::string_view q : {kLeadQueue, kRespondentQueue, kParkedQueue}) depth_.With(Labels({q}));
  for (std::string_view q : {kLeadQueue, kRespondentQueue}) notified_.With(Labels({q}));
  for (PurchaseOutcome o : {PurchaseOutcome::kApplied, PurchaseOutcome::kInvalid, PurchaseOutcome::kAlreadyApplied,
                            PurchaseOutcome::kRetried, PurchaseOutcome::kPending}) {
    purchases_.With(Labels({PurchaseLabel(o)}));
  }
  for (TaskOutcome o : {TaskOutcome::kDone, TaskOutcome::kInvalid, TaskOutcome::kAlreadyApplied,
                        TaskOutcome::kRetried, TaskOutcome::kDropped, TaskOutcome::kSetAside}) {
    tasks_.With(Labels({TaskLabel(o)}));
  }

  for (std::string_view c : {kTariffConsumer, kRewritingConsumer}) logsReplaced_.With(Labels({c}));

  // Loops keep base::Clock times, which are not Unix times. Each one is turned into one by
  // subtracting its age from the wall clock. For example, a last tick 5 s ago with a wall time of
  // 1000.0 reports 995.0. Both clocks are read before the lock is taken.
  registry_.AddGaugeFunc(
      "zarvo_worker_last_tick_timestamp_seconds", "When each worker loop last ticked, in Unix seconds.", {"worker"},
      [this] {
        const auto steadyNow = base::Clock::now();
        const double wallNow = Seconds(std::chrono::system_clock::now().time_since_epoch());
        std::vector<Sample> out;
        absl::MutexLock lock(&mu_);
        for (const Loop& l : loops_) out.push_back({{l.worker}, wallNow - Seconds(steadyNow - lastTick(l))});
        return out;
      });
  registry_.AddGaugeFunc("zarvo_rewriting_oldest_task_age_seconds",
                         "How long the oldest rewriting task this instance works on has been failing with "
                         "\"retry later\"; 0 when none is.",
                         {}, [this] {
                           // A stored 0 means no task is failing. Any other value is Clock ticks
                           // since that clock's epoch. A time ahead of now is clamped to an age of
                           // 0 rather than going negative.
                           const int64_t since = oldestTask_.load(std::memory_order_relaxed);
                           const base::Clock::time_point at{base::Clock::duration(since)};
                           const double age = since == 0 ? 0 : std::max(0.0, Seconds(base::Clock::now() - at));
                           return std::vector<Sample>{{{}, age}};
                         });
  registry_.AddGaugeFunc("zarvo_worker_period_seconds", "How often each worker loop ticks.", {"worker"}, [this] {
    std::vector<Sample> out;
    absl::MutexLock lock(&mu_);
    for (const Loop& l : loops_) out.push_back({{l.worker}, Seconds(l.period)});
    return out;
  });
  // Lag() is called on each watched consumer at every scrape while mu_ is held. The partition
  // number becomes a string label.
  registry_.AddGaugeFunc("zarvo_kafka_consumer_lag",
                         "Records of each assigned partition past the consumer group's committed position.",
                         {"consumer", "topic", "partition"}, [this] {
                           std::vector<Sample> out;
                           absl::MutexLock lock(&mu_);
                           for (const Watched& w : consumers_) {
                             for (const base::kafka::PartitionLag& l : w.consumer->Lag()) {
                               out.push_back({{w.name, l.topic, std::to_string(l.partition)},
                                              static_cast<double>(l.lag)});
                             }
                           }
                           return out;
                         });
  // The sample counts whatever Assignment() returns at scrape time. A consumer with no partitions
  // reports 0 rather than vanishing.
  registry_.AddGaugeFunc("zarvo_kafka_assigned_partitions", "Partitions assigned to each consumer.", {"consumer"},
                         [this] {
                           std::vector<Sample> out;
                           absl::MutexLock lock(&mu_);
                           for (const Watched& w : consumers_) {
                             out.push_back({{w.name}, static_cast<double>(w.consumer->Assignment().size())});
                           }
                           return out;
                         });
  base::metrics::AddProcessMetrics(registry_);
}

// The series for this version and commit is set to 1.
void Metrics::SetBuild(std::string_view version, std::string_view commit) {
  build_.With(Labels({version, commit})).Set(1);
}

void Metrics::QueueEntry(std::string_view queue, EntryOutcome outcome) {
  entries_.With(Labels({queue, EntryLabel(outcome)})).Inc();
}

void Metrics::MailSetAside(std::string_view queue) { setAside_.With(Labels({queue})).Inc(); }

// A zero or negative count adds nothing, because counters only move upward.
void Metrics::RemindersSent(int mails) {
  if (mails > 0) reminders_.Inc(mails);
}

void Metrics::Purchase(PurchaseOutcome outcome) { purchases_.With(Labels({PurchaseLabel(outcome)})).Inc(); }

// Same guard as RemindersSent: zero or fewer rows leave the counter unchanged.
void Metrics::PrivilegesExpired(int rows) {
  if (rows > 0) expired_.Inc(rows);
}

void Metrics::ExpiryHistoryFailed() { historyFailures_.Inc(); }

void Metrics::RewritingTask(TaskOutcome outcome) { tasks_.With(Labels({TaskLabel(outcome)})).Inc(); }

void Metrics::QuestionsRewritten(int questions) {
  if (questions > 0) rewritten_.Inc(questions);
}

void Metrics::ChatAttempt() { chatAttempts_.Inc(); }

// A time lying exactly at the clock's epoch is stored as 1 tick. That way 0 keeps its meaning of
// "none" for the gauge callback.
void Metrics::OldestFailingTask(std::optional<base::Clock::time_point> since) {
  oldestTask_.store(since ? std::max<int64_t>(1, since->time_since_epoch().count()) : 0, std::memory_order_relaxed);
}

void Metrics::HttpRequest(std::string_view api, const absl::StatusOr<base::HttpResponse>& resp,
                          std::chrono::nanoseconds took) {
  http_.With(Labels({api, StatusClass(resp)})).Observe(Seconds(took));
}

// The api name is copied into a std::string, because the view passed in may not live as long as
// the observer. `this` is captured, so the Metrics object must outlive every client that uses the
// observer. An empty `which` times all requests.
base::HttpObserver Metrics::ObserveHttp(std::string_view api, std::function<bool(const base::HttpRequest&)> which) {
  return [this, api = std::string(api), which = std::move(which)](const base::HttpRequest& req,
                                                                  const absl::StatusOr<base::HttpResponse>& resp,
                                                                  std::chrono::nanoseconds took) {
    if (!which || which(req)) HttpRequest(api, resp, took);
  };
}

void Metrics::Scanned(std::string_view queue, std::chrono::nanoseconds took) {
  scans_.With(Labels({queue})).Observe(Seconds(took));
}

// Both values are stored exactly as the caller passes them; nothing here computes or clamps the
// age.
void Metrics::PendingPurchases(int64_t count, int64_t oldestAgeSeconds) {
  pendingPurchases_.Set(static_cast<double>(count));
  pendingPurchaseAge_.Set(static_cast<double>(oldestAgeSeconds));
}

// Overwrites the depth from the last complete scan. It is not a running total.
void Metrics::QueueDepth(std::string_view queue, size_t keys) {
  depth_.With(Labels({queue})).Set(static_cast<double>(keys));
}

// The flag is also kept in an atomic, so QueueNotificationsLive can answer without reading the
// gauge back out of the registry.
void Metrics::QueueNotifications(bool live) {
  notificationsLive_.store(live, std::memory_order_relaxed);
  notifications_.Set(live ? 1 : 0);
}

namespace {

// Seconds from `since` to now; none when `since` lies in the future. (In
// seconds apart, so a clamped, far-off time does not overflow.)
std::optional<double> WaitedSince(std::chrono::system_clock::time_point since) {
  // Example: with a wall time of 1000.0 s and `since` at 1003.0 s, waited is −3 and nothing is
  // observed.
  const double waited =
      Seconds(std::chrono::system_clock::now().time_since_epoch()) - Seconds(since.time_since_epoch());
  if (waited < 0) return std::nullopt;
  return waited;
}

// A timestamp of zero or less counts as missing. Otherwise it is read as milliseconds since the
// Unix epoch, so 5000 becomes 5 s past the epoch.
std::optional<double> WaitedSinceMs(int64_t recordMs) {
  if (recordMs <= 0) return std::nullopt;
  return WaitedSince(std::chrono::system_clock::time_point(std::chrono::milliseconds(recordMs)));
}

}  // namespace

void Metrics::LeadWaited(std::string_view queue, std::chrono::system_clock::time_point created) {
  // An observation is made only when the wait is known and not in the future, so clock skew never
  // records negative waits.
  if (auto s = WaitedSince(created)) leadWait_.With(Labels({queue})).Observe(*s);
}

void Metrics::PurchaseWaited(int64_t recordMs) {
  if (auto s = WaitedSinceMs(recordMs)) purchaseWait_.Observe(*s);
}

void Metrics::RewritingTaskWaited(int64_t recordMs) {
  if (auto s = WaitedSinceMs(recordMs)) taskWait_.Observe(*s);
}

void Metrics::QueueNotified(std::string_view queue, size_t keys) {
  // Adds the number of keys the notification handed over, not 1 per call. Zero keys leave the
  // counter unchanged.
  notified_.With(Labels({queue})).Inc(static_cast<double>(keys));
}

void Metrics::KafkaLogReplaced(std::string_view consumer) { logsReplaced_.With(Labels({consumer})).Inc(); }

void Metrics::ReportDropped() { reportsDropped_.Inc(); }

void Metrics::MoveBacksOwed(int64_t accounts, std::chrono::seconds oldest) {
  moveBacksOwed_.Set(static_cast<double>(accounts));
  moveBackOldest_.Set(static_cast<double>(oldest.count()));
}

// OK statuses are not counted. A status with no kind that base::KindOf recognises is counted under
// "untagged", so every reported error still lands in some series.
void Metrics::Error(std::string_view worker, const absl::Status& err) {
  if (err.ok()) return;
  std::optional<base::ErrorKind> kind = base::KindOf(err);
  errors_.With(Labels({worker, kind ? base::KindName(*kind) : std::string_view("untagged")})).Inc();
}

// The result is the later of the last Ticked call and the activity callback's time. Every caller
// holds mu_ while this runs, so `activity` must not call a Metrics method that locks mu_;
// absl::Mutex is not reentrant.
base::Clock::time_point Metrics::lastTick(const Loop& l) {
  return l.activity ? std::max(l.ticked, l.activity()) : l.ticked;
}

// `ticked` starts at registration time, so a new loop ages from now. It does not look stalled
// before its first real tick.
void Metrics::AddLoop(std::string worker, std::chrono::nanoseconds period,
                      std::function<base::Clock::time_point()> activity) {
  absl::MutexLock lock(&mu_);
  loops_.push_back(Loop{.worker = std::move(worker),
                        .period = period,
                        .activity = std::move(activity),
                        .ticked = base::Clock::now()});
}

// Every registered loop with this name is updated. A name never passed to AddLoop matches nothing,
// and the call changes nothing. The time is read before the lock is taken.
void Metrics::Ticked(std::string_view worker) {
  const auto now = base::Clock::now();
  absl::MutexLock lock(&mu_);
  for (Loop& l : loops_) {
    if (l.worker == worker) l.ticked = now;
  }
}

// The age is clamped at zero in case `activity` reports a time after `now`. Stalled means strictly
// more than kStallPeriods periods: with a 10 s period, 31 s without a tick is stalled and exactly
// 30 s is not.
std::vector<Metrics::LoopState> Metrics::Loops() const {
  const auto now = base::Clock::now();
  std::vector<LoopState> out;
  absl::MutexLock lock(&mu_);
  for (const Loop& l : loops_) {
    const auto since = std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(now - lastTick(l)));
    out.push_back(LoopState{
        .worker = l.worker, .period = l.period, .sinceTick = since, .stalled = since > kStallPeriods * l.period});
  }
  return out;
}

// Only a raw pointer is kept. The scrape callbacks dereference it under mu_ for as long as this
// Metrics object exists.
void Metrics::WatchConsumer(std::string name, const base::kafka::Consumer& consumer) {
  absl::MutexLock lock(&mu_);
  consumers_.push_back(Watched{.name = std::move(name), .consumer = &consumer});
}

}  // namespace frame
