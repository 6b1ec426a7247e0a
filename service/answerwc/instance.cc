/*
 * Names this process on the shared Redis queues and keeps its heartbeat key alive while any scan
 * holds a queue. Start waits its turn on the queue, writes the heartbeat once under mu_, and
 * starts the refresher thread, which rewrites the key every refresh. Each Hold's destructor calls
 * release, and the last one stops the refresher and deletes the key. lastBeat_ notes when the last
 * successful write was sent, and Alive() measures against it.
 */
#include "service/answerwc/instance.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/uuid.h"

namespace answerwc {

namespace {

int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(base::Clock::now().time_since_epoch()).count();
}

}  // namespace

Instance::Instance(base::Redis& redis, std::string id, HeartbeatTimes times, size_t valueLimit)
    : redis_(redis),
      id_(id.empty() ? base::NewUUID() : std::move(id)),
      times_(times),
      valueLimit_(valueLimit),
      budget_(ValueBudgetFor(valueLimit)) {}

Instance::~Instance() {
  absl::MutexLock lock(&mu_);
  refresher_ = std::jthread();  // no scan may outlive the instance; stops a refresher all the same
}

std::string Instance::ClaimKey(std::string_view queueKey, bool charged) const {
  std::string key = kClaimKeyPrefix + id_ + ":";
  if (charged) key += kChargedMark;
  key += queueKey;
  return key;
}

// Takes the instance id up to the first colon, then an optional "charged:" mark. For example,
// "zarvo-claim:ab:charged:answer:7" gives instance "ab", charged, and queue key "answer:7". An
// empty id or an empty queue key gives none.
std::optional<Instance::ClaimOf> Instance::ParseClaimKey(std::string_view key) {
  const std::string_view prefix = kClaimKeyPrefix;
  if (!key.starts_with(prefix)) return std::nullopt;
  key.remove_prefix(prefix.size());
  const size_t colon = key.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  ClaimOf c;
  c.instance = std::string(key.substr(0, colon));
  key.remove_prefix(colon + 1);
  if (key.starts_with(kChargedMark)) {
    c.charged = true;
    key.remove_prefix(std::string_view(kChargedMark).size());
  }
  if (key.empty()) return std::nullopt;
  c.queueKey = std::string(key);
  return c;
}

absl::Status Instance::beat() {
  // Taken before the write is sent, so Alive() counts from the earliest moment the key's expiry
  // could have begun.
  const int64_t sentAt = SteadyNow();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), times_.refresh);
  const auto expiryMs = std::to_string(times_.expiry.count());
  absl::Status st = redis_.Do(ctx, {"SET", HeartbeatKey(), "1", "PX", expiryMs}).status();
  cancel();
  if (st.ok()) lastBeat_.store(sentAt);
  return st;
}

bool Instance::Alive() const {
  // With the defaults (15s expiry, 3s refresh), a beat sent 11s ago still counts and one sent 12s
  // ago does not.
  const auto since = std::chrono::nanoseconds(SteadyNow() - lastBeat_.load());
  return since < times_.expiry - times_.refresh;
}

void Instance::refresh(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  for (;;) {
    cv.wait_for(lk, stop, times_.refresh, [] { return false; });
    if (stop.stop_requested()) return;
    beat().IgnoreError();  // Alive() tells the scans when the heartbeat may have lapsed
  }
}

absl::StatusOr<std::unique_ptr<Instance::Hold>> Instance::Start(const std::string& queue) {
  absl::MutexLock lock(&mu_);
  while (scanning_.contains(queue)) turns_.Wait(&mu_);
  if (absl::Status st = beat(); !st.ok()) return st;
  scanning_.insert(queue);
  if (!refresher_.joinable()) refresher_ = std::jthread([this](std::stop_token stop) { refresh(stop); });
  return std::make_unique<Hold>(this, queue);
}

void Instance::release(const std::string& queue) {
  absl::MutexLock lock(&mu_);
  scanning_.erase(queue);
  turns_.SignalAll();
  if (!scanning_.empty()) return;
  // Stopping the refresher first keeps it from writing the key again after the DEL below.
  refresher_ = std::jthread();  // stops and joins it
  // Nothing is in hand any more: whatever claim is left over may be recovered
  // by any instance at once.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), times_.refresh);
  redis_.Do(ctx, {"DEL", HeartbeatKey()}).IgnoreError();
  cancel();
  lastBeat_.store(0);
}

}  // namespace answerwc
