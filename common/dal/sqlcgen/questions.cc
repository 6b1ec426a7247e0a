/*
 * Runs the question statements through the One and Many helpers. Each call passes the statement,
 * its arguments wrapped by Arg, and a lambda that scans columns from index i onward into a row
 * struct. GetQuestionTitle and InsertQuestion each read a single row. InsertQuestions sends all of
 * its questions as one JSON array parameter, so a batch is a single statement and a single round
 * trip. It then checks that it got back one row per question.
 */
#include "common/dal/sqlcgen/questions.h"

#include "base/errors.h"
#include "common/dal/sqlcgen/run.h"
#include "fmt/format.h"
#include "nlohmann/json.hpp"

namespace sqlcgen {

using dal::Arg;
using dal::Param;

// The scan order (title, questiontype, page) must match the SELECT list of kGetQuestionTitle.
absl::StatusOr<GetQuestionTitleRow> QuestionQueries::GetQuestionTitle(const base::Context& ctx,
                                                                      int64_t id) {
  return One<GetQuestionTitleRow>(*db_, ctx, kGetQuestionTitle, {Arg(id)},
                                  [](const dal::Result& r, int i, GetQuestionTitleRow& x) {
                                    return r.Scan(i, x.Title, x.Questiontype, x.Page);
                                  });
}

// The eleven arguments bind to $1..$11 in the order of kInsertQuestion's column list. Adding a
// column means changing the SQL, this list and InsertQuestions' keys together.
absl::StatusOr<InsertQuestionRow> QuestionQueries::InsertQuestion(const base::Context& ctx,
                                                                  const InsertQuestionParams& a) {
  return One<InsertQuestionRow>(
      *db_, ctx, kInsertQuestion,
      {Arg(a.QuizID), Arg(a.Title), Arg(a.Description), Arg(a.Questiontype), Arg(a.Required),
       Arg(a.Page), Arg(a.Content), Arg(a.ParentIds), Arg(a.UpdatedAt), Arg(a.Session),
       Arg(a.Auditory)},
      [](const dal::Result& r, int i, InsertQuestionRow& x) {
        // Matches RETURNING id, created_at, updated_at, in that order.
        return r.Scan(i, x.ID, x.CreatedAt, x.UpdatedAt);
      });
}

absl::StatusOr<std::vector<InsertQuestionRow>> QuestionQueries::InsertQuestions(
    const base::Context& ctx, const std::vector<InsertQuestionParams>& args) {
  // Each value as its own parameter would be sent: the server reads the
  // texts with the columns' own input functions.
  auto value = [](const Param& p) { return p ? nlohmann::json(*p) : nlohmann::json(nullptr); };
  // With an empty args the document is "[]", which makes no rows. The result is then an empty
  // vector, and the count check passes because 0 equals 0.
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& a : args) {
    // json_populate_recordset matches keys to the question table's column names. A misspelled key
    // therefore becomes NULL instead of failing. parent_ids is built from the vector itself as a
    // JSON array of numbers, not through Arg.
    rows.push_back(
        {{"quiz_id", value(Arg(a.QuizID))},
         {"title", value(Arg(a.Title))},
         {"description", value(Arg(a.Description))},
         {"questiontype", value(Arg(a.Questiontype))},
         {"required", value(Arg(a.Required))},
         {"page", value(Arg(a.Page))},
         {"content", value(Arg(a.Content))},
         {"parent_ids", a.ParentIds ? nlohmann::json(*a.ParentIds) : nlohmann::json(nullptr)},
         {"updated_at", value(Arg(a.UpdatedAt))},
         {"session", value(Arg(a.Session))},
         {"auditory", value(Arg(a.Auditory))}});
  }
  std::string doc;
  // dump throws on a string that is not valid UTF-8. That case is turned into an InvalidArgument
  // error of kind kBadData instead of an exception.
  try {
    doc = rows.dump();
  } catch (const nlohmann::json::exception&) {
    // What the server would say of such a text as a parameter of its own.
    return base::WithKind(
        absl::InvalidArgumentError("InsertQuestions: a question's text is not valid UTF-8"),
        base::ErrorKind::kBadData);
  }
  // The whole batch is the only parameter, $1. Rows come back in array order because of ORDER BY
  // r.ordinality.
  auto out = Many<InsertQuestionRow>(*db_, ctx, kInsertQuestions, {std::move(doc)},
                                     [](const dal::Result& r, int i, InsertQuestionRow& x) {
                                       return r.Scan(i, x.ID, x.CreatedAt, x.UpdatedAt);
                                     });
  // Checked only on success. For example, with 3 questions and 2 returned rows this gives
  // InternalError "InsertQuestions: 2 rows written for 3 questions" and drops the partial result.
  if (out.ok() && out->size() != args.size()) {
    return absl::InternalError(
        fmt::format("InsertQuestions: {} rows written for {} questions", out->size(), args.size()));
  }
  return out;
}

}  // namespace sqlcgen
