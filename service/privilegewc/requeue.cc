#include "service/privilegewc/requeue.h"

#include "common/model/parked.h"

#include <deque>
#include <string>
#include <string_view>

#include "base/diag.h"
#include "base/diag_lines.h"
#include "base/ticker.h"
#include "base/strings.h"

namespace privilegewc {

RequeueWorker::RequeueWorker(RequeueDeps deps, frame::Reporter& reporter)
    : deps_(deps),
      reporter_(reporter),
      job_(deps.Period, [this](const base::Context& ctx) { return resetStaleMessages(ctx); }, reporter) {}

void RequeueWorker::Start(const base::Context& ctx) {
  if (deps_.Period <= std::chrono::nanoseconds::zero()) {
    job_.Start(ctx);
    return;
  }
  base::Ticker ticker(deps_.Period);
  while (!ctx.Done()) {
    auto [wait, endWait] = base::WithCancel(ctx);
    {
      absl::MutexLock g(&mu_);
      if (woken_) {
        woken_ = false;
        endWait();
      } else {
        endWait_ = endWait;
      }
    }
    // Ended early by a wake: the tick comes now, and the period's next one
    // stays where it was.
    (void)ticker.Wait(wait);
    {
      absl::MutexLock g(&mu_);
      endWait_ = nullptr;
    }
    endWait();
    if (ctx.Done()) break;
    reporter_.Ticked();
    job_.RunOnce(ctx);
  }
}

void RequeueWorker::Wake() {
  absl::MutexLock g(&mu_);
  if (endWait_) {
    endWait_();
    endWait_ = nullptr;
  } else {
    woken_ = true;
  }
}

namespace {

// The run id in the reply to INFO server; empty when it names none.
std::string RunID(const base::RedisReply& info) {
  constexpr std::string_view kField = "run_id:";
  const std::string& text = info.str;
  size_t at = text.find(kField);
  if (at == std::string::npos) return {};
  at += kField.size();
  size_t end = text.find_first_of("\r\n", at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace

absl::Status RequeueWorker::resetStaleMessages(const base::Context& ctx) {
  auto [tick, cancel] = base::WithTimeout(ctx, kRequeueTickBudget);
  if (auto owed = deps_.Requeues.Owed(tick); owed.ok()) {
    reporter_.metrics().MoveBacksOwed(owed->accounts, owed->oldest);
  }
  auto pending = deps_.Requeues.Pending(tick, kRequeueBatch);
  if (!pending.ok()) {
    cancel();
    return ctx.Done() ? absl::OkStatus() : pending.status();
  }
  std::deque<repository::requeue::Requeue> turns(pending->begin(), pending->end());
  absl::Status failed;
  for (int steps = 0; !turns.empty() && !tick.Done() && (deps_.MaxSteps == 0 || steps < deps_.MaxSteps); ++steps) {
    repository::requeue::Requeue r = std::move(turns.front());
    turns.pop_front();
    auto over = step(tick, r);
    if (!over.ok()) {
      // Cut by the tick's budget or a stop: the walk goes on from its last step.
      if (tick.Done()) break;
      // Redis or the database out of reach meets every walk alike: the
      // obligations wait for the next tick.
      base::Print(base::diag::kRequeueReset, base::ErrText(over.status()));
      failed = over.status();
      break;
    }
    if (!*over) turns.push_back(std::move(r));
  }
  cancel();
  return failed;
}

absl::StatusOr<bool> RequeueWorker::step(const base::Context& ctx, repository::requeue::Requeue& r) {
  const std::string prefix = model::ParkedPrefix(r.AccountID);
  // One pipeline, one connection: the run id is that of the server that ran
  // the SCAN.
  auto replies = deps_.Redis.Pipeline(
      ctx, {{"INFO", "server"}, {"SCAN", r.Cursor, "MATCH", prefix + "*", "COUNT", std::to_string(deps_.ScanCount)}});
  for (const auto& reply : replies) {
    if (!reply.ok()) return reply.status();
  }
  const base::RedisReply& scan = *replies[1];
  if (scan.kind != base::RedisReply::Kind::kArray || scan.elements.size() != 2) {
    return absl::InternalError("redis: unexpected reply to SCAN");
  }
  const std::string runID = RunID(*replies[0]);
  base::Redis::ScanPage page;
  page.cursor = scan.elements[0].str;
  for (const base::RedisReply& e : scan.elements[1].elements) page.keys.push_back(e.str);
  // A cursor of another server (Redis restarted, or failed over) passes over
  // keys: the walk starts again from the beginning. The keys this page found
  // are parked keys all the same.
  const bool restart = r.Cursor != "0" && runID != r.RunID;
  if (restart) page.cursor = "0";
  for (const std::string& key : page.keys) {
    if (!key.starts_with(prefix)) continue;
    // kTargetTaken: an entry written under the queue key meanwhile is in the
    // queue; this one stays parked. kSourceGone: moved back already.
    auto moved = deps_.Redis.RenameNX(ctx, key, key.substr(prefix.size()));
    if (!moved.ok()) return moved.status();
  }
  if (page.cursor == "0" && !restart) {
    if (absl::Status st = deps_.Requeues.Finish(ctx, r); !st.ok()) return st;
    base::Print(base::diag::kRequeueReset, "<nil>");
    return true;
  }
  if (restart) {
    base::Print(base::diag::kRequeueWalkRestarted, r.RunID.empty() ? "unknown" : r.RunID,
                    "->", runID + ")");
  }
  auto advanced = deps_.Requeues.Advance(ctx, r, page.cursor, runID);
  if (!advanced.ok()) return advanced.status();
  r.Cursor = page.cursor;
  r.RunID = runID;
  return !*advanced;
}

}  // namespace privilegewc
