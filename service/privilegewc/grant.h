// What a purchase writes: its privileges added to the buyer's account, and the
// account's parked leads owed back. Shared by the tariff consumer and the job
// that grants purchases that waited for their account.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "base/context.h"
#include "common/model/model.h"
#include "common/repository/account/account.h"

namespace privilegewc {

// Catalogue ids counted in days.
std::set<std::string> DayBasedIDs();

// Inside the store's transaction `tx`, with `account` read there under its
// lock (AccountRepository::LockAccountOfUser): adds `privileges` to the
// account and records that its parked leads are owed back once the
// transaction commits. The amounts held are those read under that lock, so a
// spend or an expiry delete in between is neither overwritten nor swallows
// the purchase; entries of one id add up.
//
// Days bought for a day-based privilege (in `dayBased`) whose term still runs
// extend it: the start stays and the days add up. An expired one starts
// afresh from now with the days bought, as a first purchase does. A counted
// privilege adds the bought amount and restarts its term. An amount beyond
// the 32-bit column fails with kBadData, and nothing of the purchase is
// written. Prints "KONSUMERl" for each privilege.
absl::Status GrantPrivileges(const base::Context& ctx, repository::account::AccountRepository& tx,
                             const repository::account::AccountRepository::LockedAccount& account,
                             const std::vector<model::PrivilegeMessage>& privileges,
                             const std::set<std::string>& dayBased);

}  // namespace privilegewc
