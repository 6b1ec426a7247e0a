// The lead and respondent mail workers, one scan at a time, against the real
// PostgreSQL and Redis, a local mail API and a local customer service.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "base/context.h"
#include "base/error_queue.h"
#include "base/errors.h"
#include "base/logger.h"
#include "base/redis.h"
#include "common/clients/smtp.h"
#include "common/dal/dal.h"
#include "customer/customer_clients.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "service/answerwc/claim.h"
#include "service/answerwc/replay.h"
#include "service/answerwc/resp_worker.h"
#include "service/answerwc/send_to_client.h"
#include "tests/support/customer_standin.h"
#include "tests/support/env.h"
#include "tests/support/http_stand_in.h"
#include "tests/support/pgdb.h"
#include "tests/support/test_stack.h"
#include "tests/support/redis_server.h"
#include "tests/support/seed.h"
#include "tests/support/stdout_capture.h"

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kRedisDB = testsupport::OwnRedisDB();
constexpr char kOwner[] = "owner-1";
constexpr char kStorage[] = "files.zarvo.test";
constexpr char kReminderSubject[] = "не удалось отправить заявку по опросу\"Test\"";

// A lead sender whose send fails abnormally.
class FaultySender : public senders::LeadSender {
 public:
  std::string Name() const override { return "mail"; }
  absl::Status SendLead(const base::Context&, const senders::LeadData&) override {
    throw std::runtime_error("sender broke");
  }
};

// A mail sender that stops the service just before the send, like a SIGTERM
// arriving while a lead is being delivered.
class StopThenSend : public senders::LeadSender {
 public:
  StopThenSend(std::shared_ptr<senders::LeadSender> next, base::CancelFunc stop)
      : next_(std::move(next)), stop_(std::move(stop)) {}
  std::string Name() const override { return "mail"; }
  absl::Status SendLead(const base::Context& ctx, const senders::LeadData& d) override {
    stop_();
    return next_->SendLead(ctx, d);
  }

 private:
  std::shared_ptr<senders::LeadSender> next_;
  base::CancelFunc stop_;
};

// A mail sender that runs `before` ahead of its first send, like a purchase
// landing or a producer writing while the lead is handled.
class FirstSendHook : public senders::LeadSender {
 public:
  FirstSendHook(std::shared_ptr<senders::LeadSender> next, std::function<absl::Status()> before)
      : next_(std::move(next)), before_(std::move(before)) {}
  std::string Name() const override { return "mail"; }
  absl::Status SendLead(const base::Context& ctx, const senders::LeadData& d) override {
    if (std::exchange(first_, false)) {
      if (absl::Status st = before_(); !st.ok()) return st;
    }
    return next_->SendLead(ctx, d);
  }

 private:
  std::shared_ptr<senders::LeadSender> next_;
  std::function<absl::Status()> before_;
  bool first_ = true;
};

using testsupport::StdoutCapture;

