// Statements only tests run: references that a test checks the service's own
// statements against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "base/context.h"
#include "common/dal/pg.h"
#include "common/dal/sqlcgen/accounts.h"
#include "common/dal/sqlcgen/run.h"
#include "common/dal/sqlcgen/statement.h"

namespace testsupport {

// The owner's lead targets for all quizzes (quiz id 0), then those for quiz $2:
// GetLeadTarget's two lists in one round trip, which GetLead's targets match.
inline constexpr sqlcgen::Statement kGetLeadTargets{"GetLeadTargets", sqlcgen::Kind::kMany, R"(-- name: GetLeadTargets :many
SELECT id, accountid, type, quizid, target, invitelink, deleted, createdat FROM (
    SELECT 0 AS part, id, accountid, type, quizid, target, invitelink, deleted, createdat FROM leadtarget WHERE accountID = $1 AND quizID = 0 AND deleted=false
    UNION ALL
    SELECT 1 AS part, id, accountid, type, quizid, target, invitelink, deleted, createdat FROM leadtarget WHERE accountID = $1 AND quizID = $2 AND deleted=false
) AS t ORDER BY part, id
)"};

inline absl::StatusOr<std::vector<sqlcgen::Leadtarget>> GetLeadTargets(dal::DBTX& db, const base::Context& ctx,
                                                                        const std::string& ownerID, int32_t quizID) {
  return sqlcgen::Many<sqlcgen::Leadtarget>(
      db, ctx, kGetLeadTargets, {dal::Arg(ownerID), dal::Arg(quizID)},
      [](const dal::Result& r, int i, sqlcgen::Leadtarget& x) {
        return r.Scan(i, x.ID, x.Accountid, x.Type, x.Quizid, x.Target, x.Invitelink, x.Deleted, x.Createdat);
      });
}

}  // namespace testsupport
