// Parked leads to move back (zarvo_parked_requeues): the statements, their
// rows and the statement set that runs them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/context.h"
#include "common/dal/pg.h"
#include "common/dal/sqlcgen/statement.h"
#include "common/model/time.h"

namespace sqlcgen {

// The service's own list of accounts whose parked leads are to go back to the
// delivery queue: a purchase records its account here in its transaction, and
// the row goes once a walk of the Redis key space has moved the account's
// parked keys back. The walk's SCAN cursor is kept with it, so a walk cut short
// goes on from there; `generation` grows with each purchase, which starts the
// walk afresh (a walk begun before it may miss a lead parked meanwhile).
// `redis_run_id` is the run id of the Redis server that gave the cursor: a
// cursor means nothing to another server, or to the same one restarted.
inline constexpr Statement kCreateParkedRequeues{"CreateParkedRequeues", Kind::kExec,
                                                 R"(-- name: CreateParkedRequeues :exec
CREATE TABLE IF NOT EXISTS zarvo_parked_requeues (account_id uuid PRIMARY KEY, scan_cursor text NOT NULL DEFAULT '0', generation bigint NOT NULL DEFAULT 1, created_at timestamptz NOT NULL DEFAULT now(), redis_run_id text NOT NULL DEFAULT '')
)"};

// The column added since the table was first made, for a table made before.
inline constexpr Statement kAddParkedRequeuesRunID{"AddParkedRequeuesRunID", Kind::kExec,
                                                   R"(-- name: AddParkedRequeuesRunID :exec
ALTER TABLE zarvo_parked_requeues ADD COLUMN IF NOT EXISTS redis_run_id text NOT NULL DEFAULT ''
)"};

inline constexpr Statement kParkedRequeuesExists{"ParkedRequeuesExists", Kind::kOne,
                                                 R"(-- name: ParkedRequeuesExists :one
SELECT to_regclass('zarvo_parked_requeues') IS NOT NULL
)"};

inline constexpr Statement kRecordRequeue{"RecordRequeue", Kind::kExec, R"(-- name: RecordRequeue :exec
INSERT INTO zarvo_parked_requeues AS r (account_id) VALUES ($1)
ON CONFLICT (account_id) DO UPDATE SET scan_cursor = '0', generation = r.generation + 1
)"};

inline constexpr Statement kPendingRequeues{"PendingRequeues", Kind::kMany, R"(-- name: PendingRequeues :many
SELECT account_id, scan_cursor, generation, redis_run_id FROM zarvo_parked_requeues ORDER BY created_at, account_id LIMIT $1
)"};

// How many accounts are owed their parked leads, and how long (whole seconds)
// the longest has waited.
inline constexpr Statement kRequeueBacklog{"RequeueBacklog", Kind::kOne, R"(-- name: RequeueBacklog :one
SELECT count(*), COALESCE(EXTRACT(epoch FROM now() - min(created_at)), 0)::bigint FROM zarvo_parked_requeues
)"};

// The walk of $1 got to cursor $4 of the Redis server whose run id is $5
// from $3; nothing changes when a purchase started the walk afresh meanwhile,
// or another instance took it further.
inline constexpr Statement kAdvanceRequeue{"AdvanceRequeue", Kind::kMany, R"(-- name: AdvanceRequeue :many
UPDATE zarvo_parked_requeues SET scan_cursor = $4, redis_run_id = $5
WHERE account_id = $1 AND generation = $2::bigint AND scan_cursor = $3
RETURNING account_id
)"};

// The walk of $1 is over; the row stays when a purchase started it afresh meanwhile.
inline constexpr Statement kFinishRequeue{"FinishRequeue", Kind::kExec, R"(-- name: FinishRequeue :exec
DELETE FROM zarvo_parked_requeues WHERE account_id = $1 AND generation = $2::bigint
)"};

struct ParkedRequeue {
  dal::UUID AccountID;
  std::string ScanCursor;
  int64_t Generation = 0;
  std::string RedisRunID;
};

class RequeueQueries {
 public:
  explicit RequeueQueries(dal::DBTX& db) : db_(&db) {}

  absl::Status CreateParkedRequeues(const base::Context& ctx);
  absl::StatusOr<bool> ParkedRequeuesExists(const base::Context& ctx);
  absl::Status RecordRequeue(const base::Context& ctx, const dal::UUID& accountID);
  absl::StatusOr<std::vector<ParkedRequeue>> PendingRequeues(const base::Context& ctx, int32_t limit);
  // True when the cursor was moved.
  absl::StatusOr<bool> AdvanceRequeue(const base::Context& ctx, const ParkedRequeue& from, const std::string& cursor,
                                      const std::string& runID);
  absl::Status FinishRequeue(const base::Context& ctx, const dal::UUID& accountID, int64_t generation);
  absl::Status AddParkedRequeuesRunID(const base::Context& ctx);
  // Accounts owed their leads, and the longest wait in seconds.
  absl::StatusOr<std::pair<int64_t, int64_t>> RequeueBacklog(const base::Context& ctx);

 private:
  dal::DBTX* db_;
};

}  // namespace sqlcgen