class Leads : public ::testing::Test {
 protected:
  void SetUp() override {
    customers_ = customer_clients::NewCustomersClient({.CustomerServiceHost = customer_.Address()});
    auto smtp = clients::NewSmtpClient(
        clients::Deps{.SmtpApiUrl = mail_.URL("/v1/smtp/send"), .SmtpSender = "noreply@zarvo.test", .ApiKey = "k"});
    sender_ = senders::NewMailLeadSender(smtp);

    account_ = db_.Insert("account", {{"user_id", kOwner}});
    quiz_ = testsupport::InsertQuiz(
        db_, {.owner = kOwner,
              .name = "Test",
              .config = R"({"resultInfo":{"when":"email","theme":"","reply":"r","repl_name":"n"}})"});
    std::string q1 = testsupport::InsertQuestion(db_, {.quiz = quiz_, .title = "Ваше имя?", .page = "1"});
    std::string q2 =
        testsupport::InsertQuestion(db_, {.quiz = quiz_, .title = "Цвет", .page = "2", .type = "images"});
    testsupport::InsertAnswer(db_, {.quiz = quiz_, .question = q1, .session = "s1", .content = "Иван"});
    testsupport::InsertAnswer(db_, {.quiz = quiz_,
                                    .question = q2,
                                    .session = "s1",
                                    .content = R"(`{"Description":"Синий","Image":"http://img.test/blue.png"}`)"});
  }
  // A new instance of the service on the queues; the fixture keeps it.
  answerwc::Instance& NewInstance(answerwc::HeartbeatTimes times = {}) {
    return *instances_.emplace_back(std::make_unique<answerwc::Instance>(*redis_, "", times, valueLimit_));
  }
  // A lead worker over `senders` (the mail sender when none), of `instance`
  // (a new one when none); the fixture keeps the senders for as long as it lives.
  std::unique_ptr<answerwc::SendToClient> LeadWorker(std::vector<std::shared_ptr<senders::LeadSender>> senders = {},
                                                     int inFlight = answerwc::kDefaultInFlight,
                                                     answerwc::Instance* instance = nullptr,
                                                     dal::DAL* over = nullptr) {
    dal::DAL& d = over != nullptr ? *over : dal_;
    if (senders.empty()) senders = {sender_};
    std::vector<senders::LeadSender*> used;
    for (auto& s : senders) {
      used.push_back(s.get());
      keptSenders_.push_back(s);
    }
    if (instance == nullptr) instance = &NewInstance();
    return std::make_unique<answerwc::SendToClient>(answerwc::DepsSendToClient{.Redis = *redis_,
                                                                               .Instance = *instance,
                                                                               .AccountRepo = d.Accounts(),
                                                                               .Charges = d.Charges(),
                                                                               .WorkerAnsRepo = d.Answers(),
                                                                               .LeadSenders = used,
                                                                               .CustomerService = *customers_,
                                                                               .InFlight = inFlight,
                                                                               .DeadLetterTTL = deadLetterTTL_,
                                                                               .Verdicts = verdicts_,
                                                                               .MailRetry = mailRetry_},
                                                    reporter_);
  }
  // A lead worker on a Redis of its own (a server the test stops or restarts).
  std::unique_ptr<answerwc::SendToClient> LeadWorkerOn(base::Redis& redis, answerwc::Instance& instance) {
    return std::make_unique<answerwc::SendToClient>(answerwc::DepsSendToClient{.Redis = redis,
                                                                               .Instance = instance,
                                                                               .AccountRepo = dal_.Accounts(),
                                                                               .Charges = dal_.Charges(),
                                                                               .WorkerAnsRepo = dal_.Answers(),
                                                                               .LeadSenders = {sender_.get()},
                                                                               .CustomerService = *customers_,
                                                                               .Verdicts = verdicts_,
                                                                               .MailRetry = mailRetry_},
                                                    reporter_);
  }
  // A respondent worker mailing through `mail` (the fixture's sender when
  // none), on `redis` as `instance` (the fixture's Redis, a new instance when none).
  std::unique_ptr<answerwc::RespWorker> Respondent(senders::MailLeadSender* mail = nullptr,
                                                   base::Redis* redis = nullptr,
                                                   answerwc::Instance* instance = nullptr) {
    return std::make_unique<answerwc::RespWorker>(answerwc::DepsRespWorker{.Redis = redis ? *redis : *redis_,
                                                                           .Instance = instance ? *instance : NewInstance(),
                                                                           .QuizRepo = dal_.Quizzes(),
                                                                           .WorkerAnsRepo = dal_.Answers(),
                                                                           .MailClient = mail ? *mail : *sender_,
                                                                           .DeadLetterTTL = deadLetterTTL_,
                                                                           .Verdicts = verdicts_,
                                                                           .MailRetry = mailRetry_},
                                                  reporter_);
  }

  std::string Entry(const std::string& quizId, const std::string& name = "Пётр <b>",
                    const std::string& session = "s1", const std::string& email = "resp@example.com") const {
    return testsupport::LeadJSON({.quiz = quizId,
                                  .session = session,
                                  .createdAt = "2026-12-15T10:00:00+03:00",
                                  .form = {{"name", name}, {"email", email}, {"phone", "+7 900"}}});
  }
  void Queue(const std::string& key, const std::string& value) { ASSERT_TRUE(redis_->Set(ctx_, key, value).ok()); }
  std::optional<std::string> Get(const std::string& key) {
    auto v = redis_->Get(ctx_, key);
    if (!v.ok()) return std::nullopt;
    return *v;
  }
  void Target(const std::string& type, const std::string& target, const std::string& quizId = "0") {
    db_.Insert("leadtarget", {{"accountid", kOwner}, {"type", type}, {"quizid", quizId}, {"target", target}});
  }
  // A privilege of the owner, `age` old.
  std::string Privilege(const std::string& id, int amount, const std::string& age = "0") {
    return testsupport::InsertPrivilege(db_, {.account = account_, .id = id, .amount = amount, .age = age});
  }
  std::string Amount(const std::string& id) { return db_.One("SELECT amount FROM privileges WHERE id = $1", {id}); }
  std::vector<absl::Status> Errors() { return stack_.Errors(); }
  // The respondents' names shown by the leads delivered so far, among `names`,
  // sorted: one per mail.
  std::vector<std::string> Delivered(const std::vector<std::string>& names) {
    std::vector<std::string> shown;
    for (const auto& r : mail_.Requests()) {
      for (const auto& n : names) {
        if (r.Field("subject") != kReminderSubject && r.Field("html").find(n) != std::string::npos) shown.push_back(n);
      }
    }
    std::sort(shown.begin(), shown.end());
    return shown;
  }
  std::vector<std::string> AllKeys() {
    auto keys = *redis_->Keys(ctx_, "*");
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  std::vector<std::string> Recipients() {
    std::vector<std::string> to;
    for (const auto& r : mail_.Requests()) to.push_back(r.Field("to"));
    return to;
  }

  base::Context ctx_ = base::Context::Background();
  testsupport::TestStack stack_{kRedisDB, nullptr,
                                std::make_shared<storage::MinioClient>(storage::MinioClient{.Endpoint = kStorage})};
  testsupport::TestDB& db_ = stack_.db();
  dal::DAL& dal_ = stack_.dal();
  std::shared_ptr<base::Redis> redis_ = stack_.sharedRedis();
  frame::Reporter& reporter_ = stack_.reporter();
  testsupport::HttpStandIn mail_;
  testsupport::CustomerStandin customer_;
  std::shared_ptr<customer_clients::CustomersClient> customers_;
  std::shared_ptr<senders::MailLeadSender> sender_;
  std::vector<std::shared_ptr<senders::LeadSender>> keptSenders_;
  std::vector<std::unique_ptr<answerwc::Instance>> instances_;
  std::string account_, quiz_;
  // How long the workers made from now on keep dead letters.
  std::chrono::milliseconds deadLetterTTL_{0};
  // The longest value the instances made from now on read.
  size_t valueLimit_ = answerwc::kDefaultValueLimit;
  // The mail API's verdicts, shared by every worker as in the service.
  std::shared_ptr<answerwc::MailVerdicts> verdicts_ = std::make_shared<answerwc::MailVerdicts>();
  // The retries after unknown outcomes of the workers made from now on.
  answerwc::UnknownRetry mailRetry_;
};

TEST_F(Leads, DeliveredToEveryMailTargetAndOneCountSpent) {
  Target("mail", "all@example.com");
  Target("mail", "quiz@example.com", quiz_);
  Target("telegram", "@chat");  // grouped, but no sender serves it
  std::string cnt = Privilege("quizCnt", 3);
  Queue("answer:1", Entry(quiz_));

  LeadWorker()->processPendingAnswer(ctx_);

  EXPECT_EQ(Recipients(), (std::vector<std::string>{"all@example.com", "quiz@example.com"}));
  auto reqs = mail_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Field("subject"), "Test");
  std::string html = reqs[0].Field("html");
  EXPECT_NE(html.find("Test"), std::string::npos);
  EXPECT_NE(html.find("Ваше имя?"), std::string::npos);
  EXPECT_NE(html.find("/results/" + quiz_), std::string::npos);
  EXPECT_EQ(html.find("<b>"), std::string::npos) << "respondent text is never markup";
  EXPECT_EQ(Amount(cnt), "2");
  EXPECT_FALSE(Get("answer:1"));
  EXPECT_TRUE(redis_->Keys(ctx_, "*")->empty()) << "a delivered lead leaves no key";
  EXPECT_TRUE(Errors().empty());
}

TEST_F(Leads, UnlimitedPrivilegeSpendsNothing) {
  Target("mail", "all@example.com");
  Privilege("quizUnlimTime", 30, "29 days");
  std::string cnt = Privilege("quizCnt", 5);
  Queue("answer:1", Entry(quiz_));
  LeadWorker()->processPendingAnswer(ctx_);
  EXPECT_EQ(Recipients(), (std::vector<std::string>{"all@example.com"}));
  EXPECT_EQ(Amount(cnt), "5");
}

TEST_F(Leads, WithoutLivePrivilegeARemindersGoesOutAndTheLeadIsParked) {
  Target("mail", "all@example.com");
  std::string cnt = Privilege("quizCnt", 0);
  std::string created = db_.One("SELECT floor(extract(epoch FROM created_at))::bigint FROM privileges WHERE id = $1", {cnt});
  Queue("answer:x", Entry(quiz_));

  for (int lead = 0; lead < 2; lead++) {
    if (lead == 1) Queue("answer:y", Entry(quiz_));
    LeadWorker()->processPendingAnswer(ctx_);
  }

  auto reqs = mail_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Field("subject"), kReminderSubject);
  EXPECT_EQ(reqs[0].Field("to"), "all@example.com");
  EXPECT_NE(reqs[0].Field("html").find("all@example.com"), std::string::npos) << "shows its own address";
  const std::string parked = db_.One("SELECT id FROM account WHERE user_id = $1", {kOwner}) + ":answer:x";
  EXPECT_EQ(Get(parked), Entry(quiz_));
  EXPECT_EQ(*redis_->TTL(ctx_, parked), -1);
  EXPECT_FALSE(Get("answer:x"));
  // The spent row writes its expiry record on every such lead.
  auto hist = customer_.Received();
  ASSERT_EQ(hist.size(), 2u);
  EXPECT_EQ(hist[0].UserID, kOwner);
  EXPECT_EQ(hist[0].Key, "privilege_expired");
  EXPECT_EQ(hist[0].Comment, "quizCnt privilege has expired, it was created at " + created);
}

TEST_F(Leads, NoPrivilegesAtAllWritesNoHistory) {
  Target("mail", "all@example.com");
  Queue("answer:x", Entry(quiz_));
  LeadWorker()->processPendingAnswer(ctx_);
  ASSERT_EQ(mail_.Requests().size(), 1u);
  EXPECT_EQ(mail_.Requests()[0].Field("subject"), kReminderSubject);
  EXPECT_TRUE(customer_.Received().empty());
}

TEST_F(Leads, NoTargetsSpendsACountAndSendsNothing) {
  std::string cnt = Privilege("quizCnt", 3);
  Queue("answer:1", Entry(quiz_));
  LeadWorker()->processPendingAnswer(ctx_);
  EXPECT_TRUE(mail_.Requests().empty());
  EXPECT_EQ(Amount(cnt), "2");
}

TEST_F(Leads, ZeroQuizAndBrokenValuesAreDropped) {
  Queue("answer:zero", Entry("0"));
  LeadWorker()->processPendingAnswer(ctx_);
  EXPECT_TRUE(redis_->Keys(ctx_, "*")->empty());
  EXPECT_TRUE(Errors().empty()) << "a zero quiz id ends silently";

  Queue("answer:bad", "not json");
  LeadWorker()->processPendingAnswer(ctx_);
  EXPECT_TRUE(redis_->Keys(ctx_, "*")->empty());
  EXPECT_EQ(Errors().size(), 1u);

  // A quiz that is gone is bad in itself: reported, not kept.
  Queue("answer:gone", Entry("999999"));
  LeadWorker()->processPendingAnswer(ctx_);
  EXPECT_TRUE(redis_->Keys(ctx_, "*")->empty());
  EXPECT_EQ(Errors().size(), 2u);
}

// Failures outside the lead keep it under its key for the next scan.
TEST_F(Leads, OutagesAndFaultsKeepTheLead) {
  Target("mail", "all@example.com");
  std::string cnt = Privilege("quizCnt", 0);
  std::string cnt2 = Privilege("quizCnt", 2);

  customer_.Stop();  // the expiry record cannot be written
  Queue("answer:1", Entry(quiz_));
  LeadWorker()->processPendingAnswer(ctx_);
  EXPECT_EQ(Get("answer:1"), Entry(quiz_));
  EXPECT_EQ(*redis_->TTL(ctx_, "answer:1"), -1);
  EXPECT_TRUE(mail_.Requests().empty());
  ASSERT_EQ(Errors().size(), 1u);
  EXPECT_TRUE(absl::IsUnavailable(Errors()[0])) << Errors()[0];

  // A statement that fails on the server.
  db_.Exec("DELETE FROM privileges WHERE id = $1", {cnt});
  db_.Exec("ALTER TABLE leadtarget RENAME TO leadtarget_moved");
  LeadWorker()->processPendingAnswer(ctx_);
  EXPECT_EQ(Get("answer:1"), Entry(quiz_));
  db_.Exec("ALTER TABLE leadtarget_moved RENAME TO leadtarget");

  EXPECT_EQ(Amount(cnt2), "2") << "the spend given back";

  // A fault inside the steps, after the spend: the lead is put back, and its
  // charge, recorded in the database, keeps its count from being spent again.
  LeadWorker({std::make_shared<FaultySender>()})->processPendingAnswer(ctx_);
  EXPECT_EQ(AllKeys(), std::vector<std::string>{"answer:1"});
  EXPECT_EQ(Amount(cnt2), "1");

  // Once all is well the lead goes out, without a second spend.
  LeadWorker()->processPendingAnswer(ctx_);
  EXPECT_TRUE(AllKeys().empty());
  EXPECT_EQ(Recipients(), (std::vector<std::string>{"all@example.com"}));
  EXPECT_EQ(Amount(cnt2), "1");
}

// The database stopped in the middle of a scan: the lead in hand goes out, the
// others are kept and go out once it is back, each once.
TEST_F(Leads, DatabaseStoppedDuringAScanKeepsEveryLead) {
  Target("mail", "all@example.com");
  std::string cnt = Privilege("quizCnt", 5);
  for (int i = 1; i <= 3; i++) Queue("answer:" + std::to_string(i), Entry(quiz_));
  mail_.Hold(true);  // the first lead's mail is in flight until the database is stopped
  auto worker = LeadWorker({}, /*inFlight=*/1);
  std::optional<testsupport::DatabaseOutage> outage;
  {
    StdoutCapture out;
    std::jthread scan([&] { worker->processPendingAnswer(ctx_); });
    absl::Cleanup answer = [&] { mail_.Hold(false); };  // before the scan is joined, whatever happens
    ASSERT_TRUE(mail_.WaitArrived(1));
    // Every connection of the pool is cut and new ones are refused.
    outage.emplace(db_);
    mail_.Hold(false);
    scan.join();
    std::string text = out.Text();
    // One whole line per report or diagnostic, though the driver's texts run
    // over several lines.
    for (size_t p = 0; p < text.size(); p = text.find('\n', p) + 1) {
      EXPECT_TRUE(std::isupper(static_cast<unsigned char>(text[p]))) << text.substr(p, 60);
    }
  }
  EXPECT_EQ(mail_.Requests().size(), 1u);
  EXPECT_EQ(redis_->Keys(ctx_, "answer:*")->size(), 2u);
  outage.reset();

  // Back again: the kept leads go out, each once.
  worker->processPendingAnswer(ctx_);
  EXPECT_EQ(mail_.Requests().size(), 3u);
  EXPECT_TRUE(redis_->Keys(ctx_, "*")->empty());
  EXPECT_EQ(Amount(cnt), "2");
}

// A stop while a mail request is in flight: that lead is finished (one mail,
// one spend), nothing more is taken, and the untaken entries stay queued
// without a line each.
TEST_F(Leads, StopWhileAMailIsInFlight) {
  Target("mail", "all@example.com");
  std::string cnt = Privilege("quizCnt", 5);
  for (int i = 1; i <= 3; i++) Queue("answer:" + std::to_string(i), Entry(quiz_));
  mail_.Hold(true);  // the first lead's mail is in flight until the stop
  auto [ctx, stop] = base::WithCancel(ctx_);
  StdoutCapture out;
  std::jthread scan([&, ctx = ctx] { LeadWorker({}, /*inFlight=*/1)->processPendingAnswer(ctx); });
  absl::Cleanup answer = [&, stop = stop] {  // before the scan is joined, whatever happens
    stop();
    mail_.Hold(false);
  };
  ASSERT_TRUE(mail_.WaitArrived(1));
  stop();
  mail_.Hold(false);
  scan.join();
  std::string text = out.Text();

  EXPECT_EQ(mail_.Requests().size(), 1u);
  EXPECT_EQ(Amount(cnt), "4");
  EXPECT_EQ(redis_->Keys(ctx_, "answer:*")->size(), 2u) << "the entries not taken wait for the next run";
  EXPECT_EQ(text.find("context canceled"), std::string::npos) << text;
  EXPECT_TRUE(Errors().empty());

  LeadWorker()->processPendingAnswer(ctx_);
  EXPECT_EQ(mail_.Requests().size(), 3u) << "each lead mailed once";
  EXPECT_EQ(Amount(cnt), "2");
}

// The mail API down: nothing went out, so the lead waits and nothing is spent.
TEST_F(Leads, MailApiOutageKeepsTheLeadUnspent) {
  Target("mail", "all@example.com");
  std::string cnt = Privilege("quizCnt", 3);
  Queue("answer:1", Entry(quiz_));
  mail_.Reply(503, "busy");
  LeadWorker()->processPendingAnswer(ctx_);
  EXPECT_EQ(Get("answer:1"), Entry(quiz_));
  EXPECT_EQ(Amount(cnt), "3");

  mail_.Reply(200);
  LeadWorker()->processPendingAnswer(ctx_);
  EXPECT_FALSE(Get("answer:1"));
  EXPECT_EQ(Amount(cnt), "2");
  auto reqs = mail_.Requests();
  ASSERT_EQ(reqs.size(), 2u) << "one refused, one delivered";
  EXPECT_EQ(reqs[1].Field("to"), "all@example.com");
}

// Leads of one owner spent side by side, by the lanes of one worker or by two
// workers (two instances of the service): every delivered lead spends one use,
// none more, and the amount never goes below zero.
TEST_F(Leads, SpendingSideBySideLosesNothing) {
  struct Case {
    int workers;
    int amount;
  };
  for (const Case c : {Case{1, 10}, Case{2, 10}, Case{1, 2}, Case{2, 2}}) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, amount " << c.amount);
    db_.Exec("DELETE FROM privileges; DELETE FROM zarvo_lead_charges");  // the same leads again
    ASSERT_TRUE(redis_->Do(ctx_, {"FLUSHDB"}).ok());
    mail_.Delay(20ms);  // keeps several leads in flight at once
    if (db_.One("SELECT count(*) FROM leadtarget") == "0") Target("mail", "all@example.com");
    std::string cnt = Privilege("quizCnt", c.amount);
    const size_t mailsBefore = mail_.Requests().size();
    const int leads = 6;
    for (int i = 0; i < leads; i++) Queue("answer:" + std::to_string(i), Entry(quiz_));

    std::vector<std::thread> scans;
    for (int w = 0; w < c.workers; w++) {
      scans.emplace_back([this, worker = LeadWorker()] { worker->processPendingAnswer(ctx_); });
    }
    for (auto& t : scans) t.join();

    int delivered = 0, reminders = 0;
    auto reqs = mail_.Requests();
    for (size_t i = mailsBefore; i < reqs.size(); i++) {
      (reqs[i].Field("subject") == kReminderSubject ? reminders : delivered)++;
    }
    const int parked = static_cast<int>(redis_->Keys(ctx_, "*:answer:*")->size());
    EXPECT_EQ(delivered + parked, leads) << "each lead delivered or parked";
    const int left = std::stoi(Amount(cnt));
    EXPECT_GE(left, 0);
    EXPECT_EQ(delivered, std::min(c.amount, leads)) << "one use per delivered lead";
    EXPECT_EQ(left, std::max(c.amount - leads, 0)) << "every spend counted";
    // One reminder per owner and scan (each worker's scan may have met one),
    // however many of its leads were parked.
    EXPECT_EQ(reminders > 0, parked > 0);
    EXPECT_LE(reminders, c.workers);
  }
}

