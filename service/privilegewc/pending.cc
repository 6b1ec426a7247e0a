#include "service/privilegewc/pending.h"

#include "base/diag.h"
#include "base/diag_lines.h"
#include "base/errors.h"
#include "service/privilegewc/grant.h"
#include "service/privilegewc/text.h"

namespace privilegewc {

PendingPurchaseWorker::PendingPurchaseWorker(PendingPurchaseDeps deps, frame::Reporter& reporter)
    : deps_(deps),
      reporter_(reporter),
      dayBased_(DayBasedIDs()),
      job_(deps.Period, [this](const base::Context& ctx) { return applyPending(ctx); }, reporter) {}

void PendingPurchaseWorker::Start(const base::Context& ctx) { job_.Start(ctx); }

absl::Status PendingPurchaseWorker::applyPending(const base::Context& ctx) {
  auto ready = deps_.Pending.Ready(ctx, kPendingPurchaseBatch);
  if (!ready.ok()) return ctx.Done() ? absl::OkStatus() : ready.status();
  using repository::account::AccountRepository;
  for (const repository::pending::PendingPurchase& p : *ready) {
    if (ctx.Done()) return absl::OkStatus();  // the rest waits for the next start
    bool granted = false, lookupFailed = false;
    absl::Status st = deps_.Accounts.WithTx(ctx, [&](AccountRepository& tx) -> absl::Status {
      // One writer per account: its lock first, as the tariff consumer takes
      // it, and the account read under it.
      auto account = tx.LockAccountOfUser(ctx, p.UserID);
      if (!account.ok()) {
        lookupFailed = true;
        return account.status();
      }
      auto taken = tx.TakePendingPurchase(ctx, p.From);
      if (!taken.ok()) return taken.status();
      if (!*taken) return absl::OkStatus();  // granted by another transaction
      granted = true;
      return GrantPrivileges(ctx, tx, *account, p.Privileges, dayBased_);
    });
    if (lookupFailed) {
      reporter_.Report(st, frame::What::Queued());
      continue;
    }
    if (!st.ok()) {
      // Kept either way: an outside failure is tried again next tick; data the
      // database refuses stays for an operator, reported at each tick.
      base::Print(base::diag::kPendingFailed, p.UserID.Value(), "partition", p.From.Partition, "offset",
                      p.From.Offset, ErrText(st));
      if (!(ctx.Done() && base::IsContextError(st))) reporter_.Report(st, frame::What::Queued());
      continue;
    }
    if (!granted) continue;
    base::Print(base::diag::kPendingApplied, p.UserID.Value(), "partition", p.From.Partition, "offset",
                    p.From.Offset, FormatPrivileges(p.Privileges));
    reporter_.metrics().Purchase(frame::PurchaseOutcome::kApplied);
  }
  auto stats = deps_.Pending.Count(ctx);
  if (!stats.ok()) return ctx.Done() ? absl::OkStatus() : stats.status();
  reporter_.metrics().PendingPurchases(stats->Count, stats->OldestAgeSeconds);
  return absl::OkStatus();
}

}  // namespace privilegewc
