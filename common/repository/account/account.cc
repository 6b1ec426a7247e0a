/*
 * Implements AccountRepository over generated queries. Each method runs one or two statements
 * through queries_ and maps the result rows into model types. Reads that join an account with its
 * privileges take the account fields from the first row and skip rows whose privilege id is 0.
 * Writes keyed by account first parse the account id text into a UUID and return that parse error
 * if it fails. WithTx hands its callback a repository whose queries run on the transaction handle,
 * so locks, claims and privilege writes made through it commit together.
 */
#include "common/repository/account/account.h"

namespace repository::account {

namespace {

// Amount widens through int64 before the unsigned cast, so a stored -1 becomes
// 18446744073709551615.
model::ShortPrivilege Short(int32_t id, std::string privilegeID, std::string name, int32_t amount,
                            const model::Time& createdAt) {
  model::ShortPrivilege p;
  p.ID = model::PrivilegeRowId(id);
  p.PrivilegeID = std::move(privilegeID);
  p.PrivilegeName = std::move(name);
  p.Amount = static_cast<uint64_t>(static_cast<int64_t>(amount));
  p.CreatedAt = createdAt;
  return p;
}

// Takes the rows by value and moves their text columns out of them.
std::vector<model::ExpiredPrivileges> ToExpired(std::vector<sqlcgen::GetExpiredPrivilegeRow> rows) {
  std::vector<model::ExpiredPrivileges> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    out.push_back({model::UserId(r.UserID), Short(r.ID, std::move(r.Privilegeid), std::move(r.PrivilegeName), r.Amount, r.CreatedAt)});
  }
  return out;
}

}  // namespace

absl::StatusOr<AccAndPrivileges> AccountRepository::GetAccountAndPrivilegesByUserID(const base::Context& ctx,
                                                                                   const model::UserId& userID) {
  auto rows = queries_->GetAccountAndPrivilegesByUserID(ctx, userID.Value());
  if (!rows.ok()) return rows.status();
  // An empty result becomes the no-rows error, not an empty account.
  if (rows->empty()) return dal::ErrNoRows();
  AccAndPrivileges out;
  const auto& first = rows->front();
  out.Account.ID = model::AccountId(first.ID.String());
  out.Account.UserID = model::UserId(first.UserID);
  out.Account.CreatedAt = first.CreatedAt;
  for (auto& r : *rows) {
    // A row with privilege id 0 carries only the account. This query returns no privilege name, so
    // the name is left empty.
    if (r.ID_2 == 0) continue;
    out.Privileges.push_back(Short(r.ID_2, std::move(r.Privilegeid), "", r.Amount, r.CreatedAt_2));
  }
  return out;
}

absl::StatusOr<model::Account> AccountRepository::GetAccountByUserID(const base::Context& ctx,
                                                                const model::UserId& userID) {
  auto rows = queries_->GetAccountWithPrivileges(ctx, userID.Value());
  if (!rows.ok()) return rows.status();
  if (rows->empty()) return dal::ErrNoRows();
  model::Account acc;
  const auto& first = rows->front();
  acc.ID = model::AccountId(first.ID.String());
  acc.UserID = model::UserId(first.UserID);
  acc.CreatedAt = first.CreatedAt;
  // Unlike GetAccountAndPrivilegesByUserID, this read copies Deleted and the privilege names.
  acc.Deleted = first.Deleted;
  for (auto& r : *rows) {
    if (r.PrivilegeID == 0) continue;
    // The key is copied before the id is moved into the value; a later row with the same catalogue
    // id overwrites an earlier one.
    std::string key = r.Privilegeid;
    acc.Privileges[key] =
        Short(r.PrivilegeID, std::move(r.Privilegeid), std::move(r.PrivilegeName), r.Amount, r.PrivilegeCreatedAt);
  }
  return acc;
}

absl::Status AccountRepository::InsertPrivilege(const base::Context& ctx, const std::string& privilegeID,
                                                const std::string& privilegeName, uint64_t amount,
                                                const model::Time& createdAt, const model::AccountId& accountID) {
  auto id = dal::ParseUUID(accountID.Value());
  if (!id.ok()) return id.status();
  // The amount is narrowed to the 32-bit column type.
  return queries_->InsertPrivilege(ctx, {.Privilegeid = privilegeID,
                                         .AccountID = *id,
                                         .PrivilegeName = privilegeName,
                                         .Amount = static_cast<int32_t>(amount),
                                         .CreatedAt = createdAt});
}

absl::Status AccountRepository::UpdatePrivilege(const base::Context& ctx, const std::string& privilegeID,
                                                uint64_t amount, const model::Time& createdAt,
                                                const model::AccountId& accountID) {
  auto id = dal::ParseUUID(accountID.Value());
  if (!id.ok()) return id.status();
  return queries_->UpdatePrivilege(ctx, {.Amount = static_cast<int32_t>(amount),
                                         .CreatedAt = createdAt,
                                         .AccountID = *id,
                                         .Privilegeid = privilegeID});
}

absl::Status AccountRepository::UpdatePrivilegeAmount(const base::Context& ctx, model::PrivilegeRowId id,
                                                      uint64_t newAmount) {
  // Addresses a single privilege row by its id, not by account and catalogue id.
  return queries_->UpdatePrivilegeAmount(ctx, {.Amount = static_cast<int32_t>(newAmount), .ID = id.Value()});
}

absl::Status AccountRepository::ExtendPrivilege(const base::Context& ctx, const std::string& privilegeID,
                                                uint64_t amount, const model::AccountId& accountID) {
  auto id = dal::ParseUUID(accountID.Value());
  if (!id.ok()) return id.status();
  return queries_->ExtendPrivilege(
      ctx, {.Amount = static_cast<int32_t>(amount), .AccountID = *id, .Privilegeid = privilegeID});
}

