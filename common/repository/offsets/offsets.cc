/*
 * Keeps each consumer group's next offset per topic partition in a table of its own. EnsureTable
 * creates the table and its mark columns. ClaimRecord runs inside a caller's transaction and tells
 * a first application from a repeat. Stored, StoredWithMarks and Applied read the rows back
 * without locks. Store sets a partition's offset, either by starting it or by moving it
 * conditionally.
 */
#include "common/repository/offsets/offsets.h"

#include "common/repository/own_table.h"

namespace repository::offsets {

std::string_view TableStatement() { return StatementText(sqlcgen::kCreateConsumerOffsets); }

absl::StatusOr<Claim> ClaimRecord(const base::Context& ctx, sqlcgen::Queries& queries, const Position& pos) {
  auto first = queries.ClaimRecordOffset(ctx, {.ConsumerGroup = pos.Group,
                                               .Topic = pos.Topic,
                                               .Partition = pos.Partition,
                                               .Offset = pos.Offset,
                                               .Timestamp = pos.Timestamp,
                                               .Digest = pos.Digest});
  if (!first.ok()) return first.status();
  // A true result from the claim query means the record had not been applied, so the caller writes
  // its effects now.
  return *first ? Claim::kFirst : Claim::kApplied;
}

absl::Status OffsetRepository::EnsureTable(const base::Context& ctx) {
  absl::Status st =
      EnsureOwnTable(ctx, {.name = "zarvo_consumer_offsets",
                           .statement = TableStatement(),
                           .grants = "SELECT, INSERT and UPDATE",
                           .exists = [this](const base::Context& c) { return queries_->ConsumerOffsetsExists(c); },
                           .create = [this](const base::Context& c) { return queries_->CreateConsumerOffsets(c); }});
  // Each column is checked in turn after the table. The first failure, of the table or of a
  // column, is returned without trying the remaining columns.
  for (const char* column : {"last_timestamp", "last_digest"}) {
    if (!st.ok()) return st;
    st = EnsureOwnColumn(
        ctx, {.table = "zarvo_consumer_offsets",
              .name = column,
              .statement = StatementText(sqlcgen::kAddConsumerOffsetsMarks),
              .exists =
                  [this, column](const base::Context& c) {
                    // column is captured by value; it points at a string literal, so it outlives
                    // the loop.
                    return queries_->OwnColumnExists(c, "zarvo_consumer_offsets", column);
                  },
              .add = [this](const base::Context& c) { return queries_->AddConsumerOffsetsMarks(c); }});
  }
  return st;
}

absl::StatusOr<std::map<int32_t, int64_t>> OffsetRepository::Stored(const base::Context& ctx,
                                                                     const std::string& group,
                                                                     const std::string& topic) {
  auto stored = StoredWithMarks(ctx, group, topic);
  if (!stored.ok()) return stored.status();
  std::map<int32_t, int64_t> next;
  // Keeps only each partition's next offset and drops its marks.
  for (const auto& [partition, s] : *stored) next[partition] = s.Next;
  return next;
}

absl::StatusOr<std::map<int32_t, StoredOffset>> OffsetRepository::StoredWithMarks(const base::Context& ctx,
                                                                            const std::string& group,
                                                                            const std::string& topic) {
  auto rows = queries_->GetConsumerOffsets(ctx, group, topic);
  if (!rows.ok()) return rows.status();
  std::map<int32_t, StoredOffset> out;
  for (auto& r : *rows) {
    // If rows repeat a partition, the last one read is kept.
    out[r.Partition] = StoredOffset{.Next = r.NextOffset,
                              .LastTimestamp = r.LastTimestamp,
                              .LastDigest = std::move(r.LastDigest)};
  }
  return out;
}

absl::StatusOr<bool> OffsetRepository::Applied(const base::Context& ctx, const Position& pos) {
  // Reads every partition of the topic and then looks up one.
  auto next = Stored(ctx, pos.Group, pos.Topic);
  if (!next.ok()) return next.status();
  auto it = next->find(pos.Partition);
  // With a stored next offset of 42, offset 41 is applied and 42 is not; a partition with no row
  // has applied nothing.
  return it != next->end() && pos.Offset < it->second;
}

absl::StatusOr<int64_t> OffsetRepository::Store(const base::Context& ctx, const std::string& group,
                                                const std::string& topic, int32_t partition,
                                                std::optional<int64_t> expected, int64_t next) {
  if (!expected) {
    return queries_->StartConsumerOffset(
        ctx, {.ConsumerGroup = group, .Topic = topic, .Partition = partition, .Offset = next});
  }
  auto now = queries_->MoveConsumerOffset(
      ctx, {.ConsumerGroup = group, .Topic = topic, .Partition = partition, .From = *expected, .To = next});
  if (!now.ok()) return now.status();
  // The row is gone (an operator deleted it): start afresh from `next`.
  if (!now->has_value()) return Store(ctx, group, topic, partition, std::nullopt, next);
  return **now;
}

}  // namespace repository::offsets
