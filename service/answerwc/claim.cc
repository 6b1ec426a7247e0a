#include "service/answerwc/claim.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/errors.h"
#include "common/repository/charges/charges.h"
#include "fmt/format.h"

namespace answerwc {

namespace {

using Reply = absl::StatusOr<base::RedisReply>;

// True when no reply was read: the connection failed (error replies come as
// FailedPrecondition).
bool IsUnread(const absl::Status& st) { return !st.ok() && !absl::IsFailedPrecondition(st); }

// The status of a connection failure with the keys whose reply never came.
absl::Status Unread(const absl::Status& st, const std::vector<std::string>& keys) {
  std::string unread;
  for (const auto& k : keys) unread += (unread.empty() ? "" : ", ") + k;
  return base::Annotate(st, "no reply read for " + unread);
}

// Reads the first ARGV[4] keys, claimed values, in key order, while they fit
// in ARGV[3] bytes, each only when it is at most ARGV[1] bytes long. For each:
// its value; {its length} when it is within the limit but no longer fits; {its
// length, its first ARGV[2] bytes} (ARGV[2] >= 1) when it is over the limit;
// nil when the key is gone or holds no text (the caller tells which). No reply
// holds more than ARGV[3] bytes of values and ARGV[2] bytes of each longer
// one. The keys after them, progress keys (this service's own short texts),
// are read as they are; nil when missing.
constexpr char kReadScript[] = R"lua(
local limit, room, values = tonumber(ARGV[1]), tonumber(ARGV[3]), tonumber(ARGV[4])
local out = {}
for i, key in ipairs(KEYS) do
  local n = redis.pcall('STRLEN', key)
  if i > values then
    out[i] = type(n) == 'number' and n > 0 and redis.call('GET', key)
  elseif type(n) ~= 'number' or (n == 0 and redis.call('EXISTS', key) == 0) then
    out[i] = false
  elseif n > limit then
    out[i] = {n, redis.call('GETRANGE', key, 0, tonumber(ARGV[2]) - 1)}
  elseif n > room then
    out[i] = {n}
  else
    out[i] = redis.call('GET', key)
    room = room - n
  end
end
return out
)lua";

}  // namespace

Claims::Claims(base::Redis& redis, const Instance& instance, frame::Reporter& reporter, std::string message,
               std::string queue, std::chrono::milliseconds deadLetterTTL, bool progress)
    : redis_(redis),
      instance_(instance),
      reporter_(reporter),
      message_(std::move(message)),
      queue_(std::move(queue)),
      deadLetterTTL_(deadLetterTTL),
      progress_(progress) {}

std::optional<std::string> Claims::progressOf(base::RedisReply& values, size_t i, size_t n) const {
  if (!progress_ || values.elements.size() != 2 * n) return std::nullopt;
  base::RedisReply& p = values.elements[n + i];
  if (p.kind != base::RedisReply::Kind::kString) return std::nullopt;
  return std::move(p.str);
}

absl::Status Claims::WriteDeadLetter(const std::string& queueKey, const std::optional<std::string>& value,
                                     std::string_view reason) {
  return answerwc::WriteDeadLetter(redis_, deadLetterTTL_, queueKey, value, reason);
}

absl::Status Claims::WriteDeadLetterOfPrefix(const std::string& queueKey, const std::string& prefix,
                                             int64_t length, std::string_view reason) {
  return answerwc::WriteDeadLetterOfPrefix(redis_, deadLetterTTL_, queueKey, prefix, length, reason);
}

Claims::~Claims() { Flush(); }

void Claims::reportFailure(const base::Context& ctx, const absl::Status& st) {
  // Stopped before the pipeline went out: nothing was taken, nothing to say.
  if (ctx.Done() && base::IsContextError(st)) return;
  reporter_.Report(st, frame::What::Says(message_));
}

void Claims::dropClaim(const absl::Status& dead, const std::string& claimKey) {
  if (!dead.ok()) return;  // the claim stays, for this instance's next scan
  auto [bounded, cancel] = base::WithTimeout(base::Context::Background(), kWriteBackTimeout);
  redis_.Do(bounded, {"DEL", claimKey}).IgnoreError();
  cancel();
  reporter_.metrics().QueueEntry(queue_, frame::EntryOutcome::kDropped);
}

void Claims::dropNonText(const std::string& claimKey) {
  // STRLEN, not GET: should the key hold text after all, it is not read here.
  auto [bounded, cancel] = base::WithTimeout(base::Context::Background(), kWriteBackTimeout);
  auto v = redis_.Do(bounded, {"STRLEN", claimKey});
  cancel();
  if (!v.ok() && base::IsWrongType(v.status())) {
    reporter_.Report(v.status(), frame::What::Says(message_));
    auto c = Instance::ParseClaimKey(claimKey);
    dropClaim(WriteDeadLetter(c ? c->queueKey : claimKey, std::nullopt,
                              message_ + ": " + std::string(v.status().message())),
              claimKey);
  }
  // Any other answer: the claim is gone, or waits for a later scan.
}

