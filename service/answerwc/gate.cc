#include "service/answerwc/gate.h"

#include "base/diag.h"
#include "base/diag_lines.h"
#include "base/errors.h"
#include "base/strings.h"
#include "common/dal/pg.h"

namespace answerwc {

bool IsPrivilegeInForce(const model::ShortPrivilege& p, const model::Time& now) {
  constexpr int64_t kDay = 24 * 60 * 60;
  // Amount is a day count far below any overflow of seconds; clamp anyway.
  int64_t days = p.Amount > static_cast<uint64_t>(INT64_MAX / kDay / 2)
                     ? INT64_MAX / kDay / 2
                     : static_cast<int64_t>(p.Amount);
  model::Time end = model::Time::FromUnix(p.CreatedAt.Unix() + days * kDay, p.CreatedAt.Nanosecond());
  return now.Compare(end) < 0;
}

bool HasUnlimitedPrivilege(const std::vector<model::ShortPrivilege>& privileges, const model::Time& now) {
  for (const auto& p : privileges) {
    if (p.PrivilegeID == kQuizUnlimTime) return IsPrivilegeInForce(p, now);
  }
  return false;
}

std::optional<model::ShortPrivilege> FindQuizCntPrivilege(
    const std::vector<model::ShortPrivilege>& privileges) {
  for (const auto& p : privileges) {
    if (p.PrivilegeID == kQuizCnt && p.Amount > 0) return p;
  }
  return std::nullopt;
}

}  // namespace answerwc

namespace answerwc {

Gate::Gate(repository::charges::LeadChargeRepository& charges, customer_clients::CustomersClient& customers,
           Delivery& delivery, Reminders& reminders, frame::Reporter& reporter)
    : charges_(charges), customers_(customers), delivery_(delivery), reminders_(reminders), reporter_(reporter) {}

GateOutcome Gate::Pass(const EntryContext& ctx, const Lead& lead, Claim& claim, Reminders::Scan& scan) {
  // The expiry records are written before anything is sent; when they cannot
  // be, the lead waits for the next scan.
  if (absl::Status st = recordExpired(ctx.work, lead.account, lead.privileges); !st.ok()) {
    return {Outcome::kKeep, st};
  }
  if (HasUnlimitedPrivilege(lead.privileges)) return delivery_.Send(ctx, lead, claim);
  std::optional<model::ShortPrivilege> cnt = FindQuizCntPrivilege(lead.privileges);
  // The database spends a use and records the charge in one statement, or
  // finds the lead paid for already (by an earlier try, whatever Redis kept of
  // it); the count it spends never goes below zero, whoever else spends at the
  // same time, so the leads of one owner are charged side by side, here and
  // on other instances. Without a count the statement still tells whether the
  // lead was paid for: a paid lead goes out whatever is left.
  //
  // Another transaction holding the owner's row (an administrator's, a
  // migration's) costs that owner's leads alone: the first to meet it waits
  // the lock wait out, the rest of the scan's leads of that owner are kept
  // at once, and every other owner's go on.
  if (scan.Locked(lead.account.ID)) {
    return {Outcome::kKeep,
            base::WithKind(absl::UnavailableError("the owner's privilege row is locked by another transaction; the "
                                                  "lead waits for the next scan"),
                           base::ErrorKind::kLockTimeout)};
  }
  const repository::charges::LeadRef ref{.QueueKey = claim.key(), .Digest = claim.digest()};
  auto charge = charges_.ChargeLead(ctx.work, cnt ? cnt->ID : model::PrivilegeRowId(), ref);
  if (dal::IsLockTimeout(charge.status())) scan.MarkLocked(lead.account.ID);
  // Whether a failed charge took the use is not known (its reply may be what
  // failed): the record says so at the next try, so it is never paid twice.
  if (!charge.ok()) return {Outcome::kKeep, charge.status()};
  if (*charge == repository::charges::Charge::kNoneLeft) {
    // The last use went meanwhile (to another lead or instance), or there was
    // none: the owner is reminded, once a scan however many leads wait.
    reminders_.Remind(ctx, lead, scan);
    return {Outcome::kParked, absl::OkStatus()};
  }
  GateOutcome sent = delivery_.Send(ctx, lead, claim);
  base::Print(base::diag::kLeadSent, sent.err.ok() ? std::string("<nil>") : base::ErrText(sent.err));
  if (*charge == repository::charges::Charge::kCharged && sent.outcome != Outcome::kDelivered && !sent.reached) {
    // Nothing went out: the use goes back, also while the service is stopping,
    // with its record, and the lead waits unpaid. When it cannot go back the
    // lead stays charged, and goes out later without a spend.
    auto [refundCtx, cancel] = base::WithTimeout(base::Context::Background(), kRefundTimeout);
    absl::Status st = charges_.RefundLead(refundCtx, ref);
    cancel();
    if (!st.ok()) reporter_.Report(st, frame::What::Says(base::diag::kLeadGateFailed));
  }
  return sent;
}

absl::Status Gate::recordExpired(const base::Context& ctx, const model::Account& account,
                                 const std::vector<model::ShortPrivilege>& privileges) {
  for (const auto& p : privileges) {
    bool inForce = IsPrivilegeInForce(p);
    base::Print(base::diag::kLeadPrivilege, p.PrivilegeID, p.Amount, !inForce);
    bool expired = (p.PrivilegeID == kQuizUnlimTime && !inForce) || (p.PrivilegeID == kQuizCnt && p.Amount == 0);
    if (!expired) continue;
    absl::Status st =
        customers_.InsertHistory(ctx, customer_clients::PrivilegeExpired(account.UserID.Value(), p.PrivilegeID,
                                                                         p.CreatedAt.Unix()));
    if (!st.ok()) return st;
  }
  return absl::OkStatus();
}

}  // namespace answerwc
