// The tariff consumer and the expiry worker against the real PostgreSQL and
// Redis, the mock Kafka broker over TCP and a local customer service.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/error_queue.h"
#include "base/errors.h"
#include "base/logger.h"
#include "base/redis.h"
#include "common/dal/dal.h"
#include "customer/customer_clients.h"
#include "nlohmann/json.hpp"
#include "service/privilegewc/check_worker.h"
#include "service/frame/reporter.h"
#include "service/privilegewc/kafka_worker.h"
#include "service/privilegewc/pending.h"
#include "service/privilegewc/requeue.h"
#include "tests/support/customer_standin.h"
#include "tests/support/env.h"
#include "tests/support/kafka_broker.h"
#include "tests/support/log_capture.h"
#include "tests/support/pgdb.h"
#include "tests/support/purchase.h"
#include "tests/support/redis_server.h"
#include "tests/support/seed.h"
#include "tests/support/test_stack.h"
#include "tests/support/stdout_capture.h"

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kRedisDB = testsupport::OwnRedisDB();
constexpr char kBuyer[] = "buyer-1";
constexpr char kTopic[] = "tariff";

using testsupport::Purchase;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class Tariffs : public ::testing::Test {
 protected:
  void SetUp() override {
    account_ = db_.Insert("account", {{"user_id", kBuyer}});
    other_ = db_.Insert("account", {{"user_id", "someone-else"}});
    ASSERT_TRUE(dal_.Offsets().EnsureTable(ctx_).ok());
    ASSERT_TRUE(dal_.Requeues().EnsureTable(ctx_).ok());
    ASSERT_TRUE(dal_.PendingPurchases().EnsureTable(ctx_).ok());
    broker_.CreateTopic(kTopic);
    worker_ = NewWorker(broker_, dal_);
  }

  // The consumer of the service's group on `broker`, over `d`.
  std::unique_ptr<privilegewc::KafkaConsumerWorker> NewWorker(testsupport::TestBroker& broker, dal::DAL& d) {
    auto w = privilegewc::NewKafkaConsumerWorker(
        privilegewc::Config{.KafkaBroker = broker.bootstrap(),
                            .KafkaTopic = kTopic,
                            .ServiceKey = "zarvo",
                            .TickerInterval = 50ms,
                            // A short session so that tests do not wait for a departed member.
                            .KafkaSettings = testsupport::ShortSession()},
        d.Accounts(), d.Offsets(), reporter_);
    if (!w.ok()) throw std::runtime_error(w.status().ToString());
    return *std::move(w);
  }
  // The record at `offset` of the topic's partition 0 holding `value`.
  static base::kafka::Record At(int64_t offset, const std::string& value) {
    return {.topic = kTopic, .partition = 0, .offset = offset, .value = value};
  }
  // Handles `rec` as the consumer loop does; gives its outcome and the lines printed.
  std::pair<frame::RecordOutcome, std::string> Handle(privilegewc::KafkaConsumerWorker& w,
                                                      const base::kafka::Record& rec) {
    testsupport::StdoutCapture out;
    frame::RecordOutcome o = w.Handle(ctx_, rec);
    return {o, out.Text()};
  }

  // A privilege row named "n" (a purchase gives the catalogue's name to the
  // rows it inserts, and keeps the name of those it tops up), `age` old.
  std::string Privilege(const std::string& account, const std::string& id, int64_t amount,
                        const std::string& age = "0") {
    return testsupport::InsertPrivilege(db_, {.account = account, .id = id, .amount = amount, .age = age, .name = "n"});
  }
  // "id:name:amount" of every privilege row of the buyer (of `account`), by id then row.
  std::vector<std::string> Rows() { return RowsOf(account_); }
  std::vector<std::string> RowsOf(const std::string& account) {
    std::vector<std::string> out;
    for (const auto& r : db_.Exec("SELECT privilegeid, privilege_name, amount FROM privileges WHERE account_id = $1 "
                                  "ORDER BY privilegeid, id",
                                  {account})) {
      out.push_back(*r[0] + ":" + *r[1] + ":" + *r[2]);
    }
    return out;
  }
  // One tick of the job that moves parked leads back, run by an instance over
  // `redis` that takes at most `steps` steps (any number when 0) of
  // `scanCount` keys each.
  absl::Status MoveBack(base::Redis& redis, int steps = 0, int64_t scanCount = privilegewc::kRequeueScanCount) {
    privilegewc::RequeueWorker job(
        {.Redis = redis, .Requeues = dal_.Requeues(), .ScanCount = scanCount, .MaxSteps = steps}, reporter_);
    return job.resetStaleMessages(ctx_);
  }
  absl::Status MoveBack() { return MoveBack(*redis_); }
  // One tick of the job that grants the purchases kept for their account, of
  // an instance of its own.
  absl::Status GrantPending() {
    privilegewc::PendingPurchaseWorker job({.Accounts = dal_.Accounts(), .Pending = dal_.PendingPurchases()},
                                           reporter_);
    return job.applyPending(ctx_);
  }
  std::string Pending() { return db_.One("SELECT count(*) FROM zarvo_pending_purchases"); }
  // The accounts whose parked leads are owed back.
  std::string Owed() { return db_.One("SELECT count(*) FROM zarvo_parked_requeues"); }
  // The log records with message `msg`.
  std::vector<nlohmann::json> Records(const std::string& msg) { return log_.Records(msg); }
  // Polls `w` (the fixture's worker by default) until `done` holds for the
  // lines printed so far; gives them. The records are handled as in the
  // service, where only a stop cuts them short: the one bound is the test's
  // patience, a minute.
  std::string FetchUntil(const std::function<bool(const std::string& printed)>& done,
                         privilegewc::KafkaConsumerWorker* w = nullptr) {
    if (w == nullptr) w = worker_.get();
    testsupport::StdoutCapture out;
    auto [patience, cancel] = base::WithTimeout(ctx_, 60s);
    while (!done(out.Peek()) && !patience.Done()) w->fetchMessages(patience);
    EXPECT_FALSE(patience.Done()) << "not done within a minute";
    cancel();
    return out.Text();
  }
  std::string FetchUntil(const std::function<bool()>& done, privilegewc::KafkaConsumerWorker* w = nullptr) {
    return FetchUntil([&](const std::string&) { return done(); }, w);
  }

  base::Context ctx_ = base::Context::Background();
  testsupport::LogCapture log_;
  testsupport::TestStack stack_{kRedisDB, log_.logger()};
  testsupport::TestDB& db_ = stack_.db();
  dal::DAL& dal_ = stack_.dal();
  std::shared_ptr<base::Redis> redis_ = stack_.sharedRedis();
  frame::Reporter& reporter_ = stack_.reporter();
  testsupport::TestBroker broker_;
  std::unique_ptr<privilegewc::KafkaConsumerWorker> worker_;
  std::string account_, other_;
};

