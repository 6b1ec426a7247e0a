/*
 * Runs the quiz statements through the One helper. GetQuizById and GetQuizWithConfig both read the
 * same thirty columns in the same order, so they share ScanQuiz. GetQuizConfig reads only the
 * configuration and its owner.
 */
#include "common/dal/sqlcgen/quizzes.h"

#include "common/dal/sqlcgen/run.h"

namespace sqlcgen {

using dal::Arg;
using dal::Param;

namespace {
// The thirty fields must follow the SELECT lists of kGetQuizById and kGetQuizWithConfig one for
// one. If a column is added or moved in either statement, this scan and the other statement must
// change with it.
absl::Status ScanQuiz(const dal::Result& r, int i, Quiz& x) {
  return r.Scan(i, x.ID, x.Qid, x.Accountid, x.Deleted, x.Archived, x.Fingerprinting, x.Repeatable,
                x.NotePrevented, x.MailNotifications, x.UniqueAnswers, x.Super, x.GroupID, x.Name,
                x.Description, x.Config, x.Status, x.LimitAnswers, x.DueTo, x.TimeOfPassing,
                x.Pausable, x.Version, x.VersionComment, x.ParentIds, x.CreatedAt, x.UpdatedAt,
                x.QuestionsCount, x.AnswersCount, x.AverageTimePassing, x.SessionsCount,
                x.Gigachat);
}
}  // namespace

// Both the id and the owner must match. A quiz of another account therefore gets the same no-row
// outcome from One as an id that does not exist.
absl::StatusOr<Quiz> QuizQueries::GetQuizById(const base::Context& ctx, int64_t id,
                                              const std::string& accountId) {
  return One<Quiz>(*db_, ctx, kGetQuizById, {Arg(id), Arg(accountId)}, ScanQuiz);
}

// Deleted quizzes are filtered out by the SQL. The owner is returned so that callers can check it
// themselves.
absl::StatusOr<GetQuizConfigRow> QuizQueries::GetQuizConfig(const base::Context& ctx, int64_t id) {
  return One<GetQuizConfigRow>(*db_, ctx, kGetQuizConfig, {Arg(id)},
                               [](const dal::Result& r, int i, GetQuizConfigRow& x) {
                                 return r.Scan(i, x.Config, x.Accountid);
                               });
}

// No owner argument. Unlike GetQuizById, this returns a quiz that is not deleted whatever account
// holds it.
absl::StatusOr<Quiz> QuizQueries::GetQuizWithConfig(const base::Context& ctx, int64_t id) {
  return One<Quiz>(*db_, ctx, kGetQuizWithConfig, {Arg(id)}, ScanQuiz);
}

}  // namespace sqlcgen
