// Checks of the database's schema at start: the statements, their rows and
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

// The indexes of the product's schema that this service's statements rely on,
// by table and leading column, each with the statements that need it: without
// them each of those statements reads its whole table. Gives those missing.
inline constexpr Statement kMissingIndexes{"MissingIndexes", Kind::kMany, R"(-- name: MissingIndexes :many
SELECT r.tbl, r.col, r.used_by FROM (VALUES
    ('answer', 'session', 'GetLead, GetAllAnswersWithTitles, GetAllAnswersByQuizID'),
    ('account', 'user_id', 'GetLead, GetAccountAndPrivilegesByUserID, GetAccountWithPrivileges, LockAccountOfUser'),
    ('privileges', 'account_id', 'GetLead, GetAccountAndPrivilegesByUserID, GetAccountWithPrivileges, LockPrivilegesOfAccount'),
    ('privileges', 'privilegeid', 'GetExpiredDayPrivilege, GetExpiredCountPrivilege'),
    ('leadtarget', 'accountid', 'GetLead, GetLeadTargets, GetLeadTarget'),
    ('question', 'quiz_id', 'the question list of a rewriting task')
) AS r(tbl, col, used_by)
WHERE NOT EXISTS (
    SELECT 1 FROM pg_index i
    JOIN pg_class t ON t.oid = i.indrelid
    JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = i.indkey[0]
    WHERE t.relname = r.tbl AND a.attname = r.col AND pg_table_is_visible(t.oid) AND i.indisvalid)
ORDER BY r.tbl, r.col
)"};

// Whether table $1 has column $2 (asked before an ALTER, which only the
// table's owner may run even when the column is there).
inline constexpr Statement kOwnColumnExists{"OwnColumnExists", Kind::kOne, R"(-- name: OwnColumnExists :one
SELECT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass($1::text) AND attname = $2::text AND NOT attisdropped)
)"};

struct MissingIndexRow {
  std::string Table;
  std::string Column;
  std::string UsedBy;  // the statements that read the whole table without it
};

class SchemaQueries {
 public:
  explicit SchemaQueries(dal::DBTX& db) : db_(&db) {}

  absl::StatusOr<std::vector<MissingIndexRow>> MissingIndexes(const base::Context& ctx);
  absl::StatusOr<bool> OwnColumnExists(const base::Context& ctx, const std::string& table, const std::string& column);

 private:
  dal::DBTX* db_;
};

}  // namespace sqlcgen
