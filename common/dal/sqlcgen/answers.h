// The answers of a respondent's session, and everything the lead worker reads
// of one lead: the statements, their rows and the statement set that runs them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "base/context.h"
#include "common/dal/pg.h"
#include "common/dal/sqlcgen/statement.h"
#include "common/model/time.h"

namespace sqlcgen {

// The latest answer of session $1 to each question, ordered by question id,
// with its question's type, quiz, title and page: the select of a session's
// answers that GetAllAnswersWithTitles and GetLead read from
// (GetAllAnswersByQuizID keeps the product's own text of it). (Joining the quiz
// after picking the latest answer gives what joining it before gives: all the
// answers to one question are to its one quiz.)
inline constexpr char kLatestAnswers[] = R"(
    SELECT DISTINCT ON (a.question_id)
        a.content, a.created_at, a.question_id, a.id, a.version, q.questiontype::text AS questiontype,
        q.quiz_id, q.title, q.page
    FROM
        answer a
            JOIN
        question q ON a.question_id = q.id
    WHERE
        a.session = $1 AND a.start = false AND a.deleted = false
    ORDER BY
        a.question_id ASC, a.created_at DESC
)";

// The product's statement as it is written; GetAllAnswersWithTitles and
// GetLead read the same rows from kLatestAnswers.
inline constexpr Statement kGetAllAnswersByQuizID{"GetAllAnswersByQuizID", Kind::kMany,
                                                  R"(-- name: GetAllAnswersByQuizID :many
SELECT DISTINCT ON (a.question_id)
    a.content, a.created_at, a.question_id, a.id,a.version, q.questiontype::Text as questiontype, quiz.qid
FROM
    answer a
        JOIN
    question q ON a.question_id = q.id
        JOIN
    quiz ON q.quiz_id = quiz.id
WHERE
    a.session = $1 AND a.start = false AND a.deleted = false
ORDER BY
    a.question_id ASC, a.created_at DESC
)"};

// GetAllAnswersByQuizID with the title, type and page of each answer's
// question, and whether that question belongs to the quiz $2 the caller
// expects: a session id is the producer's text, and a session of another quiz
// must not pass for this one's. (Every row is returned, so the caller tells a
// foreign session from an empty one.)
inline constexpr auto kGetAllAnswersWithTitlesText = Join(R"(-- name: GetAllAnswersWithTitles :many
SELECT l.content, l.created_at, l.question_id, l.id, l.version, l.questiontype, quiz.qid,
    l.title, l.page, l.quiz_id = $2 AS of_quiz
FROM ()", kLatestAnswers, R"() AS l
    JOIN quiz ON l.quiz_id = quiz.id
ORDER BY l.question_id ASC
)");
inline constexpr Statement kGetAllAnswersWithTitles{"GetAllAnswersWithTitles", Kind::kMany,
                                                    kGetAllAnswersWithTitlesText.view()};

// Everything the lead worker needs of one lead, in one round trip: the
// session $1's latest answer to each question (as GetAllAnswersWithTitles,
// with whether its question is of quiz $2), the live quiz $2 with its
// configuration, its owner's account with its privileges, and the owner's
// lead targets for all quizzes, then for quiz $2. The parts come in one shape
// of columns, told apart by `part`, in that order; GetLead reads each into a
// row of its own (LeadColumns in answers.cc says which column holds what).
inline constexpr auto kGetLeadText = Join(R"(-- name: GetLead :many
WITH q AS (
    SELECT id, qid, accountid, name, config FROM quiz WHERE id = $2::bigint AND deleted = false
)
SELECT part, ord, n1, n2, n3, t1, t2, t3, t4, at, flag FROM (
    SELECT
        0 AS part, l.question_id AS ord, l.id AS n1, l.version::bigint AS n2, l.page::bigint AS n3,
        l.content AS t1, l.questiontype AS t2, (SELECT qid::text FROM q) AS t3, l.title AS t4,
        l.created_at AS at, l.quiz_id = $2::bigint AS flag
    FROM ()", kLatestAnswers, R"() AS l
    UNION ALL
    SELECT 1, id, NULL, NULL, NULL, accountid, name, config, NULL, NULL, NULL FROM q
    UNION ALL
    SELECT 2, coalesce(p.id, 0), p.amount, NULL, NULL, a.id::text, a.user_id, p.privilegeid, NULL, p.created_at, NULL
    FROM account a LEFT JOIN privileges p ON p.account_id = a.id
    WHERE a.user_id = (SELECT accountid FROM q)
    UNION ALL
    SELECT CASE WHEN t.quizid = 0 THEN 3 ELSE 4 END, t.id, NULL, NULL, NULL, t.type::text, t.target, NULL, NULL, NULL, NULL
    FROM leadtarget t
    WHERE t.accountid = (SELECT accountid FROM q) AND t.quizid IN (0, $2::bigint) AND t.deleted = false
) AS lead
ORDER BY part, ord
)");
inline constexpr Statement kGetLead{"GetLead", Kind::kMany, kGetLeadText.view()};

struct GetAllAnswersByQuizIDRow {
  std::optional<std::string> Content;
  std::optional<model::Time> CreatedAt;
  int64_t QuestionID = 0;
  int64_t ID = 0;
  int32_t Version = 0;
  std::string Questiontype;
  std::optional<dal::UUID> Qid;
};

struct GetAllAnswersWithTitlesRow {
  GetAllAnswersByQuizIDRow Answer;
  std::string Title;
  std::optional<int16_t> Page;
  bool OfQuiz = false;  // the answer's question belongs to the quiz asked for
};

// The quiz part of GetLead: the live quiz asked for.
struct LeadQuizRow {
  int64_t ID = 0;
  std::string Accountid;  // the owner's user id
  std::string Name;
  std::string Config;  // empty when NULL
};

// The account part of GetLead: the owner's account with one of its
// privileges, one row per privilege, ordered by privilege row.
struct LeadPrivilegeRow {
  std::string AccountID;
  std::string UserID;
  int32_t ID = 0;  // the privilege row; 0 for an account without any
  std::string Privilegeid;
  int64_t Amount = 0;
  model::Time CreatedAt;
};

// The target part of GetLead: a lead target of the owner.
struct LeadTargetRow {
  int64_t ID = 0;
  bool AllQuizzes = false;  // quiz id 0; else one for the quiz asked for
  std::string Type;
  std::string Target;
};

// What GetLead reads of one lead, by part.
struct GetLeadRows {
  // As GetAllAnswersWithTitles gives them; Qid is quiz $2's, whatever the
  // answer's quiz (an answer of another quiz is refused anyway).
  std::vector<GetAllAnswersWithTitlesRow> Answers;
  std::optional<LeadQuizRow> Quiz;        // none: the quiz is gone or deleted
  std::vector<LeadPrivilegeRow> Account;  // none: the owner has no account
  std::vector<LeadTargetRow> Targets;     // those for all quizzes first
};

class AnswerQueries {
 public:
  explicit AnswerQueries(dal::DBTX& db) : db_(&db) {}

  absl::StatusOr<std::vector<GetAllAnswersWithTitlesRow>> GetAllAnswersWithTitles(const base::Context& ctx,
                                                                                   const std::string& session,
                                                                                   int64_t quizID);
  absl::StatusOr<GetLeadRows> GetLead(const base::Context& ctx, const std::string& session, int64_t quizID);
  absl::StatusOr<std::vector<GetAllAnswersByQuizIDRow>> GetAllAnswersByQuizID(const base::Context& ctx,
                                                                               const std::string& session);

 private:
  dal::DBTX* db_;
};

}  // namespace sqlcgen
