// Set-aside rewriting tasks (zarvo_set_aside_tasks): the statements, their
// rows and the statement set that runs them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/context.h"
#include "common/dal/pg.h"
#include "common/dal/sqlcgen/statement.h"
#include "common/model/time.h"

namespace sqlcgen {

// Tasks that fail with "retry later": a row from a task's first failed try
// (set_aside_at NULL) counts its tries, and set_aside_at is set when the task
// was set aside past its deadline, in the transaction that claims its
// record's offset. Created at start when missing; the README gives the
// statement for operators.
inline constexpr Statement kCreateSetAsideTasks{"CreateSetAsideTasks", Kind::kExec,
                                                R"(-- name: CreateSetAsideTasks :exec
CREATE TABLE IF NOT EXISTS zarvo_set_aside_tasks (id bigserial PRIMARY KEY, consumer_group text NOT NULL, topic text NOT NULL, partition integer NOT NULL, record_offset bigint NOT NULL, message text NOT NULL, last_error text NOT NULL, tries integer NOT NULL DEFAULT 1, first_failure timestamptz NOT NULL DEFAULT now(), last_failure timestamptz NOT NULL DEFAULT now(), set_aside_at timestamptz, UNIQUE (consumer_group, topic, partition, record_offset))
)"};

inline constexpr Statement kSetAsideTasksExists{"SetAsideTasksExists", Kind::kOne,
                                                R"(-- name: SetAsideTasksExists :one
SELECT to_regclass('zarvo_set_aside_tasks') IS NOT NULL
)"};

// A try of the task at ($1, $2, $3, $4) failed with $6: counted, and how long
// it has been failing comes back, in milliseconds (no row for a task set
// aside already).
inline constexpr Statement kRecordTaskFailure{"RecordTaskFailure", Kind::kMany, R"(-- name: RecordTaskFailure :many
INSERT INTO zarvo_set_aside_tasks AS t (consumer_group, topic, partition, record_offset, message, last_error)
VALUES ($1, $2, $3::integer, $4::bigint, $5, $6)
ON CONFLICT (consumer_group, topic, partition, record_offset) DO UPDATE
SET tries = t.tries + 1, last_failure = now(), last_error = EXCLUDED.last_error
WHERE t.set_aside_at IS NULL
RETURNING (EXTRACT(epoch FROM now() - t.first_failure) * 1000)::bigint
)"};

// Inside the transaction that claims the task's record: it is set aside.
inline constexpr Statement kSetAsideTask{"SetAsideTask", Kind::kMany, R"(-- name: SetAsideTask :many
UPDATE zarvo_set_aside_tasks SET set_aside_at = now()
WHERE consumer_group = $1 AND topic = $2 AND partition = $3::integer AND record_offset = $4::bigint
  AND set_aside_at IS NULL
RETURNING id
)"};

// Inside the transaction that stores the task's copies: its failures are over.
inline constexpr Statement kForgetTaskFailures{"ForgetTaskFailures", Kind::kExec,
                                               R"(-- name: ForgetTaskFailures :exec
DELETE FROM zarvo_set_aside_tasks
WHERE consumer_group = $1 AND topic = $2 AND partition = $3::integer AND record_offset = $4::bigint
  AND set_aside_at IS NULL
)"};

// Every row, set aside or still failing, the oldest first; times in UTC.
inline constexpr Statement kListSetAsideTasks{"ListSetAsideTasks", Kind::kMany, R"(-- name: ListSetAsideTasks :many
SELECT id, consumer_group, topic, partition, record_offset, message, last_error, tries,
       to_char(first_failure AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"'),
       to_char(last_failure AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"'),
       to_char(set_aside_at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"')
FROM zarvo_set_aside_tasks ORDER BY id
)"};

// Inside the transaction that stores a retried task's copies: the set-aside
// task $1 is taken; no row when it is not there (retried already).
inline constexpr Statement kTakeSetAsideTask{"TakeSetAsideTask", Kind::kMany, R"(-- name: TakeSetAsideTask :many
DELETE FROM zarvo_set_aside_tasks WHERE id = $1::bigint AND set_aside_at IS NOT NULL RETURNING id
)"};

// A retry of the set-aside task $1 failed with $2.
inline constexpr Statement kSetAsideTaskFailedAgain{"SetAsideTaskFailedAgain", Kind::kExec,
                                                    R"(-- name: SetAsideTaskFailedAgain :exec
UPDATE zarvo_set_aside_tasks SET tries = tries + 1, last_failure = now(), last_error = $2 WHERE id = $1::bigint
)"};

struct TaskPositionParams {
  std::string ConsumerGroup;
  std::string Topic;
  int32_t Partition = 0;
  int64_t Offset = 0;
};

struct SetAsideTaskRow {
  int64_t ID = 0;
  std::string ConsumerGroup;
  std::string Topic;
  int32_t Partition = 0;
  int64_t Offset = 0;
  std::string Message;
  std::string LastError;
  int32_t Tries = 0;
  std::string FirstFailure;
  std::string LastFailure;
  std::optional<std::string> SetAsideAt;  // none while the task is still tried
};

class SetAsideTaskQueries {
 public:
  explicit SetAsideTaskQueries(dal::DBTX& db) : db_(&db) {}

  absl::Status CreateSetAsideTasks(const base::Context& ctx);
  absl::StatusOr<bool> SetAsideTasksExists(const base::Context& ctx);
  // How long the task has been failing; none when it is set aside already.
  absl::StatusOr<std::optional<std::chrono::milliseconds>> RecordTaskFailure(const base::Context& ctx,
                                                                             const TaskPositionParams& at,
                                                                             const std::string& message,
                                                                             const std::string& lastError);
  // The id of the row set aside; none when there was no failing row.
  absl::StatusOr<std::optional<int64_t>> SetAsideTask(const base::Context& ctx, const TaskPositionParams& at);
  absl::Status ForgetTaskFailures(const base::Context& ctx, const TaskPositionParams& at);
  absl::StatusOr<std::vector<SetAsideTaskRow>> ListSetAsideTasks(const base::Context& ctx);
  // True when the set-aside task was there and is now taken.
  absl::StatusOr<bool> TakeSetAsideTask(const base::Context& ctx, int64_t id);
  absl::Status SetAsideTaskFailedAgain(const base::Context& ctx, int64_t id, const std::string& lastError);

 private:
  dal::DBTX* db_;
};

}  // namespace sqlcgen
