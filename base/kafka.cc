#include "base/kafka.h"

#include <librdkafka/rdkafkacpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/errors.h"
#include "fmt/format.h"

namespace base::kafka {

namespace {

// The broker did not take a request: a later try may.
absl::Status Unreachable(const std::string& text) {
  return WithKind(absl::UnavailableError(text), ErrorKind::kUnavailable);
}

// A failure the client or a broker reported with `err`, of the kind the code
// tells: no broker reached, a time limit, a refusal of our settings (a topic
// or group we may not use, an unknown topic), or else the brokers' own.
absl::Status KafkaError(RdKafka::ErrorCode err, const std::string& text) {
  switch (err) {
    case RdKafka::ERR__TRANSPORT:
    case RdKafka::ERR__ALL_BROKERS_DOWN:
    case RdKafka::ERR__RESOLVE:
    case RdKafka::ERR__WAIT_COORD:
    case RdKafka::ERR_COORDINATOR_NOT_AVAILABLE:
    case RdKafka::ERR_NOT_COORDINATOR:
    case RdKafka::ERR_LEADER_NOT_AVAILABLE:
    case RdKafka::ERR_NOT_LEADER_FOR_PARTITION:
    case RdKafka::ERR_BROKER_NOT_AVAILABLE:
      return Unreachable(text);
    case RdKafka::ERR__TIMED_OUT:
    case RdKafka::ERR_REQUEST_TIMED_OUT:
      return WithKind(absl::DeadlineExceededError(text), ErrorKind::kTimeout);
    case RdKafka::ERR__DESTROY:
      return WithKind(absl::CancelledError(text), ErrorKind::kStopped);
    case RdKafka::ERR__AUTHENTICATION:
    case RdKafka::ERR_SASL_AUTHENTICATION_FAILED:
    case RdKafka::ERR_TOPIC_AUTHORIZATION_FAILED:
    case RdKafka::ERR_GROUP_AUTHORIZATION_FAILED:
    case RdKafka::ERR__UNKNOWN_TOPIC:
    case RdKafka::ERR_UNKNOWN_TOPIC_OR_PART:
      return WithKind(absl::PermissionDeniedError(text), ErrorKind::kRefused);
    default:
      return WithKind(absl::UnknownError(text), ErrorKind::kServerError);
  }
}

using namespace std::chrono_literals;

// One slice of a waiting poll: how soon a cancelled context is noticed.
constexpr int kSliceMs = 100;
// After the first record: how long a pause ends the poll, and its longest wait.
constexpr int kLingerGapMs = 300;
constexpr int kLingerMaxMs = 1000;
// Bound of a seek at a rewind.
constexpr int kLookupMs = 5000;
// Bound of all lookups made while partitions are assigned (the stored
// offsets, the committed ones, the partitions' ends, the offsets by time, and
// storing a start position), together, and of each one: the callback runs
// inside a poll, and a stop waits for the lookup in flight (the stop ends
// the others at once).
constexpr auto kAssignBudget = 10s;
constexpr auto kLookupCap = 2s;
// How long Close waits for the broker to take the last commit and the leave.
constexpr auto kCloseWait = 4s;
// Errors kept per poll; the rest are counted.
constexpr size_t kMaxErrors = 20;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void FreeAll(std::vector<RdKafka::TopicPartition*>& parts) {
  RdKafka::TopicPartition::destroy(parts);
  parts.clear();
}

}  // namespace

std::optional<int64_t> CommittedWithin(StartLookups& lookups, int32_t partition, std::optional<int64_t> committed,
                                       int64_t end) {
  if (committed && *committed > end) {
    lookups.AddError(WithKind(absl::FailedPreconditionError(fmt::format(
                                  "committed offset {} of partition {} lies past its end {}: not used", *committed,
                                  partition, end)),
                              ErrorKind::kServerError));
    return std::nullopt;
  }
  return committed;
}

namespace {

// Without a start policy: the group's committed offset, else the first record
// stamped since the consumer was built, else the partition's end.
class CommittedOrFirstSinceStart final : public StartPolicy {
 public:
  std::map<int32_t, int64_t> Decide(StartLookups& lookups, const std::vector<int32_t>& partitions) override {
    std::map<int32_t, int64_t> starts;
    const auto committed = lookups.Committed(partitions);
    if (!committed) return starts;
    const std::map<int32_t, StartLookups::Watermarks> ends = lookups.Ends(partitions);
    std::set<int32_t> fresh;
    for (int32_t partition : partitions) {
      auto end = ends.find(partition);
      if (end == ends.end()) continue;
      auto c = committed->find(partition);
      const std::optional<int64_t> usable =
          CommittedWithin(lookups, partition, c == committed->end() ? std::nullopt : c->second, end->second.end);
      if (usable) {
        starts[partition] = *usable;
      } else {
        fresh.insert(partition);
      }
    }
    if (fresh.empty()) return starts;
    const std::map<int32_t, int64_t> found = lookups.FirstSinceStart({fresh.begin(), fresh.end()});
    for (int32_t partition : fresh) {
      auto it = found.find(partition);
      starts[partition] = it != found.end() ? it->second : ends.at(partition).end;
    }
    return starts;
  }
  std::set<int32_t> Withhold(std::vector<Record>&) override { return {}; }
  void Revoked() override {}
};

}  // namespace

struct Consumer::Callbacks : public RdKafka::RebalanceCb, public RdKafka::EventCb {
  int64_t start_ms = 0;
  std::string topic;
  std::shared_ptr<StartPolicy> start;
  mutable absl::Mutex mu;
  std::vector<absl::Status> errors ABSL_GUARDED_BY(mu);
  size_t dropped ABSL_GUARDED_BY(mu) = 0;
  std::vector<int32_t> assigned ABSL_GUARDED_BY(mu);
  uint64_t revokes ABSL_GUARDED_BY(mu) = 0;
  std::vector<PartitionLag> lag ABSL_GUARDED_BY(mu);  // from the latest statistics
  std::atomic<int64_t> active{Clock::now().time_since_epoch().count()};

