#include "service/privilegewc/check_worker.h"

#include "base/diag.h"
#include "base/diag_lines.h"
#include "fmt/format.h"

namespace privilegewc {

CheckWorker::CheckWorker(Deps deps, frame::Reporter& reporter)
    : privilegeDAL(deps.PrivilegeDAL),
      privilegeIDsDays(std::move(deps.PrivilegeIDsDays)),
      privilegeIDsCount(std::move(deps.PrivilegeIDsCount)),
      customerClient(deps.CustomerClient),
      reporter(reporter),
      job(deps.TickerInterval,
          [this](const base::Context& ctx) {
            deleteExpired(ctx);
            return absl::OkStatus();
          },
          reporter) {}

void CheckWorker::Start(const base::Context& ctx) {
  job.Start(ctx);
  base::Print(base::diag::kExpiryStopped);
}

void CheckWorker::deleteExpired(const base::Context& ctx) {
  struct Collected {
    model::ExpiredPrivileges entry;
    bool dayBased;
  };
  std::vector<Collected> collected;
  auto collect = [&](const std::vector<std::string>& ids, bool dayBased) {
    for (const std::string& id : ids) {
      auto rows = dayBased ? privilegeDAL.GetExpired(ctx, id) : privilegeDAL.GetExpiredCount(ctx, id);
      if (!rows.ok()) {
        reporter.Report(rows.status(), frame::What::Queued());
        continue;
      }
      for (auto& r : *rows) collected.push_back({std::move(r), dayBased});
    }
  };
  collect(privilegeIDsDays, true);
  collect(privilegeIDsCount, false);

  std::vector<customer_clients::InsertHistoryDeps> history;
  for (const Collected& c : collected) {
    if (ctx.Done()) break;  // stopping: the rest is found again by the next start
    // Deleted only while still expired: a top-up since the collection keeps
    // it. The account's lock first, as every writer of its privilege rows.
    bool deleted = false;
    absl::Status st = privilegeDAL.WithTx(ctx, [&](repository::account::AccountRepository& tx) -> absl::Status {
      if (absl::Status locked = tx.LockAccountOfPrivilege(ctx, c.entry.Privilege.ID); !locked.ok()) return locked;
      auto gone = tx.DeleteExpiredPrivilege(ctx, c.entry.Privilege.ID, c.dayBased);
      if (!gone.ok()) return gone.status();
      deleted = *gone;
      return absl::OkStatus();
    });
    if (!st.ok()) {
      reporter.Report(st, frame::What::Queued());
      continue;
    }
    if (!deleted) continue;
    reporter.metrics().PrivilegesExpired();
    history.push_back(customer_clients::PrivilegeExpired(c.entry.UserID.Value(), c.entry.Privilege.PrivilegeID,
                                                         c.entry.Privilege.CreatedAt.Unix()));
  }

  // The rows are gone: their history is written even while the service stops,
  // within a bound that fits the shutdown budget.
  auto [hctx, cancel] = base::WithTimeout(base::Context::Background(), kHistoryTimeout);
  for (const auto& h : history) {
    absl::Status st = customerClient.InsertHistory(ctx.Done() ? hctx : ctx, h);
    // Cut by the stop: once more under the bound.
    if (base::IsContextError(st) && ctx.Done() && !hctx.Done()) {
      reporter.Report(st, frame::What::Retried());
      st = customerClient.InsertHistory(hctx, h);
    }
    if (!st.ok()) {
      reporter.metrics().ExpiryHistoryFailed();
      reporter.Report(st, frame::What::Queued());
    }
  }
  cancel();
}

}  // namespace privilegewc