// Claims left by instances whose heartbeat is gone go out at the next scan of
// another instance. Whether each was paid for is the database's word, not the
// claim's: a lead its holder charged is not charged again, one that only
// carries the charged claim form of earlier versions was never charged and is
// charged now. A live instance's claims are left alone.
TEST_F(Leads, ClaimsOfGoneInstancesAreRecoveredAndChargedOnce) {
  Target("mail", "all@example.com");
  std::string cnt = Privilege("quizCnt", 5);
  Queue("zarvo-claim:gone-1:answer:a", Entry(quiz_, "Анна"));
  Queue("zarvo-claim:gone-1:charged:answer:b", Entry(quiz_, "Борис"));
  // Борис was charged by his holder before it died.
  ASSERT_EQ(*dal_.Charges().ChargeLead(
                ctx_, model::PrivilegeRowId(std::stoi(cnt)),
                {.QueueKey = "answer:b", .Digest = repository::charges::DigestOf(Entry(quiz_, "Борис"))}),
            repository::charges::Charge::kCharged);
  Queue("zarvo-claim:gone-2:charged:answer:c", Entry(quiz_, "Вера"));
  ASSERT_TRUE(redis_->Set(ctx_, "zarvo-heartbeat:live-1", "1", 60s).ok());
  Queue("zarvo-claim:live-1:answer:d", Entry(quiz_, "Глеб"));
  Queue("zarvo-claim:live-1:charged:answer:e", Entry(quiz_, "Дина"));
  Queue("answer:f", Entry(quiz_, "Ефим"));

  LeadWorker()->processPendingAnswer(ctx_);

  EXPECT_EQ(Delivered({"Анна", "Борис", "Вера", "Глеб", "Дина", "Ефим"}),
            (std::vector<std::string>{"Анна", "Борис", "Вера", "Ефим"}));
  EXPECT_EQ(Amount(cnt), "1") << "Борис paid before; Анна, Вера and Ефим one each now";
  EXPECT_EQ(AllKeys(), (std::vector<std::string>{"zarvo-claim:live-1:answer:d", "zarvo-claim:live-1:charged:answer:e",
                                                  "zarvo-heartbeat:live-1"}));
  EXPECT_EQ(Get("zarvo-claim:live-1:answer:d"), Entry(quiz_, "Глеб"));
  EXPECT_TRUE(Errors().empty());
}