absl::StatusOr<AccountRepository::LockedAccount> AccountRepository::LockAccountOfUser(const base::Context& ctx,
                                                                                   const model::UserId& userID) {
  auto accounts = queries_->LockAccountOfUser(ctx, userID.Value());
  if (!accounts.ok()) return accounts.status();
  if (accounts->empty()) return dal::ErrNoRows();
  LockedAccount locked;
  model::Account& acc = locked.Account;
  const auto& first = accounts->front();
  acc.ID = model::AccountId(first.ID.String());
  acc.UserID = model::UserId(first.UserID);
  acc.CreatedAt = first.CreatedAt;
  acc.Deleted = first.Deleted;
  // Runs only after the account row is locked, using the id read from that row, so the privilege
  // rows are locked while this transaction is the account's only writer.
  auto rows = queries_->LockPrivilegesOfAccount(ctx, first.ID);
  if (!rows.ok()) return rows.status();
  for (auto& r : *rows) {
    // try_emplace keeps the first row of each catalogue id in Held, while the map assignment below
    // keeps the last one in Account.
    locked.Held.try_emplace(r.Privilegeid, HeldPrivilege{.amount = r.Amount, .running = r.Running});
    std::string key = r.Privilegeid;
    acc.Privileges[key] = Short(r.ID, std::move(r.Privilegeid), std::move(r.PrivilegeName), r.Amount, r.CreatedAt);
  }
  return locked;
}

absl::Status AccountRepository::LockAccount(const base::Context& ctx, const model::AccountId& accountID) {
  auto id = dal::ParseUUID(accountID.Value());
  if (!id.ok()) return id.status();
  return queries_->LockAccount(ctx, *id);
}

absl::Status AccountRepository::LockAccountOfPrivilege(const base::Context& ctx, model::PrivilegeRowId id) {
  return queries_->LockAccountOfPrivilege(ctx, id.Value());
}

absl::Status AccountRepository::DeletePrivilegeByID(const base::Context& ctx, model::PrivilegeRowId id) {
  return queries_->DeletePrivilegeByID(ctx, id.Value());
}

absl::StatusOr<bool> AccountRepository::DeleteExpiredPrivilege(const base::Context& ctx, model::PrivilegeRowId id,
                                                               bool dayBased) {
  // The two kinds use separate statements because day-based and counted privileges expire by
  // different tests.
  return dayBased ? queries_->DeleteExpiredDayPrivilege(ctx, id.Value())
                  : queries_->DeleteExpiredCountPrivilege(ctx, id.Value());
}

absl::Status AccountRepository::WithTx(const base::Context& ctx,
                                       const std::function<absl::Status(AccountRepository& tx)>& fn) {
  return pool_->WithTx(ctx, [&](dal::DBTX& tx) {
    // The inner repository shares the pool, but its queries run on tx. It is a local that lives
    // only for the callback, so fn must not keep a reference to it.
    AccountRepository txRepo(Deps{.Queries = std::make_shared<sqlcgen::Queries>(tx), .Pool = pool_});
    return fn(txRepo);
  });
}

absl::StatusOr<std::vector<model::ExpiredPrivileges>> AccountRepository::GetExpired(const base::Context& ctx,
                                                                                    const std::string& privilegeID) {
  // Covers only day-based privileges; GetExpiredCount is the counted counterpart, and both map
  // rows through ToExpired.
  auto rows = queries_->GetExpiredDayPrivilege(ctx, privilegeID);
  if (!rows.ok()) return rows.status();
  return ToExpired(*std::move(rows));
}

absl::StatusOr<std::vector<model::ExpiredPrivileges>> AccountRepository::GetExpiredCount(
    const base::Context& ctx, const std::string& privilegeID) {
  auto rows = queries_->GetExpiredCountPrivilege(ctx, privilegeID);
  if (!rows.ok()) return rows.status();
  return ToExpired(*std::move(rows));
}

namespace {

// The lead target table keeps the quiz id in a 32-bit column.
int32_t QuizColumn(model::QuizId id) { return static_cast<int32_t>(id.Value()); }
// Sign-extends the 32-bit column before widening: a stored -1 reads back as 18446744073709551615.
model::QuizId QuizOfColumn(int32_t column) {
  return model::QuizId(static_cast<uint64_t>(static_cast<int64_t>(column)));
}

absl::StatusOr<std::vector<model::LeadTarget>> ToLeadTargets(absl::StatusOr<std::vector<sqlcgen::Leadtarget>> rows) {
  if (!rows.ok()) {
    // A no-rows status becomes not-found; every other error passes through unchanged.
    if (dal::IsNoRows(rows.status())) return dal::ErrNotFound();
    return rows.status();
  }
  std::vector<model::LeadTarget> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    out.push_back({.ID = r.ID,
                   .OwnerId = model::UserId(std::move(r.Accountid)),
                   .Type = std::move(r.Type),
                   .QuizID = QuizOfColumn(r.Quizid),
                   .Target = std::move(r.Target),
                   .InviteLink = std::move(r.Invitelink),
                   .Deleted = r.Deleted,
                   .CreatedAt = r.Createdat});
  }
  return out;
}

}  // namespace

absl::StatusOr<std::vector<model::LeadTarget>> AccountRepository::GetLeadTarget(const base::Context& ctx,
                                                                                const model::UserId& ownerID,
                                                                                model::QuizId quizID) {
  // The owner's user id is what gets matched against the Accountid column.
  return ToLeadTargets(queries_->GetLeadTarget(ctx, {.Accountid = ownerID.Value(), .Quizid = QuizColumn(quizID)}));
}

}  // namespace repository::account
