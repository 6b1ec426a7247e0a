/*
 * Runs the zarvo_parked_requeues statements. CreateParkedRequeues and then AddParkedRequeuesRunID
 * make the table and bring an older table up to date. RecordRequeue marks an account,
 * PendingRequeues lists the oldest marked ones, and a walk moves with AdvanceRequeue and ends with
 * FinishRequeue. Each of those last two calls passes the generation it read, so a purchase that
 * lands meanwhile is never lost.
 */
#include "common/dal/sqlcgen/requeues.h"

#include "common/dal/sqlcgen/run.h"

namespace sqlcgen {

using dal::Arg;
using dal::Param;

absl::Status RequeueQueries::CreateParkedRequeues(const base::Context& ctx) {
  return db_->Exec(ctx, kCreateParkedRequeues.text, {});
}

// True when to_regclass finds the table.
absl::StatusOr<bool> RequeueQueries::ParkedRequeuesExists(const base::Context& ctx) {
  return One<bool>(*db_, ctx, kParkedRequeuesExists, {},
                   [](const dal::Result& r, int i, bool& exists) { return r.Scan(i, exists); });
}

// A new account starts at cursor '0', generation 1. An account already listed is reset to '0' and
// its generation goes from, say, 3 to 4.
absl::Status RequeueQueries::RecordRequeue(const base::Context& ctx, const dal::UUID& accountID) {
  return Exec(*db_, ctx, kRecordRequeue, {Arg(accountID)});
}

// Oldest first, with account_id breaking ties; at most limit rows.
absl::StatusOr<std::vector<ParkedRequeue>> RequeueQueries::PendingRequeues(const base::Context& ctx,
                                                                           int32_t limit) {
  return Many<ParkedRequeue>(
      *db_, ctx, kPendingRequeues, {Arg(limit)}, [](const dal::Result& r, int i, ParkedRequeue& x) {
        return r.Scan(i, x.AccountID, x.ScanCursor, x.Generation, x.RedisRunID);
      });
}

absl::StatusOr<bool> RequeueQueries::AdvanceRequeue(const base::Context& ctx,
                                                    const ParkedRequeue& from,
                                                    const std::string& cursor,
                                                    const std::string& runID) {
  // The row is matched on the generation and cursor read earlier. For example, a walk read at
  // generation 3 and cursor "0" changes nothing once a purchase has made it generation 4.
  auto r = db_->QueryPrepared(
      ctx, kAdvanceRequeue.name, kAdvanceRequeue.text,
      {Arg(from.AccountID), Arg(from.Generation), Arg(from.ScanCursor), Arg(cursor), Arg(runID)});
  if (!r.ok()) return r.status();
  // RETURNING makes each updated row come back, so a count above zero means the cursor moved.
  return r->Rows() > 0;
}

absl::Status RequeueQueries::FinishRequeue(const base::Context& ctx, const dal::UUID& accountID,
                                           int64_t generation) {
  // Deletes only the row with the generation the walk started from, so a later purchase's row
  // stays.
  return Exec(*db_, ctx, kFinishRequeue, {Arg(accountID), Arg(generation)});
}

absl::Status RequeueQueries::AddParkedRequeuesRunID(const base::Context& ctx) {
  return db_->Exec(ctx, kAddParkedRequeuesRunID.text, {});
}

absl::StatusOr<std::pair<int64_t, int64_t>> RequeueQueries::RequeueBacklog(
    const base::Context& ctx) {
  // first is the number of accounts waiting and second is the longest wait in seconds. An empty
  // table gives (0, 0) through COALESCE.
  return One<std::pair<int64_t, int64_t>>(
      *db_, ctx, kRequeueBacklog, {},
      [](const dal::Result& r, int i, std::pair<int64_t, int64_t>& x) {
        return r.Scan(i, x.first, x.second);
      });
}

}  // namespace sqlcgen
