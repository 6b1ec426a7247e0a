/*
 * Runs the set-aside task statements on the DBTX given at construction. RecordTaskFailure counts a
 * task's failed tries until the caller sets the task aside with SetAsideTask or clears its row
 * with ForgetTaskFailures. A set-aside row is later claimed by TakeSetAsideTask or updated by
 * SetAsideTaskFailedAgain. Statements whose RETURNING may yield no row run through Many or read
 * the row count, so no row becomes nullopt or false, not the no-rows error that One gives.
 */
#include "common/dal/sqlcgen/set_aside.h"

#include "common/dal/sqlcgen/run.h"

namespace sqlcgen {

using dal::Arg;
using dal::Param;

absl::Status SetAsideTaskQueries::CreateSetAsideTasks(const base::Context& ctx) {
  // The text runs through the handle's Exec, not as a prepared statement; IF NOT EXISTS lets it
  // run again on an existing table without error.
  return db_->Exec(ctx, kCreateSetAsideTasks.text, {});
}

absl::StatusOr<bool> SetAsideTaskQueries::SetAsideTasksExists(const base::Context& ctx) {
  return One<bool>(*db_, ctx, kSetAsideTasksExists, {},
                   [](const dal::Result& r, int i, bool& exists) { return r.Scan(i, exists); });
}

absl::StatusOr<std::optional<std::chrono::milliseconds>> SetAsideTaskQueries::RecordTaskFailure(
    const base::Context& ctx, const TaskPositionParams& at, const std::string& message,
    const std::string& lastError) {
  auto rows = Many<int64_t>(*db_, ctx, kRecordTaskFailure,
                            {Arg(at.ConsumerGroup), Arg(at.Topic), Arg(at.Partition),
                             Arg(at.Offset), Arg(message), Arg(lastError)},
                            [](const dal::Result& r, int i, int64_t& ms) { return r.Scan(i, ms); });
  if (!rows.ok()) return rows.status();
  // No row means the conflicting row already has set_aside_at, so the WHERE of DO UPDATE skipped
  // it and the try was not counted.
  if (rows->empty()) return std::nullopt;
  // The statement returns whole milliseconds since first_failure: a task first failing 90 seconds
  // ago gives 90000.
  return std::chrono::milliseconds(rows->front());
}

absl::StatusOr<std::optional<int64_t>> SetAsideTaskQueries::SetAsideTask(
    const base::Context& ctx, const TaskPositionParams& at) {
  auto rows =
      Many<int64_t>(*db_, ctx, kSetAsideTask,
                    {Arg(at.ConsumerGroup), Arg(at.Topic), Arg(at.Partition), Arg(at.Offset)},
                    [](const dal::Result& r, int i, int64_t& id) { return r.Scan(i, id); });
  if (!rows.ok()) return rows.status();
  if (rows->empty()) return std::nullopt;
  return rows->front();
}

absl::Status SetAsideTaskQueries::ForgetTaskFailures(const base::Context& ctx,
                                                     const TaskPositionParams& at) {
  return Exec(*db_, ctx, kForgetTaskFailures,
              {Arg(at.ConsumerGroup), Arg(at.Topic), Arg(at.Partition), Arg(at.Offset)});
}

absl::StatusOr<std::vector<SetAsideTaskRow>> SetAsideTaskQueries::ListSetAsideTasks(
    const base::Context& ctx) {
  return Many<SetAsideTaskRow>(
      *db_, ctx, kListSetAsideTasks, {}, [](const dal::Result& r, int i, SetAsideTaskRow& x) {
        return r.Scan(i, x.ID, x.ConsumerGroup, x.Topic, x.Partition, x.Offset, x.Message,
                      x.LastError, x.Tries, x.FirstFailure, x.LastFailure, x.SetAsideAt);
      });
}

absl::StatusOr<bool> SetAsideTaskQueries::TakeSetAsideTask(const base::Context& ctx, int64_t id) {
  auto r = db_->QueryPrepared(ctx, kTakeSetAsideTask.name, kTakeSetAsideTask.text, {Arg(id)});
  if (!r.ok()) return r.status();
  // A missing id, or one whose row has no set_aside_at, deletes nothing and gives false, not an
  // error.
  return r->Rows() > 0;
}

absl::Status SetAsideTaskQueries::SetAsideTaskFailedAgain(const base::Context& ctx, int64_t id,
                                                          const std::string& lastError) {
  return Exec(*db_, ctx, kSetAsideTaskFailedAgain, {Arg(id), Arg(lastError)});
}

}  // namespace sqlcgen
