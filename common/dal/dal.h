// The access layer: the pool, the statement set and the stores, owned in
// that order and handed to workers by reference.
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
#include "common/repository/charges/charges.h"
#include "common/repository/offsets/offsets.h"
#include "common/repository/pending/pending.h"
#include "common/repository/question/question.h"
#include "common/repository/quiz/quiz.h"
#include "common/repository/requeue/requeue.h"
#include "common/repository/setaside/setaside.h"
#include "common/repository/workers/workers.h"
#include "common/storage/minio.h"

namespace dal {

class DAL {
 public:
  DAL(const DAL&) = delete;
  DAL& operator=(const DAL&) = delete;

  // Closes the pool once the statements in flight have finished. `ctx` is not used.
  absl::Status Close(const base::Context& ctx);

  repository::account::AccountRepository& Accounts() const { return *accounts_; }
  repository::question::QuestionRepository& Questions() const { return *questions_; }
  repository::quiz::QuizRepository& Quizzes() const { return *quizzes_; }
  repository::workers::WorkerRepository& Workers() const { return *workers_; }
  repository::answer::WorkerAnswerRepository& Answers() const { return *answers_; }
  repository::offsets::OffsetRepository& Offsets() const { return *offsets_; }
  repository::charges::LeadChargeRepository& Charges() const { return *charges_; }
  repository::requeue::RequeueRepository& Requeues() const { return *requeues_; }
  repository::setaside::SetAsideRepository& SetAside() const { return *setAside_; }
  repository::pending::PendingPurchaseRepository& PendingPurchases() const { return *pending_; }

  Pool& Conn() const { return *conn_; }
  sqlcgen::Queries& Queries() const { return *queries_; }

 private:
  friend absl::StatusOr<std::unique_ptr<DAL>> New(const base::Context&, const std::string&,
                                                  std::shared_ptr<storage::MinioClient>, PoolOptions);
  DAL() = default;

  // The stores share the pool and the statement set with each other.
  std::shared_ptr<Pool> conn_;
  std::shared_ptr<sqlcgen::Queries> queries_;
  std::shared_ptr<repository::account::AccountRepository> accounts_;
  std::shared_ptr<repository::question::QuestionRepository> questions_;
  std::shared_ptr<repository::quiz::QuizRepository> quizzes_;
  std::shared_ptr<repository::workers::WorkerRepository> workers_;
  std::shared_ptr<repository::answer::WorkerAnswerRepository> answers_;
  std::shared_ptr<repository::offsets::OffsetRepository> offsets_;
  std::shared_ptr<repository::charges::LeadChargeRepository> charges_;
  std::shared_ptr<repository::requeue::RequeueRepository> requeues_;
  std::shared_ptr<repository::setaside::SetAsideRepository> setAside_;
  std::shared_ptr<repository::pending::PendingPurchaseRepository> pending_;
};

// Opens the pool, checks within 1 second that the server answers and builds the
// stores. `minioClient` may be null: file answers are then left as stored.
// `pool` caps the pool's connections and bounds statements without a deadline.
absl::StatusOr<std::unique_ptr<DAL>> New(const base::Context& ctx, const std::string& cred,
                                         std::shared_ptr<storage::MinioClient> minioClient,
                                         PoolOptions pool = {});

}  // namespace dal
