/*
 * Applies a purchase's privileges to an account inside the caller's transaction. It starts from
 * the amounts read under the account's lock, works out each entry against a local copy of them,
 * writes each row, and then records that the account's parked leads are owed back. The set from
 * DayBasedIDs decides whether a held privilege is extended or restarted.
 */
#include "service/privilegewc/grant.h"

#include <cstdint>
#include <limits>
#include <map>

#include "absl/strings/escaping.h"
#include "base/diag.h"
#include "base/diag_lines.h"
#include "base/errors.h"
#include "common/model/time.h"
#include "fmt/format.h"
#include "service/privilegewc/tariff.h"
#include "service/privilegewc/text.h"

namespace privilegewc {

namespace {

// The largest value the 32-bit amount column holds; amounts and sums are compared against it in 64
// bits.
constexpr int64_t kMaxAmount = std::numeric_limits<int32_t>::max();

}  // namespace

std::set<std::string> DayBasedIDs() {
  auto ids = model::DayPrivilegeIDs();
  return std::set<std::string>(ids.begin(), ids.end());
}

absl::Status GrantPrivileges(const base::Context& ctx, repository::account::AccountRepository& tx,
                             const repository::account::AccountRepository::LockedAccount& account,
                             const std::vector<model::PrivilegeMessage>& privileges,
                             const std::set<std::string>& dayBased) {
  // The amounts as they will be once the message is applied, starting from
  // those read under the lock; entries of one id add up on the amount the
  // previous entry left.
  using Held = repository::account::AccountRepository::HeldPrivilege;
  std::map<std::string, Held> working = account.Held;
  const model::AccountId& accountID = account.Account.ID;
  const std::string list = FormatPrivileges(privileges);
  for (const model::PrivilegeMessage& p : privileges) {
    std::string name = privilegewc::FindPrivilegeName(p.PrivilegeID);
    base::Print(base::diag::kTariffGranted, list, p.PrivilegeID, name);
    auto it = working.find(p.PrivilegeID);
    // Only a day-based id that is already held sets either flag: a running one extends, an expired
    // one restarts. A counted id, or one not yet held, sets neither.
    const bool extends = it != working.end() && it->second.running && dayBased.count(p.PrivilegeID) > 0;
    const bool restarts = it != working.end() && !it->second.running && dayBased.count(p.PrivilegeID) > 0;
    // Example: a day-based id held at 10 and running, buying 5, writes 15 through ExtendPrivilege.
    // The same id, expired, starts from 0 and writes 5 with now. A counted id held at 3 writes 8
    // with now.
    int64_t held = it == working.end() || restarts ? 0 : it->second.amount;
    // Testing p.Amount alone first keeps the cast to int64 from wrapping; after that both terms
    // are at most the int32 maximum, so the sum cannot overflow.
    if (p.Amount > static_cast<uint64_t>(kMaxAmount) || held + static_cast<int64_t>(p.Amount) > kMaxAmount) {
      return base::WithKind(
          absl::OutOfRangeError(fmt::format("privilege {}: amount {} (held {}) does not fit the 32-bit amount column; "
                                            "nothing of this purchase was written",
                                            absl::Utf8SafeCEscape(p.PrivilegeID), p.Amount, held)),
          base::ErrorKind::kBadData);
    }
    model::Time now = model::Time::Now();
    if (it != working.end()) {
      it->second = Held{.amount = held + static_cast<int64_t>(p.Amount), .running = true};
      absl::Status s = extends ? tx.ExtendPrivilege(ctx, p.PrivilegeID, static_cast<uint64_t>(it->second.amount),
                                                    accountID)
                               : tx.UpdatePrivilege(ctx, p.PrivilegeID, static_cast<uint64_t>(it->second.amount),
                                                    now, accountID);
      if (!s.ok()) return s;
    } else {
      absl::Status s = tx.InsertPrivilege(ctx, p.PrivilegeID, name, p.Amount, now, accountID);
      if (!s.ok()) return s;
      working.emplace(p.PrivilegeID, Held{.amount = static_cast<int64_t>(p.Amount), .running = true});
    }
  }
  // The leads parked for want of privileges are owed back once this commits.
  return tx.RecordRequeue(ctx, accountID);
}

}  // namespace privilegewc
