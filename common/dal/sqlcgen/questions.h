// Questions: the statements, their rows and the statement set that runs them.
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

inline constexpr Statement kGetQuestionTitle{"GetQuestionTitle", Kind::kOne, R"(-- name: GetQuestionTitle :one
SELECT title, questiontype,page FROM question WHERE id = $1
)"};

inline constexpr Statement kInsertQuestion{"InsertQuestion", Kind::kOne, R"(-- name: InsertQuestion :one
INSERT INTO question (
    quiz_id,
    title,
    description,
    questiontype,
    required,
    page,
    content,
    parent_ids,
    updated_at,
    session,
    auditory
)
VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11)
    RETURNING id, created_at, updated_at
)"};

// InsertQuestion for many rows in one statement: $1 is a JSON array of
// objects named by the columns below (a missing or null one is NULL). Gives
// each row's id and times in the order of the array.
inline constexpr Statement kInsertQuestions{"InsertQuestions", Kind::kMany, R"(-- name: InsertQuestions :many
INSERT INTO question (
    quiz_id, title, description, questiontype, required, page, content, parent_ids, updated_at, session, auditory
)
SELECT r.quiz_id, r.title, r.description, r.questiontype, r.required, r.page, r.content, r.parent_ids,
       r.updated_at, r.session, r.auditory
FROM json_populate_recordset(NULL::question, $1::json) WITH ORDINALITY AS r
ORDER BY r.ordinality
    RETURNING id, created_at, updated_at
)"};

struct GetQuestionTitleRow {
  std::string Title;
  std::string Questiontype;  // raw value of the enumerated column
  std::optional<int16_t> Page;
};

struct InsertQuestionParams {
  int64_t QuizID = 0;
  std::string Title;
  std::optional<std::string> Description;
  std::string Questiontype;
  std::optional<bool> Required;
  std::optional<int16_t> Page;
  std::optional<std::string> Content;
  std::optional<std::vector<int32_t>> ParentIds;
  std::optional<model::Time> UpdatedAt;
  std::string Session;
  int64_t Auditory = 0;
};

struct InsertQuestionRow {
  int64_t ID = 0;
  std::optional<model::Time> CreatedAt;
  std::optional<model::Time> UpdatedAt;
};

class QuestionQueries {
 public:
  explicit QuestionQueries(dal::DBTX& db) : db_(&db) {}

  absl::StatusOr<GetQuestionTitleRow> GetQuestionTitle(const base::Context& ctx, int64_t id);
  absl::StatusOr<InsertQuestionRow> InsertQuestion(const base::Context& ctx, const InsertQuestionParams& arg);
  // One row per element of `args`, in their order.
  absl::StatusOr<std::vector<InsertQuestionRow>> InsertQuestions(const base::Context& ctx,
                                                                const std::vector<InsertQuestionParams>& args);

 private:
  dal::DBTX* db_;
};

}  // namespace sqlcgen
