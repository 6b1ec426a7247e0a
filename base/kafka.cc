#include "base/kafka.h"

#include <librdkafka/rdkafkacpp.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/errors.h"
#include "fmt/format.h"
#include "nlohmann/json.hpp"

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

RecordMark RecordMark::Of(const Record& r) {
  // The key's length first, so that no other split of the same bytes into a
  // key and a value gives the same digest.
  const std::string keyLength = std::to_string(r.key.size()) + ":";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> h(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!h || EVP_DigestInit_ex(h.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(h.get(), keyLength.data(), keyLength.size()) != 1 ||
      EVP_DigestUpdate(h.get(), r.key.data(), r.key.size()) != 1 ||
      EVP_DigestUpdate(h.get(), r.value.data(), r.value.size()) != 1 || EVP_DigestFinal_ex(h.get(), md, &n) != 1) {
    throw std::bad_alloc();
  }
  RecordMark m{.timestamp_ms = r.timestamp_ms};
  m.digest.reserve(2 * n);
  for (unsigned int i = 0; i < n; i++) m.digest += fmt::format("{:02x}", md[i]);
  return m;
}

struct Consumer::Callbacks : public RdKafka::RebalanceCb, public RdKafka::EventCb {
  int64_t start_ms = 0;
  std::string group;
  std::string topic;
  decltype(ConsumerOptions::stored_offsets) stored_offsets;
  decltype(ConsumerOptions::store_offset) store_offset;
  decltype(ConsumerOptions::log_replaced) log_replaced;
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
  void Statistics(const std::string& text) noexcept try {
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    // An object member of `j`, or null.
    auto member = [](const nlohmann::json& j, const std::string& key) -> const nlohmann::json* {
      if (!j.is_object()) return nullptr;
      auto it = j.find(key);
      return it == j.end() ? nullptr : &*it;
    };
    const nlohmann::json* topics = member(doc, "topics");
    const nlohmann::json* ours = topics ? member(*topics, topic) : nullptr;
    const nlohmann::json* parts = ours ? member(*ours, "partitions") : nullptr;
    std::vector<PartitionLag> found;
    if (parts != nullptr && parts->is_object()) {
      for (const auto& [id, p] : parts->items()) {
        if (!p.is_object()) continue;
        const int64_t partition = p.value("partition", int64_t{-1});
        const int64_t consumerLag = p.value("consumer_lag", int64_t{-1});
        if (partition < 0 || !p.value("desired", false) || consumerLag < 0) continue;
        found.push_back({topic, static_cast<int32_t>(partition), consumerLag});
      }
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.partition < b.partition; });
    absl::MutexLock g(&mu);
    lag = std::move(found);
  } catch (...) {
    // A document we cannot read: the previous lags stay.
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

  // The context of a lookup made while partitions are assigned: the poll's,
  // bounded by `deadline` and kLookupCap.
  std::pair<Context, CancelFunc> LookupContext(std::chrono::steady_clock::time_point deadline) const {
    const auto now = std::chrono::steady_clock::now();
    return WithTimeout(poll_ctx != nullptr ? *poll_ctx : Context::Background(),
                       std::chrono::duration_cast<std::chrono::nanoseconds>(std::min(deadline, now + kLookupCap) - now));
  }

  // The service's own next offsets of this group and topic; none when it
  // keeps none; nullopt when they cannot be read now.
  std::optional<std::map<int32_t, StoredOffset>> StoredOffsets(std::chrono::steady_clock::time_point deadline) {
    if (!stored_offsets) return std::map<int32_t, StoredOffset>{};
    auto [ctx, cancel] = LookupContext(deadline);
    absl::StatusOr<std::map<int32_t, StoredOffset>> got = stored_offsets(ctx, group, topic);
    cancel();
    if (!got.ok()) {
      AddError(Annotate(got.status(), "stored offsets"));
      return std::nullopt;
    }
    return *std::move(got);
  }

  // Stores `next` for `partition` (see ConsumerOptions::store_offset); gives
  // the offset stored now (another member's when it came first), or none when
  // it could not be stored.
  std::optional<int64_t> StoreOffset(std::chrono::steady_clock::time_point deadline, int32_t partition,
                                     std::optional<int64_t> expected, int64_t next) {
    if (!store_offset) return next;
    auto [ctx, cancel] = LookupContext(deadline);
    absl::StatusOr<int64_t> got = store_offset(ctx, group, topic, partition, expected, next);
    cancel();
    if (!got.ok()) {
      AddError(Annotate(got.status(), fmt::format("store offset {} of partition {}", next, partition)));
      return std::nullopt;
    }
    return *got;
  }

  // Partitions assigned whose start is not decided yet (a lookup failed or
  // was cut short, or their start could not be stored): none of their records
  // is handed out, and each poll tries again (Consumer::Poll). Guarded by mu;
  // changed only on the poll's thread.
  std::set<int32_t> held ABSL_GUARDED_BY(mu);

  // A partition that starts with a check of its log: the record at `offset`
  // (the one before the stored offset) must bear `mark`; it and the records
  // up to `resume` are not handed out.
  struct Check {
    int64_t offset = 0;
    RecordMark mark;
    int64_t resume = 0;
    bool done = false;  // the record was checked (or is gone)
  };
  std::map<int32_t, Check> checks ABSL_GUARDED_BY(mu);
  // Partitions whose log a check found replaced: their next start is the new
  // log's first offset.
  std::set<int32_t> replacedLogs ABSL_GUARDED_BY(mu);

  std::set<int32_t> Held() const {
    absl::MutexLock g(&mu);
    return held;
  }
  bool KnownReplaced(int32_t partition) const {
    absl::MutexLock g(&mu);
    return replacedLogs.count(partition) > 0;
  }

  // Takes the checks' records out of `records` (in their order): a partition
  // whose checked record is another than the one applied there is held, and
  // its next start is the new log's first offset.
  void CheckLogs(std::vector<Record>& records) {
    absl::MutexLock g(&mu);
    if (checks.empty()) return;
    std::vector<Record> kept;
    kept.reserve(records.size());
    for (Record& r : records) {
      auto it = checks.find(r.partition);
      if (it == checks.end()) {
        kept.push_back(std::move(r));
        continue;
      }
      Check& c = it->second;
      if (!c.done && r.offset >= c.offset) {
        // A record past the checked one comes first when that one is gone
        // (the retention took it): there is nothing to compare.
        // The digest decides: a record with the same key and value at the
        // same offset is taken for the one applied (its timestamp is kept for
        // the operator; a producer that sent the same bytes again may stamp
        // them anew).
        if (r.offset == c.offset && RecordMark::Of(r).digest != c.mark.digest) {
          replacedLogs.insert(r.partition);
          held.insert(r.partition);
          checks.erase(it);
          continue;
        }
        c.done = true;
      }
      if (!c.done || r.offset < c.resume) continue;
      checks.erase(it);
      kept.push_back(std::move(r));
    }
    records = std::move(kept);
  }
  void SetHeld(std::set<int32_t> partitions) {
    absl::MutexLock g(&mu);
    held = std::move(partitions);
  }

  // Decides where each of `parts` starts and sets its offset:
  // - at the later of its committed offset and its stored one; when the
  //   service applied the record before the stored offset, the partition is
  //   fetched from that record, which is checked first (CheckLogs);
  // - a partition whose stored offset lies past its end, or whose check
  //   found another record (a replaced log), at the new log's first offset
  //   (its low watermark); that offset replaces the stored one, and
  //   log_replaced is told;
  // - one with neither at the start position: the first record stamped at or
  //   after start_ms, or its end; stored at once.
  // Gives the partitions it could not decide, left at OFFSET_INVALID: the
  // stored offsets, the committed ones or the ends could not be looked up,
  // or a start could not be stored. The lookups share `deadline`, each
  // bounded by kLookupCap, and end at once when the poll stops.
  std::set<int32_t> Decide(RdKafka::KafkaConsumer* consumer, std::vector<RdKafka::TopicPartition*>& parts,
                           std::chrono::steady_clock::time_point deadline) {
    auto leftMs = [&]() -> int {
      if (poll_ctx != nullptr && poll_ctx->Done()) return 0;
      const auto now = std::chrono::steady_clock::now();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(deadline, now + kLookupCap) - now);
      return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    };
    auto find = [](const std::map<int32_t, int64_t>& m, int32_t partition) -> std::optional<int64_t> {
      auto it = m.find(partition);
      if (it == m.end()) return std::nullopt;
      return it->second;
    };
    std::set<int32_t> undecided;
    for (auto* p : parts) undecided.insert(p->partition());
    const std::optional<std::map<int32_t, StoredOffset>> stored = StoredOffsets(deadline);
    const int committedMs = leftMs();
    if (!stored || committedMs == 0) return undecided;
    if (RdKafka::ErrorCode cerr = consumer->committed(parts, committedMs); cerr != RdKafka::ERR_NO_ERROR) {
      AddError(KafkaError(cerr, "committed offsets: " + RdKafka::err2str(cerr)));
      return undecided;
    }
    // The ends, asked before any lookup by time: a record appended after that
    // lookup lies at or past them. And the first offsets, where a replaced
    // log starts.
    std::map<int32_t, int64_t> ends, firsts;
    for (auto* p : parts) {
      const int ms = leftMs();
      if (ms == 0) break;
      int64_t low = 0, high = 0;
      RdKafka::ErrorCode werr = consumer->query_watermark_offsets(p->topic(), p->partition(), &low, &high, ms);
      if (werr == RdKafka::ERR_NO_ERROR) {
        ends[p->partition()] = high;
        firsts[p->partition()] = low;
      } else {
        AddError(KafkaError(werr, fmt::format("end of partition {}: {}", p->partition(), RdKafka::err2str(werr))));
      }
    }

    // Partitions that start at the start position, each with the stored
    // offset it replaces (none for a partition without one).
    std::map<int32_t, std::optional<int64_t>> fresh;
    std::vector<LogReplaced> replaced;
    auto start = [&](RdKafka::TopicPartition* p, std::optional<int64_t> expected, int64_t next) {
      std::optional<int64_t> now = StoreOffset(deadline, p->partition(), expected, next);
      if (!now) return;
      p->set_offset(*now);
      undecided.erase(p->partition());
      for (LogReplaced& r : replaced) {
        if (r.partition == p->partition()) r.start = *now;
      }
    };
    std::map<int32_t, Check> checked;
    for (auto* p : parts) {
      const int32_t partition = p->partition();
      std::optional<int64_t> committed;
      if (p->offset() >= 0) committed = p->offset();
      p->set_offset(RdKafka::Topic::OFFSET_INVALID);
      const std::optional<int64_t> end = find(ends, partition);
      if (!end) continue;
      if (committed && *committed > *end) {
        AddError(WithKind(absl::FailedPreconditionError(fmt::format(
                              "committed offset {} of partition {} lies past its end {}: not used", *committed,
                              partition, *end)),
                          ErrorKind::kServerError));
        committed.reset();
      }
      auto it = stored->find(partition);
      const std::optional<int64_t> own =
          it == stored->end() ? std::nullopt : std::optional<int64_t>(it->second.next);
      const int64_t first = firsts[partition];
      const bool otherRecord = own && *own <= *end && KnownReplaced(partition);
      if (own && (*own > *end || otherRecord)) {
        // Everything in the new log is new to us.
        replaced.push_back({.group = group,
                            .topic = topic,
                            .partition = partition,
                            .stored = *own,
                            .end = *end,
                            .other_record = otherRecord});
        start(p, own, first);
        continue;
      }
      // A stored offset past the committed one (a record applied, the process
      // ended before the broker heard of it; or the group's offsets expired or
      // were reset at the broker) wins.
      const int64_t resume = own && committed ? std::max(*own, *committed) : own ? *own : committed.value_or(-1);
      if (own && it->second.last && *own - 1 >= first) {
        // The record before it is checked first: the log may have been
        // replaced by one that grew past the stored offset.
        checked[partition] = Check{.offset = *own - 1, .mark = *it->second.last, .resume = resume};
        p->set_offset(*own - 1);
        undecided.erase(partition);
      } else if (own && (!committed || *committed < *own)) {
        p->set_offset(*own);
        undecided.erase(partition);
      } else if (committed) {
        p->set_offset(*committed);
        undecided.erase(partition);
      } else {
        fresh.emplace(partition, std::nullopt);
      }
    }
    if (!fresh.empty()) {
      std::vector<RdKafka::TopicPartition*> byTime;
      for (const auto& [partition, own] : fresh) byTime.push_back(RdKafka::TopicPartition::create(topic, partition, start_ms));
      const int timesMs = leftMs();
      const bool ok = timesMs > 0 && consumer->offsetsForTimes(byTime, timesMs) == RdKafka::ERR_NO_ERROR;
      for (auto* f : byTime) {
        auto it = std::find_if(parts.begin(), parts.end(), [&](auto* p) { return p->partition() == f->partition(); });
        if (it == parts.end()) continue;
        // No record stamped since start_ms, or the lookup failed: the end, as
        // it was before the lookup.
        int64_t next = *find(ends, f->partition());
        if (ok && f->err() == RdKafka::ERR_NO_ERROR && f->offset() >= 0) next = f->offset();
        start(*it, fresh[f->partition()], next);
      }
      FreeAll(byTime);
    }
    {
      absl::MutexLock g(&mu);
      for (auto* p : parts) {
        checks.erase(p->partition());
        if (undecided.count(p->partition()) == 0) replacedLogs.erase(p->partition());
      }
      checks.merge(checked);
    }
    if (log_replaced) {
      for (const LogReplaced& r : replaced) {
        if (undecided.count(r.partition) == 0) log_replaced(r);
      }
    }
    return undecided;
  }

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
      absl::MutexLock g(&mu);
      held.clear();
      checks.clear();
      replacedLogs.clear();
      assigned.clear();
      ++revokes;
      return;
    }
    std::set<int32_t> undecided = Decide(consumer, parts, std::chrono::steady_clock::now() + kAssignBudget);
    RdKafka::ErrorCode aerr = consumer->assign(parts);
    if (aerr != RdKafka::ERR_NO_ERROR) AddError(KafkaError(aerr, "assign: " + RdKafka::err2str(aerr)));
    absl::MutexLock g(&mu);
    held = std::move(undecided);
    assigned.clear();
    for (auto* p : parts) assigned.push_back(p->partition());
  }
};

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
  c->cb_->group = opts.group;
  c->cb_->topic = opts.topic;
  c->cb_->stored_offsets = opts.stored_offsets;
  c->cb_->store_offset = opts.store_offset;
  c->cb_->log_replaced = opts.log_replaced;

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
  // A rebalance put every partition where the assignment starts it: the
  // rewinds that did not take are moot.
  auto rebalanced = [&] {
    if (cb_->Revokes() == revokesSeen_) return;
    revokesSeen_ = cb_->Revokes();
    unsought_.clear();
  };
  rebalanced();
  // Not on a stop: its records are not handled anyway.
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
  cb_->poll_ctx = &ctx;
  struct Unset {
    Callbacks& cb;
    ~Unset() { cb.poll_ctx = nullptr; }
  } unset{*cb_};
  // Partitions held back until their start is decided: once it is, they are
  // fetched again from it (the records fetched meanwhile were not handed out).
  if (std::set<int32_t> held = cb_->Held(); !held.empty() && !ctx.Done()) {
    std::vector<RdKafka::TopicPartition*> parts;
    for (int32_t partition : held) {
      parts.push_back(RdKafka::TopicPartition::create(topic_, partition, RdKafka::Topic::OFFSET_INVALID));
    }
    held = cb_->Decide(client_.get(), parts, std::chrono::steady_clock::now() + kAssignBudget);
    for (auto* p : parts) {
      if (held.count(p->partition()) > 0) continue;
      if (client_->seek(*p, kLookupMs) != RdKafka::ERR_NO_ERROR) unsought_[p->partition()] = p->offset();
    }
    FreeAll(parts);
    cb_->SetHeld(std::move(held));
  }
  auto take = [&](int timeout_ms) -> bool {  // false when nothing came within the time-out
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
  };
  const auto waitEnd = max_wait ? std::optional(std::chrono::steady_clock::now() + *max_wait) : std::nullopt;
  while (!ctx.Done() && res.records.empty()) {
    take(kSliceMs);
    cb_->TakeErrors(res);
    if (!res.errors.empty() || res.more_errors > 0) break;
    if (waitEnd && std::chrono::steady_clock::now() >= *waitEnd) break;
  }
  // Everything that is buffered now, and what arrives right behind it: records
  // produced together often come in a few fetches a moment apart.
  auto lingerEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMaxMs);
  while (!res.records.empty() && !ctx.Done() && std::chrono::steady_clock::now() < lingerEnd &&
         take(kLingerGapMs)) {
  }
  rebalanced();
  // The records that check a partition's log are not handed out; a partition
  // whose log was replaced is held from here on.
  cb_->CheckLogs(res.records);
  // Fetched from where a failed rewind left the partition (past its record),
  // or from an offset not stored yet.
  const std::set<int32_t> held = cb_->Held();
  std::erase_if(res.records,
                [&](const Record& r) { return unsought_.count(r.partition) > 0 || held.count(r.partition) > 0; });
  cb_->TakeErrors(res);
  return res;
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
