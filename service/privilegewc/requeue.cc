#include "service/privilegewc/requeue.h"

#include "common/model/parked.h"

#include <deque>
#include <string>

#include "base/diag.h"
#include "base/strings.h"

namespace privilegewc {

RequeueWorker::RequeueWorker(RequeueDeps deps, frame::Reporter& reporter)
    : deps_(deps),
      reporter_(reporter),
      job_(deps.Period, [this](const base::Context& ctx) { return resetStaleMessages(ctx); }, reporter) {}

void RequeueWorker::Start(const base::Context& ctx) { job_.Start(ctx); }

absl::Status RequeueWorker::resetStaleMessages(const base::Context& ctx) {
  auto [tick, cancel] = base::WithTimeout(ctx, kRequeueTickBudget);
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
      base::PrintLine("RESET STALE", base::ErrText(over.status()));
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
  auto page = deps_.Redis.Scan(ctx, r.Cursor, prefix + "*", deps_.ScanCount);
  if (!page.ok()) return page.status();
  for (const std::string& key : page->keys) {
    if (!key.starts_with(prefix)) continue;
    // kTargetTaken: an entry written under the queue key meanwhile is in the
    // queue; this one stays parked. kSourceGone: moved back already.
    auto moved = deps_.Redis.RenameNX(ctx, key, key.substr(prefix.size()));
    if (!moved.ok()) return moved.status();
  }
  if (page->cursor == "0") {
    if (absl::Status st = deps_.Requeues.Finish(ctx, r); !st.ok()) return st;
    base::PrintLine("RESET STALE", "<nil>");
    return true;
  }
  auto advanced = deps_.Requeues.Advance(ctx, r, page->cursor);
  if (!advanced.ok()) return advanced.status();
  r.Cursor = page->cursor;
  return !*advanced;
}

}  // namespace privilegewc