  void Active() { active.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

  // The lags of the assigned partitions of our topic in a statistics document.
  // Called from librdkafka: nothing may escape.
  void Statistics(const std::string& text) noexcept {
    std::optional<std::vector<PartitionLag>> found = LagsOf(text, topic);
    if (!found) return;  // a document we cannot read: the previous lags stay
    absl::MutexLock g(&mu);
    lag = *std::move(found);
  }

  // The context of the poll running now. The rebalance callbacks run inside
  // that poll, on its thread (or inside Close, which never assigns).
  const Context* poll_ctx = nullptr;

  uint64_t Revokes() const {
    absl::MutexLock g(&mu);
    return revokes;
  }

  void AddError(absl::Status e) {
    absl::MutexLock g(&mu);
    if (errors.size() < kMaxErrors) {
      errors.push_back(std::move(e));
    } else {
      ++dropped;
    }
  }

  // The errors kept since the last call into `res`, and the count of the rest.
  void TakeErrors(PollResult& res) {
    absl::MutexLock g(&mu);
    for (absl::Status& e : errors) res.errors.push_back(std::move(e));
    errors.clear();
    res.more_errors += dropped;
    dropped = 0;
  }

  void event_cb(RdKafka::Event& event) override {
    switch (event.type()) {
      case RdKafka::Event::EVENT_ERROR:
        AddError(KafkaError(event.err(), fmt::format("{}: {}", RdKafka::err2str(event.err()), event.str())));
        break;
      case RdKafka::Event::EVENT_STATS:
        Statistics(event.str());
        break;
      default:  // logs and throttling are not ours to print
        break;
    }
  }

  // Partitions assigned whose start is not decided yet (a lookup failed or
  // was cut short, or the policy could not decide it): none of their records
  // is handed out, and each poll tries again (Consumer::Poll). Guarded by mu;
  // changed only on the poll's thread.
  std::set<int32_t> held ABSL_GUARDED_BY(mu);

  std::set<int32_t> Held() const {
    absl::MutexLock g(&mu);
    return held;
  }
  void SetHeld(std::set<int32_t> partitions) {
    absl::MutexLock g(&mu);
    held = std::move(partitions);
  }
  void Hold(const std::set<int32_t>& partitions) {
    if (partitions.empty()) return;
    absl::MutexLock g(&mu);
    held.insert(partitions.begin(), partitions.end());
  }

  // Asks the start policy where each of `parts` starts and sets their
  // offsets; gives the partitions it could not decide, left at
  // OFFSET_INVALID. The policy's lookups share kAssignBudget, each bounded by
  // kLookupCap, and end at once when the poll stops.
  std::set<int32_t> DecideStarts(RdKafka::KafkaConsumer* consumer, std::vector<RdKafka::TopicPartition*>& parts);

  void rebalance_cb(RdKafka::KafkaConsumer* consumer, RdKafka::ErrorCode err,
                    std::vector<RdKafka::TopicPartition*>& parts) override {
    if (err != RdKafka::ERR__ASSIGN_PARTITIONS) {
      // What was handled is committed before the partitions go to another
      // member, without waiting for the broker's answer: a synchronous commit
      // waits for a coordinator without a bound, inside the poll a stop waits
      // for. A commit that does not arrive costs nothing but a record read
      // again, which the service's own offsets mark as applied. Partitions
      // lost with the session (the broker out of reach) have nothing to
      // commit to.
      if (!consumer->assignment_lost()) (void)consumer->commitAsync();
      consumer->unassign();
      start->Revoked();
      absl::MutexLock g(&mu);
      held.clear();
      assigned.clear();
      ++revokes;
      return;
    }
    std::set<int32_t> undecided = DecideStarts(consumer, parts);
    RdKafka::ErrorCode aerr = consumer->assign(parts);
    if (aerr != RdKafka::ERR_NO_ERROR) AddError(KafkaError(aerr, "assign: " + RdKafka::err2str(aerr)));
    absl::MutexLock g(&mu);
    held = std::move(undecided);
    assigned.clear();
    for (auto* p : parts) assigned.push_back(p->partition());
  }
};

namespace {

// The lookups of one assignment, or of a poll's new try at the partitions it
// holds, against `deadline` (see StartLookups).
class AssignLookups final : public StartLookups {
 public:
  AssignLookups(Consumer::Callbacks& cb, RdKafka::KafkaConsumer* consumer,
                std::chrono::steady_clock::time_point deadline)
      : cb_(cb), consumer_(consumer), deadline_(deadline) {}

