// The answers of a respondent's session, with download links for uploaded files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "base/context.h"
#include "common/model/model.h"
#include "common/repository/account/account.h"
#include "common/repository/deps.h"
#include "common/repository/question/question.h"
#include "common/repository/quiz/quiz.h"
#include "common/storage/minio.h"

namespace repository::answer {

// The bucket that holds uploaded answer files.
inline constexpr char kAnswerBucket[] = "3f0b9c2e-8d41a7c5-2e6f-4b19-9a07-c4d2e81f5b36";

// Composes public links of uploaded answer files from the storage endpoint.
class StorerAnswer {
 public:
  StorerAnswer() = default;
  explicit StorerAnswer(std::shared_ptr<storage::MinioClient> client) : client_(std::move(client)) {}

  bool HasClient() const { return client_ != nullptr; }
  // "https://<endpoint host>/<bucket>/zarvoanswer/<quizQid>/<questionID>/<filename>", where `quizQid` is
  // the quiz's UUID (Quiz::Qid), not its numeric id; makes no request.
  absl::StatusOr<std::string> GetAnswerURL(const base::Context& ctx, const std::string& quizQid, int64_t questionID,
                                           const std::string& filename) const;

 private:
  std::shared_ptr<storage::MinioClient> client_;
};

inline StorerAnswer NewAnswerMinio(const base::Context&, std::shared_ptr<storage::MinioClient> client) {
  return StorerAnswer(std::move(client));
}

// The question types whose answers are pictures (ImageContent objects): the
// picture choice and the variant with a picture.
bool IsImageQuestion(std::string_view questionType);

struct Deps {
  std::shared_ptr<sqlcgen::Queries> Queries;
  std::shared_ptr<dal::Pool> Pool;
  StorerAnswer AnswerMinio;
};

struct AnswersWithTitles {
  std::vector<model::ResultAnswer> Answers;  // as GetAllAnswersByQuizID gives them
  // Title, type and page of each answered question, by question id.
  std::map<uint64_t, question::QueTitleResp> Titles;
};

// Everything the lead worker reads of one lead (GetLead). Each part has its
// own outcome, so that its caller tells them apart as if read one by one.
struct LeadRecord {
  // As GetAllAnswersWithTitles gives them.
  absl::StatusOr<AnswersWithTitles> Answers;
  // The live quiz (its id, owner, name and configuration; the other fields
  // unset), or the no-rows error when it is gone or deleted; an error of kind
  // kBadData when its configuration does not decode.
  absl::StatusOr<quiz::QuizWithConfig> Quiz;
  // The owner's account (id and user id) with its privileges ordered by row,
  // or the no-rows error when the owner has none.
  absl::StatusOr<account::AccAndPrivileges> Account;
  // The owner's targets for all quizzes, then for this one (id, type and
  // address set).
  std::vector<model::LeadTarget> Targets;
};

class WorkerAnswerRepository {
 public:
  explicit WorkerAnswerRepository(Deps deps)
      : queries_(std::move(deps.Queries)), pool_(std::move(deps.Pool)), answerMinio_(std::move(deps.AnswerMinio)) {}

  // The latest answer to each question of session `session` (the product's
  // name says quiz, the statement selects by session), by question id;
  // answers to "file" questions become "<link>|<Base64 of the file name>".
  // Each answer's Kind comes from its question's type: kImage for a picture
  // question, kFile for a file question whose link was made here (with a
  // storage client), kText for all else.
  absl::StatusOr<std::vector<model::ResultAnswer>> GetAllAnswersByQuizID(const base::Context& ctx,
                                                                         const std::string& session);
  // GetAllAnswersByQuizID with the title data of the answered questions, read
  // in the same statement. The session must be one of quiz `quizID`: when any
  // of its answers is to another quiz's question, fails with a kBadData error
  // (test with IsForeignSession) and gives no answers.
  absl::StatusOr<AnswersWithTitles> GetAllAnswersWithTitles(const base::Context& ctx, const std::string& session,
                                                            model::QuizId quizID);
  // The answers of session `session` of quiz `quizID` with that quiz, its
  // owner's account and privileges and lead targets: one statement, one round
  // trip. Fails only when the statement does.
  absl::StatusOr<LeadRecord> GetLead(const base::Context& ctx, const std::string& session, model::QuizId quizID);

 private:
  // One answer row as GetAllAnswersByQuizID gives it.
  absl::StatusOr<model::ResultAnswer> ToResultAnswer(const base::Context& ctx,
                                                     const sqlcgen::GetAllAnswersByQuizIDRow& r) const;
  // The answers of rows read for quiz `quizID`; the foreign-session error
  // when any of them is to another quiz's question.
  absl::StatusOr<AnswersWithTitles> ToAnswersWithTitles(const base::Context& ctx,
                                                        std::vector<sqlcgen::GetAllAnswersWithTitlesRow> rows,
                                                        model::QuizId quizID) const;

  std::shared_ptr<sqlcgen::Queries> queries_;
  std::shared_ptr<dal::Pool> pool_;
  StorerAnswer answerMinio_;
};

inline std::shared_ptr<WorkerAnswerRepository> NewWorkerAnswerRepo(Deps deps) {
  return std::make_shared<WorkerAnswerRepository>(std::move(deps));
}

// True for the error of GetAllAnswersWithTitles on a session of another quiz.
bool IsForeignSession(const absl::Status& st);

// Standard Base64 (RFC 4648 alphabet, with padding).
std::string Base64(std::string_view data);

}  // namespace repository::answer
