// The real stack a component test runs against: a database of its own with
// the schema and the access layer over it, Redis on a database number of the
// test binary's own (emptied at start), and an error sink that keeps what the
// workers report.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "base/context.h"
#include "base/error_queue.h"
#include "base/logger.h"
#include "base/redis.h"
#include "common/dal/dal.h"
#include "service/frame/reporter.h"
#include "tests/support/env.h"
#include "tests/support/error_drain.h"
#include "tests/support/pgdb.h"

namespace testsupport {

class TestStack {
 public:
  // `redisDB` keeps test binaries that run side by side apart; `logger` takes
  // the reporter's structured records (none when null); with `storage` the
  // answer store links uploaded files into it. Its pool waits for locks as
  // long as a statement's deadline allows: a test that holds a row lock lets
  // go when it sees the wait, however busy the machine; tests of the lock
  // wait open a pool of their own (WithLockWait).
  explicit TestStack(uint64_t redisDB, std::shared_ptr<base::Logger> logger = nullptr,
                     std::shared_ptr<storage::MinioClient> storage = nullptr)
      : redis_(std::make_shared<base::Redis>(base::RedisOptions{.addr = RedisAddr(), .db = redisDB})),
        reporter_(errq_, std::move(logger)) {
    auto d = dal::New(base::Context::Background(), db_.URL(), storage,
                      dal::PoolOptions{.lock_timeout = std::chrono::nanoseconds::zero()});
    if (!d.ok()) throw std::runtime_error("test stack: " + d.status().ToString());
    dal_ = *std::move(d);
    storage_ = std::move(storage);
    // The table the service creates at start for the charges of leads.
    if (auto st = dal_->Charges().EnsureTable(base::Context::Background()); !st.ok()) {
      throw std::runtime_error("test stack: " + st.ToString());
    }
    if (auto st = redis_->Do(base::Context::Background(), {"FLUSHDB"}); !st.ok()) {
      throw std::runtime_error("test stack: " + st.status().ToString());
    }
  }
  TestStack(const TestStack&) = delete;
  TestStack& operator=(const TestStack&) = delete;

  TestDB& db() { return db_; }
  dal::DAL& dal() { return *dal_; }
  base::Redis& redis() { return *redis_; }
  const std::shared_ptr<base::Redis>& sharedRedis() { return redis_; }
  frame::Reporter& reporter() { return reporter_; }
  base::ErrorQueue& errors() { return errq_; }
  // Every error reported so far.
  std::vector<absl::Status> Errors() { return drain_.Errors(); }
  // A second access layer over the same database whose statements wait at
  // most `wait` for a lock, as the service's do (DB_LOCK_TIMEOUT).
  std::unique_ptr<dal::DAL> WithLockWait(std::chrono::nanoseconds wait) {
    auto d = dal::New(base::Context::Background(), db_.URL(), storage_, dal::PoolOptions{.lock_timeout = wait});
    if (!d.ok()) throw std::runtime_error("test stack: " + d.status().ToString());
    return *std::move(d);
  }

 private:
  TestDB db_;
  std::unique_ptr<dal::DAL> dal_;
  std::shared_ptr<storage::MinioClient> storage_;
  std::shared_ptr<base::Redis> redis_;
  base::ErrorQueue errq_;
  frame::Reporter reporter_;
  ErrorDrain drain_{errq_};
};

}  // namespace testsupport