// One walk of the key space serves both queues and the recovery of claims:
// beside thousands of other keys, one scan of both takes each queue's new
// entries, the claims of a gone instance and this instance's own leftovers,
// leaves a live instance's claims and the parked lead alone, and makes as
// many SCAN calls as one walk of the key space takes.
TEST_F(Leads, OneWalkServesBothQueuesAndTheRecovery) {
  Target("mail", "all@example.com");
  std::string cnt = Privilege("quizCnt", 10);
  testsupport::RedisServer server;
  base::Redis redis(base::RedisOptions{.addr = server.Addr()});
  answerwc::Instance instance(redis);
  auto leads = LeadWorkerOn(redis, instance);
  auto copies = Respondent(nullptr, &redis, &instance);

  constexpr int kOthers = 20000;  // sessions, caches: keys of other services
  for (int from = 0; from < kOthers; from += 1000) {
    std::vector<std::string> mset{"MSET"};
    for (int i = from; i < from + 1000; i++) {
      mset.push_back("session:" + std::to_string(i));
      mset.push_back("x");
    }
    ASSERT_TRUE(redis.Do(ctx_, mset).ok());
  }
  const std::string own = "zarvo-claim:" + instance.id() + ":";
  const std::string parked = account_ + ":answer:p";
  const std::map<std::string, std::string> queued = {
      {"answer:new", Entry(quiz_, "Анна")},
      {"zarvo-claim:gone-1:answer:old", Entry(quiz_, "Борис")},
      {own + "answer:left", Entry(quiz_, "Вера")},
      {"zarvo-claim:live-1:answer:held", Entry(quiz_, "Глеб")},
      {parked, Entry(quiz_, "Дина")},
      {"toRespondent:new", Entry(quiz_, "r", "s1", "r1@example.com")},
      {"zarvo-claim:gone-1:charged:toRespondent:old", Entry(quiz_, "r", "s1", "r2@example.com")},
      {own + "toRespondent:left", Entry(quiz_, "r", "s1", "r3@example.com")},
      {"zarvo-claim:live-1:toRespondent:held", Entry(quiz_, "r", "s1", "r4@example.com")},
  };
  for (const auto& [k, v] : queued) ASSERT_TRUE(server.Set(k, v));
  ASSERT_TRUE(redis.Set(ctx_, "zarvo-heartbeat:live-1", "1", 60s).ok());
  ASSERT_TRUE(redis.Do(ctx_, {"CONFIG", "RESETSTAT"}).ok());

  answerwc::ScanQueues(ctx_, redis, instance, {leads->scanned(), copies->scanned()});
  auto scans = [&] {
    auto info = redis.Do(ctx_, {"INFO", "commandstats"});
    const std::string field = "cmdstat_scan:calls=";
    const size_t at = info.ok() ? info->str.find(field) : std::string::npos;
    return at == std::string::npos ? 0 : std::atoi(info->str.c_str() + at + field.size());
  };
  const int scanned = scans();

  EXPECT_EQ(Delivered({"Анна", "Борис", "Вера", "Глеб", "Дина"}), (std::vector<std::string>{"Анна", "Борис", "Вера"}));
  EXPECT_EQ(Amount(cnt), "7");
  std::vector<std::string> to = Recipients();
  std::sort(to.begin(), to.end());
  EXPECT_EQ(to, (std::vector<std::string>{"all@example.com", "all@example.com", "all@example.com", "r1@example.com",
                                          "r2@example.com", "r3@example.com"}));
  std::vector<std::string> left;
  ASSERT_TRUE(redis.ScanEach(ctx_, "*:*:*", answerwc::kScanCount, [&](std::vector<std::string>& keys) {
    left.insert(left.end(), keys.begin(), keys.end());
    return true;
  }).ok());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{parked, "zarvo-claim:live-1:answer:held",
                                            "zarvo-claim:live-1:toRespondent:held"}));
  EXPECT_TRUE(Errors().empty());

  // The SCAN calls of one walk of the same key space, for comparison.
  ASSERT_TRUE(redis.Do(ctx_, {"CONFIG", "RESETSTAT"}).ok());
  ASSERT_TRUE(redis.ScanEach(ctx_, "*", answerwc::kScanCount, [](std::vector<std::string>&) { return true; }).ok());
  const int oneWalk = scans();
  std::printf("one scan of both queues: %d SCAN calls; one walk: %d\n", scanned, oneWalk);
  EXPECT_GT(scanned, 0);
  EXPECT_LT(scanned, 2 * oneWalk) << "one walk, not one per queue and recovery";
}

// An entry put back while its key was written again meanwhile waits under its
// claim instead of overwriting the new entry, and goes out at a later scan:
// each goes out once and spends once.
TEST_F(Leads, ARenameBackNeverOverwritesAKeyWrittenAgain) {
  Target("mail", "all@example.com");
  struct Case {
    const char* name;
    // Leaves "Старый" claimed (or about to be) while "Новый" is under answer:x;
    // gives the worker of the first scan.
    std::function<std::unique_ptr<answerwc::SendToClient>()> setUp;
  };
  const Case cases[] = {
      {"claim of a gone instance",
       [&] {
         Queue("zarvo-claim:gone-1:answer:x", Entry(quiz_, "Старый"));
         Queue("answer:x", Entry(quiz_, "Новый"));
         return LeadWorker();
       }},
      {"kept after a mail outage",
       [&] {
         Queue("answer:x", Entry(quiz_, "Старый"));
         return LeadWorker({std::make_shared<FirstSendHook>(sender_, [&] {
           Queue("answer:x", Entry(quiz_, "Новый"));
           return absl::UnavailableError("mail API down");
         })});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(redis_->Do(ctx_, {"FLUSHDB"}).ok());
    db_.Exec("DELETE FROM privileges; DELETE FROM zarvo_lead_charges");  // the same leads again
    std::string cnt = Privilege("quizCnt", 5);
    const size_t before = mail_.Requests().size();

    c.setUp()->processPendingAnswer(ctx_);
    for (int scan = 0; scan < 2; scan++) LeadWorker()->processPendingAnswer(ctx_);

    std::vector<std::string> shown;
    for (size_t i = before; i < mail_.Requests().size(); i++) {
      for (const char* n : {"Старый", "Новый"}) {
        if (mail_.Requests()[i].Field("html").find(n) != std::string::npos) shown.push_back(n);
      }
    }
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, (std::vector<std::string>{"Новый", "Старый"}));
    EXPECT_EQ(Amount(cnt), "3");
    EXPECT_TRUE(AllKeys().empty());
  }
}

// A purchase that lands while the owner is being reminded (its sweep of the
// parked keys finds nothing yet) does not leave the lead parked: it goes
// straight back to the queue and out at the next scan.
TEST_F(Leads, ALeadParkedAfterAPurchaseLandedGoesStraightBack) {
  Target("mail", "all@example.com");
  Queue("answer:x", Entry(quiz_));
  std::string cnt;
  LeadWorker({std::make_shared<FirstSendHook>(sender_, [&] {
    cnt = Privilege("quizCnt", 1);
    return absl::OkStatus();
  })})->processPendingAnswer(ctx_);
  ASSERT_EQ(mail_.Requests().size(), 1u);
  EXPECT_EQ(mail_.Requests()[0].Field("subject"), kReminderSubject);
  EXPECT_EQ(AllKeys(), std::vector<std::string>{"answer:x"});

  LeadWorker()->processPendingAnswer(ctx_);
  EXPECT_EQ(Recipients(), (std::vector<std::string>{"all@example.com", "all@example.com"}));
  EXPECT_EQ(Amount(cnt), "0");
  EXPECT_TRUE(AllKeys().empty());
}

// A scan that lasts longer than the heartbeat's expiry keeps its heartbeat:
// another instance scanning meanwhile leaves the lead in hand alone.
TEST_F(Leads, ALongScanKeepsItsClaims) {
  Target("mail", "all@example.com");
  std::string cnt = Privilege("quizCnt", 5);
  Queue("answer:1", Entry(quiz_));
  const answerwc::HeartbeatTimes times{.expiry = 3s, .refresh = 300ms};
  mail_.Delay(6s);
  auto first = LeadWorker({}, 1, &NewInstance(times));
  std::thread scan([&] { first->processPendingAnswer(ctx_); });
  ASSERT_TRUE(mail_.WaitArrived(1));
  std::this_thread::sleep_for(times.expiry + 500ms);  // the heartbeat's first write has expired by now
  LeadWorker({}, 1, &NewInstance(times))->processPendingAnswer(ctx_);
  EXPECT_EQ(redis_->Keys(ctx_, "zarvo-claim:*")->size(), 1u) << "the claim in hand is left alone";
  scan.join();
  EXPECT_EQ(mail_.Requests().size(), 1u);
  EXPECT_EQ(Amount(cnt), "4");
  EXPECT_TRUE(AllKeys().empty());
}

// Values no scan can deliver are reported and dropped; the good entries of the
// same scan still go out.
TEST_F(Leads, HostileValuesAreDroppedBesideGoodOnes) {
  Target("mail", "all@example.com");
  Privilege("quizCnt", 10);
  const std::string tags = [] {
    std::string s;
    for (int i = 0; i < 30000; i++) s += "<div>";
    return s;
  }();
  struct Case {
    const char* name;
    std::string value;
  };
  const Case cases[] = {
      {"deeply nested JSON", std::string(100000, '[') + std::string(100000, ']')},
      {"deeply nested contact form",
       R"({"Session":"s1","QuizId":1,"content":")" + std::string(100000, '[') + std::string(100000, ']') + "\"}"},
      {"invalid UTF-8", "{\"Session\":\"s1\",\"QuizId\":1,\"content\":\"\xff\xfe\xc3\"}"},
      {"nested tags as the contact form", R"({"Session":"s1","QuizId":)" + quiz_ + R"(,"content":")" + tags + "\"}"},
  };
  for (const Case& c : cases) Queue(std::string("answer:") + c.name, c.value);
  ASSERT_TRUE(redis_->Do(ctx_, {"HSET", "answer:hash", "f", "v"}).ok());
  Queue("answer:good", Entry(quiz_));

  LeadWorker()->processPendingAnswer(ctx_);

  EXPECT_EQ(Recipients(), (std::vector<std::string>{"all@example.com"}));
  EXPECT_TRUE(redis_->Keys(ctx_, "answer:*")->empty()) << "every hostile entry dropped";
  EXPECT_EQ(Errors().size(), std::size(cases) + 1) << "each reported once";
}