TEST_F(Tariffs, GrantsInsertAndTopUpWithRepeatedIdsAddingUp) {
  std::string cnt = Privilege(account_, "quizCnt", 5, "10 days");
  absl::Status st = worker_->processValidMessage(
      ctx_,
      {{.PrivilegeID = "quizCnt", .Amount = 3},
       {.PrivilegeID = "quizCnt", .Amount = 3},
       {.PrivilegeID = "quizManual", .Amount = 2},
       {.PrivilegeID = "quizManual", .Amount = 4},
       {.PrivilegeID = "mystery", .Amount = 1}},
      model::UserId(kBuyer));
  ASSERT_TRUE(st.ok()) << st;
  EXPECT_EQ(Rows(), (std::vector<std::string>{"mystery::1", "quizCnt:n:11", "quizManual:Заказать quiz:6"}));
  // The top-up restarted the privilege's clock.
  EXPECT_EQ(db_.One("SELECT created_at > now() - interval '1 minute' FROM privileges WHERE id = $1", {cnt}), "t");
}

// Days bought for a running day-based privilege extend its term (10 days left
// and 30 bought make 40); an expired one starts afresh from now.
TEST_F(Tariffs, DayTopUpExtendsARunningTermAndRestartsAnExpiredOne) {
  struct Case {
    const char* name;
    int held;
    const char* start;
    std::vector<uint64_t> bought;  // entries of one message
    const char* amount;            // days from the start, after the purchase
    bool startKept;
  };
  for (const Case& c : std::vector<Case>{
           // 10 days left, 30 bought: 40 left, from the same start.
           {"running", 30, "20 days", {30}, "60", true},
           {"running, two entries", 30, "20 days", {10, 20}, "60", true},
           {"expired", 30, "31 days", {30}, "30", false},
           {"expired, two entries", 30, "31 days", {10, 20}, "30", false},
       }) {
    SCOPED_TRACE(c.name);
    db_.Exec("DELETE FROM privileges");
    std::string row = Privilege(account_, "quizUnlimTime", c.held, c.start);
    const std::string before = db_.One("SELECT created_at::text FROM privileges WHERE id = $1", {row});
    std::vector<model::PrivilegeMessage> msg;
    for (uint64_t days : c.bought) msg.push_back({.PrivilegeID = "quizUnlimTime", .Amount = days});
    ASSERT_TRUE(worker_->processValidMessage(ctx_, msg, model::UserId(kBuyer)).ok());
    EXPECT_EQ(db_.One("SELECT amount FROM privileges WHERE id = $1", {row}), c.amount);
    EXPECT_EQ(db_.One("SELECT created_at::text FROM privileges WHERE id = $1", {row}) == before, c.startKept);
  }
}

TEST_F(Tariffs, NothingWrittenWhenThePurchaseCannotBeApplied) {
  Privilege(account_, "quizCnt", 2147483000);
  // A database failure on the second privilege.
  db_.Exec(R"(CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$ LANGUAGE plpgsql;
              CREATE TRIGGER refuse BEFORE INSERT ON privileges FOR EACH ROW WHEN (NEW.privilegeid = 'boom')
              EXECUTE FUNCTION refuse();
              ALTER TABLE privileges ADD CONSTRAINT not_forbidden CHECK (privilegeid <> 'forbidden');)");
  const std::vector<std::string> before = Rows();
  struct Case {
    std::string name;
    std::vector<model::PrivilegeMessage> privileges;
    std::string error;
    bool permanent;
  };
  const std::vector<Case> cases = {
      {"database fails on the second", {{.PrivilegeID = "quizManual", .Amount = 1}, {.PrivilegeID = "boom", .Amount = 1}},
       "refused", false},
      {"a constraint refuses the second", {{.PrivilegeID = "quizManual", .Amount = 1}, {.PrivilegeID = "forbidden", .Amount = 1}},
       "violates check constraint", true},
      {"sum beyond 32 bits", {{.PrivilegeID = "quizManual", .Amount = 1}, {.PrivilegeID = "quizCnt", .Amount = 1000}},
       "privilege quizCnt: amount 1000 (held 2147483000) does not fit", true},
      {"amount beyond 32 bits", {{.PrivilegeID = "quizGigaChat", .Amount = (uint64_t{1} << 32) + 5}},
       "amount 4294967301", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::Status st = worker_->processValidMessage(ctx_, c.privileges, model::UserId(kBuyer));
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.message().find(c.error), std::string::npos) << st;
    EXPECT_EQ(!base::RetryLater(st), c.permanent);
    EXPECT_EQ(Rows(), before);
  }
  absl::Status st = worker_->processValidMessage(ctx_, {{.PrivilegeID = "quizCnt", .Amount = 1}}, model::UserId("no-such-user"));
  EXPECT_TRUE(dal::IsNoRows(st)) << st;
  EXPECT_TRUE(!base::RetryLater(st));
  EXPECT_EQ(Rows(), before);
}