  // The poll's context, bounded by the deadline and kLookupCap.
  std::pair<Context, CancelFunc> LookupContext() const override {
    const auto now = std::chrono::steady_clock::now();
    return WithTimeout(cb_.poll_ctx != nullptr ? *cb_.poll_ctx : Context::Background(),
                       std::chrono::duration_cast<std::chrono::nanoseconds>(std::min(deadline_, now + kLookupCap) - now));
  }

  std::optional<std::map<int32_t, std::optional<int64_t>>> Committed(const std::vector<int32_t>& partitions) override {
    const int ms = LeftMs();
    if (ms == 0) return std::nullopt;
    std::vector<RdKafka::TopicPartition*> parts = Parts(partitions, RdKafka::Topic::OFFSET_INVALID);
    if (RdKafka::ErrorCode cerr = consumer_->committed(parts, ms); cerr != RdKafka::ERR_NO_ERROR) {
      AddError(KafkaError(cerr, "committed offsets: " + RdKafka::err2str(cerr)));
      FreeAll(parts);
      return std::nullopt;
    }
    std::map<int32_t, std::optional<int64_t>> out;
    for (auto* p : parts) out[p->partition()] = p->offset() >= 0 ? std::optional<int64_t>(p->offset()) : std::nullopt;
    FreeAll(parts);
    return out;
  }

