// Purchases that wait for their buyer's account: a purchase whose account does
// not exist yet is kept here, in the transaction that claims its record's
// offset, so its partition goes on and nothing of it is lost; a periodic job
// grants it once the account appears, deleting the row in the same
// transaction, so it is granted exactly once whichever instance gets to it.
#pragma once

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
#include "common/repository/offsets/offsets.h"

namespace repository::pending {

using Deps = repository::Deps;

// One purchase kept until its account appears.
struct PendingPurchase {
  offsets::Position From;  // where its record was read: the row's key
  model::UserId UserID;
  // The purchase's privileges of this service, in message order (PrivilegeID
  // and Amount set).
  std::vector<model::PrivilegeMessage> Privileges;
};

struct Stats {
  int64_t Count = 0;
  int64_t OldestAgeSeconds = 0;  // 0 when none waits
};

// The statement that creates the table (the text an operator runs).
std::string_view TableStatement();

// Inside a store's transaction (AccountRepository::KeepPendingPurchase): keeps
// the purchase until its account appears. A record kept before stays as it was.
absl::Status Keep(const base::Context& ctx, sqlcgen::Queries& queries, const PendingPurchase& p);
// Inside a store's transaction (AccountRepository::TakePendingPurchase): the
// kept purchase at `from` is gone once the transaction commits; false when
// another transaction took it first (it is granted there).
absl::StatusOr<bool> Take(const base::Context& ctx, sqlcgen::Queries& queries, const offsets::Position& from);

class PendingPurchaseRepository {
 public:
  explicit PendingPurchaseRepository(Deps deps) : queries_(std::move(deps.Queries)) {}

  // Finds the table, or creates it when it is missing. When it can be neither
  // found nor created, the error names the statement to run.
  absl::Status EnsureTable(const base::Context& ctx);
  // At most `limit` kept purchases whose account exists now, the oldest first.
  // A row whose privileges cannot be read fails the call (it is an operator's
  // to mend: the table is the service's own).
  absl::StatusOr<std::vector<PendingPurchase>> Ready(const base::Context& ctx, int32_t limit);
  // How many purchases wait, and the age of the oldest.
  absl::StatusOr<Stats> Count(const base::Context& ctx);

 private:
  std::shared_ptr<sqlcgen::Queries> queries_;
};

inline std::shared_ptr<PendingPurchaseRepository> NewPendingPurchaseRepository(Deps deps) {
  return std::make_shared<PendingPurchaseRepository>(std::move(deps));
}

}  // namespace repository::pending