// A spend or an expiry delete of the same row, committed while the purchase
// is under way, is neither overwritten nor swallows the purchase.
TEST_F(Tariffs, PurchaseWaitsForAConcurrentChangeOfTheRow) {
  struct Case {
    const char* name;
    const char* change;  // run in another transaction, committed once the purchase waits for it
    std::vector<std::string> rows;
  } cases[] = {
      {"a lead spends one", "UPDATE privileges SET amount = amount - 1 WHERE id = $1", {"quizCnt:n:7"}},
      {"the expiry worker deletes the row", "DELETE FROM privileges WHERE id = $1", {"quizCnt:Количество Заявок:3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Exec("DELETE FROM privileges");
    std::string row = Privilege(account_, "quizCnt", 5);
    PGconn* other = PQconnectdb(db_.URL().c_str());
    ASSERT_EQ(PQstatus(other), CONNECTION_OK) << PQerrorMessage(other);
    auto run = [&](const char* sql, std::vector<const char*> args = {}) {
      PGresult* r = PQexecParams(other, sql, static_cast<int>(args.size()), nullptr, args.data(), nullptr, nullptr, 0);
      EXPECT_NE(PQresultStatus(r), PGRES_FATAL_ERROR) << PQerrorMessage(other);
      PQclear(r);
    };
    run("BEGIN");
    run(c.change, {row.c_str()});
    absl::Status st;
    std::thread purchase([&] { st = worker_->processValidMessage(ctx_, {{.PrivilegeID = "quizCnt", .Amount = 3}}, model::UserId(kBuyer)); });
    // The purchase waits on the row lock of the uncommitted change.
    EXPECT_TRUE(db_.WaitActivity("wait_event_type = 'Lock'"));
    run("COMMIT");
    purchase.join();
    PQfinish(other);
    ASSERT_TRUE(st.ok()) << st;
    EXPECT_EQ(Rows(), c.rows);
  }
}

TEST_F(Tariffs, PurchaseMovesOnlyTheBuyersParkedLeadsBack) {
  ASSERT_TRUE(redis_->Set(ctx_, account_ + ":answer:x", "lead-x").ok());
  ASSERT_TRUE(redis_->Set(ctx_, account_ + ":answer:y", "lead-y").ok());
  ASSERT_TRUE(redis_->Set(ctx_, other_ + ":answer:z", "lead-z").ok());
  ASSERT_TRUE(redis_->Set(ctx_, "answer:w", "lead-w").ok());
  // Written again under its queue key meanwhile: neither copy is lost.
  ASSERT_TRUE(redis_->Set(ctx_, account_ + ":answer:v", "lead-v parked").ok());
  ASSERT_TRUE(redis_->Set(ctx_, "answer:v", "lead-v queued").ok());
  // A privilege that plays no part in gating moves the leads back all the same.
  ASSERT_TRUE(worker_->processValidMessage(ctx_, {{.PrivilegeID = "zarvoHideBadge", .Amount = 30}}, model::UserId(kBuyer)).ok());
  EXPECT_EQ(Owed(), "1");
  ASSERT_TRUE(MoveBack().ok());
  EXPECT_EQ(Owed(), "0");
  auto keys = redis_->Keys(ctx_, "*");
  ASSERT_TRUE(keys.ok());
  std::sort(keys->begin(), keys->end());
  std::vector<std::string> want{other_ + ":answer:z", account_ + ":answer:v", "answer:v",
                                "answer:w",           "answer:x",             "answer:y"};
  std::sort(want.begin(), want.end());  // the account ids are random
  EXPECT_EQ(*keys, want);
  EXPECT_EQ(*redis_->Get(ctx_, "answer:x"), "lead-x");
  EXPECT_EQ(*redis_->Get(ctx_, "answer:v"), "lead-v queued");
}

TEST_F(Tariffs, ConsumerHandlesRecordsInOrderAndRetriesAfterAnOutage) {
  testsupport::WaitForPosition(broker_, kTopic, worker_->client());
  broker_.Produce(kTopic, Purchase(kBuyer, {{"quizCnt", 1}}));
  broker_.Produce(kTopic, "\x0a\xff garbage");
  broker_.Produce(kTopic, Purchase(kBuyer, {{"quizCnt", 4, "other-service"}}));
  broker_.Produce(kTopic, Purchase(kBuyer, {{"quizUnlimTime", 30}}));
  std::string out = FetchUntil([&](const std::string&) { return Rows().size() == 2; });
  EXPECT_EQ(Rows(), (std::vector<std::string>{"quizCnt:Количество Заявок:1", "quizUnlimTime:Безлимит Опросов:30"}));
  EXPECT_EQ(Count(out, "Error validating Kafka message"), 2u) << out;
  const size_t first = out.find("KONSUMERl [{PrivilegeID:quizCnt");
  const size_t second = out.find("KONSUMERl [{PrivilegeID:quizUnlimTime");
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_LT(first, second) << out;

  // The database goes away with a purchase in the topic: the record waits.
  auto outage = std::make_optional<testsupport::DatabaseOutage>(db_);
  broker_.Produce(kTopic, Purchase(kBuyer, {{"quizCnt", 2}}));
  out = FetchUntil([](const std::string& printed) { return printed.find("KONSUMER RETRY") != std::string::npos; });
  EXPECT_NE(out.find("Error processing valid message"), std::string::npos) << out;
  EXPECT_NE(out.find("KONSUMER RETRY"), std::string::npos) << out;
  outage.reset();
  FetchUntil([&](const std::string&) { return Rows().front() == "quizCnt:Количество Заявок:3"; });
  EXPECT_EQ(Rows().front(), "quizCnt:Количество Заявок:3");
  // Applied once: the purchase produced next is applied, and the retried one
  // stays granted once.
  broker_.Produce(kTopic, Purchase(kBuyer, {{"quizManual", 1}}));
  FetchUntil([&] { return Rows().size() == 3; });
  EXPECT_EQ(Rows(), (std::vector<std::string>{"quizCnt:Количество Заявок:3", "quizManual:Заказать quiz:1",
                                              "quizUnlimTime:Безлимит Опросов:30"}));
}

// A record handled again, as after a kill between the purchase's commit and
// the broker's: granted once, and the buyer's parked leads owed back once.
TEST_F(Tariffs, RecordMetAgainIsGrantedOnce) {
  ASSERT_TRUE(redis_->Set(ctx_, account_ + ":answer:lead", "lead").ok());
  const std::string buy3 = Purchase(kBuyer, {{"quizCnt", 3}});
  struct Step {
    const char* name;
    int64_t offset;
    const char* amount;
    bool appliedBefore;
  } steps[] = {
      {"first time", 5, "3", false},
      {"the same record again", 5, "3", true},
      {"an earlier record of the partition", 4, "3", true},
      {"the next record", 6, "6", false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    auto [outcome, out] = Handle(*worker_, At(s.offset, buy3));
    EXPECT_EQ(outcome, frame::RecordOutcome::kDone) << out;
    EXPECT_EQ(Rows(), (std::vector<std::string>{std::string("quizCnt:Количество Заявок:") + s.amount}));
    EXPECT_EQ(Count(out, "KONSUMER ALREADY APPLIED partition 0 offset " + std::to_string(s.offset)),
              s.appliedBefore ? 1u : 0u) << out;
    EXPECT_EQ(Count(out, "KONSUMERl "), s.appliedBefore ? 0u : 1u) << out;
    EXPECT_EQ(Count(out, "KONSUMEROOO " + std::string(kBuyer)), 1u) << out;
  }
  ASSERT_TRUE(MoveBack().ok());
  EXPECT_EQ(*redis_->Get(ctx_, "answer:lead"), "lead");
  EXPECT_EQ(Owed(), "0");
}

// The consumer starts again after the broker lost the group's offsets (a
// broker with the topic's records but no offsets of the group) or had them
// reset to the start: it goes on after the last purchase it applied, so
// nothing is granted twice and nothing produced meanwhile is passed over.
TEST_F(Tariffs, RestartWithTheBrokersOffsetsLostOrResetGrantsEachOnce) {
  for (bool lost : {true, false}) {
    SCOPED_TRACE(lost ? "offsets lost" : "offsets reset");
    db_.Exec("DELETE FROM privileges; DELETE FROM zarvo_consumer_offsets");
    const std::string first = Purchase(kBuyer, {{"quizCnt", 3}}), second = Purchase(kBuyer, {{"quizCnt", 2}});
    auto broker = std::make_unique<testsupport::TestBroker>();
    broker->CreateTopic(kTopic);
    auto w = NewWorker(*broker, dal_);
    testsupport::WaitAssigned(w->client());
    broker->Produce(kTopic, first);
    FetchUntil([&] { return Rows().size() == 1; }, w.get());
    ASSERT_EQ(Rows(), (std::vector<std::string>{"quizCnt:Количество Заявок:3"}));
    ASSERT_TRUE(w->client().Close().ok());  // the broker holds offset 1 for the group
    w.reset();

    if (lost) {
      broker = std::make_unique<testsupport::TestBroker>();
      broker->CreateTopic(kTopic);
      broker->Produce(kTopic, first);
    } else {
      // An operator resets the group to the start of the topic.
      auto c = testsupport::NewGroupConsumer(*broker, privilegewc::kTariffGroup, kTopic);
      testsupport::WaitAssigned(*c);
      ASSERT_TRUE(c->MarkHandled(At(-1, "")).ok());  // the next offset: 0
      ASSERT_TRUE(c->Close().ok());
    }
    broker->Produce(kTopic, second);  // offset 1, while the service was down

    w = NewWorker(*broker, dal_);
    std::string out = FetchUntil([&] { return Rows().front() != "quizCnt:Количество Заявок:3"; }, w.get());
    EXPECT_EQ(Rows(), (std::vector<std::string>{"quizCnt:Количество Заявок:5"})) << out;
    EXPECT_EQ(out.find("p0@0"), std::string::npos) << out;  // the applied purchase is not even read
    // The purchase produced next is applied, and nothing before it again.
    broker->Produce(kTopic, Purchase(kBuyer, {{"quizManual", 1}}));
    out = FetchUntil([&] { return Rows().size() == 2; }, w.get());
    EXPECT_EQ(Rows(), (std::vector<std::string>{"quizCnt:Количество Заявок:5", "quizManual:Заказать quiz:1"})) << out;
  }
}

// A COMMIT held up after the server recorded it (the session waits for a
// standby that never comes: see ./run). Past its bound it is cancelled and
// the server answers that it committed: the purchase is done, granted once.
// When the connection ends instead, nobody can tell: the record is rewound,
// and its retry finds the purchase applied and only moves the leads back.
TEST_F(Tariffs, CommitWithoutAnAnswerIsNeverTakenForARollback) {
  auto held = dal::New(ctx_, db_.URL() + " options='-c synchronous_commit=on'", nullptr);
  ASSERT_TRUE(held.ok()) << held.status();
  auto w = NewWorker(broker_, **held);

  ASSERT_TRUE(redis_->Set(ctx_, account_ + ":answer:a", "lead-a").ok());
  auto [outcome, out] = Handle(*w, At(1, Purchase(kBuyer, {{"quizCnt", 3}})));
  EXPECT_EQ(outcome, frame::RecordOutcome::kDone) << out;
  EXPECT_EQ(out.find("Error processing valid message"), std::string::npos) << out;
  EXPECT_EQ(Rows(), (std::vector<std::string>{"quizCnt:Количество Заявок:3"}));
  ASSERT_TRUE(MoveBack().ok());
  EXPECT_TRUE(redis_->Get(ctx_, "answer:a").ok());

  ASSERT_TRUE(redis_->Set(ctx_, account_ + ":answer:b", "lead-b").ok());
  std::thread cut([&] { db_.Exec("SELECT pg_terminate_backend($1)", {db_.WaitForSessionWaitingOn("SyncRep")}); });
  std::tie(outcome, out) = Handle(*w, At(2, Purchase(kBuyer, {{"quizCnt", 2}})));
  cut.join();
  EXPECT_EQ(outcome, frame::RecordOutcome::kRetryLater) << out;
  EXPECT_NE(out.find("Error processing valid message outcome of COMMIT unknown"), std::string::npos) << out;
  EXPECT_EQ(Rows(), (std::vector<std::string>{"quizCnt:Количество Заявок:5"}));  // it had committed
  EXPECT_TRUE(redis_->Get(ctx_, account_ + ":answer:b").ok());

  std::tie(outcome, out) = Handle(*worker_, At(2, Purchase(kBuyer, {{"quizCnt", 2}})));
  EXPECT_EQ(outcome, frame::RecordOutcome::kDone) << out;
  EXPECT_NE(out.find("KONSUMER ALREADY APPLIED partition 0 offset 2"), std::string::npos) << out;
  EXPECT_EQ(Rows(), (std::vector<std::string>{"quizCnt:Количество Заявок:5"}));
  // Owed back by the transaction that committed unanswered.
  ASSERT_TRUE(MoveBack().ok());
  EXPECT_TRUE(redis_->Get(ctx_, "answer:b").ok());
}

// Redis frozen while a purchase is granted, and the service stopped before it
// thaws: the record is done when its transaction commits, with the buyer's
// parked leads owed back in the database, and the next instance moves them
// back, a bounded step at a time, each step going on where the last ended.
TEST_F(Tariffs, ParkedLeadComesBackAfterAStopWhileRedisWasFrozen) {
  testsupport::RedisServer own;
  ASSERT_TRUE(own.Set(account_ + ":answer:x", "lead-x"));
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(own.Set("answer:other-" + std::to_string(i), "lead"));
  own.Freeze(true);
  {
    base::Redis frozen({.addr = own.Addr()});
    auto [outcome, out] = Handle(*worker_, At(1, Purchase(kBuyer, {{"quizCnt", 2}})));
    EXPECT_EQ(outcome, frame::RecordOutcome::kDone) << out;
    EXPECT_EQ(Rows(), (std::vector<std::string>{"quizCnt:Количество Заявок:2"}));
    // This instance's job meets the frozen Redis; then the service stops.
    EXPECT_FALSE(MoveBack(frozen).ok());
    EXPECT_EQ(Owed(), "1");
  }
  own.Freeze(false);

  base::Redis redis({.addr = own.Addr()});
  int ticks = 0;
  while (Owed() != "0" && ticks < 1000) {
    // Each tick a new instance, allowed one step of 20 keys.
    ASSERT_TRUE(MoveBack(redis, /*steps=*/1, /*scanCount=*/20).ok());
    ++ticks;
  }
  EXPECT_GT(ticks, 1);
  EXPECT_EQ(Owed(), "0");
  EXPECT_EQ(*redis.Get(ctx_, "answer:x"), "lead-x");
  EXPECT_FALSE(redis.Get(ctx_, account_ + ":answer:x").ok());
}

// Redis restarted in the middle of a walk (from a snapshot of the same keys,
// which it orders anew, as after a failover): the cursor stored before the
// restart would pass over some of the keys, so the walk starts again from
// the beginning, and every parked lead comes back.
TEST_F(Tariffs, MoveBackWalkStartsAgainWhenRedisRestarted) {
  testsupport::RedisServer own;
  base::Redis redis({.addr = own.Addr()});
  constexpr int kLeads = 300;
  std::vector<std::string> mset = {"MSET"};
  for (int i = 0; i < 20000; ++i) mset.insert(mset.end(), {"session:" + std::to_string(i), "s"});
  for (int i = 0; i < kLeads; ++i) mset.insert(mset.end(), {account_ + ":answer:lead-" + std::to_string(i), "lead"});
  ASSERT_TRUE(redis.Do(ctx_, mset).ok());
  ASSERT_EQ(Handle(*worker_, At(1, Purchase(kBuyer, {{"quizCnt", 2}}))).first, frame::RecordOutcome::kDone);

  // A few steps of the walk, then the restart.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(MoveBack(redis, /*steps=*/1, /*scanCount=*/500).ok());
  ASSERT_EQ(Owed(), "1");
  const std::string scrape = reporter_.metrics().Render();
  EXPECT_NE(scrape.find("\nzarvo_parked_requeues_pending 1\n"), std::string::npos) << scrape;
  ASSERT_TRUE(own.Save());
  own.RestartFromSnapshot();

  testsupport::StdoutCapture out;
  for (int ticks = 0; Owed() != "0" && ticks < 1000; ++ticks) {
    (void)MoveBack(redis, /*steps=*/1, /*scanCount=*/500);  // the first may meet the broken connection
  }
  EXPECT_EQ(Owed(), "0");
  EXPECT_NE(out.Text().find("RESET STALE walk restarted: the Redis server changed"), std::string::npos) << out.Text();
  auto back = redis.Keys(ctx_, "answer:lead-*");
  ASSERT_TRUE(back.ok()) << back.status();
  EXPECT_EQ(back->size(), static_cast<size_t>(kLeads));
  EXPECT_TRUE(redis.Keys(ctx_, account_ + ":*")->empty());
  ASSERT_TRUE(MoveBack(redis).ok());
  EXPECT_NE(reporter_.metrics().Render().find("\nzarvo_parked_requeues_pending 0\n"), std::string::npos);
}

// The consumer polls as purchases come, and the instance that commits one
// starts the walk at once: the move-back job's period is an hour here.
TEST_F(Tariffs, PurchaseBringsTheParkedLeadBackAtOnce) {
  ASSERT_TRUE(redis_->Set(ctx_, account_ + ":answer:x", "lead-x").ok());
  privilegewc::RequeueWorker job({.Redis = *redis_, .Requeues = dal_.Requeues(), .Period = 1h}, reporter_);
  testsupport::TestBroker broker;
  broker.CreateTopic(kTopic);
  auto w = privilegewc::NewKafkaConsumerWorker(privilegewc::Config{.KafkaBroker = broker.bootstrap(),
                                                                   .KafkaTopic = kTopic,
                                                                   .ServiceKey = "zarvo",
                                                                   .TickerInterval = std::chrono::nanoseconds::zero(),
                                                                   .Granted = [&job] { job.Wake(); },
                                                                   .KafkaSettings = testsupport::ShortSession()},
                                               dal_.Accounts(), dal_.Offsets(), reporter_);
  ASSERT_TRUE(w.ok()) << w.status();
  testsupport::WaitAssigned((*w)->client());
  testsupport::StdoutCapture out;
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::thread moving([&, ctx = ctx] { job.Start(ctx); });
  std::thread consuming([&, ctx = ctx] { (*w)->Start(ctx); });
  broker.Produce(kTopic, Purchase(kBuyer, {{"quizCnt", 2}}));
  auto [patience, giveUp] = base::WithTimeout(ctx_, 60s);
  while (!redis_->Get(ctx_, "answer:x").ok() && !patience.WaitFor(10ms)) {
  }
  giveUp();
  cancel();
  moving.join();
  consuming.join();
  EXPECT_EQ(Rows(), (std::vector<std::string>{"quizCnt:Количество Заявок:2"})) << out.Text();
  EXPECT_EQ(*redis_->Get(ctx_, "answer:x"), "lead-x") << out.Text();
  EXPECT_EQ(Owed(), "0");
}

// Two first purchases of one account at the same moment, read from two
// partitions by two instances: one row holding both amounts.
TEST_F(Tariffs, TwoFirstPurchasesAtOnceGiveOneRowWithTheSum) {
  // Both read that the account holds nothing, then wait to write: a session
  // holds a lock on the table that lets reads through and stops writes.
  PGconn* other = PQconnectdb(db_.URL().c_str());
  ASSERT_EQ(PQstatus(other), CONNECTION_OK) << PQerrorMessage(other);
  for (const char* sql : {"BEGIN", "LOCK TABLE privileges IN SHARE ROW EXCLUSIVE MODE"}) {
    PGresult* r = PQexec(other, sql);
    ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(other);
    PQclear(r);
  }
  auto second = NewWorker(broker_, dal_);
  frame::RecordOutcome first = frame::RecordOutcome::kRetryLater, next = frame::RecordOutcome::kRetryLater;
  std::thread a([&] { first = worker_->Handle(ctx_, {.topic = kTopic, .partition = 0, .offset = 3,
                                                     .value = Purchase(kBuyer, {{"quizCnt", 2}})}); });
  std::thread b([&] { next = second->Handle(ctx_, {.topic = kTopic, .partition = 1, .offset = 8,
                                                   .value = Purchase(kBuyer, {{"quizCnt", 3}})}); });
  const std::string waiting =
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'";
  for (auto until = std::chrono::steady_clock::now() + 60s;
       db_.One(waiting) != "2" && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(db_.One(waiting), "2");
  PGresult* r = PQexec(other, "COMMIT");
  PQclear(r);
  a.join();
  b.join();
  PQfinish(other);
  EXPECT_EQ(first, frame::RecordOutcome::kDone);
  EXPECT_EQ(next, frame::RecordOutcome::kDone);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"quizCnt:Количество Заявок:5"}));
}

// An administrator's open transaction holds the buyer's privilege row: the
// purchase waits for it at most the lock wait, is rewound (never skipped),
// and is applied once, when the lock has ended.
TEST_F(Tariffs, PurchaseForALockedAccountIsRetriedUntilTheLockEnds) {
  const std::string row = Privilege(account_, "quizCnt", 5);
  auto waiting = stack_.WithLockWait(100ms);
  auto w = NewWorker(broker_, *waiting);
  const std::string buy3 = Purchase(kBuyer, {{"quizCnt", 3}});
  {
    testsupport::HeldLock lock(db_, "SELECT 1 FROM privileges WHERE id = $1 FOR UPDATE", {row});
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto [outcome, out] = Handle(*w, At(7, buy3));
      EXPECT_EQ(outcome, frame::RecordOutcome::kRetryLater) << out;
      EXPECT_NE(out.find("lock timeout (SQLSTATE 55P03)"), std::string::npos) << out;
      EXPECT_EQ(Rows(), (std::vector<std::string>{"quizCnt:n:5"}));
    }
  }
  auto [outcome, out] = Handle(*w, At(7, buy3));
  EXPECT_EQ(outcome, frame::RecordOutcome::kDone) << out;
  EXPECT_EQ(Rows(), (std::vector<std::string>{"quizCnt:n:8"}));
  EXPECT_EQ(Handle(*w, At(7, buy3)).first, frame::RecordOutcome::kDone);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"quizCnt:n:8"})) << "applied once";
  const std::string scrape = reporter_.metrics().Render();
  EXPECT_NE(scrape.find("\nzarvo_purchases_total{outcome=\"retried\"} 2\n"), std::string::npos) << scrape;
}

