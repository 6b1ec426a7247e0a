// Questions: titles for the lead mail, the filtered question list and new questions.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "base/context.h"
#include "common/dal/pg.h"
#include "common/model/model.h"
#include "common/repository/deps.h"
#include "common/repository/offsets/offsets.h"
#include "common/repository/setaside/setaside.h"

namespace repository::question {

using Deps = repository::Deps;

// Given to a question whose title is empty, one blank or one tab.
inline constexpr char kDefaultTitle[] = "Вопрос без заголовка";

struct QueTitleResp {
  std::string Title;
  std::string Type;
  int64_t Page = 0;
  uint64_t AnswerID = 0;  // 0 when made by GetQuestionTitleByID alone
};

struct QuestionList {
  std::vector<model::Question> Questions;
  uint64_t Count = 0;  // rows of the whole filtered list, without paging
};

struct MapQuestions {
  std::map<uint64_t, std::string> Titles;  // answer id -> question title
  std::vector<model::ResultAnswer> Answers;  // by page; "result" answers left out
};

// Filters of GetQuestionList; a 0 in From, To or QuizId sets no condition.
struct QuestionListFilter {
  uint64_t Limit = 0;
  uint64_t Offset = 0;
  uint64_t From = 0;  // Unix seconds
  uint64_t To = 0;    // Unix seconds
  model::QuizId QuizId;
  bool Deleted = false;
  bool Required = false;
  std::string Search;  // to_tsquery('russian', ...) syntax
  std::string QType;
  int64_t Auditory = 0;
};

// The composed list and count statements with their bound values.
struct QuestionListQuery {
  std::string List;
  std::string Count;
  std::vector<dal::Param> Args;       // all values, LIMIT and OFFSET last
  std::vector<dal::Param> CountArgs;  // all but LIMIT and OFFSET
};
QuestionListQuery BuildQuestionListQuery(const QuestionListFilter& f);

// The titles map and the page-ordered answers of GetMapQuestions, made from
// `allAnswers` and the title data of each answer's question as `title` gives
// it by question id. The first failure of `title` is returned.
absl::StatusOr<MapQuestions> MapQuestionsWith(
    const std::vector<model::ResultAnswer>& allAnswers,
    const std::function<absl::StatusOr<QueTitleResp>(uint64_t questionID)>& title);

class QuestionRepository {
 public:
  explicit QuestionRepository(Deps deps) : queries_(std::move(deps.Queries)), pool_(std::move(deps.Pool)) {}

  // Inserts `record` and fills its Id, CreatedAt and UpdatedAt; returns the id.
  absl::StatusOr<uint64_t> CreateQuestion(const base::Context& ctx, model::Question& record);
  // CreateQuestion for each of `records`, in one statement: all are stored or
  // none.
  absl::Status CreateQuestions(const base::Context& ctx, std::vector<model::Question>& records);
  // One page of questions and the total, run side by side on two connections.
  absl::StatusOr<QuestionList> GetQuestionList(const base::Context& ctx, const QuestionListFilter& filter);
  // Titles by answer id and the answers reordered by page.
  absl::StatusOr<MapQuestions> GetMapQuestions(const base::Context& ctx,
                                               const std::vector<model::ResultAnswer>& allAnswers);
  absl::StatusOr<QueTitleResp> GetQuestionTitleByID(const base::Context& ctx, uint64_t questionID);

  // Runs `fn` with a store whose statements all belong to one transaction:
  // they take effect together when `fn` returns OK, none of them otherwise.
  absl::Status WithTx(const base::Context& ctx, const std::function<absl::Status(QuestionRepository& tx)>& fn);
  // Inside WithTx: claims the Kafka record at `pos` for this transaction (its
  // group's next offset moves past it on commit); kApplied when it was applied
  // by an earlier transaction, and nothing of it must be written again.
  absl::StatusOr<offsets::Claim> ClaimRecord(const base::Context& ctx, const offsets::Position& pos) {
    return offsets::ClaimRecord(ctx, *queries_, pos);
  }
  // Inside WithTx: the rewriting task at `pos` is set aside (setaside::SetAside),
  // its failed tries forgotten (setaside::Forget), or the set-aside task `id`
  // taken for its retry (setaside::Take).
  absl::StatusOr<std::optional<int64_t>> SetAsideTask(const base::Context& ctx, const offsets::Position& pos) {
    return setaside::SetAside(ctx, *queries_, pos);
  }
  absl::Status ForgetTaskFailures(const base::Context& ctx, const offsets::Position& pos) {
    return setaside::Forget(ctx, *queries_, pos);
  }
  absl::StatusOr<bool> TakeSetAsideTask(const base::Context& ctx, int64_t id) {
    return setaside::Take(ctx, *queries_, id);
  }

 private:
  std::shared_ptr<sqlcgen::Queries> queries_;
  std::shared_ptr<dal::Pool> pool_;
};

inline std::shared_ptr<QuestionRepository> NewQuestionRepository(Deps deps) {
  return std::make_shared<QuestionRepository>(std::move(deps));
}

}  // namespace repository::question
