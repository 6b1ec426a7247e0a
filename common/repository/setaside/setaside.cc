/*
 * Forwards set-aside work to the generated queries, turning each record position into their
 * parameters through At. The free functions run on whatever Queries the caller passes, so their
 * writes join the caller's transaction. The repository's methods use its own shared queries_.
 */
#include "common/repository/setaside/setaside.h"

#include "common/repository/own_table.h"

namespace repository::setaside {

namespace {

// Copies the position's group, topic, partition and offset into the query parameters field for
// field, with Group renamed ConsumerGroup.
sqlcgen::TaskPositionParams At(const offsets::Position& pos) {
  return {.ConsumerGroup = pos.Group, .Topic = pos.Topic, .Partition = pos.Partition, .Offset = pos.Offset};
}

}  // namespace

std::string_view TableStatement() { return StatementText(sqlcgen::kCreateSetAsideTasks); }

absl::StatusOr<std::optional<int64_t>> SetAside(const base::Context& ctx, sqlcgen::Queries& queries,
                                                const offsets::Position& pos) {
  return queries.SetAsideTask(ctx, At(pos));
}

absl::Status Forget(const base::Context& ctx, sqlcgen::Queries& queries, const offsets::Position& pos) {
  return queries.ForgetTaskFailures(ctx, At(pos));
}

absl::StatusOr<bool> Take(const base::Context& ctx, sqlcgen::Queries& queries, int64_t id) {
  return queries.TakeSetAsideTask(ctx, id);
}

absl::Status SetAsideRepository::EnsureTable(const base::Context& ctx) {
  // The exists and create lambdas run their queries through this repository's queries_.
  return EnsureOwnTable(ctx, {.name = "zarvo_set_aside_tasks",
                              .statement = TableStatement(),
                              .grants = "SELECT, INSERT, UPDATE and DELETE",
                              .exists = [this](const base::Context& c) { return queries_->SetAsideTasksExists(c); },
                              .create = [this](const base::Context& c) { return queries_->CreateSetAsideTasks(c); }});
}

absl::StatusOr<std::chrono::milliseconds> SetAsideRepository::Failed(const base::Context& ctx,
                                                                     const offsets::Position& pos,
                                                                     const std::string& message,
                                                                     const std::string& lastError) {
  auto failing = queries_->RecordTaskFailure(ctx, At(pos), message, lastError);
  if (!failing.ok()) return failing.status();
  // An error from the query passes through unchanged; an empty optional from the query becomes
  // zero milliseconds.
  return failing->value_or(std::chrono::milliseconds::zero());
}

absl::StatusOr<std::vector<Task>> SetAsideRepository::List(const base::Context& ctx) {
  return queries_->ListSetAsideTasks(ctx);
}

absl::Status SetAsideRepository::FailedAgain(const base::Context& ctx, int64_t id, const std::string& lastError) {
  return queries_->SetAsideTaskFailedAgain(ctx, id, lastError);
}

}  // namespace repository::setaside
