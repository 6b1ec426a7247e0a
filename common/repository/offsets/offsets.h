// The service's own Kafka offsets: for each consumer group, topic and
// partition, the offset of the next record to apply, kept in the database and
// advanced in the same transaction as what the record changes. A record below
// it was applied already, whatever the broker's committed offsets say (they
// are committed seconds later, and may expire or be reset).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/context.h"
#include "common/dal/sqlcgen/queries.h"
#include "common/repository/deps.h"

namespace repository::offsets {

using Deps = repository::Deps;

// A record as read by a consumer group.
struct Position {
  std::string Group;
  std::string Topic;
  int32_t Partition = 0;
  int64_t Offset = 0;
  // What tells the record from another at the same offset of another log
  // (kept beside the next offset when the record is claimed): its timestamp
  // and a digest of its key and value.
  std::optional<int64_t> Timestamp;
  std::optional<std::string> Digest;
};

// A partition's next offset to apply, and the timestamp and digest of the
// record before it when that one was applied (none for a start position).
struct StoredOffset {
  int64_t Next = 0;
  std::optional<int64_t> LastTimestamp;
  std::optional<std::string> LastDigest;
};

// What claiming a record found.
enum class Claim {
  kFirst,    // not applied before: it is applied in this transaction
  kApplied,  // applied before: nothing of it is written again
};

// The statement that creates the table (the text an operator runs).
std::string_view TableStatement();

// Inside a store's transaction (the stores' ClaimRecord): claims the record at
// `pos` and keeps its partition's row locked until the transaction ends.
absl::StatusOr<Claim> ClaimRecord(const base::Context& ctx, sqlcgen::Queries& queries, const Position& pos);

class OffsetRepository {
 public:
  explicit OffsetRepository(Deps deps) : queries_(std::move(deps.Queries)) {}

  // Finds the table, or creates it when it is missing, and adds the columns
  // an earlier version's table lacks. When it can be neither found nor
  // created (or a column added), the error names the statement to run.
  absl::Status EnsureTable(const base::Context& ctx);
  // The next offset to apply of each partition of `topic` that `group` has
  // applied records of; partitions without a row are absent.
  absl::StatusOr<std::map<int32_t, int64_t>> Stored(const base::Context& ctx, const std::string& group,
                                                   const std::string& topic);
  // The same, each with the mark of the record before it.
  absl::StatusOr<std::map<int32_t, StoredOffset>> StoredWithMarks(const base::Context& ctx,
                                                                      const std::string& group,
                                                                      const std::string& topic);
  // Records `next` as the next offset of `partition`: when `expected` is none,
  // only if the partition has none yet (the position a group starts at); else
  // only if it is still `expected` (moved back after the partition's log was
  // replaced). Gives the partition's next offset as stored afterwards, which
  // is another member's when it came first.
  absl::StatusOr<int64_t> Store(const base::Context& ctx, const std::string& group, const std::string& topic,
                                int32_t partition, std::optional<int64_t> expected, int64_t next);
  // True when the record at `pos` was applied already (a read without a lock:
  // the claim inside the applying transaction has the last word).
  absl::StatusOr<bool> Applied(const base::Context& ctx, const Position& pos);

 private:
  std::shared_ptr<sqlcgen::Queries> queries_;
};

inline std::shared_ptr<OffsetRepository> NewOffsetRepository(Deps deps) {
  return std::make_shared<OffsetRepository>(std::move(deps));
}

}  // namespace repository::offsets