// A purchase read before its buyer's account exists (the product creates it
// a moment after the payment) is kept, so the partition goes on, and granted
// once the account appears: exactly once, however many instances' jobs tick
// at the same moment, with the buyer's parked leads moved back.
TEST_F(Tariffs, APurchaseBeforeItsAccountIsGrantedOnceTheAccountAppears) {
  const std::string early = Purchase("newcomer", {{"quizCnt", 3}, {"quizUnlimTime", 30}});
  auto [outcome, out] = Handle(*worker_, At(4, early));
  EXPECT_EQ(outcome, frame::RecordOutcome::kDone) << out;
  EXPECT_NE(out.find("KONSUMER PENDING user newcomer partition 0 offset 4"), std::string::npos) << out;
  EXPECT_EQ(out.find("Error processing valid message"), std::string::npos) << out;
  // The partition goes on, and the record met again is kept once.
  EXPECT_EQ(Handle(*worker_, At(5, Purchase(kBuyer, {{"quizCnt", 1}}))).first, frame::RecordOutcome::kDone);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"quizCnt:Количество Заявок:1"}));
  EXPECT_NE(Handle(*worker_, At(4, early)).second.find("KONSUMER ALREADY APPLIED partition 0 offset 4"),
            std::string::npos);
  EXPECT_EQ(Pending(), "1");

  // No account yet: the job grants nothing, and says one purchase waits.
  ASSERT_TRUE(GrantPending().ok());
  EXPECT_EQ(Pending(), "1");
  EXPECT_NE(reporter_.metrics().Render().find("\nzarvo_pending_purchases 1\n"), std::string::npos);

  const std::string newcomer = db_.Insert("account", {{"user_id", "newcomer"}});
  ASSERT_TRUE(redis_->Set(ctx_, newcomer + ":answer:n", "lead-n").ok());
  testsupport::StdoutCapture printed;
  // Two instances at the same moment, then one more tick.
  absl::Status a, b;
  std::thread one([&] { a = GrantPending(); });
  std::thread two([&] { b = GrantPending(); });
  one.join();
  two.join();
  ASSERT_TRUE(a.ok()) << a;
  ASSERT_TRUE(b.ok()) << b;
  ASSERT_TRUE(GrantPending().ok());
  EXPECT_EQ(RowsOf(newcomer),
            (std::vector<std::string>{"quizCnt:Количество Заявок:3", "quizUnlimTime:Безлимит Опросов:30"}));
  EXPECT_EQ(Pending(), "0");
  EXPECT_EQ(Count(printed.Text(), "KONSUMER PENDING APPLIED user newcomer partition 0 offset 4"), 1u)
      << printed.Text();
  const std::string scrape = reporter_.metrics().Render();
  EXPECT_NE(scrape.find("\nzarvo_pending_purchases 0\n"), std::string::npos) << scrape;
  EXPECT_NE(scrape.find("\nzarvo_pending_purchase_oldest_age_seconds 0\n"), std::string::npos) << scrape;
  EXPECT_NE(scrape.find("\nzarvo_purchases_total{outcome=\"pending\"} 1\n"), std::string::npos) << scrape;
  EXPECT_NE(scrape.find("\nzarvo_purchases_total{outcome=\"applied\"} 2\n"), std::string::npos) << scrape;
  // Its parked leads are owed back like any buyer's.
  ASSERT_TRUE(MoveBack().ok());
  EXPECT_EQ(Owed(), "0");
  EXPECT_EQ(*redis_->Get(ctx_, "answer:n"), "lead-n");
}