  std::map<int32_t, Watermarks> Ends(const std::vector<int32_t>& partitions) override {
    std::map<int32_t, Watermarks> out;
    for (int32_t partition : partitions) {
      const int ms = LeftMs();
      if (ms == 0) break;
      int64_t low = 0, high = 0;
      RdKafka::ErrorCode werr = consumer_->query_watermark_offsets(cb_.topic, partition, &low, &high, ms);
      if (werr == RdKafka::ERR_NO_ERROR) {
        out[partition] = Watermarks{.first = low, .end = high};
      } else {
        AddError(KafkaError(werr, fmt::format("end of partition {}: {}", partition, RdKafka::err2str(werr))));
      }
    }
    return out;
  }

  std::map<int32_t, int64_t> FirstSinceStart(const std::vector<int32_t>& partitions) override {
    std::vector<RdKafka::TopicPartition*> byTime = Parts(partitions, cb_.start_ms);
    const int timesMs = LeftMs();
    const bool ok = timesMs > 0 && consumer_->offsetsForTimes(byTime, timesMs) == RdKafka::ERR_NO_ERROR;
    std::map<int32_t, int64_t> out;
    for (auto* f : byTime) {
      if (ok && f->err() == RdKafka::ERR_NO_ERROR && f->offset() >= 0) out[f->partition()] = f->offset();
    }
    FreeAll(byTime);
    return out;
  }

  void AddError(absl::Status error) override { cb_.AddError(std::move(error)); }

 private:
  // What is left of the time of a lookup: none once the poll stopped.
  int LeftMs() const {
    if (cb_.poll_ctx != nullptr && cb_.poll_ctx->Done()) return 0;
    const auto now = std::chrono::steady_clock::now();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(deadline_, now + kLookupCap) - now);
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  }

  std::vector<RdKafka::TopicPartition*> Parts(const std::vector<int32_t>& partitions, int64_t offset) const {
    std::vector<RdKafka::TopicPartition*> parts;
    for (int32_t partition : partitions) parts.push_back(RdKafka::TopicPartition::create(cb_.topic, partition, offset));
    return parts;
  }

