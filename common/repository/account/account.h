// Accounts, their privileges and their lead targets.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/context.h"
#include "common/model/model.h"
#include "common/repository/deps.h"
#include "common/repository/offsets/offsets.h"
#include "common/repository/pending/pending.h"
#include "common/repository/requeue/requeue.h"

namespace repository::account {

using Deps = repository::Deps;

// An account without its privilege map, and its privileges in row order.
struct AccAndPrivileges {
  model::Account Account;
  std::vector<model::ShortPrivilege> Privileges;
};

class AccountRepository {
 public:
  explicit AccountRepository(Deps deps) : queries_(std::move(deps.Queries)), pool_(std::move(deps.Pool)) {}

  // Looks the account up by its user id (a quiz owner is named by its user id).
  absl::StatusOr<AccAndPrivileges> GetAccountAndPrivilegesByUserID(const base::Context& ctx,
                                                                   const model::UserId& userID);
  // The account of `userID` with its privileges keyed by catalogue id.
  absl::StatusOr<model::Account> GetAccountByUserID(const base::Context& ctx, const model::UserId& userID);
  // Adds a row of catalogue id `privilegeID` to the account.
  absl::Status InsertPrivilege(const base::Context& ctx, const std::string& privilegeID,
                               const std::string& privilegeName, uint64_t amount, const model::Time& createdAt,
                               const model::AccountId& accountID);
  // Sets amount and start of every row of the account with catalogue id `privilegeID`.
  absl::Status UpdatePrivilege(const base::Context& ctx, const std::string& privilegeID, uint64_t amount,
                               const model::Time& createdAt, const model::AccountId& accountID);
  // Sets the amount of every row of the account with catalogue id
  // `privilegeID`; their start stays.
  absl::Status ExtendPrivilege(const base::Context& ctx, const std::string& privilegeID, uint64_t amount,
                               const model::AccountId& accountID);
  absl::Status UpdatePrivilegeAmount(const base::Context& ctx, model::PrivilegeRowId id, uint64_t newAmount);
  struct HeldPrivilege {
    int64_t amount = 0;
    // For a day-based privilege: its term has not run out.
    bool running = false;
  };
  // An account as a purchase reads it under its lock.
  struct LockedAccount {
    // With its privileges by catalogue id, as GetAccountByUserID gives them.
    model::Account Account;
    // What it holds of each catalogue id (the first row of each).
    std::map<std::string, HeldPrivilege> Held;
  };
  // Inside WithTx, before anything else of the transaction touches the
  // account's privilege rows: takes the writer lock of the account of
  // `userID` (as LockAccount) and reads it with its privileges, their rows
  // locked until the transaction ends. kNoRows when there is no such account.
  absl::StatusOr<LockedAccount> LockAccountOfUser(const base::Context& ctx, const model::UserId& userID);
  absl::Status DeletePrivilegeByID(const base::Context& ctx, model::PrivilegeRowId id);
  // Deletes the row `id` only while it is still expired: by days when
  // `dayBased`, else by a count of 0. True when it was deleted.
  absl::StatusOr<bool> DeleteExpiredPrivilege(const base::Context& ctx, model::PrivilegeRowId id, bool dayBased);

  // Runs `fn` with a store whose statements all belong to one transaction:
  // they take effect together when `fn` returns OK, none of them otherwise.
  absl::Status WithTx(const base::Context& ctx, const std::function<absl::Status(AccountRepository& tx)>& fn);
  // Inside WithTx: claims the Kafka record at `pos` for this transaction (its
  // group's next offset moves past it on commit); kApplied when it was applied
  // by an earlier transaction, and nothing of it must be written again.
  absl::StatusOr<offsets::Claim> ClaimRecord(const base::Context& ctx, const offsets::Position& pos) {
    return offsets::ClaimRecord(ctx, *queries_, pos);
  }
  // Inside WithTx, before anything else of the transaction touches the
  // account's privilege rows: one writer per account. Every transaction that
  // creates or changes privilege rows (a purchase, a refund, an expiry delete)
  // takes this lock first and holds it until it ends, so two of them on one
  // account run one after the other: two first purchases give one row (a row
  // lock finds nothing to lock while there is no row), and a refund never
  // inserts a row beside one a purchase is inserting.
  absl::Status LockAccount(const base::Context& ctx, const model::AccountId& accountID);
  // LockAccount for the account that owns the privilege row `id` (nothing
  // when the row is gone).
  absl::Status LockAccountOfPrivilege(const base::Context& ctx, model::PrivilegeRowId id);
  // Inside WithTx: the account's parked leads are owed back to the delivery
  // queue once the transaction commits (repository::requeue).
  absl::Status RecordRequeue(const base::Context& ctx, const model::AccountId& accountID) {
    return requeue::Record(ctx, *queries_, accountID);
  }
  // Inside WithTx: keeps a purchase whose account does not exist yet, until it
  // does (repository::pending).
  absl::Status KeepPendingPurchase(const base::Context& ctx, const pending::PendingPurchase& p) {
    return pending::Keep(ctx, *queries_, p);
  }
  // Inside WithTx: takes the kept purchase at `from` to grant it in this
  // transaction; false when another transaction took it first.
  absl::StatusOr<bool> TakePendingPurchase(const base::Context& ctx, const offsets::Position& from) {
    return pending::Take(ctx, *queries_, from);
  }
  // Day-based privileges of catalogue id `privilegeID` whose term has passed.
  absl::StatusOr<std::vector<model::ExpiredPrivileges>> GetExpired(const base::Context& ctx,
                                                                   const std::string& privilegeID);
  // Counted privileges of catalogue id `privilegeID` with no uses left.
  absl::StatusOr<std::vector<model::ExpiredPrivileges>> GetExpiredCount(const base::Context& ctx,
                                                                        const std::string& privilegeID);
  absl::StatusOr<std::vector<model::LeadTarget>> GetLeadTarget(const base::Context& ctx,
                                                               const model::UserId& ownerID, model::QuizId quizID);

 private:
  std::shared_ptr<sqlcgen::Queries> queries_;
  std::shared_ptr<dal::Pool> pool_;
};

inline std::shared_ptr<AccountRepository> NewAccountRepository(Deps deps) {
  return std::make_shared<AccountRepository>(std::move(deps));
}

}  // namespace repository::account