// The broker replaced by an empty one, as a topic recreated, a log truncated
// by an unclean leader election or a failover to a mirror look: the offset
// stored of the old log lies past the new log's end. The consumer says so,
// counts it, and starts afresh, and the next purchase is applied.
TEST_F(Tariffs, ReplacedLogIsNoticedAndTheNextPurchaseApplied) {
  for (int64_t offset : {0, 1}) {
    ASSERT_EQ(Handle(*worker_, At(offset, Purchase(kBuyer, {{"quizCnt", 3}}))).first, frame::RecordOutcome::kDone);
  }
  ASSERT_EQ(Rows(), (std::vector<std::string>{"quizCnt:Количество Заявок:6"}));

  testsupport::TestBroker replaced;
  replaced.CreateTopic(kTopic);
  auto w = NewWorker(replaced, dal_);
  testsupport::WaitAssigned(w->client());
  replaced.Produce(kTopic, Purchase(kBuyer, {{"quizCnt", 1}}));
  std::string out = FetchUntil([&] { return Rows().front() != "quizCnt:Количество Заявок:6"; }, w.get());
  EXPECT_EQ(Rows(), (std::vector<std::string>{"quizCnt:Количество Заявок:7"})) << out;
  EXPECT_EQ(out.find("ALREADY APPLIED"), std::string::npos) << out;

  auto warned = Records("kafka log replaced: stored offset past the partition's end, starting afresh");
  ASSERT_EQ(warned.size(), 1u) << log_.Text();
  EXPECT_EQ(warned[0]["group"], privilegewc::kTariffGroup);
  EXPECT_EQ(warned[0]["topic"], kTopic);
  EXPECT_EQ(warned[0]["partition"], 0);
  EXPECT_EQ(warned[0]["stored_offset"], 2);
  EXPECT_EQ(warned[0]["end_offset"], 0);
  EXPECT_EQ(warned[0]["start_offset"], 0);
  const std::string scrape = reporter_.metrics().Render();
  EXPECT_NE(scrape.find("\nzarvo_kafka_log_replaced_total{consumer=\"tariffs\"} 1\n"), std::string::npos) << scrape;
}

