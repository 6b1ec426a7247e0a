// The periodic upkeep of quizzes: the statements and the statement set that
// runs them.
#pragma once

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

// Sets status to 'timeout' on each non-deleted quiz whose due_to is non-zero and below the current
// Unix time in seconds. For example, due_to 1000 at epoch 2000 times out, while due_to 0 never
// does. Status is not checked first, so quizzes already timed out are written again on each run.
inline constexpr Statement kWorkerTimeoutProcess{"WorkerTimeoutProcess", Kind::kExec,
                                                 R"(-- name: WorkerTimeoutProcess :exec
UPDATE quiz SET status = 'timeout' WHERE deleted = false AND due_to <> 0 AND due_to < EXTRACT(epoch FROM CURRENT_TIMESTAMP)
)"};

// Recomputes four counters on every quiz that is neither deleted nor archived. answers_count is
// the number of distinct sessions with a TRUE answer. questions_count counts non-deleted
// questions. sessions_count is the number of distinct non-null sessions with answers.
// average_time_passing is the mean, in seconds, of each session's last minus first answer time.
// For example, sessions spanning 120 s and 0 s give 60. A quiz missing from an aggregate gets 0
// through COALESCE.
inline constexpr Statement kWorkerStatProcess{"WorkerStatProcess", Kind::kExec, R"(-- name: WorkerStatProcess :exec
WITH answer_aggregates AS (
    SELECT
        quiz_id,
        COUNT(DISTINCT session) AS unique_true_answers_count
    FROM
        answer
    WHERE
        result = TRUE
    GROUP BY
        quiz_id
),
     question_aggregates AS (
         SELECT
             q.id AS quiz_id,
             COUNT(qs.id) AS total_questions
         FROM
             quiz q
                 INNER JOIN
             question qs ON q.id = qs.quiz_id
         WHERE
             q.deleted = false
           AND q.archived = false
           AND qs.deleted = false
         GROUP BY
             q.id
     ),
     session_times_aggregates AS (
         SELECT
             quiz_id, COUNT(session) as sess,
             AVG(extract(epoch FROM session_time)) AS average_session_time
         FROM (
                  SELECT
                      quiz_id,
                      session,
                      (MAX(created_at) - MIN(created_at)) AS session_time
                  FROM
                      answer
                  GROUP BY
                      quiz_id,
                      session
              ) AS all_sessions
         GROUP BY
             quiz_id
     )
UPDATE quiz q
SET
    questions_count = COALESCE(qa.total_questions, 0),
    answers_count = COALESCE(aa.unique_true_answers_count, 0),
    average_time_passing = COALESCE(sta.average_session_time, 0),
    sessions_count = COALESCE(sta.sess,0)
FROM
    (SELECT id, qid, accountid, deleted, archived, fingerprinting, repeatable, note_prevented, mail_notifications, unique_answers, super, group_id, name, description, config, status, limit_answers, due_to, time_of_passing, pausable, version, version_comment, parent_ids, created_at, updated_at, questions_count, answers_count, average_time_passing, sessions_count, gigachat FROM quiz WHERE deleted = FALSE AND archived = FALSE) q_sub
        LEFT JOIN answer_aggregates aa ON q_sub.id = aa.quiz_id
        LEFT JOIN question_aggregates qa ON q_sub.id = qa.quiz_id
        LEFT JOIN session_times_aggregates sta ON q_sub.id = sta.quiz_id
WHERE
    q.id = q_sub.id
)"};

// Holds a non-owning pointer to the DBTX, so the connection or transaction passed in must outlive
// this object. Each method runs one statement with no arguments.
class MaintenanceQueries {
 public:
  explicit MaintenanceQueries(dal::DBTX& db) : db_(&db) {}

  // Refreshes the counters of live quizzes. Only the statement's status comes back.
  absl::Status WorkerStatProcess(const base::Context& ctx);
  // Marks overdue quizzes as timed out. Only the statement's status comes back.
  absl::Status WorkerTimeoutProcess(const base::Context& ctx);

 private:
  dal::DBTX* db_;
};

}  // namespace sqlcgen
