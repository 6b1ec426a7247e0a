// What each lead was charged, kept in the database of record.
//
// A lead is named by its queue key and the SHA-256 of its value. The row of a
// charged lead is written in the very statement that spends its use, and
// deleted in the very statement that gives the use back; whatever Redis says
// about a lead (it may lose acknowledged writes), a lead with a row is never
// charged again, and one without was never charged.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/context.h"
#include "common/model/model.h"
#include "common/repository/deps.h"

namespace repository::charges {

using Deps = repository::Deps;

// How long a charge is remembered when the setting does not say otherwise.
inline constexpr std::chrono::hours kDefaultRetention{24 * 30};

// A queued lead as its charge knows it.
struct LeadRef {
  std::string QueueKey;
  std::string Digest;  // DigestOf its value
};

// The SHA-256 of `value`, in lower-case hex.
std::string DigestOf(std::string_view value);

// What charging a lead did.
enum class Charge {
  kCharged,        // one use was spent for it now
  kChargedBefore,  // it was paid for already: nothing spent now
  kNoneLeft,       // never paid for, and the privilege row has no use left (or none was given)
};

// The statements that create the table and its index (the text an operator runs).
std::string TableStatement();

class LeadChargeRepository {
 public:
  explicit LeadChargeRepository(Deps deps) : queries_(std::move(deps.Queries)), pool_(std::move(deps.Pool)) {}

  // Finds the table, or creates it when it is missing. When it can be neither
  // found nor created, the error names the statements to run.
  absl::Status EnsureTable(const base::Context& ctx);
  // Spends one use of the counted privilege row `row` for `lead` and records
  // the charge, in one statement, unless the lead was charged before. A
  // default `row` spends nothing and only tells whether it was. Of two
  // charges of one lead at the same moment, one is kCharged and the other
  // kChargedBefore. A failure leaves the outcome unknown: the lead is then
  // charged or not, never twice.
  absl::StatusOr<Charge> ChargeLead(const base::Context& ctx, model::PrivilegeRowId row, const LeadRef& lead);
  // Gives back the use charged for `lead` (to its row, or, when the row is
  // gone, to the owner's "quizCnt" privilege) and forgets the charge, in one
  // statement; nothing when the lead has no charge. Like every writer of an
  // account's privilege rows it holds the account's lock
  // (AccountRepository::LockAccount) while it does.
  absl::Status RefundLead(const base::Context& ctx, const LeadRef& lead);
  // Forgets the charges older than `retention`, a batch at a time; gives how
  // many. Stops between batches once `ctx` is done.
  absl::StatusOr<int64_t> Purge(const base::Context& ctx, std::chrono::seconds retention);

 private:
  std::shared_ptr<sqlcgen::Queries> queries_;
  std::shared_ptr<dal::Pool> pool_;
};

}  // namespace repository::charges
