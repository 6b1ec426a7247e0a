/*
 * Runs the consumer-offset statements against the held DBTX. The DDL goes unprepared through
 * db_->Exec, the exists check and start position go through One, and the move goes through Many so
 * that zero rows is not an error. Claim reads the row count directly because only whether a row
 * came back matters.
 */
#include "common/dal/sqlcgen/offsets.h"

#include "common/dal/sqlcgen/run.h"

namespace sqlcgen {

using dal::Arg;
using dal::Param;

// Sent as plain text with no parameters. CREATE TABLE IF NOT EXISTS lets it run on every start.
absl::Status ConsumerOffsetQueries::CreateConsumerOffsets(const base::Context& ctx) {
  return db_->Exec(ctx, kCreateConsumerOffsets.text, {});
}

absl::Status ConsumerOffsetQueries::AddConsumerOffsetsMarks(const base::Context& ctx) {
  return db_->Exec(ctx, kAddConsumerOffsetsMarks.text, {});
}

// One turns an empty result into dal::ErrNoRows. The to_regclass check yields exactly one boolean
// row.
absl::StatusOr<bool> ConsumerOffsetQueries::ConsumerOffsetsExists(const base::Context& ctx) {
  return One<bool>(*db_, ctx, kConsumerOffsetsExists, {},
                   [](const dal::Result& r, int i, bool& exists) { return r.Scan(i, exists); });
}

// Returns true when the upsert's RETURNING gave a row. For example, with next_offset 8 stored,
// claiming offset 8 moves it to 9 and gives true, while claiming 7 fails the WHERE test and gives
// false.
absl::StatusOr<bool> ConsumerOffsetQueries::ClaimRecordOffset(const base::Context& ctx,
                                                              const ConsumerOffsetParams& a) {
  auto r = db_->QueryPrepared(ctx, kClaimRecordOffset.name, kClaimRecordOffset.text,
                              {Arg(a.ConsumerGroup), Arg(a.Topic), Arg(a.Partition), Arg(a.Offset),
                               Arg(a.Timestamp), Arg(a.Digest)});
  if (!r.ok()) return r.status();
  return r->Rows() > 0;
}

absl::StatusOr<std::vector<GetConsumerOffsetsRow>> ConsumerOffsetQueries::GetConsumerOffsets(
    const base::Context& ctx, const std::string& consumerGroup, const std::string& topic) {
  return Many<GetConsumerOffsetsRow>(
      *db_, ctx, kGetConsumerOffsets, {Arg(consumerGroup), Arg(topic)},
      [](const dal::Result& r, int i, GetConsumerOffsetsRow& x) {
        return r.Scan(i, x.Partition, x.NextOffset, x.LastTimestamp, x.LastDigest);
      });
}

absl::StatusOr<int64_t> ConsumerOffsetQueries::StartConsumerOffset(const base::Context& ctx,
                                                                   const ConsumerOffsetParams& a) {
  return One<int64_t>(*db_, ctx, kStartConsumerOffset,
                      {Arg(a.ConsumerGroup), Arg(a.Topic), Arg(a.Partition), Arg(a.Offset)},
                      [](const dal::Result& r, int i, int64_t& next) { return r.Scan(i, next); });
}

// Returns nullopt when the partition has no row; otherwise it returns the stored value. For
// example, From 5 and To 0 returns 0 if 5 was stored, or 6 unchanged if 6 was.
absl::StatusOr<std::optional<int64_t>> ConsumerOffsetQueries::MoveConsumerOffset(
    const base::Context& ctx, const MoveConsumerOffsetParams& a) {
  auto rows =
      Many<int64_t>(*db_, ctx, kMoveConsumerOffset,
                    {Arg(a.ConsumerGroup), Arg(a.Topic), Arg(a.Partition), Arg(a.From), Arg(a.To)},
                    [](const dal::Result& r, int i, int64_t& next) { return r.Scan(i, next); });
  if (!rows.ok()) return rows.status();
  if (rows->empty()) return std::nullopt;
  return rows->front();
}

}  // namespace sqlcgen
