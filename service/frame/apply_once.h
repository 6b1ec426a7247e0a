// Exactly once for Kafka records: what a record changes is written in one
// transaction together with its group's next offset of its partition
// (repository::offsets), so a record met again (the process ended before the
// broker heard that it was handled, or the broker's offsets were lost or
// reset) is recognised as applied and nothing of it is written twice. The
// consumer starts its partitions from the same offsets (NewConsumer).
//
// Usage, in a worker's RecordHandler::Handle:
//
//   auto applied = frame::ApplyOnce(ctx, store, frame::PositionOf(kGroup, rec),
//                                   {.apply = [&](Store& tx) { return tx.Write(ctx, ...); }});
//   if (!applied.ok()) ...          // rewind or skip, by the failure's kind
//   if (*applied == frame::Applied::kBefore) ...  // nothing was written this time
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/context.h"
#include "base/kafka.h"
#include "common/repository/offsets/offsets.h"
#include "service/frame/start_position.h"

namespace frame {

using repository::offsets::Position;

// Where `group` read `record`.
inline Position PositionOf(std::string_view group, const base::kafka::Record& record) {
  RecordMark mark = RecordMark::Of(record);
  return Position{.Group = std::string(group),
                  .Topic = record.topic,
                  .Partition = record.partition,
                  .Offset = record.offset,
                  .Timestamp = mark.timestamp_ms,
                  .Digest = std::move(mark.digest)};
}

// What applying a record found.
enum class Applied {
  kNow,     // written by this transaction
  kBefore,  // applied by an earlier transaction: nothing was written
};

// The steps of a record's transaction in a store `Store`.
template <class Store>
struct OnceSteps {
  using Step = std::function<absl::Status(Store& tx)>;
  // Optional: what the transaction must take before anything else, such as
  // an account's writer lock.
  Step lock;
  // What the record changes.
  Step apply;
};

// One transaction of `store` (a store with WithTx and ClaimRecord) that
// applies a record once, in this order: `steps.lock`; the claim of the record
// at `from`, which keeps its partition's row locked until the transaction
// ends; and `steps.apply`, unless the claim finds the record applied before.
// Without `from` (a record not read from the consumer) `apply` runs unclaimed.
//
// Any failure rolls everything back. A COMMIT without an answer comes back as
// an error too: the record is then handled again, and its claim tells whether
// it was written.
template <class Store>
absl::StatusOr<Applied> ApplyOnce(const base::Context& ctx, Store& store, const std::optional<Position>& from,
                                  const std::type_identity_t<OnceSteps<Store>>& steps) {
  Applied applied = Applied::kNow;
  absl::Status st = store.WithTx(ctx, [&](Store& tx) -> absl::Status {
    if (steps.lock) {
      if (absl::Status locked = steps.lock(tx); !locked.ok()) return locked;
    }
    if (from) {
      auto claim = tx.ClaimRecord(ctx, *from);
      if (!claim.ok()) return claim.status();
      if (*claim == repository::offsets::Claim::kApplied) {
        applied = Applied::kBefore;
        return absl::OkStatus();
      }
    }
    return steps.apply(tx);
  });
  if (!st.ok()) return st;
  return applied;
}

}  // namespace frame