// The broker replaced by another whose log holds purchases the service never
// read, published before its first poll: the new log is read from its first
// record, whether it is shorter than the old one (the stored offset lies past
// its end) or already grew past the stored offset (another record lies before
// it than the one applied there).
TEST_F(Tariffs, ReplacedLogIsReadFromItsFirstRecord) {
  struct Case {
    const char* name;
    int published;  // purchases of one quizCnt in the new log
    const char* warning;
  } cases[] = {
      {"shorter", 1, "kafka log replaced: stored offset past the partition's end, starting afresh"},
      {"grew past the stored offset", 3, "kafka log replaced: another record before the stored offset, starting afresh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Exec("DELETE FROM privileges");
    db_.Exec("DELETE FROM zarvo_consumer_offsets");
    for (int64_t offset : {0, 1}) {
      ASSERT_EQ(Handle(*worker_, At(offset, Purchase(kBuyer, {{"quizCnt", 3}}))).first, frame::RecordOutcome::kDone);
    }
    testsupport::TestBroker replaced;
    replaced.CreateTopic(kTopic);
    for (int i = 0; i < c.published; ++i) replaced.Produce(kTopic, Purchase(kBuyer, {{"quizCnt", 1}}));
    const std::string expected = "quizCnt:Количество Заявок:" + std::to_string(6 + c.published);
    auto w = NewWorker(replaced, dal_);
    std::string out = FetchUntil([&] { return Rows().front() == expected; }, w.get());
    EXPECT_EQ(Rows(), (std::vector<std::string>{expected})) << out;
    EXPECT_EQ(out.find("ALREADY APPLIED"), std::string::npos) << out;
    auto warned = Records(c.warning);
    ASSERT_EQ(warned.size(), 1u) << log_.Text();
    EXPECT_EQ(warned[0]["stored_offset"], 2);
    EXPECT_EQ(warned[0]["end_offset"], c.published);
    EXPECT_EQ(warned[0]["start_offset"], 0);
  }
}

// A rolling restart: the instance that held the partition stops before any
// purchase came, one is published, then the next instance starts. The first
// one's start position was stored: the purchase is applied.
TEST_F(Tariffs, PurchasePublishedDuringARollingRestartIsApplied) {
  testsupport::WaitAssigned(worker_->client());
  ASSERT_TRUE(worker_->client().Close().ok());
  broker_.Produce(kTopic, Purchase(kBuyer, {{"quizCnt", 4}}));

  auto next = NewWorker(broker_, dal_);
  std::string out = FetchUntil([&] { return !Rows().empty(); }, next.get());
  EXPECT_EQ(Rows(), (std::vector<std::string>{"quizCnt:Количество Заявок:4"})) << out;
}

TEST_F(Tariffs, StopDuringAWaitingPollEndsStart) {
  testsupport::StdoutCapture out;
  auto [ctx, cancel] = base::WithCancel(ctx_);
  const auto started = base::Clock::now();
  std::thread run([&, ctx = ctx] { worker_->Start(ctx); });
  // The poll is waiting (nothing was produced) once the consumer shows a slice of its wait.
  for (auto until = started + 60s; worker_->client().LastActive() <= started && base::Clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(worker_->client().LastActive(), started);
  auto t0 = std::chrono::steady_clock::now();
  cancel();
  run.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  std::string text = out.Text();
  EXPECT_NE(text.find("KONSUMER 50ms"), std::string::npos) << text;
  EXPECT_NE(text.find("Kafka worker terminated"), std::string::npos) << text;
}

class Expiry : public Tariffs {
 protected:
  void SetUp() override {
    Tariffs::SetUp();
    customers_ = customer_clients::NewCustomersClient({.CustomerServiceHost = customer_.Address()});
    check_ = std::make_unique<privilegewc::CheckWorker>(privilegewc::Deps{.PrivilegeDAL = dal_.Accounts(),
                                          .TickerInterval = 60s,
                                          .PrivilegeIDsDays = {"quizUnlimTime", "zarvoHideBadge"},
                                          .PrivilegeIDsCount = {"quizCnt", "quizManual", "quizGigaChat"},
                                          .CustomerClient = *customers_},
                                         reporter_);
  }
  std::vector<absl::Status> Errors() { return stack_.Errors(); }
  std::vector<std::string> Left() {
    std::vector<std::string> out;
    for (const auto& r : db_.Exec("SELECT privilegeid, amount FROM privileges ORDER BY id")) out.push_back(*r[0] + ":" + *r[1]);
    return out;
  }

  testsupport::CustomerStandin customer_;
  std::shared_ptr<customer_clients::CustomersClient> customers_;
  std::unique_ptr<privilegewc::CheckWorker> check_;
};

TEST_F(Expiry, DeletesExpiredRowsAndRecordsEach) {
  std::string old = Privilege(account_, "quizUnlimTime", 30, "31 days");
  Privilege(account_, "quizUnlimTime", 30, "29 days");
  Privilege(other_, "quizCnt", 0);
  Privilege(account_, "quizCnt", 1);
  Privilege(account_, "mystery", 0, "400 days");
  int64_t created = std::stoll(db_.One("SELECT floor(extract(epoch FROM created_at))::bigint FROM privileges WHERE id = $1", {old}));
  check_->deleteExpired(ctx_);
  EXPECT_EQ(Left(), (std::vector<std::string>{"quizUnlimTime:30", "quizCnt:1", "mystery:0"}));
  auto got = customer_.Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].UserID, kBuyer);
  EXPECT_EQ(got[0].Key, "privilege_expired");
  EXPECT_EQ(got[0].Comment, "quizUnlimTime privilege has expired, it was created at " + std::to_string(created));
  EXPECT_EQ(got[1].UserID, "someone-else");
  EXPECT_EQ(got[1].Comment.rfind("quizCnt privilege has expired, it was created at ", 0), 0u);
  EXPECT_TRUE(Errors().empty());
}