  Consumer::Callbacks& cb_;
  RdKafka::KafkaConsumer* consumer_;
  const std::chrono::steady_clock::time_point deadline_;
};

}  // namespace

std::set<int32_t> Consumer::Callbacks::DecideStarts(RdKafka::KafkaConsumer* consumer,
                                                    std::vector<RdKafka::TopicPartition*>& parts) {
  AssignLookups lookups(*this, consumer, std::chrono::steady_clock::now() + kAssignBudget);
  std::vector<int32_t> partitions;
  for (auto* p : parts) partitions.push_back(p->partition());
  const std::map<int32_t, int64_t> starts = start->Decide(lookups, partitions);
  std::set<int32_t> undecided;
  for (auto* p : parts) {
    auto it = starts.find(p->partition());
    if (it != starts.end()) {
      p->set_offset(it->second);
    } else {
      p->set_offset(RdKafka::Topic::OFFSET_INVALID);
      undecided.insert(p->partition());
    }
  }
  return undecided;
}

std::string PollResult::String() const {
  std::string out = fmt::format("[{} records:", records.size());
  for (const Record& r : records) out += fmt::format(" p{}@{}", r.partition, r.offset);
  out += "] errors: [";
  for (size_t i = 0; i < errors.size(); ++i) out += (i ? "; " : "") + std::string(errors[i].message());
  if (more_errors > 0) out += fmt::format("{}and {} more errors", errors.empty() ? "" : "; ", more_errors);
  out += "]";
  return out;
}

absl::StatusOr<std::unique_ptr<Consumer>> Consumer::New(const ConsumerOptions& opts) {
  std::unique_ptr<Consumer> c(new Consumer());
  c->topic_ = opts.topic;
  c->cb_ = std::make_shared<Callbacks>();
  c->cb_->start_ms = NowMs();
  c->cb_->topic = opts.topic;
  c->cb_->start = opts.start ? opts.start : std::make_shared<CommittedOrFirstSinceStart>();

  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string errstr;
  auto set = [&](const std::string& k, const std::string& v) -> absl::Status {
    if (conf->set(k, v, errstr) != RdKafka::Conf::CONF_OK) {
      return absl::InvalidArgumentError(fmt::format("kafka setting {}: {}", k, errstr));
    }
    return absl::OkStatus();
  };
  std::vector<std::pair<std::string, std::string>> settings = {
      {"bootstrap.servers", opts.brokers},
      {"group.id", opts.group},
      {"enable.auto.commit", "true"},
      {"auto.commit.interval.ms", "5000"},
      {"enable.auto.offset.store", "false"},
      {"auto.offset.reset", "latest"},
      {"enable.partition.eof", "false"},
      // Fetches answered sooner, so records produced a moment apart come together.
      {"fetch.wait.max.ms", "100"},
      {"log.connection.close", "false"},
      // Partition lags for the metrics (Lag).
      {"statistics.interval.ms", "10000"},
  };
  settings.insert(settings.end(), opts.settings.begin(), opts.settings.end());
  for (const auto& [k, v] : settings) {
    if (absl::Status st = set(k, v); !st.ok()) return st;
  }
  if (opts.brokers.empty()) return absl::InvalidArgumentError("kafka: no broker address");
  if (opts.topic.empty()) return absl::InvalidArgumentError("kafka: no topic");
  if (conf->set("rebalance_cb", static_cast<RdKafka::RebalanceCb*>(c->cb_.get()), errstr) != RdKafka::Conf::CONF_OK ||
      conf->set("event_cb", static_cast<RdKafka::EventCb*>(c->cb_.get()), errstr) != RdKafka::Conf::CONF_OK) {
    return absl::InternalError("kafka callbacks: " + errstr);
  }
  c->client_.reset(RdKafka::KafkaConsumer::create(conf.get(), errstr));
  if (!c->client_) return absl::InvalidArgumentError("kafka consumer: " + errstr);
  if (RdKafka::ErrorCode err = c->client_->subscribe({opts.topic}); err != RdKafka::ERR_NO_ERROR) {
    return absl::InvalidArgumentError("kafka subscribe: " + RdKafka::err2str(err));
  }
  return c;
}

Consumer::~Consumer() { (void)Close(); }

PollResult Consumer::Poll(const Context& ctx) { return PollWithin(ctx, std::nullopt); }

PollResult Consumer::Poll(const Context& ctx, std::chrono::milliseconds max_wait) {
  return PollWithin(ctx, max_wait);
}

PollResult Consumer::PollWithin(const Context& ctx, std::optional<std::chrono::milliseconds> max_wait) {
  PollResult res;
  rewound_.clear();
  if (closed_) {
    res.errors.push_back(WithKind(absl::FailedPreconditionError("consumer closed"), ErrorKind::kStopped));
    return res;
  }
  ForgetRewindsAfterRebalance();
  SeekUnsought(ctx, res);
  cb_->poll_ctx = &ctx;
  struct Unset {
    Callbacks& cb;
    ~Unset() { cb.poll_ctx = nullptr; }
  } unset{*cb_};
  DecideHeld(ctx);
  WaitForFirst(ctx, res, max_wait);
  Linger(ctx, res);
  ForgetRewindsAfterRebalance();
  Withhold(res);
  cb_->TakeErrors(res);
  return res;
}

// A rebalance put every partition where the assignment starts it: the rewinds
// that did not take are moot.
void Consumer::ForgetRewindsAfterRebalance() {
  if (cb_->Revokes() == revokesSeen_) return;
  revokesSeen_ = cb_->Revokes();
  unsought_.clear();
}

// The rewinds that did not take, tried again. Not on a stop: its records are
// not handled anyway.
void Consumer::SeekUnsought(const Context& ctx, PollResult& res) {
  for (auto it = unsought_.begin(); it != unsought_.end() && !ctx.Done();) {
    std::unique_ptr<RdKafka::TopicPartition> tp(RdKafka::TopicPartition::create(topic_, it->first, it->second));
    RdKafka::ErrorCode err = client_->seek(*tp, kLookupMs);
    if (err == RdKafka::ERR_NO_ERROR) {
      it = unsought_.erase(it);
    } else {
      res.errors.push_back(KafkaError(
          err, fmt::format("rewind partition {} to {} again: {}", it->first, it->second, RdKafka::err2str(err))));
      ++it;
    }
  }
}

// Partitions held back until their start is decided: once it is, they are
// fetched again from it (the records fetched meanwhile were not handed out).
void Consumer::DecideHeld(const Context& ctx) {
  std::set<int32_t> held = cb_->Held();
  if (held.empty() || ctx.Done()) return;
  std::vector<RdKafka::TopicPartition*> parts;
  for (int32_t partition : held) {
    parts.push_back(RdKafka::TopicPartition::create(topic_, partition, RdKafka::Topic::OFFSET_INVALID));
  }
  held = cb_->DecideStarts(client_.get(), parts);
  for (auto* p : parts) {
    if (held.count(p->partition()) > 0) continue;
    if (client_->seek(*p, kLookupMs) != RdKafka::ERR_NO_ERROR) unsought_[p->partition()] = p->offset();
  }
  FreeAll(parts);
  cb_->SetHeld(std::move(held));
}

// Takes one message into `res`; false when nothing came within the time-out.
bool Consumer::TakeOne(PollResult& res, int timeout_ms) {
  cb_->Active();
  const uint64_t revokes = cb_->Revokes();
  std::unique_ptr<RdKafka::Message> m(client_->consume(timeout_ms));
  // The partitions were taken away meanwhile: the records collected before
  // are read again, from the committed position, by whoever has them now.
  if (cb_->Revokes() != revokes) res.records.clear();
  switch (m->err()) {
    case RdKafka::ERR_NO_ERROR: {
      Record r;
      r.topic = m->topic_name();
      r.partition = m->partition();
      r.offset = m->offset();
      r.timestamp_ms = m->timestamp().timestamp;
      if (m->key() != nullptr) r.key = *m->key();
      if (m->payload() != nullptr) r.value.assign(static_cast<const char*>(m->payload()), m->len());
      res.records.push_back(std::move(r));
      return true;
    }
    case RdKafka::ERR__TIMED_OUT:
      return false;
    default:
      cb_->AddError(KafkaError(m->err(), m->errstr()));
      return true;
  }
}

// Waits in slices for the first record, until errors come, `ctx` ends or
// `max_wait` passed.
void Consumer::WaitForFirst(const Context& ctx, PollResult& res, std::optional<std::chrono::milliseconds> max_wait) {
  const auto waitEnd = max_wait ? std::optional(std::chrono::steady_clock::now() + *max_wait) : std::nullopt;
  while (!ctx.Done() && res.records.empty()) {
    TakeOne(res, kSliceMs);
    cb_->TakeErrors(res);
    if (!res.errors.empty() || res.more_errors > 0) break;
    if (waitEnd && std::chrono::steady_clock::now() >= *waitEnd) break;
  }
}

// Everything that is buffered now, and what arrives right behind it: records
// produced together often come in a few fetches a moment apart.
void Consumer::Linger(const Context& ctx, PollResult& res) {
  auto lingerEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMaxMs);
  while (!res.records.empty() && !ctx.Done() && std::chrono::steady_clock::now() < lingerEnd &&
         TakeOne(res, kLingerGapMs)) {
  }
}

