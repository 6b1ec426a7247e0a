// The access layer handed to every worker: the pool, the statement set and the stores.
#pragma once

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/context.h"
#include "common/dal/pg.h"
#include "common/dal/sqlcgen/queries.h"
#include "common/repository/account/account.h"
#include "common/repository/answer/answer.h"
#include "common/repository/question/question.h"
#include "common/repository/quiz/quiz.h"
#include "common/repository/workers/workers.h"
#include "common/storage/minio.h"

namespace dal {

class DAL {
 public:
  DAL(const DAL&) = delete;
  DAL& operator=(const DAL&) = delete;

  // Closes the pool once the statements in flight have finished. `ctx` is not used.
  absl::Status Close(const base::Context& ctx);

  std::shared_ptr<repository::account::AccountRepository> AccountRepo;
  std::shared_ptr<repository::question::QuestionRepository> QuestionRepo;
  std::shared_ptr<repository::quiz::QuizRepository> QuizRepo;
  std::shared_ptr<repository::workers::WorkerRepository> WorkerRepo;
  std::shared_ptr<repository::answer::WorkerAnswerRepository> WorkerAnsRepo;

  const std::shared_ptr<Pool>& Conn() const { return conn_; }
  sqlcgen::Queries& Queries() const { return *queries_; }

 private:
  friend absl::StatusOr<std::shared_ptr<DAL>> New(const base::Context&, const std::string&,
                                                  std::shared_ptr<storage::MinioClient>);
  DAL() = default;

  std::shared_ptr<Pool> conn_;
  std::shared_ptr<sqlcgen::Queries> queries_;
};

// Opens the pool, checks within 1 second that the server answers and builds the
// stores. `minioClient` may be null: file answers are then left as stored.
absl::StatusOr<std::shared_ptr<DAL>> New(const base::Context& ctx, const std::string& cred,
                                         std::shared_ptr<storage::MinioClient> minioClient);

}  // namespace dal
