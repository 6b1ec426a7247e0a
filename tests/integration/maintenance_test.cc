// One run of each maintenance job against the real server.
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/dal/dal.h"
#include "service/workers/maintenance.h"
#include "tests/support/pgdb.h"

namespace {

using base::Context;

std::unique_ptr<dal::DAL> Open(const testsupport::TestDB& db) {
  auto d = dal::New(Context::Background(), db.URL(), nullptr);
  if (!d.ok()) throw std::runtime_error(std::string(d.status().message()));
  return *std::move(d);
}

TEST(Timeout, MarksLiveQuizzesPastTheirDeadline) {
  testsupport::TestDB db;
  auto q = [&](const std::string& dueTo, const std::string& deleted) {
    return db.One("INSERT INTO quiz (accountid, due_to, deleted, status) VALUES ('o', " + dueTo + ", " + deleted +
                  ", 'start') RETURNING id");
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
  std::string live = db.Insert("quiz", {{"accountid", "o"}, {"questions_count", "9"}});
  std::string empty = db.Insert("quiz", {{"accountid", "o"}, {"sessions_count", "9"}, {"answers_count", "9"}});
  std::string archived = db.Insert("quiz", {{"accountid", "o"}, {"archived", "true"}, {"questions_count", "7"}});
  for (const char* del : {"false", "false", "true"}) db.Insert("question", {{"quiz_id", live}, {"deleted", del}});
  db.Insert("question", {{"quiz_id", archived}});
  auto answer = [&](const std::string& quiz, const std::string& session, const std::string& at, bool result) {
    db.Exec("INSERT INTO answer (quiz_id, question_id, session, created_at, result) VALUES ($1, 1, $2, $3, $4)",
            {quiz, session, at, result ? "true" : "false"});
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

}  // namespace
