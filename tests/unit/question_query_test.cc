/*
 * Checks the two statements BuildQuestionListQuery composes from a QuestionListFilter. The list
 * and count statements share one WHERE clause. Each set filter value is bound as the next $n in a
 * fixed order: quiz id, times, question type, then search. The list alone then binds limit and
 * offset. Deleted and auditory are written into the text as literals rather than bound.
 */
#include <gtest/gtest.h>

#include "common/repository/question/question.h"

// Filters name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using repository::question::BuildQuestionListQuery;
using repository::question::QuestionListFilter;

// Both heads reproduce the builder's whitespace exactly, tabs and the double space included,
// because whole strings are compared.
constexpr char kHead[] =
    "\n\tSELECT que.* FROM question as que JOIN quiz as  qui on que.quiz_id = ANY(qui.parent_ids) or que.quiz_id = "
    "qui.id\n\t";
constexpr char kCountHead[] =
    "SELECT count(1) FROM question as que JOIN quiz as  qui on que.quiz_id = ANY(qui.parent_ids) or que.quiz_id = "
    "qui.id  ";

// A null parameter shows as NULL, so argument lists compare as plain strings.
std::vector<std::string> Texts(const std::vector<dal::Param>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) out.push_back(a.value_or("NULL"));
  return out;
}

TEST(QuestionListQuery, ComposedTextsAndNumbering) {
  struct Case {
    const char* what;
    QuestionListFilter f;
    std::string where;
    std::string limits;
    std::vector<std::string> args;
    std::vector<std::string> countArgs;
  };
  // An empty filter still yields deleted = false and auditory = 0 and binds limit and offset as
  // "0". The search text only ever appears among the arguments, never inside the SQL text.
  for (const Case& c : std::vector<Case>{
           {"the rewriting consumer's call",
            {.Limit = 100000, .Offset = 0, .QuizId = model::QuizId(7)},
            " WHERE qui.id = $1 AND que.deleted = false AND que.auditory = 0 ",
            "LIMIT $2 OFFSET $3;",
            {"7", "100000", "0"},
            {"7"}},
           {"times, required and type without a quiz",
            {.Limit = 10, .Offset = 20, .From = 1700000000, .To = 1800000000, .Required = true, .QType = "file",
             .Auditory = 42},
            " WHERE que.created_at >= to_timestamp($1) AND que.created_at <= to_timestamp($2) AND que.deleted = false "
            "AND que.required = true AND que.questiontype = $3 AND que.auditory = 42 ",
            "LIMIT $4 OFFSET $5;",
            {"1700000000", "1800000000", "file", "10", "20"},
            {"1700000000", "1800000000", "file"}},
           {"deleted and search, nothing else bound",
            {.Limit = 5, .Deleted = true, .Search = "'; DROP TABLE quiz; --", .Auditory = -3},
            " WHERE que.deleted = true AND to_tsvector('russian', que.title) @@ to_tsquery('russian', $1) AND "
            "que.auditory = -3 ",
            "LIMIT $2 OFFSET $3;",
            {"'; DROP TABLE quiz; --", "5", "0"},
            {"'; DROP TABLE quiz; --"}},
           {"no filter at all",
            {},
            " WHERE que.deleted = false AND que.auditory = 0 ",
            "LIMIT $1 OFFSET $2;",
            {"0", "0"},
            {}},
       }) {
    SCOPED_TRACE(c.what);
    auto q = BuildQuestionListQuery(c.f);
    EXPECT_EQ(q.List, std::string(kHead) + c.where + "\n\tORDER BY que.page, que.created_at ASC\n\t" + c.limits + "\n");
    EXPECT_EQ(q.Count, std::string(kCountHead) + c.where + ";");
    // The count statement binds only the filter values. In the first case it holds "7" alone,
    // while the list goes on to $2 and $3 for limit and offset.
    EXPECT_EQ(Texts(q.Args), c.args);
    EXPECT_EQ(Texts(q.CountArgs), c.countArgs);
  }
}

}  // namespace
