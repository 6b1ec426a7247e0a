// Accounts, their privileges and lead targets: the statements, their rows and
// the statement set that runs them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/context.h"
#include "common/dal/pg.h"
#include "common/dal/sqlcgen/statement.h"
#include "common/model/time.h"

namespace sqlcgen {

inline constexpr Statement kGetAccountAndPrivilegesByUserID{"GetAccountAndPrivilegesByUserID", Kind::kMany,
                                                      R"(-- name: GetAccountAndPrivilegesByUserID :many
SELECT
    a.id,
    a.user_id,
    a.created_at,
    COALESCE(p.ID,0),
    coalesce(p.privilegeid,''),
    coalesce(p.amount,0),
    coalesce(p.created_at,Now())
FROM
    account AS a
        LEFT JOIN privileges AS p ON a.id = p.account_id
WHERE
    a.user_id = $1
)"};

inline constexpr Statement kGetAccountWithPrivileges{"GetAccountWithPrivileges", Kind::kMany,
                                                     R"(-- name: GetAccountWithPrivileges :many
SELECT a.id, a.user_id, a.created_at, a.deleted,
       coalesce(p.id,0) AS privilege_id,
       coalesce(p.privilegeID,''),
       coalesce(p.privilege_name,''),
       coalesce(p.amount,0), coalesce(p.created_at,Now()) AS privilege_created_at
FROM account a
         LEFT JOIN privileges AS p ON a.id = p.account_id
WHERE a.user_id = $1
)"};

inline constexpr Statement kInsertPrivilege{"InsertPrivilege", Kind::kExec, R"(-- name: InsertPrivilege :exec
INSERT INTO privileges (privilegeID, account_id, privilege_name, amount, created_at) VALUES ($1, $2, $3, $4, $5)
)"};

inline constexpr Statement kUpdatePrivilege{"UpdatePrivilege", Kind::kExec, R"(-- name: UpdatePrivilege :exec
UPDATE privileges SET amount = $1, created_at = $2 WHERE account_id = $3 AND privilegeID = $4
)"};

// Adds days to a running day-based privilege: its start stays.
inline constexpr Statement kExtendPrivilege{"ExtendPrivilege", Kind::kExec, R"(-- name: ExtendPrivilege :exec
UPDATE privileges SET amount = $1 WHERE account_id = $2 AND privilegeID = $3
)"};

// A purchase reads the privileges of the account it writes inside its
// transaction, after the account's writer lock, and keeps the rows locked
// until it commits, so neither a spend nor an expiry delete can slip in
// between the read and the write. Whether the term of each still runs is
// decided by the database's clock, as the expiry worker decides it (written
// so that no amount overflows a timestamp).
inline constexpr Statement kLockPrivilegesOfAccount{"LockPrivilegesOfAccount", Kind::kMany,
                                                    R"(-- name: LockPrivilegesOfAccount :many
SELECT id, privilegeID, privilege_name, amount, created_at, NOW() - created_at <= amount * interval '1 day'
FROM privileges WHERE account_id = $1 ORDER BY id FOR UPDATE
)"};

// One writer per account: everything that creates or changes an account's
// privilege rows takes this transaction lock first, so two first purchases of
// one account (a FOR UPDATE finds no row to lock) never insert a row each, and
// a purchase, a refund and an expiry delete of one account follow one another.
// The key is the account id's hash in a class of its own (the two-key form of
// advisory locks never meets the one-key form other services may use); two
// accounts that share a hash only wait for each other.
inline constexpr Statement kLockAccount{"LockAccount", Kind::kExec, R"(-- name: LockAccount :exec
SELECT pg_advisory_xact_lock(2053206646, ('x' || substr(md5($1::uuid::text), 1, 8))::bit(32)::int)
)"};

// LockAccount for the account of the user $1, read in the same statement
// (a purchase names its buyer by user id); nothing is locked when there is no
// such account.
inline constexpr Statement kLockAccountOfUser{"LockAccountOfUser", Kind::kMany, R"(-- name: LockAccountOfUser :many
SELECT a.id, a.user_id, a.created_at, a.deleted
FROM account AS a,
     LATERAL (SELECT pg_advisory_xact_lock(2053206646, ('x' || substr(md5(a.id::text), 1, 8))::bit(32)::int)) AS l
WHERE a.user_id = $1
)"};

// LockAccount for the account that owns the privilege row $1 (the expiry
// worker knows rows, not accounts); nothing is locked when the row is gone.
inline constexpr Statement kLockAccountOfPrivilege{"LockAccountOfPrivilege", Kind::kExec,
                                                   R"(-- name: LockAccountOfPrivilege :exec
SELECT pg_advisory_xact_lock(2053206646, ('x' || substr(md5(account_id::text), 1, 8))::bit(32)::int)
FROM privileges WHERE id = $1
)"};

inline constexpr Statement kUpdatePrivilegeAmount{"UpdatePrivilegeAmount", Kind::kExec,
                                                  R"(-- name: UpdatePrivilegeAmount :exec
UPDATE privileges SET amount = $1 WHERE id = $2
)"};

inline constexpr Statement kDeletePrivilegeByID{"DeletePrivilegeByID", Kind::kExec,
                                                R"(-- name: DeletePrivilegeByID :exec
DELETE FROM privileges WHERE id = $1
)"};

// The expiry worker deletes a collected row only while it is still expired, so
// a top-up that landed after the collection keeps the row.
inline constexpr Statement kDeleteExpiredDayPrivilege{"DeleteExpiredDayPrivilege", Kind::kMany,
                                                      R"(-- name: DeleteExpiredDayPrivilege :many
DELETE FROM privileges WHERE id = $1 AND created_at + amount * interval '1 day' < NOW() RETURNING id
)"};

inline constexpr Statement kDeleteExpiredCountPrivilege{"DeleteExpiredCountPrivilege", Kind::kMany,
                                                        R"(-- name: DeleteExpiredCountPrivilege :many
DELETE FROM privileges WHERE id = $1 AND amount = 0 RETURNING id
)"};

inline constexpr Statement kGetExpiredDayPrivilege{"GetExpiredDayPrivilege", Kind::kMany,
                                                   R"(-- name: GetExpiredDayPrivilege :many
SELECT p.id, p.privilegeID, p.privilege_name, p.amount, p.created_at, a.user_id
FROM privileges p
         JOIN account a ON p.account_id = a.id
WHERE p.created_at + p.amount * interval '1 day' < NOW()
  AND p.privilegeID = $1
)"};

inline constexpr Statement kGetExpiredCountPrivilege{"GetExpiredCountPrivilege", Kind::kMany,
                                                     R"(-- name: GetExpiredCountPrivilege :many
SELECT p.id, p.privilegeID, p.privilege_name, p.amount, p.created_at, a.user_id
FROM privileges p
         JOIN account a ON p.account_id = a.id
WHERE p.amount = 0
  AND p.privilegeID = $1
)"};

inline constexpr Statement kGetLeadTarget{"GetLeadTarget", Kind::kMany, R"(-- name: GetLeadTarget :many
SELECT id, accountid, type, quizid, target, invitelink, deleted, createdat FROM leadtarget WHERE accountID = $1 AND quizID = $2 AND deleted=false
)"};

struct GetAccountAndPrivilegesByUserIDRow {
  dal::UUID ID;
  std::string UserID;
  model::Time CreatedAt;
  int32_t ID_2 = 0;
  std::string Privilegeid;
  int32_t Amount = 0;
  model::Time CreatedAt_2;
};

struct GetAccountWithPrivilegesRow {
  dal::UUID ID;
  std::string UserID;
  model::Time CreatedAt;
  bool Deleted = false;
  int32_t PrivilegeID = 0;
  std::string Privilegeid;
  std::string PrivilegeName;
  int32_t Amount = 0;
  model::Time PrivilegeCreatedAt;
};

struct GetExpiredPrivilegeRow {
  int32_t ID = 0;
  std::string Privilegeid;
  std::string PrivilegeName;
  int32_t Amount = 0;
  model::Time CreatedAt;
  std::string UserID;
};

using GetExpiredDayPrivilegeRow = GetExpiredPrivilegeRow;

using GetExpiredCountPrivilegeRow = GetExpiredPrivilegeRow;

struct Leadtarget {
  int64_t ID = 0;
  std::string Accountid;
  std::string Type;  // raw value of the enumerated column
  int32_t Quizid = 0;
  std::string Target;
  std::string Invitelink;
  bool Deleted = false;
  model::Time Createdat;
};

struct InsertPrivilegeParams {
  std::string Privilegeid;
  dal::UUID AccountID;
  std::string PrivilegeName;
  int32_t Amount = 0;
  model::Time CreatedAt;
};

struct UpdatePrivilegeParams {
  int32_t Amount = 0;
  model::Time CreatedAt;
  dal::UUID AccountID;
  std::string Privilegeid;
};

struct ExtendPrivilegeParams {
  int32_t Amount = 0;
  dal::UUID AccountID;
  std::string Privilegeid;
};

struct LockAccountOfUserRow {
  dal::UUID ID;
  std::string UserID;
  model::Time CreatedAt;
  bool Deleted = false;
};

struct LockPrivilegesOfAccountRow {
  int32_t ID = 0;
  std::string Privilegeid;
  std::string PrivilegeName;
  int32_t Amount = 0;
  model::Time CreatedAt;
  // False once the term of a day-based privilege has run out.
  bool Running = false;
};

struct UpdatePrivilegeAmountParams {
  int32_t Amount = 0;
  int32_t ID = 0;
};

struct GetLeadTargetParams {
  std::string Accountid;
  int32_t Quizid = 0;
};

class AccountQueries {
 public:
  explicit AccountQueries(dal::DBTX& db) : db_(&db) {}

