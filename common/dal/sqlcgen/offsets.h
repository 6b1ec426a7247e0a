// The service's own consumer offsets (zarvo_consumer_offsets): the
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
#include "common/dal/sqlcgen/statement.h"
#include "common/model/time.h"

namespace sqlcgen {

// The service's own record of how far each Kafka consumer group got: per
// group, topic and partition, the offset of the next record to apply. A record
// changes the database in one transaction together with this row, so a record
// below next_offset was applied, whatever the broker's committed offsets say.
// Created at start when missing; the README gives the statement for operators.
inline constexpr Statement kCreateConsumerOffsets{"CreateConsumerOffsets", Kind::kExec,
                                                  R"(-- name: CreateConsumerOffsets :exec
CREATE TABLE IF NOT EXISTS zarvo_consumer_offsets (consumer_group text NOT NULL, topic text NOT NULL, partition integer NOT NULL, next_offset bigint NOT NULL, last_timestamp bigint, last_digest text, PRIMARY KEY (consumer_group, topic, partition))
)"};

// The columns added since the table was first made, for a table made before:
// the timestamp and digest of the record before next_offset, when the service
// applied it there (none for a start position), which tell whether the log
// read now is the one the offset belongs to.
inline constexpr Statement kAddConsumerOffsetsMarks{"AddConsumerOffsetsMarks", Kind::kExec,
                                                    R"(-- name: AddConsumerOffsetsMarks :exec
ALTER TABLE zarvo_consumer_offsets ADD COLUMN IF NOT EXISTS last_timestamp bigint, ADD COLUMN IF NOT EXISTS last_digest text
)"};

inline constexpr Statement kConsumerOffsetsExists{"ConsumerOffsetsExists", Kind::kOne,
                                                  R"(-- name: ConsumerOffsetsExists :one
SELECT to_regclass('zarvo_consumer_offsets') IS NOT NULL
)"};

// Claims the record at offset $4 inside the transaction that applies it: the
// partition's row is created or moved to $4 + 1 and comes back when the record
// was not applied yet; no row comes back when it was (next_offset is past it).
// Either way the row stays locked until the transaction ends, so a second
// member handling the same record waits, then finds it applied.
inline constexpr Statement kClaimRecordOffset{"ClaimRecordOffset", Kind::kMany, R"(-- name: ClaimRecordOffset :many
INSERT INTO zarvo_consumer_offsets AS o (consumer_group, topic, partition, next_offset, last_timestamp, last_digest)
VALUES ($1, $2, $3::integer, $4::bigint + 1, $5::bigint, $6::text)
ON CONFLICT (consumer_group, topic, partition) DO UPDATE
SET next_offset = EXCLUDED.next_offset, last_timestamp = EXCLUDED.last_timestamp, last_digest = EXCLUDED.last_digest
WHERE o.next_offset <= $4::bigint
RETURNING o.next_offset
)"};

inline constexpr Statement kGetConsumerOffsets{"GetConsumerOffsets", Kind::kMany, R"(-- name: GetConsumerOffsets :many
SELECT partition, next_offset, last_timestamp, last_digest FROM zarvo_consumer_offsets WHERE consumer_group = $1 AND topic = $2
)"};

// Records $4 as the next offset of a partition the group has none of yet (the
// position a consumer starts at), so that every later member starts there
// too. Gives the partition's offset as it is stored now: $4, or the one a
// member that came first stored.
inline constexpr Statement kStartConsumerOffset{"StartConsumerOffset", Kind::kOne,
                                                R"(-- name: StartConsumerOffset :one
INSERT INTO zarvo_consumer_offsets AS o (consumer_group, topic, partition, next_offset)
VALUES ($1, $2, $3::integer, $4::bigint)
ON CONFLICT (consumer_group, topic, partition) DO UPDATE SET next_offset = o.next_offset
RETURNING o.next_offset
)"};

// Moves a partition's next offset from $4 to $5 (the partition's log was
// replaced and the group starts afresh in it), unless another member moved it
// meanwhile. Gives the offset as it is stored now; no row when there is none.
inline constexpr Statement kMoveConsumerOffset{"MoveConsumerOffset", Kind::kMany,
                                               R"(-- name: MoveConsumerOffset :many
UPDATE zarvo_consumer_offsets
SET next_offset = CASE WHEN next_offset = $4::bigint THEN $5::bigint ELSE next_offset END,
    last_timestamp = CASE WHEN next_offset = $4::bigint THEN NULL ELSE last_timestamp END,
    last_digest = CASE WHEN next_offset = $4::bigint THEN NULL ELSE last_digest END
WHERE consumer_group = $1 AND topic = $2 AND partition = $3::integer
RETURNING next_offset
)"};

struct ConsumerOffsetParams {
  std::string ConsumerGroup;
  std::string Topic;
  int32_t Partition = 0;
  int64_t Offset = 0;
  // ClaimRecordOffset: the record's timestamp and digest.
  std::optional<int64_t> Timestamp;
  std::optional<std::string> Digest;
};

struct GetConsumerOffsetsRow {
  int32_t Partition = 0;
  int64_t NextOffset = 0;
  std::optional<int64_t> LastTimestamp;
  std::optional<std::string> LastDigest;
};

struct MoveConsumerOffsetParams {
  std::string ConsumerGroup;
  std::string Topic;
  int32_t Partition = 0;
  int64_t From = 0;
  int64_t To = 0;
};

class ConsumerOffsetQueries {
 public:
  explicit ConsumerOffsetQueries(dal::DBTX& db) : db_(&db) {}

  // Runs the table's DDL (not prepared: it runs once per start).
  absl::Status CreateConsumerOffsets(const base::Context& ctx);
  absl::Status AddConsumerOffsetsMarks(const base::Context& ctx);
  absl::StatusOr<bool> ConsumerOffsetsExists(const base::Context& ctx);
  // True when the record was not applied yet and is now claimed.
  absl::StatusOr<bool> ClaimRecordOffset(const base::Context& ctx, const ConsumerOffsetParams& arg);
  absl::StatusOr<std::vector<GetConsumerOffsetsRow>> GetConsumerOffsets(const base::Context& ctx,
                                                                        const std::string& consumerGroup,
                                                                        const std::string& topic);
  // The next offset now stored for the partition (arg.Offset, or the one stored first).
  absl::StatusOr<int64_t> StartConsumerOffset(const base::Context& ctx, const ConsumerOffsetParams& arg);
  // The next offset now stored for the partition; none when it has no row.
  absl::StatusOr<std::optional<int64_t>> MoveConsumerOffset(const base::Context& ctx,
                                                            const MoveConsumerOffsetParams& arg);

 private:
  dal::DBTX* db_;
};

}  // namespace sqlcgen
