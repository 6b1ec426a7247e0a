// Kafka tasks that keep failing with "retry later": from a task's first failed
// try its tries are counted here, keyed by its record's position, so how long
// it has been failing survives restarts and moves to other instances. Past
// its deadline the task is set aside (kept here with its message and last
// error) in the transaction that claims its record's offset, and the
// partition goes on; an operator lists set-aside tasks and retries them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/context.h"
#include "common/dal/sqlcgen/queries.h"
#include "common/repository/deps.h"
#include "common/repository/offsets/offsets.h"

namespace repository::setaside {

using Deps = repository::Deps;
using Task = sqlcgen::SetAsideTaskRow;

// The statement that creates the table (the text an operator runs).
std::string_view TableStatement();

// Inside the transaction that claims the record at `pos`: its task is set
// aside. Gives the task's id; none when it had no failed try recorded.
absl::StatusOr<std::optional<int64_t>> SetAside(const base::Context& ctx, sqlcgen::Queries& queries,
                                                const offsets::Position& pos);
// Inside the transaction that finishes the task at `pos`: its failed tries
// are forgotten.
absl::Status Forget(const base::Context& ctx, sqlcgen::Queries& queries, const offsets::Position& pos);
// Inside the transaction that finishes a retried set-aside task: takes it out
// of the table. False when it is not there (another retry took it).
absl::StatusOr<bool> Take(const base::Context& ctx, sqlcgen::Queries& queries, int64_t id);

class SetAsideRepository {
 public:
  explicit SetAsideRepository(Deps deps) : queries_(std::move(deps.Queries)) {}

  // Finds the table, or creates it when it is missing. When it can be neither
  // found nor created, the error names the statement to run.
  absl::Status EnsureTable(const base::Context& ctx);
  // A try of the task read at `pos` (its record's value `message`) failed
  // with `lastError`: counted, and gives how long the task has been failing
  // (zero at its first failed try), by the database's clock.
  absl::StatusOr<std::chrono::milliseconds> Failed(const base::Context& ctx, const offsets::Position& pos,
                                                   const std::string& message, const std::string& lastError);
  // Every task set aside or failing now, the oldest first.
  absl::StatusOr<std::vector<Task>> List(const base::Context& ctx);
  // A retry of the set-aside task `id` failed with `lastError`.
  absl::Status FailedAgain(const base::Context& ctx, int64_t id, const std::string& lastError);

 private:
  std::shared_ptr<sqlcgen::Queries> queries_;
};

inline std::shared_ptr<SetAsideRepository> NewSetAsideRepository(Deps deps) {
  return std::make_shared<SetAsideRepository>(std::move(deps));
}

}  // namespace repository::setaside
