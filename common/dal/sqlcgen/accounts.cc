/*
 * Typed wrappers for the account, privilege and lead-target statements. Each method turns its
 * arguments into text parameters with Arg, in the order of the statement's placeholders, and runs
 * the statement on db_. Row-returning methods pass Many a reader that scans each row by column
 * position into a row struct. Statements whose rows are not needed go through Exec and report only
 * success or failure. The two delete methods call db_->Query directly so that they can count the
 * returned rows.
 */
#include "common/dal/sqlcgen/accounts.h"

#include "common/dal/sqlcgen/run.h"

namespace sqlcgen {

using dal::Arg;
using dal::Param;

namespace {
// Both expired-privilege queries use this reader. Their row types must therefore bind to
// GetExpiredPrivilegeRow&, and their select lists must give these six columns in this order.
absl::Status ScanExpired(const dal::Result& r, int i, GetExpiredPrivilegeRow& x) {
  return r.Scan(i, x.ID, x.Privilegeid, x.PrivilegeName, x.Amount, x.CreatedAt, x.UserID);
}
}  // namespace

namespace {
// Reads columns by position. Scan fails if the result has fewer columns than the eight
// destinations, and it ignores any extra columns.
absl::Status ScanLeadtarget(const dal::Result& r, int i, Leadtarget& x) {
  return r.Scan(i, x.ID, x.Accountid, x.Type, x.Quizid, x.Target, x.Invitelink, x.Deleted,
                x.Createdat);
}
}  // namespace

absl::StatusOr<std::vector<GetAccountAndPrivilegesByUserIDRow>>
AccountQueries::GetAccountAndPrivilegesByUserID(const base::Context& ctx,
                                                const std::string& userID) {
  return Many<GetAccountAndPrivilegesByUserIDRow>(
      *db_, ctx, kGetAccountAndPrivilegesByUserID, {Arg(userID)},
      [](const dal::Result& r, int i, GetAccountAndPrivilegesByUserIDRow& x) {
        // Columns are matched by position, not by name. The _2 fields take the second ID and
        // CreatedAt columns of the select list. If two columns of the same type swap places in the
        // query, the values land in the wrong fields with no error.
        return r.Scan(i, x.ID, x.UserID, x.CreatedAt, x.ID_2, x.Privilegeid, x.Amount,
                      x.CreatedAt_2);
      });
}

absl::StatusOr<std::vector<GetAccountWithPrivilegesRow>> AccountQueries::GetAccountWithPrivileges(
    const base::Context& ctx, const std::string& userID) {
  return Many<GetAccountWithPrivilegesRow>(
      *db_, ctx, kGetAccountWithPrivileges, {Arg(userID)},
      [](const dal::Result& r, int i, GetAccountWithPrivilegesRow& x) {
        // PrivilegeID and Privilegeid are separate fields, filled from the fifth and sixth
        // columns.
        return r.Scan(i, x.ID, x.UserID, x.CreatedAt, x.Deleted, x.PrivilegeID, x.Privilegeid,
                      x.PrivilegeName, x.Amount, x.PrivilegeCreatedAt);
      });
}

absl::Status AccountQueries::InsertPrivilege(const base::Context& ctx,
                                             const InsertPrivilegeParams& a) {
  // The argument order must follow the statement's $1..$5 placeholders. Swapping two text
  // arguments still runs, but binds the wrong values.
  return Exec(*db_, ctx, kInsertPrivilege,
              {Arg(a.Privilegeid), Arg(a.AccountID), Arg(a.PrivilegeName), Arg(a.Amount),
               Arg(a.CreatedAt)});
}

absl::Status AccountQueries::UpdatePrivilege(const base::Context& ctx,
                                             const UpdatePrivilegeParams& a) {
  // The statement's placeholders take Amount first and the two keys last.
  return Exec(*db_, ctx, kUpdatePrivilege,
              {Arg(a.Amount), Arg(a.CreatedAt), Arg(a.AccountID), Arg(a.Privilegeid)});
}

absl::Status AccountQueries::UpdatePrivilegeAmount(const base::Context& ctx,
                                                   const UpdatePrivilegeAmountParams& a) {
  return Exec(*db_, ctx, kUpdatePrivilegeAmount, {Arg(a.Amount), Arg(a.ID)});
}

absl::Status AccountQueries::ExtendPrivilege(const base::Context& ctx,
                                             const ExtendPrivilegeParams& a) {
  return Exec(*db_, ctx, kExtendPrivilege, {Arg(a.Amount), Arg(a.AccountID), Arg(a.Privilegeid)});
}

absl::StatusOr<std::vector<LockPrivilegesOfAccountRow>> AccountQueries::LockPrivilegesOfAccount(
    const base::Context& ctx, const dal::UUID& accountID) {
  return Many<LockPrivilegesOfAccountRow>(
      *db_, ctx, kLockPrivilegesOfAccount, {Arg(accountID)},
      [](const dal::Result& r, int i, LockPrivilegesOfAccountRow& x) {
        return r.Scan(i, x.ID, x.Privilegeid, x.PrivilegeName, x.Amount, x.CreatedAt, x.Running);
      });
}

absl::StatusOr<std::vector<LockAccountOfUserRow>> AccountQueries::LockAccountOfUser(const base::Context& ctx,
                                                                                    const std::string& userID) {
  return Many<LockAccountOfUserRow>(*db_, ctx, kLockAccountOfUser, {Arg(userID)},
                                    [](const dal::Result& r, int i, LockAccountOfUserRow& x) {
                                      return r.Scan(i, x.ID, x.UserID, x.CreatedAt, x.Deleted);
                                    });
}

absl::Status AccountQueries::DeletePrivilegeByID(const base::Context& ctx, int32_t id) {
  return Exec(*db_, ctx, kDeletePrivilegeByID, {Arg(id)});
}

absl::StatusOr<bool> AccountQueries::DeleteExpiredDayPrivilege(const base::Context& ctx,
                                                               int32_t id) {
  // Runs Query rather than Exec so that the returned rows can be counted. The result is true when
  // at least one row came back. An id that matches nothing gives false, not an error.
  auto r = db_->Query(ctx, kDeleteExpiredDayPrivilege.text, {Arg(id)});
  if (!r.ok()) return r.status();
  return r->Rows() > 0;
}

absl::StatusOr<bool> AccountQueries::DeleteExpiredCountPrivilege(const base::Context& ctx,
                                                                 int32_t id) {
  // Same row-count rule as the day variant: false means no row came back.
  auto r = db_->Query(ctx, kDeleteExpiredCountPrivilege.text, {Arg(id)});
  if (!r.ok()) return r.status();
  return r->Rows() > 0;
}

absl::StatusOr<std::vector<GetExpiredDayPrivilegeRow>> AccountQueries::GetExpiredDayPrivilege(
    const base::Context& ctx, const std::string& privilegeID) {
  // The key here is a string, unlike the int32 id that the delete methods take.
  return Many<GetExpiredDayPrivilegeRow>(*db_, ctx, kGetExpiredDayPrivilege, {Arg(privilegeID)},
                                         ScanExpired);
}

absl::StatusOr<std::vector<GetExpiredCountPrivilegeRow>> AccountQueries::GetExpiredCountPrivilege(
    const base::Context& ctx, const std::string& privilegeID) {
  return Many<GetExpiredCountPrivilegeRow>(*db_, ctx, kGetExpiredCountPrivilege, {Arg(privilegeID)},
                                           ScanExpired);
}

absl::StatusOr<std::vector<Leadtarget>> AccountQueries::GetLeadTarget(
    const base::Context& ctx, const GetLeadTargetParams& a) {
  // Binds Accountid and Quizid in that order to the statement's two placeholders.
  return Many<Leadtarget>(*db_, ctx, kGetLeadTarget, {Arg(a.Accountid), Arg(a.Quizid)},
                          ScanLeadtarget);
}

absl::Status AccountQueries::LockAccount(const base::Context& ctx, const dal::UUID& accountID) {
  // Only the statement's status reaches the caller.
  return Exec(*db_, ctx, kLockAccount, {Arg(accountID)});
}

absl::Status AccountQueries::LockAccountOfPrivilege(const base::Context& ctx, int32_t id) {
  // Takes the int32 id and, like LockAccount, returns only the statement's status.
  return Exec(*db_, ctx, kLockAccountOfPrivilege, {Arg(id)});
}

}  // namespace sqlcgen