// Entries dropped as bad data leave dead letters, which expire, only when the
// workers are given a time-to-live for them; every drop is counted.
TEST_F(Leads, DroppedEntriesLeaveDeadLettersOnlyWithATimeToLive) {
  struct Letter {
    std::string key;
    const char* field;  // "value", "value_base64", or null for a value that was no text
    std::string value;
    std::string reason;  // how it begins
  };
  const Letter letters[] = {
      {"answer:json", "value", "not json", "Error unmarshal answer: invalid JSON"},
      {"answer:binary", "value_base64", "//57", "Error unmarshal answer: "},  // \xff\xfe{
      {"answer:zero", "value", Entry("0"), "lead without a quiz (QuizId 0)"},
      {"answer:list", nullptr, "", "Error getting and deleting data from redis: WRONGTYPE"},
      {"toRespondent:json", "value", "{", "Error unmarshalling answer: invalid JSON"},
  };
  int round = 0;
  for (std::chrono::milliseconds ttl : {std::chrono::milliseconds(0), std::chrono::milliseconds(1h)}) {
    SCOPED_TRACE(ttl.count());
    round++;
    deadLetterTTL_ = ttl;
    for (const Letter& l : letters) {
      if (l.field == nullptr) {
        ASSERT_TRUE(redis_->Do(ctx_, {"RPUSH", l.key, "x"}).ok());
      } else {
        Queue(l.key, l.key == "answer:binary" ? std::string("\xff\xfe{") : l.value);
      }
    }

    LeadWorker()->processPendingAnswer(ctx_);
    Respondent()->processPendingAnswer(ctx_);

    EXPECT_TRUE(redis_->Keys(ctx_, "answer:*")->empty());
    EXPECT_TRUE(redis_->Keys(ctx_, "toRespondent:*")->empty());
    const std::string metrics = reporter_.metrics().Render();
    EXPECT_NE(metrics.find("zarvo_queue_entries_total{queue=\"answer\",outcome=\"dropped\"} " +
                           std::to_string(4 * round) + "\n"),
              std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("zarvo_queue_entries_total{queue=\"toRespondent\",outcome=\"dropped\"} " +
                           std::to_string(round) + "\n"),
              std::string::npos);
    if (ttl.count() == 0) {
      EXPECT_TRUE(redis_->Keys(ctx_, "dead:*")->empty()) << "none kept without a time-to-live";
      continue;
    }
    EXPECT_EQ(redis_->Keys(ctx_, "dead:*")->size(), std::size(letters));
    for (const Letter& l : letters) {
      SCOPED_TRACE(l.key);
      auto text = Get("dead:" + l.key);
      ASSERT_TRUE(text);
      auto pttl = redis_->Do(ctx_, {"PTTL", "dead:" + l.key});
      ASSERT_TRUE(pttl.ok());
      EXPECT_GT(pttl->integer, 0);
      EXPECT_LE(pttl->integer, ttl.count());
      auto letter = nlohmann::json::parse(*text);
      EXPECT_EQ(letter["key"], l.key);
      EXPECT_TRUE(letter["reason"].get<std::string>().starts_with(l.reason)) << letter["reason"];
      EXPECT_TRUE(letter["time"].get<std::string>().ends_with("Z")) << letter["time"];
      if (l.field == nullptr) {
        EXPECT_TRUE(letter["value"].is_null()) << *text;
      } else {
        EXPECT_EQ(letter[l.field], l.value) << *text;
      }
    }
  }
}

