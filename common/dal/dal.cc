/*
 * Builds the access layer in one pass: opens the pool, pings it under a one-second bound, then
 * makes the statement set over the pool and each store over both. A failed open or ping returns
 * its error and no DAL is built. Close delegates to the pool's Close.
 */
#include "common/dal/dal.h"

#include <chrono>

namespace dal {

using namespace std::chrono_literals;

absl::StatusOr<std::unique_ptr<DAL>> New(const base::Context& ctx, const std::string& cred,
                                         std::shared_ptr<storage::MinioClient> minioClient, PoolOptions poolOptions) {
  auto pool = Pool::Open(cred, poolOptions);
  if (!pool.ok()) return pool.status();
  {
    auto [pctx, cancel] = base::WithTimeout(ctx, 1s);
    absl::Status st = (*pool)->Ping(pctx);
    cancel();
    if (!st.ok()) {
      (*pool)->Close().IgnoreError();
      return st;
    }
  }
  std::unique_ptr<DAL> d(new DAL());
  d->conn_ = *pool;
  d->queries_ = std::make_shared<sqlcgen::Queries>(*d->conn_);
  repository::Deps deps{d->queries_, d->conn_};
  d->accounts_ = repository::account::NewAccountRepository(deps);
  repository::answer::StorerAnswer storer;
  // With no MinIO client, the storer stays default-constructed.
  if (minioClient) storer = repository::answer::NewAnswerMinio(ctx, minioClient);
  d->answers_ = repository::answer::NewWorkerAnswerRepo({d->queries_, d->conn_, storer});
  d->questions_ = repository::question::NewQuestionRepository(deps);
  d->quizzes_ = repository::quiz::NewQuizRepository(deps);
  d->workers_ = repository::workers::NewWorkerRepository({d->queries_, d->conn_});
  d->offsets_ = repository::offsets::NewOffsetRepository(deps);
  d->charges_ = std::make_shared<repository::charges::LeadChargeRepository>(deps);
  d->requeues_ = repository::requeue::NewRequeueRepository(deps);
  d->setAside_ = repository::setaside::NewSetAsideRepository(deps);
  d->pending_ = repository::pending::NewPendingPurchaseRepository(deps);
  return d;
}

absl::Status DAL::Close(const base::Context&) { return conn_->Close(); }

}  // namespace dal
