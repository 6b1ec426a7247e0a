// Parked leads owed back to the delivery queue: a purchase records its account
// in the purchase's transaction, and a periodic job walks the Redis key space
// for the account's parked keys, a bounded step at a time, until they are all
// back. The walk's position is kept here, so a walk cut short (a stop, a kill,
// Redis out of reach) goes on where it was, on any instance.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/context.h"
#include "common/dal/sqlcgen/queries.h"
#include "common/model/model.h"
#include "common/repository/deps.h"

namespace repository::requeue {

using Deps = repository::Deps;

// One account whose parked leads are owed back, and how far its walk got.
struct Requeue {
  model::AccountId AccountID;
  std::string Cursor;  // SCAN cursor to go on from; "0" for a walk not begun
  int64_t Generation = 0;
  // Run id of the Redis server the cursor came from; a cursor of another
  // server (a restart, a failover) is no place to go on from.
  std::string RunID;
};

// The accounts owed their leads, and how long the longest has waited.
struct Backlog {
  int64_t accounts = 0;
  std::chrono::seconds oldest{0};
};

// The statement that creates the table (the text an operator runs).
std::string_view TableStatement();

// Inside a store's transaction (AccountRepository::RecordRequeue): the
// account's parked leads are owed back once the transaction commits. A walk
// already under way for the account starts afresh.
absl::Status Record(const base::Context& ctx, sqlcgen::Queries& queries, const model::AccountId& accountID);

class RequeueRepository {
 public:
  explicit RequeueRepository(Deps deps) : queries_(std::move(deps.Queries)) {}

  // Finds the table, or creates it when it is missing, and adds the columns
  // an earlier version's table lacks. When it can be neither found nor
  // created (or a column added), the error names the statement to run.
  absl::Status EnsureTable(const base::Context& ctx);
  // At most `limit` accounts owed their leads, the longest waiting first.
  absl::StatusOr<std::vector<Requeue>> Pending(const base::Context& ctx, int32_t limit);
  // The walk of `r` got from r.Cursor to `cursor` of the Redis server whose
  // run id is `runID`. False when it was not moved: a purchase started the
  // walk afresh, or another instance took it on (its walk goes on from there).
  absl::StatusOr<bool> Advance(const base::Context& ctx, const Requeue& r, const std::string& cursor,
                               const std::string& runID);
  // How many accounts are owed their leads, and the longest wait.
  absl::StatusOr<Backlog> Owed(const base::Context& ctx);
  // The walk of `r` is over: the row goes, unless a purchase started the walk
  // afresh meanwhile.
  absl::Status Finish(const base::Context& ctx, const Requeue& r);

 private:
  std::shared_ptr<sqlcgen::Queries> queries_;
};

inline std::shared_ptr<RequeueRepository> NewRequeueRepository(Deps deps) {
  return std::make_shared<RequeueRepository>(std::move(deps));
}

}  // namespace repository::requeue
