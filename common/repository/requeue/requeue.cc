/*
 * Keeps the position of each account's walk over its parked Redis keys in the service's own table.
 * Record runs on a caller's transaction-bound Queries. The repository's methods use its own
 * queries_ to set up the table, list pending walks, move a walk's cursor, read the backlog and
 * remove a finished walk. Account ids are stored as UUIDs, so each write path parses the model's
 * text id first and fails on one that is not a UUID.
 */
#include "common/repository/requeue/requeue.h"

#include "common/repository/own_table.h"

namespace repository::requeue {

std::string_view TableStatement() { return StatementText(sqlcgen::kCreateParkedRequeues); }

absl::Status Record(const base::Context& ctx, sqlcgen::Queries& queries, const model::AccountId& accountID) {
  auto id = dal::ParseUUID(accountID.Value());
  if (!id.ok()) return id.status();
  return queries.RecordRequeue(ctx, *id);
}

absl::Status RequeueRepository::EnsureTable(const base::Context& ctx) {
  absl::Status st =
      EnsureOwnTable(ctx, {.name = "zarvo_parked_requeues",
                           .statement = TableStatement(),
                           .grants = "SELECT, INSERT, UPDATE and DELETE",
                           .exists = [this](const base::Context& c) { return queries_->ParkedRequeuesExists(c); },
                           .create = [this](const base::Context& c) { return queries_->CreateParkedRequeues(c); }});
  // When the table can be neither found nor created, the column step is skipped.
  if (!st.ok()) return st;
  // Runs only once the table exists or has just been created. A table from an earlier version gets
  // the redis_run_id column here, and the column is looked up by table and column name.
  return EnsureOwnColumn(
      ctx, {.table = "zarvo_parked_requeues",
            .name = "redis_run_id",
            .statement = StatementText(sqlcgen::kAddParkedRequeuesRunID),
            .exists =
                [this](const base::Context& c) {
                  return queries_->OwnColumnExists(c, "zarvo_parked_requeues", "redis_run_id");
                },
            .add = [this](const base::Context& c) { return queries_->AddParkedRequeuesRunID(c); }});
}

absl::StatusOr<std::vector<Requeue>> RequeueRepository::Pending(const base::Context& ctx, int32_t limit) {
  auto rows = queries_->PendingRequeues(ctx, limit);
  if (!rows.ok()) return rows.status();
  std::vector<Requeue> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    // Turns the UUID column back into the text id. The cursor and run id are moved out because
    // rows is discarded afterwards.
    out.push_back({.AccountID = model::AccountId(r.AccountID.String()),
                   .Cursor = std::move(r.ScanCursor),
                   .Generation = r.Generation,
                   .RunID = std::move(r.RedisRunID)});
  }
  return out;
}

namespace {

absl::StatusOr<sqlcgen::ParkedRequeue> Row(const Requeue& r) {
  auto id = dal::ParseUUID(r.AccountID.Value());
  if (!id.ok()) return id.status();
  // Advance passes this whole row, as Pending read it, together with the new cursor and run id.
  return sqlcgen::ParkedRequeue{.AccountID = *id, .ScanCursor = r.Cursor, .Generation = r.Generation, .RedisRunID = r.RunID};
}

}  // namespace

absl::StatusOr<bool> RequeueRepository::Advance(const base::Context& ctx, const Requeue& r, const std::string& cursor,
                                                const std::string& runID) {
  auto row = Row(r);
  if (!row.ok()) return row.status();
  return queries_->AdvanceRequeue(ctx, *row, cursor, runID);
}

absl::StatusOr<Backlog> RequeueRepository::Owed(const base::Context& ctx) {
  auto b = queries_->RequeueBacklog(ctx);
  if (!b.ok()) return b.status();
  // The pair's first value is the account count, and its second is the oldest wait in whole
  // seconds.
  return Backlog{.accounts = b->first, .oldest = std::chrono::seconds(b->second)};
}

absl::Status RequeueRepository::Finish(const base::Context& ctx, const Requeue& r) {
  auto row = Row(r);
  if (!row.ok()) return row.status();
  // Only the account id and the generation reach the statement; the cursor and run id play no part
  // in finishing.
  return queries_->FinishRequeue(ctx, row->AccountID, r.Generation);
}

}  // namespace repository::requeue