void Claims::dropTooLong(const std::string& claimKey, const std::string& queueKey, int64_t length,
                         const std::string& prefix) {
  const absl::Status err = base::WithKind(
      absl::InvalidArgumentError(fmt::format("queued value of {} bytes is over the limit of {} bytes", length,
                                             instance_.valueLimit())),
      base::ErrorKind::kBadData);
  reporter_.Report(err, frame::What::Says(message_));
  dropClaim(WriteDeadLetterOfPrefix(queueKey, prefix, length, message_ + ": " + std::string(err.message())),
            claimKey);
}

std::vector<std::string> Claims::readCommand(const std::vector<std::string>& claimKeys,
                                             const std::vector<std::string>& queueKeys, size_t room) const {
  const size_t limit = instance_.valueLimit();
  const bool progress = progress_ && !queueKeys.empty();
  std::vector<std::string> cmd{"EVAL", kReadScript,
                               std::to_string(claimKeys.size() + (progress ? queueKeys.size() : 0))};
  cmd.insert(cmd.end(), claimKeys.begin(), claimKeys.end());
  if (progress) {
    for (const auto& k : queueKeys) cmd.push_back(ProgressKey(k));
  }
  cmd.push_back(std::to_string(limit));
  cmd.push_back(std::to_string(std::max<size_t>(1, std::min(kDeadLetterValuePrefix, limit))));
  cmd.push_back(std::to_string(room));
  cmd.push_back(std::to_string(claimKeys.size()));
  return cmd;
}

void Claims::sortOut(base::RedisReply& v, const std::string& claimKey, Entry e,
                     Read& read) {
  using Kind = base::RedisReply::Kind;
  const bool length = v.kind == Kind::kArray && !v.elements.empty() && v.elements[0].kind == Kind::kInteger;
  if (v.kind == Kind::kString) {
    e.value = std::move(v.str);
    read.bytes += e.value.size();
    read.ready.push_back(std::move(e));
  } else if (length && v.elements.size() == 2) {
    dropTooLong(claimKey, e.key, v.elements[0].integer, v.elements[1].str);
  } else if (length && v.elements.size() == 1 && v.elements[0].integer >= 0) {
    read.deferred.push_back(
        Deferred{.claimKey = claimKey, .entry = std::move(e), .length = static_cast<size_t>(v.elements[0].integer)});
  } else {
    dropNonText(claimKey);
  }
}

void Claims::handOn(const base::Context& ctx, Read& read, size_t room, const std::function<void(Entry e)>& take) {
  ValueBudget& budget = instance_.budget();
  // The room the values did not fill goes back before any entry is handed on
  // (`take` may wait for a lane).
  budget.Give(room - std::min(room, read.bytes));
  for (Entry& e : read.ready) take(std::move(e));
  for (Deferred& d : read.deferred) {
    if (!budget.Take(ctx, d.length)) {
      // Stopped: back to its queue key, like an entry claimed but not started.
      PutBack(d.claimKey, d.entry).IgnoreError();
      continue;
    }
    // Its progress came with the first read.
    auto v = redis_.Do(ctx, readCommand({d.claimKey}, {}, d.length));
    if (!v.ok() || v->elements.size() != 1) {
      budget.Give(d.length);
      // The claim stays, for this instance's next scan.
      reportFailure(ctx, IsUnread(v.status()) ? Unread(v.status(), {d.entry.key}) : v.status());
      continue;
    }
    Read one;
    sortOut(v->elements[0], d.claimKey, std::move(d.entry), one);
    // Grown meanwhile past what was taken: it stays, for this instance's next scan.
    budget.Give(d.length - std::min(d.length, one.bytes));
    for (Entry& e : one.ready) take(std::move(e));
  }
}

void Claims::read(const base::Context& ctx, const std::vector<std::string>& claimKeys,
                  const std::vector<Entry>& entries, const std::function<void(Entry e)>& take) {
  // A batch at a time: `take` hands each entry to a lane, waiting while they
  // are all busy, so no more than a batch of values waits here.
  for (size_t from = 0; from < claimKeys.size(); from += kClaimBatch) {
    const size_t n = std::min(kClaimBatch, claimKeys.size() - from);
    const std::vector<std::string> batch(claimKeys.begin() + static_cast<ptrdiff_t>(from),
                                         claimKeys.begin() + static_cast<ptrdiff_t>(from + n));
    std::vector<std::string> queueKeys;
    for (size_t i = 0; i < n; i++) queueKeys.push_back(entries[from + i].key);
    const size_t room = instance_.budget().TakeFree(instance_.valueLimit());
    auto values = redis_.Do(ctx, readCommand(batch, queueKeys, room));
    if (!values.ok() || values->elements.size() != (progress_ ? 2 : 1) * n) {
      instance_.budget().Give(room);
      reportFailure(ctx, IsUnread(values.status()) ? Unread(values.status(), batch) : values.status());
      return;
    }
    Read got;
    for (size_t i = 0; i < n; i++) {
      Entry e = entries[from + i];
      e.progress = progressOf(*values, i, n);
      sortOut(values->elements[i], batch[i], std::move(e), got);
    }
    handOn(ctx, got, room, take);
  }
}

