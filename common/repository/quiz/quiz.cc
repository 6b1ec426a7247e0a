/*
 * Maps stored quiz rows into the model's Quiz, and loads a quiz, its decoded mailing
 * configuration, or both. ToQuiz is shared by GetQuizById and GetQuizWithConfig and turns NULL
 * columns into false, zero or empty values. The methods that read the configuration decode its
 * JSON before building the rest of the result, so a configuration that does not decode fails the
 * whole call.
 */
#include "common/repository/quiz/quiz.h"

namespace repository::quiz {

namespace {

template <class T>
uint64_t Widen(const std::optional<T>& v) {
  // Converts through int64 so that any narrower column type lands in uint64. An absent value reads
  // as 0; for example, a NULL answer limit becomes 0.
  return v ? static_cast<uint64_t>(static_cast<int64_t>(*v)) : 0;
}

model::Quiz ToQuiz(const sqlcgen::Quiz& r) {
  model::Quiz q;
  q.Id = model::QuizId(static_cast<uint64_t>(r.ID));
  // A NULL qid becomes the text of a default-constructed UUID, not an empty string.
  q.Qid = r.Qid.value_or(dal::UUID{}).String();
  q.OwnerId = model::UserId(r.Accountid);
  // NULL flags read as false, here and in the lines below.
  q.Deleted = r.Deleted.value_or(false);
  q.Archived = r.Archived.value_or(false);
  q.Fingerprinting = r.Fingerprinting.value_or(false);
  q.Repeatable = r.Repeatable.value_or(false);
  q.NotePrevented = r.NotePrevented.value_or(false);
  q.MailNotifications = r.MailNotifications.value_or(false);
  q.UniqueAnswers = r.UniqueAnswers.value_or(false);
  q.Super = r.Super.value_or(false);
  q.GroupId = Widen(r.GroupID);
  q.Name = r.Name.value_or("");
  q.Description = r.Description.value_or("");
  q.Config = r.Config.value_or("");
  q.Status = r.Status;
  q.Limit = Widen(r.LimitAnswers);
  q.DueTo = Widen(r.DueTo);
  q.TimeOfPassing = Widen(r.TimeOfPassing);
  q.Pausable = r.Pausable.value_or(false);
  q.Version = r.Version.value_or(0);
  q.VersionComment = r.VersionComment.value_or("");
  q.ParentIds = r.ParentIds;
  q.CreatedAt = r.CreatedAt.value_or(model::Time());
  q.UpdatedAt = r.UpdatedAt.value_or(model::Time());
  q.QuestionsCount = Widen(r.QuestionsCount);
  q.PassedCount = Widen(r.AnswersCount);
  q.AverageTime = Widen(r.AverageTimePassing);
  q.SessionCount = Widen(r.SessionsCount);
  q.GigaChat = r.Gigachat;
  return q;
}

}  // namespace

absl::StatusOr<model::Quiz> QuizRepository::GetQuizById(const base::Context& ctx, const model::UserId& ownerId,
                                                        model::QuizId id) {
  auto row = queries_->GetQuizById(ctx, static_cast<int64_t>(id.Value()), ownerId.Value());
  if (!row.ok()) return row.status();
  return ToQuiz(*row);
}

absl::StatusOr<QuizWithConfig> QuizRepository::GetQuizWithConfig(const base::Context& ctx, model::QuizId quizID) {
  auto row = queries_->GetQuizWithConfig(ctx, static_cast<int64_t>(quizID.Value()));
  if (!row.ok()) return row.status();
  QuizWithConfig out;
  // A NULL configuration is empty input, which does not decode.
  if (absl::Status st = model::FromJSON(row->Config.value_or(""), &out.Config); !st.ok()) return st;
  // The quiz is built only after the configuration decodes, so a decoding error returns without
  // it.
  out.Quiz = ToQuiz(*row);
  return out;
}

absl::StatusOr<QuizConfigAndOwner> QuizRepository::GetQuizConfig(const base::Context& ctx, model::QuizId quizID) {
  auto row = queries_->GetQuizConfig(ctx, static_cast<int64_t>(quizID.Value()));
  if (!row.ok()) return row.status();
  QuizConfigAndOwner out;
  // A NULL configuration is empty input, which does not decode.
  if (absl::Status st = model::FromJSON(row->Config.value_or(""), &out.Config); !st.ok()) return st;
  // The owner comes from the same row as the configuration, so both describe the same quiz.
  out.OwnerId = model::UserId(row->Accountid);
  return out;
}

}  // namespace repository::quiz
