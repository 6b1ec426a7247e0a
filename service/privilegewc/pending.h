// Grants the purchases that waited for their buyer's account (kept by the
// tariff consumer, repository::pending) once the account appears.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>

#include "absl/status/status.h"
#include "base/context.h"
#include "common/repository/account/account.h"
#include "common/repository/pending/pending.h"
#include "service/frame/periodic.h"
#include "service/frame/reporter.h"

namespace privilegewc {

inline constexpr std::chrono::seconds kPendingPurchasePeriod{5};
// Purchases looked at per tick, the oldest first.
inline constexpr int32_t kPendingPurchaseBatch = 100;

struct PendingPurchaseDeps {
  repository::account::AccountRepository& Accounts;
  repository::pending::PendingPurchaseRepository& Pending;
  std::chrono::nanoseconds Period{kPendingPurchasePeriod};
};

// Each kept purchase whose account exists now is granted in one transaction
// that takes the account's lock (one writer per account), deletes the kept
// row and writes what the tariff consumer would have written (GrantPrivileges:
// the privileges, and the parked leads owed back). The row's delete decides:
// whichever instance's transaction takes it grants it, and one that finds it
// gone writes nothing, so a purchase is granted exactly once however many
// instances tick. A purchase that fails for an outside reason waits for the
// next tick; one the database refuses (an amount beyond the column) stays
// kept and reported, for an operator, and the gauge of the oldest shows it.
class PendingPurchaseWorker {
 public:
  PendingPurchaseWorker(PendingPurchaseDeps deps, frame::Reporter& reporter);

  // One tick per period, the first one period after start, until `ctx` ends.
  void Start(const base::Context& ctx);
  // One tick: grants what it can, prints "KONSUMER PENDING APPLIED" for each
  // purchase granted, and sets the pending purchases' gauges. A failure to
  // read the kept purchases is returned; a purchase that fails is reported
  // and the tick goes on.
  absl::Status applyPending(const base::Context& ctx);

 private:
  PendingPurchaseDeps deps_;
  frame::Reporter& reporter_;
  const std::set<std::string> dayBased_;
  frame::PeriodicJob job_;
};

}  // namespace privilegewc