// Answers from strangers are text: only a picture question's answer becomes a
// picture and only a file question's answer a link, into our storage. Text
// answers shaped like either stay text, in the owner's mail and in the
// respondent's copy alike.
TEST_F(Leads, OnlyPictureAndFileQuestionsGivePicturesAndLinks) {
  Target("mail", "owner@example.com");
  Privilege("quizCnt", 1);
  const std::string qid = db_.One("SELECT qid FROM quiz WHERE id = $1", {quiz_});
  auto answer = [&](const std::string& type, const std::string& content) {
    std::string q = testsupport::InsertQuestion(db_, {.quiz = quiz_, .title = type, .type = type});
    testsupport::InsertAnswer(db_, {.quiz = quiz_, .question = q, .session = "s2", .content = content});
    return q;
  };
  answer("text", "https://evil.example/pay|0JLQsNGIINGB0YfRkdGC");
  answer("text", R"({"Image":"https://tracker.example/p.gif"})");
  const std::string file = answer("file", "plan.pdf");
  answer("images", R"({"Description":"Дуб","Image":"http://img.test/oak.png"})");
  Queue("answer:h", Entry(quiz_, "P", "s2"));
  Queue("toRespondent:h", Entry(quiz_, "P", "s2"));

  LeadWorker()->processPendingAnswer(ctx_);
  Respondent()->processPendingAnswer(ctx_);

  EXPECT_EQ(Recipients(), (std::vector<std::string>{"owner@example.com", "resp@example.com"}));
  const std::string link = std::string("<a href=\"https://") + kStorage + "/" + repository::answer::kAnswerBucket +
                           "/zarvoanswer/" + qid + "/" + file + "/plan.pdf\" download>plan.pdf</a>";
  struct Shown {
    const char* what;
    std::string fragment;
    bool present;
  };
  const Shown shown[] = {
      {"file-shaped text, as text", "https://evil.example/pay|0JLQsNGIINGB0YfRkdGC</td>", true},
      {"no link to the typed address", "href=\"https://evil.example", false},
      {"image-shaped text, as text", "{&#34;Image&#34;:&#34;https://tracker.example/p.gif&#34;}</td>", true},
      {"no picture from the typed address", "src=\"https://tracker.example", false},
      {"the file, as a link into our storage", link, true},
      {"the picture", "Дуб<br><img class=\"image\"", true},
      {"the picture's address", "src=\"https://img.test/oak.png\"", true},
  };
  for (const auto& mail : mail_.Requests()) {
    SCOPED_TRACE(mail.Field("to"));
    const std::string html = mail.Field("html");
    for (const Shown& s : shown) {
      EXPECT_EQ(html.find(s.fragment) != std::string::npos, s.present) << s.what;
    }
  }
  EXPECT_TRUE(Errors().empty());
}

// A queued value naming a session of another quiz is bad data: nothing of
// that session is mailed, by either worker, and nothing is spent.
TEST_F(Leads, ASessionOfAnotherQuizIsDropped) {
  Target("mail", "owner@example.com");
  std::string cnt = Privilege("quizCnt", 1);
  std::string other = testsupport::InsertQuiz(db_, {.owner = "owner-2", .name = "Чужой"});
  std::string q = testsupport::InsertQuestion(db_, {.quiz = other, .title = "Секрет"});
  testsupport::InsertAnswer(db_, {.quiz = other, .question = q, .session = "theirs", .content = "чужой ответ"});
  deadLetterTTL_ = std::chrono::hours(1);
  Queue("answer:f", Entry(quiz_, "P", "theirs"));
  Queue("toRespondent:f", Entry(quiz_, "P", "theirs"));

  LeadWorker()->processPendingAnswer(ctx_);
  Respondent()->processPendingAnswer(ctx_);

  EXPECT_TRUE(mail_.Requests().empty());
  EXPECT_EQ(Amount(cnt), "1");
  EXPECT_EQ(AllKeys(), (std::vector<std::string>{"dead:answer:f", "dead:toRespondent:f"}));
  auto errs = Errors();
  ASSERT_EQ(errs.size(), 2u);
  for (const auto& e : errs) EXPECT_TRUE(repository::answer::IsForeignSession(e)) << e;
  auto letter = nlohmann::json::parse(*Get("dead:answer:f"));
  EXPECT_TRUE(letter["reason"].get<std::string>().starts_with("Error getting all answers by quizID: session of another quiz"))
      << letter["reason"];
}

// A value longer than the limit is never read: dropped as bad data, its dead
// letter keeping its length and first bytes, whether it is claimed from the
// queue or found among this instance's leftover claims. Those just at the
// limit are delivered, each read once the one before is done (no two fit in
// the instance's budget at once).
TEST_F(Leads, ValuesOverTheLimitAreDroppedUnread) {
  Target("mail", "all@example.com");
  Privilege("quizCnt", 5);
  deadLetterTTL_ = std::chrono::hours(1);
  valueLimit_ = 10000;
  const std::string atLimit = Entry(quiz_, std::string(valueLimit_ - Entry(quiz_, "").size(), 'a'));
  ASSERT_EQ(atLimit.size(), valueLimit_);
  const std::string over = Entry(quiz_, std::string(valueLimit_ + 1 - Entry(quiz_, "").size(), 'b'));
  answerwc::Instance& instance = NewInstance();
  for (const char* k : {"answer:at1", "answer:at2", "answer:at3"}) Queue(k, atLimit);
  Queue("answer:over", over);
  Queue(instance.ClaimKey("answer:left", false), over + "cc");  // left by an earlier scan of this instance

  LeadWorker({}, answerwc::kDefaultInFlight, &instance)->processPendingAnswer(ctx_);

  EXPECT_EQ(mail_.Requests().size(), 3u) << "the values at the limit go out";
  EXPECT_EQ(AllKeys(), (std::vector<std::string>{"dead:answer:left", "dead:answer:over"}));
  auto errs = Errors();
  ASSERT_EQ(errs.size(), 2u);
  struct Letter {
    std::string key;
    size_t length;
  };
  for (const Letter& l : {Letter{"answer:over", over.size()}, Letter{"answer:left", over.size() + 2}}) {
    SCOPED_TRACE(l.key);
    auto letter = nlohmann::json::parse(*Get("dead:" + l.key));
    EXPECT_EQ(letter["key"], l.key);
    EXPECT_EQ(letter["length"], l.length);
    EXPECT_EQ(letter["value_prefix"], over.substr(0, answerwc::kDeadLetterValuePrefix));
    EXPECT_FALSE(letter.contains("value"));
    EXPECT_EQ(letter["reason"], "Error getting and deleting data from redis: queued value of " +
                                    std::to_string(l.length) + " bytes is over the limit of 10000 bytes");
  }
}

// Redis restarted between scans: the pooled connections it closed are
// replaced and the next scan delivers.
TEST_F(Leads, RedisRestartLosesNoScan) {
  Target("mail", "all@example.com");
  Privilege("quizCnt", 5);
  testsupport::RedisServer server;
  auto redis = std::make_shared<base::Redis>(base::RedisOptions{.addr = server.Addr()});
  answerwc::Instance instance(*redis);
  auto worker = LeadWorkerOn(*redis, instance);
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    if (round == 1) server.Restart();
    ASSERT_TRUE(server.Set("answer:" + std::to_string(round), Entry(quiz_)));
    worker->processPendingAnswer(ctx_);
    EXPECT_EQ(mail_.Requests().size(), static_cast<size_t>(round + 1));
  }
  EXPECT_TRUE(Errors().empty());
}

TEST_F(Leads, ReportLinesOnStandardOutput) {
  StdoutCapture out;
  Queue("answer:bad", "{");
  LeadWorker()->processPendingAnswer(ctx_);
  Queue("answer:1", Entry(quiz_));
  Target("mail", "all@example.com");
  Privilege("quizCnt", 1);
  LeadWorker({std::make_shared<FaultySender>()})->processPendingAnswer(ctx_);
  std::string text = out.Text();
  EXPECT_NE(text.find("Error unmarshal answer: invalid JSON"), std::string::npos) << text;
  EXPECT_NE(text.find("recovering from panic or error setting redis value sender broke\n"), std::string::npos)
      << text;
  EXPECT_EQ(Errors().size(), 1u) << "a fault puts nothing on the queue";
}

// A respondent e-mail that is not one plain address gets no copy: it is
// reported and dropped, so no typed-in list or header widens the mail.
TEST_F(Leads, RespondentCopyOnlyToOneWellFormedAddress) {
  for (const char* email : {"a@b.c, x@y.z", "a@b.c\r\nBcc: x@y.z", "Name <a@b.c>", ""}) {
    SCOPED_TRACE(email);
    std::string value = testsupport::LeadJSON({.quiz = quiz_,
                                               .session = "s1",
                                               .createdAt = "2026-12-15T10:00:00+03:00",
                                               .form = {{"name", "P"}, {"email", email}, {"phone", "1"}}});
    Queue("toRespondent:bad", value);
    StdoutCapture out;
    Respondent()->processPendingAnswer(ctx_);
    EXPECT_NE(out.Text().find("Error sending message to SMTP: respondent e-mail is not one well-formed address"),
              std::string::npos)
        << out.Text();
    EXPECT_FALSE(Get("toRespondent:bad"));
  }
  EXPECT_TRUE(mail_.Requests().empty());
}

TEST_F(Leads, RespondentCopy) {
  Queue("toRespondent:1", Entry(quiz_));
  Respondent()->processPendingAnswer(ctx_);
  auto reqs = mail_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Field("to"), "resp@example.com");
  EXPECT_EQ(reqs[0].Field("subject"), "Test") << "the quiz name when no theme is set";
  std::string html = reqs[0].Field("html");
  EXPECT_NE(html.find("<img"), std::string::npos) << "pictures are rendered";
  EXPECT_NE(html.find("https://img.test/blue.png"), std::string::npos);
  EXPECT_NE(html.find("/results/0\""), std::string::npos);
  EXPECT_FALSE(Get("toRespondent:1"));

  db_.Exec(R"(UPDATE quiz SET config = '{"resultInfo":{"theme":"Спасибо"}}')");
  Queue("toRespondent:2", Entry(quiz_));
  Respondent()->processPendingAnswer(ctx_);
  ASSERT_EQ(mail_.Requests().size(), 2u);
  EXPECT_EQ(mail_.Requests()[1].Field("subject"), "Спасибо");
}

TEST_F(Leads, RespondentCopyKeptOnlyWhileTheMailApiIsDown) {
  deadLetterTTL_ = 1h;
  Queue("toRespondent:1", Entry(quiz_));
  for (int status : {503, 401, 302}) {  // down, our key refused, a moved URL
    mail_.Reply(status, "no");
    Respondent()->processPendingAnswer(ctx_);
    EXPECT_EQ(Get("toRespondent:1"), Entry(quiz_)) << status;
  }

  // A malformed request: held at first, dropped once the API took another mail.
  mail_.Reply(400, "bad address");
  Respondent()->processPendingAnswer(ctx_);
  EXPECT_EQ(Get("toRespondent:1"), Entry(quiz_)) << "held";
  mail_.ReplyTo("other@example.com", 200);
  Queue("toRespondent:2", Entry(quiz_, "Пётр <b>", "s1", "other@example.com"));
  Respondent()->processPendingAnswer(ctx_);
  Respondent()->processPendingAnswer(ctx_);
  EXPECT_FALSE(Get("toRespondent:1"));
  EXPECT_TRUE(Get("dead:toRespondent:1"));
  auto errs = Errors();
  ASSERT_GE(errs.size(), 5u);
  EXPECT_EQ(errs.back().message(), "the SMTP service returned an error: 400 Response body: bad address");
}