  absl::StatusOr<std::vector<GetAccountAndPrivilegesByUserIDRow>> GetAccountAndPrivilegesByUserID(const base::Context& ctx,
                                                                                      const std::string& userID);
  absl::StatusOr<std::vector<GetAccountWithPrivilegesRow>> GetAccountWithPrivileges(const base::Context& ctx,
                                                                                    const std::string& userID);
  absl::Status InsertPrivilege(const base::Context& ctx, const InsertPrivilegeParams& arg);
  absl::Status UpdatePrivilege(const base::Context& ctx, const UpdatePrivilegeParams& arg);
  absl::Status UpdatePrivilegeAmount(const base::Context& ctx, const UpdatePrivilegeAmountParams& arg);
  absl::Status ExtendPrivilege(const base::Context& ctx, const ExtendPrivilegeParams& arg);
  absl::StatusOr<std::vector<LockPrivilegesOfAccountRow>> LockPrivilegesOfAccount(const base::Context& ctx,
                                                                                  const dal::UUID& accountID);
  absl::StatusOr<std::vector<LockAccountOfUserRow>> LockAccountOfUser(const base::Context& ctx,
                                                                      const std::string& userID);
  absl::Status DeletePrivilegeByID(const base::Context& ctx, int32_t id);
  // True when the row was still expired and is now deleted.
  absl::StatusOr<bool> DeleteExpiredDayPrivilege(const base::Context& ctx, int32_t id);
  absl::StatusOr<bool> DeleteExpiredCountPrivilege(const base::Context& ctx, int32_t id);
  absl::StatusOr<std::vector<GetExpiredDayPrivilegeRow>> GetExpiredDayPrivilege(const base::Context& ctx,
                                                                                const std::string& privilegeID);
  absl::StatusOr<std::vector<GetExpiredCountPrivilegeRow>> GetExpiredCountPrivilege(const base::Context& ctx,
                                                                                    const std::string& privilegeID);
  absl::StatusOr<std::vector<Leadtarget>> GetLeadTarget(const base::Context& ctx, const GetLeadTargetParams& arg);
  absl::Status LockAccount(const base::Context& ctx, const dal::UUID& accountID);
  absl::Status LockAccountOfPrivilege(const base::Context& ctx, int32_t id);

 private:
  dal::DBTX* db_;
};

}  // namespace sqlcgen
