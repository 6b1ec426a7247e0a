// Quizzes and their mailing configuration.
#pragma once

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "base/context.h"
#include "common/model/model.h"
#include "common/repository/deps.h"

namespace repository::quiz {

using Deps = repository::Deps;

struct QuizWithConfig {
  model::Quiz Quiz;
  model::QuizConfig Config;  // decoded from the quiz's config
};

struct QuizConfigAndOwner {
  model::QuizConfig Config;
  model::UserId OwnerId;
};

class QuizRepository {
 public:
  explicit QuizRepository(Deps deps) : queries_(std::move(deps.Queries)), pool_(std::move(deps.Pool)) {}

  // The quiz `id` of owner `ownerId` (deleted quizzes included); the no-rows
  // error when it does not exist or belongs to someone else.
  absl::StatusOr<model::Quiz> GetQuizById(const base::Context& ctx, const model::UserId& ownerId, model::QuizId id);
  // The decoded configuration of a live quiz and its owner.
  absl::StatusOr<QuizConfigAndOwner> GetQuizConfig(const base::Context& ctx, model::QuizId quizID);
  // GetQuizConfig and GetQuizById of its owner in one statement: the no-rows
  // error for a missing or deleted quiz, the decoding error for a configuration
  // that does not decode.
  absl::StatusOr<QuizWithConfig> GetQuizWithConfig(const base::Context& ctx, model::QuizId quizID);

 private:
  std::shared_ptr<sqlcgen::Queries> queries_;
  std::shared_ptr<dal::Pool> pool_;
};

inline std::shared_ptr<QuizRepository> NewQuizRepository(Deps deps) {
  return std::make_shared<QuizRepository>(std::move(deps));
}

}  // namespace repository::quiz