TEST_F(Expiry, TopUpAfterCollectionKeepsTheRow) {
  Privilege(account_, "quizCnt", 0);
  Privilege(account_, "quizUnlimTime", 1, "2 days");
  auto& store = dal_.Accounts();
  auto cnt = store.GetExpiredCount(ctx_, "quizCnt");
  auto day = store.GetExpired(ctx_, "quizUnlimTime");
  ASSERT_EQ(cnt->size(), 1u);
  ASSERT_EQ(day->size(), 1u);
  // A purchase lands between collection and deletion.
  db_.Exec("UPDATE privileges SET amount = 5, created_at = now()");
  EXPECT_FALSE(*store.DeleteExpiredPrivilege(ctx_, (*cnt)[0].Privilege.ID, false));
  EXPECT_FALSE(*store.DeleteExpiredPrivilege(ctx_, (*day)[0].Privilege.ID, true));
  EXPECT_EQ(Left(), (std::vector<std::string>{"quizCnt:5", "quizUnlimTime:5"}));
}

TEST_F(Expiry, CustomerServiceDownStillDeletesAndReportsEachEntry) {
  Privilege(account_, "quizCnt", 0);
  Privilege(account_, "quizManual", 0);
  customer_.Stop();
  check_->deleteExpired(ctx_);
  EXPECT_TRUE(Left().empty());
  auto errs = Errors();
  ASSERT_EQ(errs.size(), 2u);
  for (const auto& e : errs) EXPECT_TRUE(absl::IsUnavailable(e)) << e;
}

// A row held by another transaction past the lock wait is left for the next
// pass, and the rest of the pass goes on.
TEST_F(Expiry, ALockedRowIsDeletedAtTheNextPass) {
  const std::string held = Privilege(account_, "quizCnt", 0);
  Privilege(other_, "quizCnt", 0);
  auto waiting = stack_.WithLockWait(100ms);
  privilegewc::CheckWorker check(privilegewc::Deps{.PrivilegeDAL = waiting->Accounts(),
                                                   .PrivilegeIDsDays = {},
                                                   .PrivilegeIDsCount = {"quizCnt"},
                                                   .CustomerClient = *customers_},
                                 reporter_);
  {
    testsupport::HeldLock lock(db_, "SELECT 1 FROM privileges WHERE id = $1 FOR UPDATE", {held});
    check.deleteExpired(ctx_);
    EXPECT_EQ(Left(), (std::vector<std::string>{"quizCnt:0"}));
    auto errs = Errors();
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_TRUE(dal::IsLockTimeout(errs[0])) << errs[0];
  }
  check.deleteExpired(ctx_);
  EXPECT_TRUE(Left().empty());
  EXPECT_EQ(customer_.Received().size(), 2u);
}

}  // namespace
