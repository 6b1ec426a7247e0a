// Purchases waiting for their account (zarvo_pending_purchases): the
// statements, their rows and the statement set that runs them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/context.h"
#include "common/dal/pg.h"
#include "common/dal/sqlcgen/offsets.h"
#include "common/dal/sqlcgen/statement.h"
#include "common/model/time.h"

namespace sqlcgen {

// A purchase whose buyer has no account yet is kept here, written in the
// transaction that claims its record's offset, so its partition goes on; a
// periodic job applies it once the account appears, deleting the row in the
// transaction that grants it. Keyed by the record's position, so a record is
// kept once. `privileges` holds the purchase's privileges of this service as
// JSON: [{"privilege_id": "quizCnt", "amount": 3}, ...].
inline constexpr Statement kCreatePendingPurchases{"CreatePendingPurchases", Kind::kExec,
                                                   R"(-- name: CreatePendingPurchases :exec
CREATE TABLE IF NOT EXISTS zarvo_pending_purchases (consumer_group text NOT NULL, topic text NOT NULL, partition integer NOT NULL, record_offset bigint NOT NULL, user_id text NOT NULL, privileges text NOT NULL, created_at timestamptz NOT NULL DEFAULT now(), PRIMARY KEY (consumer_group, topic, partition, record_offset))
)"};

inline constexpr Statement kPendingPurchasesExists{"PendingPurchasesExists", Kind::kOne,
                                                   R"(-- name: PendingPurchasesExists :one
SELECT to_regclass('zarvo_pending_purchases') IS NOT NULL
)"};

inline constexpr Statement kStorePendingPurchase{"StorePendingPurchase", Kind::kExec,
                                                 R"(-- name: StorePendingPurchase :exec
INSERT INTO zarvo_pending_purchases (consumer_group, topic, partition, record_offset, user_id, privileges)
VALUES ($1, $2, $3::integer, $4::bigint, $5, $6)
ON CONFLICT DO NOTHING
)"};

// The purchases kept whose buyer's account exists now, the oldest first.
inline constexpr Statement kReadyPendingPurchases{"ReadyPendingPurchases", Kind::kMany,
                                                  R"(-- name: ReadyPendingPurchases :many
SELECT p.consumer_group, p.topic, p.partition, p.record_offset, p.user_id, p.privileges
FROM zarvo_pending_purchases p
WHERE EXISTS (SELECT 1 FROM account a WHERE a.user_id = p.user_id)
ORDER BY p.created_at, p.record_offset
LIMIT $1
)"};

// Inside the transaction that grants it: the kept purchase is gone once that
// commits. No row comes back when another transaction took it first (the row
// stays locked until this one ends, so a second waits, then finds none).
inline constexpr Statement kTakePendingPurchase{"TakePendingPurchase", Kind::kMany,
                                                R"(-- name: TakePendingPurchase :many
DELETE FROM zarvo_pending_purchases
WHERE consumer_group = $1 AND topic = $2 AND partition = $3::integer AND record_offset = $4::bigint
RETURNING 1
)"};

// How many purchases wait, and the age of the oldest in whole seconds.
inline constexpr Statement kPendingPurchaseStats{"PendingPurchaseStats", Kind::kOne,
                                                 R"(-- name: PendingPurchaseStats :one
SELECT count(*), COALESCE(floor(EXTRACT(epoch FROM now() - min(created_at))), 0)::bigint FROM zarvo_pending_purchases
)"};

struct PendingPurchaseRow {
  ConsumerOffsetParams Position;  // where the record was read
  std::string UserID;
  std::string Privileges;  // JSON
};

struct PendingPurchaseStatsRow {
  int64_t Count = 0;
  int64_t OldestAgeSeconds = 0;
};

class PendingPurchaseQueries {
 public:
  explicit PendingPurchaseQueries(dal::DBTX& db) : db_(&db) {}

  absl::Status CreatePendingPurchases(const base::Context& ctx);
  absl::StatusOr<bool> PendingPurchasesExists(const base::Context& ctx);
  absl::Status StorePendingPurchase(const base::Context& ctx, const PendingPurchaseRow& arg);
  absl::StatusOr<std::vector<PendingPurchaseRow>> ReadyPendingPurchases(const base::Context& ctx, int32_t limit);
  // True when this transaction took the row.
  absl::StatusOr<bool> TakePendingPurchase(const base::Context& ctx, const ConsumerOffsetParams& pos);
  absl::StatusOr<PendingPurchaseStatsRow> PendingPurchaseStats(const base::Context& ctx);

 private:
  dal::DBTX* db_;
};

}  // namespace sqlcgen
