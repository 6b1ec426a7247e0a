#include "common/repository/offsets/offsets.h"

#include "base/errors.h"

namespace repository::offsets {

std::string_view TableStatement() {
  std::string_view text = sqlcgen::kCreateConsumerOffsets.text;
  text.remove_prefix(text.find('\n') + 1);  // the "-- name:" line
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

absl::StatusOr<Claim> ClaimRecord(const base::Context& ctx, sqlcgen::Queries& queries, const Position& pos) {
  auto first = queries.ClaimRecordOffset(
      ctx, {.ConsumerGroup = pos.Group, .Topic = pos.Topic, .Partition = pos.Partition, .Offset = pos.Offset});
  if (!first.ok()) return first.status();
  return *first ? Claim::kFirst : Claim::kApplied;
}

absl::Status OffsetRepository::EnsureTable(const base::Context& ctx) {
  auto exists = queries_->ConsumerOffsetsExists(ctx);
  if (!exists.ok()) return exists.status();
  if (*exists) return absl::OkStatus();
  absl::Status created = queries_->CreateConsumerOffsets(ctx);
  if (created.ok()) return created;
  // Another instance starting at the same moment may have created it.
  exists = queries_->ConsumerOffsetsExists(ctx);
  if (exists.ok() && *exists) return absl::OkStatus();
  // No answer (the database out of reach, a time-out, a stop) is not the
  // operator's to mend by hand; a refusal by the server (a role without
  // CREATE on the schema) is.
  if (base::RetryLater(created) && base::KindOf(created) != base::ErrorKind::kServerError) return created;
  return base::WithKind(
      absl::FailedPreconditionError(
          "table zarvo_consumer_offsets is missing and cannot be created (" + std::string(created.message()) +
          "); create it as a role that may, and grant this service SELECT, INSERT and UPDATE on it: " +
          std::string(TableStatement())),
      base::ErrorKind::kRefused);
}

absl::StatusOr<std::map<int32_t, int64_t>> OffsetRepository::Stored(const base::Context& ctx,
                                                                     const std::string& group,
                                                                     const std::string& topic) {
  auto rows = queries_->GetConsumerOffsets(ctx, group, topic);
  if (!rows.ok()) return rows.status();
  std::map<int32_t, int64_t> next;
  for (const auto& r : *rows) next[r.Partition] = r.NextOffset;
  return next;
}

absl::StatusOr<bool> OffsetRepository::Applied(const base::Context& ctx, const Position& pos) {
  auto next = Stored(ctx, pos.Group, pos.Topic);
  if (!next.ok()) return next.status();
  auto it = next->find(pos.Partition);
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
