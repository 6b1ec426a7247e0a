/*
 * Makes Redis publish keyspace events for the queue keys, listens to them, and hands each woken
 * key to its queue's worker. Start creates one Waiting and one taker thread per queue. The
 * listener maps each message through Wakes, groups the keys by queue and Adds them. Each taker
 * loops on Take and passes TakeWithin as the source of further keys while its queue's take runs.
 * Waiting keeps each key once until it is taken. Its stop callback wakes any taker blocked on it,
 * so the taker sees the context done and returns.
 */
#include "service/answerwc/notify.h"

#include <memory>
#include <thread>
#include <utility>

#include "absl/strings/str_cat.h"
#include "base/errors.h"
#include "base/logger.h"
#include "common/model/parked.h"
#include "service/answerwc/queue.h"

namespace answerwc {

namespace {

// How long the flags may take to be read and set.
constexpr std::chrono::seconds kConfigBound{5};

// A glob for an account ID, a UUID: 8-4-4-4-12 hexadecimal digits.
std::string UUIDGlob() {
  std::string glob;
  // Builds 36 characters: a hyphen at 8, 13, 18 and 23, and a hex class at each of the other 32.
  for (size_t i = 0; i < 36; i++) glob += (i == 8 || i == 13 || i == 18 || i == 23) ? "-" : "[0-9a-fA-F]";
  return glob;
}

std::string ChannelPrefix(uint64_t db) { return absl::StrCat("__keyspace@", db, "__:"); }

}  // namespace

std::string MissingKeyspaceFlags(std::string_view current) {
  // "A" is the alias of every class of commands, "$" and "g" among them.
  const bool all = current.find('A') != std::string_view::npos;
  std::string missing;
  for (char f : std::string_view(kKeyspaceFlags)) {
    // 'A' stands for '$' and 'g' but not 'K'. So "A" lacks "K", "KA" lacks nothing, and an empty
    // setting lacks "K$g".
    if (current.find(f) != std::string_view::npos || (all && f != 'K')) continue;
    missing += f;
  }
  return missing;
}

absl::Status EnsureKeyspaceEvents(const base::Context& ctx, base::Redis& redis) {
  auto [bounded, cancel] = base::WithTimeout(ctx, kConfigBound);
  auto got = redis.Do(bounded, {"CONFIG", "GET", "notify-keyspace-events"});
  absl::Status st = got.status();
  if (st.ok()) {
    // Any reply other than a two-element array counts as an empty setting, so every flag is then
    // set.
    const std::string current =
        got->kind == base::RedisReply::Kind::kArray && got->elements.size() == 2 ? got->elements[1].str : "";
    if (const std::string missing = MissingKeyspaceFlags(current); !missing.empty()) {
      // The missing flags are appended to the current ones, so flags already set stay.
      st = redis.Do(bounded, {"CONFIG", "SET", "notify-keyspace-events", current + missing}).status();
    }
  }
  cancel();
  return st;
}

Waiting::Waiting(const base::Context& ctx) : ctx_(ctx), onStop_(ctx.StopToken(), OnStop{this}) {}

void Waiting::OnStop::operator()() const {
  absl::MutexLock lock(&waiting->mu_);
  // Holding the mutex means the signal cannot fall between a waiter's Done check and its Wait;
  // every waiter wakes and returns empty.
  waiting->added_.SignalAll();
}

void Waiting::Add(std::vector<std::string>& keys) {
  absl::MutexLock lock(&mu_);
  for (auto& k : keys) {
    // Keys past kMaxWaiting are dropped from this batch. seen_ is cleared only on a take, so a key
    // is deduplicated until then.
    if (seen_.size() >= kMaxWaiting) break;
    // A key is moved out only when it is new, so the caller's vector keeps duplicates and leaves
    // moved-from strings behind.
    if (seen_.insert(k).second) keys_.push_back(std::move(k));
  }
  added_.Signal();
}

std::vector<std::string> Waiting::Take() {
  absl::MutexLock lock(&mu_);
  while (keys_.empty() && !ctx_.Done()) added_.Wait(&mu_);
  // Once the context is done, the keys still waiting are not returned; the empty result ends the
  // taker's loop in Start.
  if (ctx_.Done()) return {};
  seen_.clear();
  return std::exchange(keys_, {});
}

std::vector<std::string> Waiting::TakeWithin(std::chrono::milliseconds wait) {
  absl::MutexLock lock(&mu_);
  const absl::Time until = absl::Now() + absl::FromChrono(wait);
  while (keys_.empty() && !ctx_.Done()) {
    // WaitWithDeadline returns true on time-out. The loop then ends with whatever has come,
    // possibly nothing.
    if (added_.WaitWithDeadline(&mu_, until)) break;
  }
  if (ctx_.Done()) return {};
  seen_.clear();
  return std::exchange(keys_, {});
}

std::vector<std::string> NotificationPatterns(uint64_t db, const std::vector<NotifiedQueue>& queues) {
  const std::string channel = ChannelPrefix(db);
  std::vector<std::string> patterns;
  for (const auto& q : queues) {
    // For db 0 and "answer:" this gives "__keyspace@0__:answer:*", plus "__keyspace@0__:<UUID
    // glob>:answer:*" when the queue parks.
    patterns.push_back(channel + q.prefix + "*");
    if (q.parked) patterns.push_back(channel + UUIDGlob() + ":" + q.prefix + "*");
  }
  return patterns;
}

std::optional<std::pair<size_t, std::string>> Wakes(const std::vector<NotifiedQueue>& queues,
                                                    std::string_view channel, std::string_view event) {
  // "__keyspace@<db>__:<key>"
  if (!channel.starts_with("__keyspace@")) return std::nullopt;
  // Everything after the first "__:" is taken as the key.
  const size_t sep = channel.find("__:");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view key = channel.substr(sep + 3);
  for (size_t i = 0; i < queues.size(); i++) {
    const std::string& prefix = queues[i].prefix;
    if (event == "set" && key.starts_with(prefix)) return std::make_pair(i, std::string(key));
    if (event == "rename_from" && queues[i].parked && model::IsParkedKey(key, prefix)) {
      // Drops the account ID before the first ':', so "<id>:answer:x" wakes "answer:x". The first
      // queue that matches wins.
      return std::make_pair(i, std::string(key.substr(key.find(':') + 1)));
    }
  }
  return std::nullopt;
}

QueueNotifications::QueueNotifications(base::Redis& redis, uint64_t db, frame::Reporter& reporter,
                                       std::vector<NotifiedQueue> queues)
    : redis_(redis), db_(db), reporter_(reporter), queues_(std::move(queues)) {}

absl::Status QueueNotifications::connecting(const base::Context& ctx) {
  absl::Status st = EnsureKeyspaceEvents(ctx, redis_);
  // The subscribed callback reads this flag for the gauge, so a refusal reports 0 even though
  // listening goes on.
  flagsSet_ = st.ok();
  // Only kServerError is taken as a refusal. Any other error is returned so the connection is
  // tried again.
  if (!st.ok() && base::KindOf(st) == base::ErrorKind::kServerError) {
    // Refused (a managed Redis, a user without +config): listened to all the
    // same, since an operator may have set the flags.
    if (!refusalSaid_) {
      refusalSaid_ = true;
      reporter_.Report(absl::OkStatus(), frame::What::Warns("keyspace notifications are off: leads wait for the scan period",
                     {base::Err(st), base::Str("notify-keyspace-events", kKeyspaceFlags)}));
    }
    return absl::OkStatus();
  }
  return st;  // Redis unreachable: tried again with the connection
}

void QueueNotifications::Start(const base::Context& ctx) {
  std::vector<std::unique_ptr<Waiting>> waiting;
  std::vector<std::jthread> takers;
  for (const auto& q : queues_) {
    // Each Waiting sits behind a unique_ptr, so its address stays put as the vector grows; the
    // taker and listener hold it by reference.
    Waiting& w = *waiting.emplace_back(std::make_unique<Waiting>(ctx));
    takers.emplace_back([&ctx, &w, &q] {
      for (auto keys = w.Take(); !keys.empty(); keys = w.Take()) {
        q.take(ctx, keys, [&w] { return w.TakeWithin(kMoreKeysWait); });
      }
    });
  }
  base::Redis::Listener listener{
      .connecting = [this](const base::Context& c) { return connecting(c); },
      .subscribed = [this] { reporter_.metrics().QueueNotifications(flagsSet_); },
      .messages =
          [&](std::vector<base::Redis::Published>& messages) {
            // Keys are grouped per queue, so each delivery makes at most one Add and one metric
            // update per queue.
            std::vector<std::vector<std::string>> keys(queues_.size());
            for (const auto& m : messages) {
              if (auto wake = Wakes(queues_, m.channel, m.payload)) keys[wake->first].push_back(std::move(wake->second));
            }
            for (size_t i = 0; i < keys.size(); i++) {
              if (keys[i].empty()) continue;
              reporter_.metrics().QueueNotified(QueueLabel(queues_[i].prefix), keys[i].size());
              waiting[i]->Add(keys[i]);
            }
          },
      .lost = [this](const absl::Status&) { reporter_.metrics().QueueNotifications(false); },
  };
  redis_.Listen(ctx, NotificationPatterns(db_, queues_), listener);
  // Listen has returned here, so the gauge goes to 0.
  reporter_.metrics().QueueNotifications(false);
  // Clearing joins each taker here, before `waiting` is destroyed. Each taker returns only after
  // Take gives an empty result once the context is done.
  takers.clear();  // each ends once `ctx` is done and its keys in hand are settled
}

}  // namespace answerwc