std::vector<std::string> Claims::RecoverGone(const base::Context& ctx,
                                             const std::vector<std::pair<std::string, Instance::ClaimOf>>& found,
                                             GoneInstances& gone) {
  // The instances not asked about yet in this walk.
  std::vector<std::string> ask;
  for (const auto& [key, c] : found) {
    if (c.instance != instance_.id() && !gone.contains(c.instance) &&
        std::find(ask.begin(), ask.end(), c.instance) == ask.end()) {
      ask.push_back(c.instance);
    }
  }
  if (!ask.empty()) {
    std::vector<std::vector<std::string>> cmds;
    for (const auto& id : ask) cmds.push_back({"EXISTS", kHeartbeatKeyPrefix + id});
    auto replies = redis_.Pipeline(ctx, cmds);
    bool failed = false;
    for (size_t i = 0; i < ask.size(); i++) {
      if (!failed && !replies[i].ok()) {
        reportFailure(ctx, replies[i].status());
        failed = true;
      }
      gone[ask[i]] = !failed && replies[i]->integer == 0;
    }
  }

  // The claims of the gone go back to their queue keys.
  std::vector<std::vector<std::string>> moves;
  std::vector<std::string> keys;
  for (const auto& [key, c] : found) {
    if (c.instance == instance_.id() || !gone[c.instance]) continue;
    moves.push_back({"RENAMENX", key, c.queueKey});
    keys.push_back(c.queueKey);
  }
  std::vector<std::string> back;
  if (moves.empty()) return back;
  auto replies = redis_.Pipeline(ctx, moves);
  for (size_t i = 0; i < moves.size(); i++) {
    auto r = base::MovedOf(replies[i]);
    if (r.ok()) {
      if (*r == base::Moved::kMoved) back.push_back(keys[i]);
      continue;
    }
    reportFailure(ctx, r.status());
    if (IsUnread(r.status())) break;
  }
  return back;
}

void Claims::RecoverOwn(const base::Context& ctx, const std::vector<std::string>& claimKeys,
                        const std::function<void(Entry e)>& take) {
  std::vector<std::string> mine;
  std::vector<Entry> entries;
  for (const auto& key : claimKeys) {
    auto c = Instance::ParseClaimKey(key);
    if (!c || c->instance != instance_.id() || !claimed_.insert(c->queueKey).second) continue;
    mine.push_back(key);
    entries.push_back(Entry{.key = c->queueKey, .charged = c->charged});
  }
  read(ctx, mine, entries, take);
}

bool Claims::Take(const base::Context& ctx, const std::vector<std::string>& keys,
                  const std::function<void(Entry e)>& take) {
  std::vector<std::string> released;
  {
    absl::MutexLock lock(&mu_);
    released.swap(released_);
  }
  std::vector<std::vector<std::string>> cmds;
  if (!released.empty()) {
    cmds.push_back({"DEL"});
    cmds.back().insert(cmds.back().end(), released.begin(), released.end());
  }
  const size_t first = cmds.size();
  std::vector<std::string> claimKeys;
  for (const auto& k : keys) {
    claimKeys.push_back(instance_.ClaimKey(k, false));
    cmds.push_back({"RENAMENX", k, claimKeys.back()});
  }
  // As many of the values as fit in the budget's bytes free now, up to the
  // longest value allowed; handOn reads the others one by one.
  const size_t room = instance_.budget().TakeFree(instance_.valueLimit());
  cmds.push_back(readCommand(claimKeys, keys, room));

  std::vector<Reply> replies = redis_.Pipeline(ctx, cmds);
  if (!released.empty() && !replies[0].ok()) {
    // Deleted with a later pipeline, or by Flush; except a claim key that this
    // pipeline claims again (its queue key was written again meanwhile): when
    // only the replies were lost, it holds the new entry now. It stays, for
    // this instance's next scan (at worst the done entry is handled once more).
    std::erase_if(released, [&](const std::string& k) {
      return std::find(claimKeys.begin(), claimKeys.end(), k) != claimKeys.end();
    });
    absl::MutexLock lock(&mu_);
    released_.insert(released_.end(), released.begin(), released.end());
  }

  bool connected = true;
  std::vector<std::string> unread;
  std::vector<size_t> claimed;
  absl::Status lost;
  for (size_t j = 0; j < keys.size(); j++) {
    auto r = base::MovedOf(replies[first + j]);
    if (r.ok()) {
      if (*r == base::Moved::kMoved) {
        claimed.push_back(j);
        claimed_.insert(keys[j]);
      }
    } else if (!IsUnread(r.status())) {
      reporter_.Report(r.status(), frame::What::Says(message_));
    } else {
      if (connected) lost = r.status();
      connected = false;
      unread.push_back(keys[j]);
    }
  }
  Reply& values = replies.back();
  const bool valuesRead = values.ok() && values->elements.size() == (progress_ ? 2 : 1) * keys.size();
  if (!values.ok() && connected) {
    if (IsUnread(values.status())) {
      connected = false;
      lost = values.status();
    } else {
      reporter_.Report(values.status(), frame::What::Says(message_));
    }
  }
  Read got;
  for (size_t j : claimed) {
    if (!valuesRead) {
      unread.push_back(keys[j]);  // claimed, value not read: a later scan handles it
      continue;
    }
    sortOut(values->elements[j], claimKeys[j],
            Entry{.key = keys[j], .progress = progressOf(*values, j, keys.size())}, got);
  }
  handOn(ctx, got, room, take);
  if (!connected) {
    // Stopped before the pipeline went out: nothing was taken, nothing to say.
    if (!(ctx.Done() && base::IsContextError(lost))) reporter_.Report(Unread(lost, unread), frame::What::Says(message_));
  }
  return connected;
}