// Takes out the records the start policy keeps back (a partition it finds it
// must decide again is held from here on), and those of partitions fetched
// from where a failed rewind left them (past its record) or from a start not
// decided yet.
void Consumer::Withhold(PollResult& res) {
  cb_->Hold(cb_->start->Withhold(res.records));
  const std::set<int32_t> held = cb_->Held();
  std::erase_if(res.records,
                [&](const Record& r) { return unsought_.count(r.partition) > 0 || held.count(r.partition) > 0; });
}

absl::Status Consumer::MarkHandled(const Record& r) {
  cb_->Active();
  if (closed_) return WithKind(absl::FailedPreconditionError("kafka consumer closed"), ErrorKind::kStopped);
  std::vector<RdKafka::TopicPartition*> parts{RdKafka::TopicPartition::create(r.topic, r.partition, r.offset + 1)};
  RdKafka::ErrorCode err = client_->offsets_store(parts);
  FreeAll(parts);
  if (err != RdKafka::ERR_NO_ERROR) {
    return Unreachable(
        fmt::format("kafka: store offset {} of partition {}: {}", r.offset + 1, r.partition, RdKafka::err2str(err)));
  }
  return absl::OkStatus();
}

absl::Status Consumer::Rewind(const Record& r) {
  cb_->Active();
  if (closed_) return WithKind(absl::FailedPreconditionError("kafka consumer closed"), ErrorKind::kStopped);
  rewound_.insert(r.partition);
  std::unique_ptr<RdKafka::TopicPartition> tp(RdKafka::TopicPartition::create(r.topic, r.partition, r.offset));
  RdKafka::ErrorCode err = client_->seek(*tp, kLookupMs);
  if (err != RdKafka::ERR_NO_ERROR) {
    // The fetch goes on past the batch: nothing behind this record may be
    // handled before it. The next polls seek again.
    unsought_.emplace(r.partition, r.offset);
    return Unreachable(
        fmt::format("kafka: rewind partition {} to {}: {}", r.partition, r.offset, RdKafka::err2str(err)));
  }
  return absl::OkStatus();
}

