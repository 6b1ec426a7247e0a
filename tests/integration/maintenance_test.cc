// One run of each maintenance job against the real server.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include "base/errors.h"
#include "common/dal/dal.h"
#include "service/workers/maintenance.h"
#include "tests/support/pgdb.h"
#include "tests/support/seed.h"

namespace {

using base::Context;

std::unique_ptr<dal::DAL> Open(const testsupport::TestDB& db) {
  auto d = dal::New(Context::Background(), db.URL(), nullptr);
  if (!d.ok()) throw std::runtime_error(std::string(d.status().message()));
  return *std::move(d);
}

TEST(Timeout, MarksLiveQuizzesPastTheirDeadline) {
  testsupport::TestDB db;
  // `dueTo` is an expression the server works out (from its clock).
  auto q = [&](const std::string& dueTo, const std::string& deleted) {
    return testsupport::InsertQuiz(
        db, {.owner = "o", .more = {{"due_to", db.One("SELECT " + dueTo)}, {"deleted", deleted}, {"status", "start"}}});
  };
  std::string past = q("extract(epoch FROM now())::int - 1", "false");
  std::string none = q("0", "false");
  std::string future = q("extract(epoch FROM now())::int + 3600", "false");
  std::string deleted = q("extract(epoch FROM now())::int - 1", "true");

  auto d = Open(db);
  ASSERT_TRUE(workers::Timeout(d->Workers(), Context::Background()).ok());
  auto status = [&](const std::string& id) { return db.One("SELECT status FROM quiz WHERE id = $1", {id}); };
  EXPECT_EQ(status(past), "timeout");
  EXPECT_EQ(status(none), "start");
  EXPECT_EQ(status(future), "start");
  EXPECT_EQ(status(deleted), "start");
}

TEST(ShortStat, RecomputesTheFourCounters) {
  testsupport::TestDB db;
  std::string live = testsupport::InsertQuiz(db, {.owner = "o", .more = {{"questions_count", "9"}}});
  std::string empty =
      testsupport::InsertQuiz(db, {.owner = "o", .more = {{"sessions_count", "9"}, {"answers_count", "9"}}});
  std::string archived =
      testsupport::InsertQuiz(db, {.owner = "o", .more = {{"archived", "true"}, {"questions_count", "7"}}});
  for (const char* del : {"false", "false", "true"}) {
    testsupport::InsertQuestion(db, {.quiz = live, .more = {{"deleted", del}}});
  }
  testsupport::InsertQuestion(db, {.quiz = archived});
  auto answer = [&](const std::string& quiz, const std::string& session, const std::string& at, bool result) {
    testsupport::InsertAnswer(db, {.quiz = quiz,
                                   .question = "1",
                                   .session = session,
                                   .more = {{"created_at", at}, {"result", result ? "true" : "false"}}});
  };
  answer(live, "a", "2026-01-01 10:00:00", false);  // session a: 100 s, finished
  answer(live, "a", "2026-01-01 10:01:40", true);
  answer(live, "b", "2026-01-01 11:00:00", false);  // session b: one row, 0 s
  answer(archived, "c", "2026-01-01 10:00:00", true);

  auto d = Open(db);
  ASSERT_TRUE(workers::ShortStat(d->Workers(), Context::Background()).ok());
  auto counters = [&](const std::string& id) {
    return db.One(
        "SELECT questions_count || ' ' || answers_count || ' ' || average_time_passing || ' ' || sessions_count "
        "FROM quiz WHERE id = $1",
        {id});
  };
  EXPECT_EQ(counters(live), "2 1 50 2");
  EXPECT_EQ(counters(empty), "0 0 0 0");
  EXPECT_EQ(counters(archived), "7 0 0 0");  // archived quizzes keep what they had
}

// A quiz row that another session keeps locked (an owner's edit, a
// migration) past the pool's lock wait: a statement of the pool gives up on
// it with the lock-timeout kind, while each maintenance job, which changes
// every live quiz at once, waits for it and finishes once it ends.
TEST(Maintenance, JobsWaitOutALockedQuizThatOtherStatementsGiveUpOn) {
  using namespace std::chrono_literals;
  testsupport::TestDB db;
  const std::string quiz = testsupport::InsertQuiz(
      db, {.owner = "o",
           .more = {{"due_to", db.One("SELECT extract(epoch FROM now())::int - 1")}, {"status", "start"}}});
  auto d = dal::New(Context::Background(), db.URL(), nullptr, dal::PoolOptions{.lock_timeout = 50ms});
  ASSERT_TRUE(d.ok()) << d.status();
  struct Job {
    const char* name;
    std::function<absl::Status(repository::workers::WorkerRepository&, const Context&)> run;
  } jobs[] = {{"timeout", workers::Timeout}, {"shortstat", workers::ShortStat}};
  for (const Job& job : jobs) {
    SCOPED_TRACE(job.name);
    testsupport::HeldLock lock(db, "SELECT 1 FROM quiz WHERE id = $1 FOR UPDATE", {quiz});
    absl::Status plain = (*d)->Conn().Exec(Context::Background(), "UPDATE quiz SET name = 'x' WHERE id = $1",
                                           {dal::Arg(quiz)});
    EXPECT_TRUE(dal::IsLockTimeout(plain)) << plain;
    EXPECT_EQ(base::KindName(base::KindOf(plain).value_or(base::ErrorKind::kNotFound)), "lock_timeout");
    EXPECT_TRUE(base::RetryLater(plain));

    std::atomic<bool> done{false};
    absl::Status st;
    std::thread run([&] {
      st = job.run((*d)->Workers(), Context::Background());
      done = true;
    });
    // Waiting on the lock ten times the pool's lock wait, and still waiting.
    EXPECT_TRUE(db.WaitActivity("wait_event_type = 'Lock' AND clock_timestamp() - state_change > interval '0.5 s'"));
    EXPECT_FALSE(done);
    lock.Release();
    run.join();
    EXPECT_TRUE(st.ok()) << st;
  }
  EXPECT_EQ(db.One("SELECT status FROM quiz WHERE id = $1", {quiz}), "timeout");
}

}  // namespace
