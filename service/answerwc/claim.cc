#include "service/answerwc/claim.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "absl/strings/escaping.h"
#include "common/repository/charges/charges.h"
#include "nlohmann/json.hpp"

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
  return absl::Status(st.code(), std::string(st.message()) + "; no reply read for " + unread);
}

// The time now as RFC 3339 in UTC, to the second.
std::string NowRFC3339() {
  const time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  struct tm tm {};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool IsUTF8(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

std::string ProgressKey(std::string_view queueKey) { return kProgressKeyPrefix + std::string(queueKey); }

Claims::Claims(base::Redis& redis, const Instance& instance, frame::Reporter& reporter, std::string message,
               std::string queue, std::chrono::milliseconds deadLetterTTL, bool progress)
    : redis_(redis),
      instance_(instance),
      reporter_(reporter),
      message_(std::move(message)),
      queue_(std::move(queue)),
      deadLetterTTL_(deadLetterTTL),
      progress_(progress) {}

std::vector<std::string> Claims::valuesCommand(const std::vector<std::string>& claimKeys,
                                               const std::vector<std::string>& queueKeys) const {
  std::vector<std::string> cmd{"MGET"};
  cmd.insert(cmd.end(), claimKeys.begin(), claimKeys.end());
  if (progress_) {
    for (const auto& k : queueKeys) cmd.push_back(ProgressKey(k));
  }
  return cmd;
}

std::optional<std::string> Claims::progressOf(base::RedisReply& values, size_t i, size_t n) const {
  if (!progress_ || values.elements.size() != 2 * n) return std::nullopt;
  base::RedisReply& p = values.elements[n + i];
  if (p.kind != base::RedisReply::Kind::kString) return std::nullopt;
  return std::move(p.str);
}

absl::Status Claims::WriteDeadLetter(const std::string& queueKey, const std::optional<std::string>& value,
                                     std::string_view reason) {
  if (deadLetterTTL_ <= std::chrono::milliseconds::zero()) return absl::OkStatus();
  nlohmann::json letter = {{"key", queueKey}, {"reason", reason}, {"time", NowRFC3339()}};
  if (!value) {
    letter["value"] = nullptr;
  } else if (IsUTF8(*value)) {
    letter["value"] = *value;
  } else {
    letter["value_base64"] = absl::Base64Escape(*value);
  }
  // The queue key and the reason may hold anything: kept readable, never refused.
  const std::string text = letter.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWriteBackTimeout);
  auto r = redis_.Do(ctx, {"SET", kDeadLetterPrefix + queueKey, text, "PX", std::to_string(deadLetterTTL_.count())});
  cancel();
  return r.status();
}

Claims::~Claims() { Flush(); }

void Claims::reportFailure(const base::Context& ctx, const absl::Status& st) {
  // Stopped before the pipeline went out: nothing was taken, nothing to say.
  if (ctx.Done() && base::IsContextError(st)) return;
  reporter_.Report(ctx, st, message_);
}

void Claims::dropNonText(const base::Context& ctx, const std::string& claimKey) {
  auto [bounded, cancel] = base::WithTimeout(base::Context::Background(), kWriteBackTimeout);
  auto v = redis_.Get(bounded, claimKey);
  if (!v.ok() && base::IsWrongType(v.status())) {
    reporter_.Report(ctx, v.status(), message_);
    auto c = Instance::ParseClaimKey(claimKey);
    absl::Status dead = WriteDeadLetter(c ? c->queueKey : claimKey, std::nullopt,
                                        message_ + ": " + std::string(v.status().message()));
    // Without its dead letter the claim stays, for this instance's next scan.
    if (dead.ok()) {
      redis_.Do(bounded, {"DEL", claimKey}).IgnoreError();
      reporter_.metrics().QueueEntry(queue_, frame::EntryOutcome::kDropped);
    }
  }
  cancel();
  // Any other answer: the claim is gone, or waits for a later scan.
}

void Claims::read(const base::Context& ctx, const std::vector<std::string>& claimKeys,
                  const std::vector<Entry>& entries, const std::function<void(Entry e)>& take) {
  if (claimKeys.empty()) return;
  std::vector<std::string> queueKeys;
  for (const auto& e : entries) queueKeys.push_back(e.key);
  auto values = redis_.Do(ctx, valuesCommand(claimKeys, queueKeys));
  const size_t expected = progress_ ? 2 * claimKeys.size() : claimKeys.size();
  if (!values.ok() || values->elements.size() != expected) {
    reportFailure(ctx, IsUnread(values.status()) ? Unread(values.status(), claimKeys) : values.status());
    return;
  }
  for (size_t i = 0; i < claimKeys.size(); i++) {
    base::RedisReply& v = values->elements[i];
    if (v.kind != base::RedisReply::Kind::kString) {
      dropNonText(ctx, claimKeys[i]);
      continue;
    }
    Entry e = entries[i];
    e.value = std::move(v.str);
    e.progress = progressOf(*values, i, claimKeys.size());
    take(std::move(e));
  }
}

absl::Status Claims::Recover(const base::Context& ctx, std::string_view prefix,
                             const std::function<void(Entry e)>& take) {
  // The claims on this queue, of every instance.
  std::vector<std::pair<std::string, Instance::ClaimOf>> found;
  const std::string pattern = std::string(kClaimKeyPrefix) + "*" + std::string(prefix) + "*";
  std::string cursor = "0";
  do {
    auto page = redis_.Scan(ctx, cursor, pattern, kScanCount);
    if (!page.ok()) return page.status();
    cursor = page->cursor;
    for (auto& key : page->keys) {
      auto c = Instance::ParseClaimKey(key);
      if (c && c->queueKey.starts_with(prefix)) found.emplace_back(std::move(key), *std::move(c));
    }
  } while (cursor != "0");
  if (found.empty()) return absl::OkStatus();

  // Whose heartbeat is gone. An instance whose heartbeat cannot be read counts as alive.
  std::vector<std::string> others;
  for (const auto& [key, c] : found) {
    if (c.instance != instance_.id() && std::find(others.begin(), others.end(), c.instance) == others.end()) {
      others.push_back(c.instance);
    }
  }
  std::set<std::string> gone;
  if (!others.empty()) {
    std::vector<std::vector<std::string>> cmds;
    for (const auto& id : others) cmds.push_back({"EXISTS", kHeartbeatKeyPrefix + id});
    auto replies = redis_.Pipeline(ctx, cmds);
    for (size_t i = 0; i < others.size(); i++) {
      if (!replies[i].ok()) {
        reportFailure(ctx, replies[i].status());
        break;
      }
      if (replies[i]->integer == 0) gone.insert(others[i]);
    }
  }

  // The claims of the gone go back to their queue keys; this instance's own
  // are read where they lie.
  std::vector<std::vector<std::string>> moves;
  std::vector<std::string> mine;
  std::vector<Entry> mineEntries;
  for (const auto& [key, c] : found) {
    if (c.instance == instance_.id()) {
      mine.push_back(key);
      mineEntries.push_back(Entry{.key = c.queueKey, .charged = c.charged});
    } else if (gone.contains(c.instance)) {
      moves.push_back({"RENAMENX", key, c.queueKey});
    }
  }
  if (!moves.empty()) {
    auto replies = redis_.Pipeline(ctx, moves);
    for (size_t i = 0; i < moves.size(); i++) {
      auto r = base::MovedOf(replies[i]);
      if (!r.ok()) {
        reportFailure(ctx, r.status());
        if (IsUnread(r.status())) break;
      }
    }
  }
  read(ctx, mine, mineEntries, take);
  return absl::OkStatus();
}

bool Claims::Take(const base::Context& ctx, const std::vector<std::string>& keys,
                  const std::function<void(Entry e)>& take) {
  std::vector<std::string> released;
  {
    std::lock_guard lk(mu_);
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
  cmds.push_back(valuesCommand(claimKeys, keys));

  std::vector<Reply> replies = redis_.Pipeline(ctx, cmds);
  if (!released.empty() && !replies[0].ok()) {
    // Deleted with a later pipeline, or by Flush; except a claim key that this
    // pipeline claims again (its queue key was written again meanwhile): when
    // only the replies were lost, it holds the new entry now. It stays, for
    // this instance's next scan (at worst the done entry is handled once more).
    std::erase_if(released, [&](const std::string& k) {
      return std::find(claimKeys.begin(), claimKeys.end(), k) != claimKeys.end();
    });
    std::lock_guard lk(mu_);
    released_.insert(released_.end(), released.begin(), released.end());
  }

  bool connected = true;
  std::vector<std::string> unread;
  std::vector<size_t> claimed;
  absl::Status lost;
  for (size_t j = 0; j < keys.size(); j++) {
    auto r = base::MovedOf(replies[first + j]);
    if (r.ok()) {
      if (*r == base::Moved::kMoved) claimed.push_back(j);
    } else if (!IsUnread(r.status())) {
      reporter_.Report(ctx, r.status(), message_);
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
      reporter_.Report(ctx, values.status(), message_);
    }
  }
  for (size_t j : claimed) {
    if (!valuesRead) {
      unread.push_back(keys[j]);  // claimed, value not read: a later scan handles it
      continue;
    }
    base::RedisReply& v = values->elements[j];
    if (v.kind != base::RedisReply::Kind::kString) {
      dropNonText(ctx, claimKeys[j]);
      continue;
    }
    take(Entry{.key = keys[j], .value = std::move(v.str), .progress = progressOf(*values, j, keys.size())});
  }
  if (!connected) {
    // Stopped before the pipeline went out: nothing was taken, nothing to say.
    if (!(ctx.Done() && base::IsContextError(lost))) reporter_.Report(ctx, Unread(lost, unread), message_);
  }
  return connected;
}

void Claims::Release(std::string claimKey) {
  std::lock_guard lk(mu_);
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
    std::lock_guard lk(mu_);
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

std::set<int64_t> Claim::DoneTargets() {
  std::set<int64_t> done;
  if (!entry_.progress) return done;
  // Progress of another value once under the same key, or unreadable: none.
  nlohmann::json p = nlohmann::json::parse(*entry_.progress, nullptr, /*allow_exceptions=*/false);
  if (!p.is_object() || p.value("digest", "") != digest()) return done;
  auto targets = p.find("targets");
  if (targets == p.end() || !targets->is_array()) return done;
  for (const auto& t : *targets) {
    if (t.is_number_integer()) done.insert(t.get<int64_t>());
  }
  return done;
}

absl::Status Claim::SaveDoneTargets(const std::set<int64_t>& done) {
  const nlohmann::json p = {{"digest", digest()}, {"targets", done}};
  const std::string text = p.dump();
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

void Claim::Settle(Disposition d, const base::Context* ctx, frame::Reporter* reporter) {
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
  if (reporter != nullptr && ctx != nullptr) reporter->Report(*ctx, st, "Error setting redis value");
}

}  // namespace answerwc