bool Consumer::Rewound(const Record& r) const { return rewound_.count(r.partition) > 0; }

std::vector<int32_t> Consumer::Assignment() const {
  absl::MutexLock g(&cb_->mu);
  return cb_->assigned;
}

std::vector<int32_t> Consumer::Held() const {
  std::set<int32_t> held = cb_->Held();
  return std::vector<int32_t>(held.begin(), held.end());
}

std::vector<PartitionLag> Consumer::Lag() const {
  absl::MutexLock g(&cb_->mu);
  std::vector<PartitionLag> out;
  // Only partitions still assigned: statistics may predate a rebalance.
  for (const PartitionLag& l : cb_->lag) {
    if (std::find(cb_->assigned.begin(), cb_->assigned.end(), l.partition) != cb_->assigned.end()) out.push_back(l);
  }
  return out;
}

Clock::time_point Consumer::LastActive() const {
  return Clock::time_point(Clock::duration(cb_->active.load(std::memory_order_relaxed)));
}

absl::Status Consumer::Close() {
  if (closed_ || !client_) return absl::OkStatus();
  closed_ = true;
  // librdkafka's commit and close wait for the group's coordinator without a
  // bound of their own: they run on a thread of their own, which owns the
  // client (and the callbacks it calls) until it is done.
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    RdKafka::ErrorCode err = RdKafka::ERR_NO_ERROR;
  };
  auto outcome = std::make_shared<Outcome>();
  std::thread([client = std::move(client_), cb = cb_, outcome]() mutable {
    RdKafka::ErrorCode cerr = client->commitSync();
    RdKafka::ErrorCode err = client->close();
    if (err == RdKafka::ERR_NO_ERROR && cerr != RdKafka::ERR_NO_ERROR && cerr != RdKafka::ERR__NO_OFFSET) err = cerr;
    client.reset();
    std::lock_guard g(outcome->mu);
    outcome->err = err;
    outcome->done = true;
    outcome->cv.notify_all();
  }).detach();
  std::unique_lock lk(outcome->mu);
  if (!outcome->cv.wait_for(lk, kCloseWait, [&] { return outcome->done; })) {
    return Unreachable(
        "kafka close: the broker did not answer within 4 s; records handled since the last commit are read again "
        "at the next start");
  }
  if (outcome->err != RdKafka::ERR_NO_ERROR) {
    return Unreachable("kafka close: " + RdKafka::err2str(outcome->err));
  }
  return absl::OkStatus();
}

}  // namespace base::kafka