void Claims::Release(std::string claimKey) {
  absl::MutexLock lock(&mu_);
  released_.push_back(std::move(claimKey));
}

absl::Status Claims::PutBack(const std::string& claimKey, const Entry& e) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWriteBackTimeout);
  auto r = redis_.RenameNX(ctx, claimKey, e.key);
  cancel();
  // Taken: the key was written again meanwhile; the claim waits for this
  // instance's next scan. Gone: another instance recovered it.
  return r.status();
}

void Claims::Flush() {
  std::vector<std::string> released;
  {
    absl::MutexLock lock(&mu_);
    released.swap(released_);
  }
  if (released.empty()) return;
  std::vector<std::string> cmd{"DEL"};
  cmd.insert(cmd.end(), released.begin(), released.end());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWriteBackTimeout);
  // On failure the claims stay: the next scan handles them again.
  redis_.Do(ctx, cmd).IgnoreError();
  cancel();
}

const std::string& Claim::digest() {
  if (digest_.empty()) digest_ = repository::charges::DigestOf(entry_.value);
  return digest_;
}

Progress Claim::progress() {
  if (!entry_.progress) return Progress{};
  return ParseProgress(*entry_.progress, digest());
}

std::set<int64_t> Claim::DoneTargets() { return progress().targets; }

absl::Status Claim::SaveDoneTargets(const std::set<int64_t>& done) {
  Progress p = progress();
  p.targets = done;
  return SaveProgress(p);
}

absl::Status Claim::SaveProgress(const Progress& progress) {
  const std::string text = ProgressText(progress, digest());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWriteBackTimeout);
  auto r = claims_.redis().Do(ctx, {"SET", ProgressKey(entry_.key), text, "PX",
                                    std::to_string(std::chrono::milliseconds(kProgressTTL).count())});
  cancel();
  if (r.ok()) entry_.progress = text;
  return r.status();
}

absl::Status Claim::MoveTo(const std::string& key) {
  if (settled_) return absl::OkStatus();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWriteBackTimeout);
  absl::Status st = claims_.redis().Rename(ctx, claimKey_, key);
  cancel();
  if (st.ok()) settled_ = true;
  return st;
}

void Claim::release() {
  claims_.Release(claimKey_);
  // Its progress goes with it.
  if (entry_.progress) claims_.Release(ProgressKey(entry_.key));
}

Disposition Claim::Drop(std::string_view message, const absl::Status& why) {
  dropReason_ = why.ok() ? std::string(message) : std::string(message) + ": " + std::string(why.message());
  return Disposition::kDrop;
}

void Claim::Settle(Disposition d, frame::Reporter* reporter) {
  if (settled_) return;
  settled_ = true;
  absl::Status st;
  switch (d) {
    case Disposition::kKeep:
      st = claims_.PutBack(claimKey_, entry_);
      break;
    case Disposition::kDrop:
      st = claims_.WriteDeadLetter(entry_.key, entry_.value, dropReason_.empty() ? "dropped" : dropReason_);
      if (st.ok()) release();
      break;
    case Disposition::kDelivered:
    case Disposition::kParked:
    case Disposition::kDone:
      release();
      break;
  }
  if (reporter != nullptr) reporter->Report(st, frame::What::Says(base::diag::kRedisWriteFailed));
}

}  // namespace answerwc