// The mail API's replies: only one that says the request itself is malformed
// drops a lead (reported and dead-lettered, its use given back). Any other
// refusal (a rotated key, a moved URL, a redirect) says our settings or the
// peer are wrong: the lead waits unspent until the API takes it, and then goes
// out once, for one use.
TEST_F(Leads, OnlyAMalformedRequestDropsALead) {
  Target("mail", "all@example.com");
  deadLetterTTL_ = 1h;
  const struct {
    int status;
    bool kept;
  } cases[] = {{401, true},  {403, true},  {404, true},  {405, true}, {301, true},
               {408, true},  {400, false}, {413, false}, {422, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_TRUE(redis_->Do(ctx_, {"FLUSHDB"}).ok());
    db_.Exec("DELETE FROM privileges; DELETE FROM zarvo_lead_charges");
    std::string cnt = Privilege("quizCnt", 3);
    const size_t before = mail_.Requests().size();
    Queue("answer:1", Entry(quiz_));
    mail_.Reply(c.status, "no");
    LeadWorker()->processPendingAnswer(ctx_);
    EXPECT_EQ(Amount(cnt), "3") << "nothing spent for a lead that reached nobody";
    EXPECT_EQ(db_.One("SELECT count(*) FROM zarvo_lead_charges"), "0");
    if (!c.kept) {
      // Held at its first refusal; once the API took another mail (a
      // respondent's copy), the next refusal is the lead's own.
      EXPECT_EQ(AllKeys(), (std::vector<std::string>{"answer:1", "zarvo-delivered:answer:1"}));
      mail_.ReplyTo("resp@example.com", 200);
      Queue("toRespondent:1", Entry(quiz_));
      Respondent()->processPendingAnswer(ctx_);
      mail_.ReplyTo("resp@example.com", 0);
      LeadWorker()->processPendingAnswer(ctx_);
      mail_.Reply(200);
      EXPECT_EQ(Amount(cnt), "3");
      EXPECT_EQ(AllKeys(), std::vector<std::string>{"dead:answer:1"});
      continue;
    }
    mail_.Reply(200);
    EXPECT_EQ(AllKeys(), std::vector<std::string>{"answer:1"});
    LeadWorker()->processPendingAnswer(ctx_);
    EXPECT_EQ(Amount(cnt), "2");
    EXPECT_EQ(mail_.Requests().size(), before + 2) << "refused once, then delivered once";
    EXPECT_TRUE(AllKeys().empty());
  }
  std::map<std::string_view, int> kinds;
  for (const auto& e : Errors()) kinds[base::KindName(base::KindOf(e).value_or(base::ErrorKind::kNotFound))]++;
  EXPECT_EQ(kinds, (std::map<std::string_view, int>{{"refused", 5}, {"timeout", 1}, {"bad_data", 6}}));
}

// A lead reaches each of its targets once: when one target's send fails for a
// reason a retry mends, the lead waits for that target only; the next scan
// (here of another instance) mails it there, and charges nothing again.
TEST_F(Leads, EachTargetGetsTheLeadOnce) {
  Target("mail", "a@example.com");
  Target("mail", "b@example.com");
  std::string cnt = Privilege("quizCnt", 3);
  Queue("answer:1", Entry(quiz_));
  mail_.ReplyTo("b@example.com", 503);
  LeadWorker()->processPendingAnswer(ctx_);
  EXPECT_EQ(Recipients(), (std::vector<std::string>{"a@example.com", "b@example.com"}));
  EXPECT_EQ(AllKeys(), (std::vector<std::string>{"answer:1", "zarvo-delivered:answer:1"}));
  EXPECT_EQ(Amount(cnt), "2") << "it reached a target: its use stays spent";

  mail_.ReplyTo("b@example.com", 0);
  LeadWorker()->processPendingAnswer(ctx_);
  EXPECT_EQ(Recipients(), (std::vector<std::string>{"a@example.com", "b@example.com", "b@example.com"}));
  EXPECT_EQ(Amount(cnt), "2");
  EXPECT_TRUE(AllKeys().empty()) << "neither claim nor progress is left";
}

// Redis may forget acknowledged writes (a restart from an older snapshot, a
// failover to a replica that lagged): a lead it had handed out comes back. It
// may be mailed once more, but the database knows it was paid for.
TEST_F(Leads, ALeadRedisForgotIsNotChargedAgain) {
  Target("mail", "all@example.com");
  std::string cnt = Privilege("quizCnt", 5);
  testsupport::RedisServer server;
  auto redis = std::make_shared<base::Redis>(base::RedisOptions{.addr = server.Addr()});
  answerwc::Instance instance(*redis);
  auto worker = LeadWorkerOn(*redis, instance);
  ASSERT_TRUE(server.Set("answer:1", Entry(quiz_)));
  ASSERT_TRUE(server.Save());
  worker->processPendingAnswer(ctx_);
  ASSERT_EQ(mail_.Requests().size(), 1u);
  EXPECT_EQ(Amount(cnt), "4");

  server.RestartFromSnapshot();
  worker->processPendingAnswer(ctx_);
  EXPECT_EQ(mail_.Requests().size(), 2u) << "mailed once more";
  EXPECT_EQ(Amount(cnt), "4") << "never charged twice";
}

// Ten leads parked for want of a use, moved back by a purchase of one: one
// goes out, the others wait again, and the owner gets one reminder, not nine.
TEST_F(Leads, OneReminderPerOwnerAScan) {
  Target("mail", "all@example.com");
  std::string cnt = Privilege("quizCnt", 1);
  for (int i = 0; i < 10; i++) Queue("answer:" + std::to_string(i), Entry(quiz_));
  LeadWorker()->processPendingAnswer(ctx_);
  int reminders = 0, leads = 0;
  for (const auto& r : mail_.Requests()) (r.Field("subject") == kReminderSubject ? reminders : leads)++;
  EXPECT_EQ(leads, 1);
  EXPECT_EQ(reminders, 1);
  EXPECT_EQ(Amount(cnt), "0");
  EXPECT_EQ(redis_->Keys(ctx_, "*:answer:*")->size(), 9u) << "parked again";
}

// A mail API that calls every request malformed (a format it stopped taking,
// a proxy, a size limit every mail now passes) is at fault, not the leads and
// copies: they are all kept, over several scans, each use given back; once
// the API takes mail again each goes out once, charged once.
TEST_F(Leads, AMailApiRejectingEverythingDropsNothing) {
  deadLetterTTL_ = 1h;
  Target("mail", "all@example.com");
  constexpr int kEach = 20;
  for (int status : {422, 400}) {
    SCOPED_TRACE(status);
    ASSERT_TRUE(redis_->Do(ctx_, {"FLUSHDB"}).ok());
    db_.Exec("DELETE FROM privileges; DELETE FROM zarvo_lead_charges");
    std::string cnt = Privilege("quizCnt", 2 * kEach);
    std::vector<std::string> names;
    for (int i = 0; i < kEach; i++) {
      names.push_back("N" + std::to_string(100 + i));
      Queue("answer:" + std::to_string(i), Entry(quiz_, names.back()));
      Queue("toRespondent:" + std::to_string(i), Entry(quiz_, names.back()));
    }
    mail_.Reply(status, "no");
    for (int scan = 0; scan < 2; scan++) {
      LeadWorker()->processPendingAnswer(ctx_);
      Respondent()->processPendingAnswer(ctx_);
    }
    EXPECT_EQ(redis_->Keys(ctx_, "answer:*")->size(), size_t{kEach});
    EXPECT_EQ(redis_->Keys(ctx_, "toRespondent:*")->size(), size_t{kEach});
    EXPECT_TRUE(redis_->Keys(ctx_, "dead:*")->empty());
    EXPECT_EQ(Amount(cnt), std::to_string(2 * kEach)) << "every use given back";

    const size_t before = mail_.Requests().size();
    mail_.Reply(200);
    LeadWorker()->processPendingAnswer(ctx_);
    Respondent()->processPendingAnswer(ctx_);
    std::map<std::string, int> leads, copies;
    const auto reqs = mail_.Requests();
    for (size_t i = before; i < reqs.size(); i++) {
      for (const auto& n : names) {
        if (reqs[i].Field("html").find(n) == std::string::npos) continue;
        (reqs[i].Field("to") == "all@example.com" ? leads : copies)[n]++;
      }
    }
    EXPECT_EQ(leads.size(), size_t{kEach});
    EXPECT_EQ(copies.size(), size_t{kEach});
    for (const auto& m : {leads, copies}) {
      for (const auto& [n, times] : m) EXPECT_EQ(times, 1) << n;
    }
    EXPECT_EQ(Amount(cnt), std::to_string(kEach)) << "each lead charged once";
    EXPECT_TRUE(AllKeys().empty());
  }
  const std::string metrics = reporter_.metrics().Render();
  EXPECT_NE(metrics.find("kind=\"rejected_all\"}"), std::string::npos) << metrics;
}

// A lead or copy refused for its own data among good ones is still dropped
// and dead-lettered: held at its first refusal, dropped at a later one once
// the API took other mail after it (here within three scans, a good one
// queued at each).
TEST_F(Leads, OneMalformedAmongGoodOnesIsDropped) {
  deadLetterTTL_ = 1h;
  Privilege("quizCnt", 100);
  // The bad lead is one of a second quiz of the owner, whose only target the
  // API refuses; the bad copy goes to an address it refuses.
  const std::string quiz2 = testsupport::InsertQuiz(db_, {.owner = kOwner, .name = "Other", .config = "{}"});
  const std::string q = testsupport::InsertQuestion(db_, {.quiz = quiz2, .title = "Имя", .page = "1"});
  testsupport::InsertAnswer(db_, {.quiz = quiz2, .question = q, .session = "s2", .content = "Иван"});
  Target("mail", "good@example.com", quiz_);
  Target("mail", "bad@example.com", quiz2);
  mail_.ReplyTo("bad@example.com", 413);
  const struct {
    std::string queue;
    std::string bad;
    std::function<void()> scan;
  } cases[] = {{"answer:", Entry(quiz2, "B", "s2"), [&] { LeadWorker()->processPendingAnswer(ctx_); }},
               {"toRespondent:", Entry(quiz_, "B", "s1", "bad@example.com"),
                [&] { Respondent()->processPendingAnswer(ctx_); }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queue);
    Queue(c.queue + "bad", c.bad);
    for (int i = 0; i < 5; i++) Queue(c.queue + std::to_string(i), Entry(quiz_, "G" + std::to_string(i)));
    int scans = 0;
    while (Get(c.queue + "bad") && scans < 3) {
      Queue(c.queue + "late" + std::to_string(scans), Entry(quiz_, "L"));
      c.scan();
      scans++;
    }
    EXPECT_FALSE(Get(c.queue + "bad")) << "dropped within three scans";
    auto letter = Get("dead:" + c.queue + "bad");
    ASSERT_TRUE(letter);
    EXPECT_NE(letter->find("413"), std::string::npos) << *letter;
    EXPECT_TRUE(redis_->Keys(ctx_, c.queue + "*")->empty()) << "the good ones delivered";
  }
}

// A mail the API answers only after the client's time-out may have gone out:
// the lead keeps its charge and is tried again after a growing delay of its
// own, and after the limit of such outcomes it is set aside as a dead letter;
// a respondent copy alike. Never mailed at every scan.
TEST_F(Leads, AMailOfUnknownOutcomeKeepsItsChargeAndSlowsItsRetries) {
  deadLetterTTL_ = 1h;
  Target("mail", "all@example.com");
  auto quick = senders::NewMailLeadSender(clients::NewSmtpClient(clients::Deps{
      .SmtpApiUrl = mail_.URL("/v1/smtp/send"), .SmtpSender = "noreply@zarvo.test", .Timeout = 1s}));
  const struct {
    std::string key;
    answerwc::UnknownRetry retry;
    int scans;
    size_t mailed;
    bool setAside;
  } cases[] = {
      {"answer:1", {.limit = 3, .base = 0ms}, 4, 3, true},
      {"answer:2", {.limit = 3, .base = 1h}, 3, 1, false},
      {"toRespondent:1", {.limit = 3, .base = 0ms}, 4, 3, true},
      {"toRespondent:2", {.limit = 3, .base = 1h}, 3, 1, false},
  };
  mail_.Delay(3s);  // every request arrives, and is answered 200 only after the client gave up
  absl::Cleanup answer = [&] { mail_.Delay(0ms); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    db_.Exec("DELETE FROM privileges; DELETE FROM zarvo_lead_charges");
    std::string cnt = Privilege("quizCnt", 5);
    mailRetry_ = c.retry;
    Queue(c.key, Entry(quiz_));
    const size_t before = mail_.Arrived();
    for (int i = 0; i < c.scans; i++) {
      if (c.key.starts_with("answer:")) {
        LeadWorker({quick})->processPendingAnswer(ctx_);
      } else {
        Respondent(quick.get())->processPendingAnswer(ctx_);
      }
    }
    EXPECT_EQ(mail_.Arrived() - before, c.mailed);
    if (c.key.starts_with("answer:")) {
      EXPECT_EQ(Amount(cnt), "4") << "charged once, and the charge kept";
      EXPECT_EQ(db_.One("SELECT count(*) FROM zarvo_lead_charges"), "1");
    }
    EXPECT_EQ(Get(c.key).has_value(), !c.setAside);
    auto letter = Get("dead:" + c.key);
    EXPECT_EQ(letter.has_value(), c.setAside);
    if (letter) {
      EXPECT_NE(letter->find("set aside"), std::string::npos) << *letter;
    }
  }
  const std::string metrics = reporter_.metrics().Render();
  for (const char* q : {"answer", "toRespondent"}) {
    EXPECT_NE(metrics.find(std::string("zarvo_mail_set_aside_total{queue=\"") + q + "\"} 1\n"), std::string::npos)
        << metrics;
  }
}

// `zarvo-worker replay` puts a dead letter back under its key, and the entry
// goes out at the next scan; a letter whose key holds an entry, or that kept
// only the start of its value, stays where it is, and says so.
TEST_F(Leads, ReplayPutsDeadLettersBack) {
  deadLetterTTL_ = 1h;
  Queue("toRespondent:1", "not json");
  Queue("toRespondent:2", "{");
  Respondent()->processPendingAnswer(ctx_);
  ASSERT_TRUE(Get("dead:toRespondent:1"));
  ASSERT_TRUE(Get("dead:toRespondent:2"));
  Queue("dead:toRespondent:big", R"({"key":"toRespondent:big","length":2000000,"value_prefix":"{"})");
  // What was wrong is mended; one key was written again meanwhile.
  Queue("toRespondent:2", Entry(quiz_));
  ASSERT_TRUE(redis_->Set(ctx_, "dead:toRespondent:1",
                          nlohmann::json({{"key", "toRespondent:1"}, {"value", Entry(quiz_)}, {"reason", "r"}})
                              .dump())
                  .ok());

  std::vector<std::string> lines;
  auto summary = answerwc::ReplayDeadLetters(ctx_, *redis_, "toRespondent:*",
                                             [&](const std::string& l) { lines.push_back(l); });
  ASSERT_TRUE(summary.ok()) << summary.status();
  EXPECT_EQ(summary->moved, 1);
  EXPECT_EQ(summary->taken, 1);
  EXPECT_EQ(summary->partial, 1);
  std::sort(lines.begin(), lines.end());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "left dead:toRespondent:2: toRespondent:2 holds an entry already");
  EXPECT_TRUE(lines[1].starts_with("left dead:toRespondent:big: only the first bytes")) << lines[1];
  EXPECT_EQ(lines[2], "put back toRespondent:1");
  EXPECT_EQ(Get("toRespondent:1"), Entry(quiz_));
  EXPECT_FALSE(Get("dead:toRespondent:1"));

  Respondent()->processPendingAnswer(ctx_);
  EXPECT_EQ(mail_.Requests().size(), 2u) << "the copy put back, and the one written again";
  EXPECT_EQ(AllKeys(), (std::vector<std::string>{"dead:toRespondent:2", "dead:toRespondent:big"}));
}

// An administrator's open transaction holds one owner's privilege row: that
// owner's leads wait for the next scan, the first of them for the lock wait
// and the rest at once, while the other owner's go out; once the lock has
// ended they go out too, each charged once.
TEST_F(Leads, ALockedPrivilegeRowHoldsBackOnlyItsOwnersLeads) {
  const char* config = R"({"resultInfo":{"when":"email","theme":"","reply":"r","repl_name":"n"}})";
  Target("mail", "all@example.com");
  const std::string held = Privilege("quizCnt", 10);
  const std::string other = db_.Insert("account", {{"user_id", "owner-2"}});
  const std::string otherQuiz = testsupport::InsertQuiz(db_, {.owner = "owner-2", .name = "Other", .config = config});
  const std::string q = testsupport::InsertQuestion(db_, {.quiz = otherQuiz, .title = "Имя?", .page = "1"});
  testsupport::InsertAnswer(db_, {.quiz = otherQuiz, .question = q, .session = "s2", .content = "Анна"});
  db_.Insert("leadtarget",
             {{"accountid", "owner-2"}, {"type", "mail"}, {"quizid", "0"}, {"target", "other@example.com"}});
  const std::string free = testsupport::InsertPrivilege(db_, {.account = other, .id = "quizCnt", .amount = 10});
  std::vector<std::string> locked, others;
  for (int i = 0; i < 6; i++) {
    locked.push_back("Locked" + std::to_string(i));
    others.push_back("Free" + std::to_string(i));
    Queue("answer:l" + std::to_string(i), Entry(quiz_, locked.back()));
    Queue("answer:f" + std::to_string(i), Entry(otherQuiz, others.back(), "s2"));
  }
  auto waiting = stack_.WithLockWait(200ms);
  {
    testsupport::HeldLock lock(db_, "SELECT 1 FROM privileges WHERE id = $1 FOR UPDATE", {held});
    LeadWorker({}, /*inFlight=*/1, nullptr, waiting.get())->processPendingAnswer(ctx_);
    EXPECT_EQ(Delivered(others), others);
    EXPECT_TRUE(Delivered(locked).empty());
    EXPECT_EQ(Amount(free), "4");
    EXPECT_EQ(Amount(held), "10");
    EXPECT_EQ(redis_->Keys(ctx_, "answer:l*")->size(), 6u) << "kept in the queue";
    int fromServer = 0, keptAtOnce = 0;
    for (const auto& e : Errors()) {
      EXPECT_EQ(base::KindName(base::KindOf(e).value_or(base::ErrorKind::kNotFound)), "lock_timeout") << e;
      (dal::IsLockTimeout(e) && e.message().find("55P03") != std::string_view::npos ? fromServer : keptAtOnce)++;
    }
    EXPECT_EQ(fromServer, 1) << "one lead waited for the lock";
    EXPECT_EQ(keptAtOnce, 5) << "the owner's others did not";
  }
  LeadWorker({}, answerwc::kDefaultInFlight, nullptr, waiting.get())->processPendingAnswer(ctx_);
  EXPECT_EQ(Delivered(locked), locked);
  EXPECT_EQ(Delivered(others), others) << "each mailed once";
  EXPECT_EQ(Amount(held), "4");
  EXPECT_EQ(Amount(free), "4");
  EXPECT_EQ(db_.One("SELECT count(*) FROM zarvo_lead_charges"), "12");
  EXPECT_TRUE(AllKeys().empty());
}

}  // namespace
