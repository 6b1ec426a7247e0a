// The built service against the real PostgreSQL and Redis and the stand-ins of
// every outside peer: what an owner and the customer service see, with the
// scans and the expiry pass every 2 s (ServiceStack) and a tariff poll every 10 s.
#include <signal.h>

#include <filesystem>
#include <functional>
#include <map>

#include "base/redis.h"
#include "gtest/gtest.h"
#include "tests/support/kafka_broker.h"
#include "tests/support/kafka_group.h"
#include "tests/support/purchase.h"
#include "tests/support/seed.h"
#include "tests/support/service_stack.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

const std::string kBinary = testsupport::ServiceBinary();
constexpr uint64_t kRedisDB = testsupport::OwnRedisDB();
constexpr auto& kTariffTopic = testsupport::ServiceStack::kTariffTopic;
constexpr auto& kMailKey = testsupport::ServiceStack::kMailKey;
constexpr char kOwner[] = "owner-e2e";
constexpr char kOwnerMail[] = "owner@e2e.test";
// How long a test waits, beyond the service's period, for what the service
// does: ample on a busy machine.
constexpr auto kPatience = 60s;
// The tariff consumer's period, which is not a setting.
constexpr auto kTariffPoll = 10s;

class Journey : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redis_.Do(ctx_, {"FLUSHDB"}).ok());
    account_ = db_.Insert("account", {{"user_id", kOwner}});
  }

  std::map<std::string, std::string> Env() { return stack_.Env(); }
  static bool Until(ChildProcess& p, std::chrono::seconds limit, const std::function<bool()>& done) {
    return testsupport::Until(p, limit, done);
  }

  bool KeyExists(const std::string& key) {
    return redis_.Get(ctx_, key).ok();
  }
  std::string Amount(const std::string& privilege) {
    return db_.One("SELECT amount FROM privileges WHERE account_id = $1 AND privilegeid = $2", {account_, privilege});
  }

  // The service stops on SIGTERM with status 0 within 10 s, and its output never held the mail API key.
  void StopCleanly(ChildProcess& p) {
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(10s), 0) << p.Stderr();  // within the 10 s shutdown budget
    EXPECT_NE(p.Stderr().find("Application has stopped"), std::string::npos) << p.Stderr();
    EXPECT_EQ(p.Stderr().find(kMailKey), std::string::npos);
    EXPECT_EQ(p.Stdout().find(kMailKey), std::string::npos);
  }

  base::Context ctx_ = base::Context::Background();
  base::Redis redis_{{.addr = testsupport::RedisAddr(), .db = kRedisDB}};
  testsupport::ServiceStack stack_{std::filesystem::temp_directory_path() / ("zarvo-" + testsupport::TestName()),
                                   kRedisDB};
  testsupport::TestDB& db_ = stack_.db;
  testsupport::HttpStandIn& mail_ = stack_.mail;
  testsupport::CustomerStandin& customer_ = stack_.customer;
  testsupport::TestBroker& broker_ = stack_.broker;
  const std::filesystem::path& dir_ = stack_.dir();
  std::string account_;
};

// A lead for an owner without privileges brings a reminder and is parked; a
// purchase puts it back, and the next scan delivers it and spends one count.
TEST_F(Journey, LeadWaitsForPurchaseThenIsDelivered) {
  std::string quiz = stack_.SeedAnsweredQuiz(kOwner, kOwnerMail);
  const std::string lead = testsupport::LeadJSON(
      {.quiz = quiz, .form = {{"name", "Анна"}, {"email", "anna@e2e.test"}, {"phone", "+7 900 000-00-00"}}});
  ASSERT_TRUE(redis_.Set(ctx_, "answer:lead-1", lead).ok());
  const std::string parked = account_ + ":answer:lead-1";
  // The group reads from here on, whenever its member joins: the purchase may
  // come before the tariff consumer's first poll.
  testsupport::CommitTopicEnd(broker_, "zarvo1", kTariffTopic);

  ChildProcess p(kBinary, Env(), dir_);
  ASSERT_TRUE(p.WaitFor("InfoSvcReady", kPatience)) << p.Stderr();

  // The first scan: a reminder, and the lead parked under the account.
  ASSERT_TRUE(Until(p, kPatience, [&] { return !mail_.Requests().empty(); })) << p.Stdout();
  auto reminder = mail_.Requests()[0];
  EXPECT_EQ(reminder.Field("to"), kOwnerMail);
  EXPECT_EQ(reminder.Field("subject"), "не удалось отправить заявку по опросу\"Подбор кухни\"");
  ASSERT_TRUE(Until(p, kPatience, [&] { return KeyExists(parked); })) << p.Stdout();
  EXPECT_FALSE(KeyExists("answer:lead-1"));

  // A purchase of two leads: granted at the next tariff poll, the lead moved
  // back (and taken at once: Redis tells the service it is back).
  broker_.Produce(kTariffTopic, testsupport::Purchase(kOwner, {{"quizCnt", 2}}));
  // Granted: 2, or 1 when the lead it moved back was delivered already.
  ASSERT_TRUE(Until(p, kTariffPoll + kPatience, [&] {
    const std::string left = Amount("quizCnt");
    return left == "2" || left == "1";
  })) << p.Stdout();
  ASSERT_TRUE(Until(p, kPatience, [&] { return !KeyExists(parked); })) << p.Stdout();

  // The lead is delivered to the owner and spends one.
  ASSERT_TRUE(Until(p, kPatience, [&] { return mail_.Requests().size() >= 2; })) << p.Stdout();
  auto delivered = mail_.Requests()[1];
  EXPECT_EQ(delivered.Field("to"), kOwnerMail);
  EXPECT_EQ(delivered.Field("subject"), "Новая заявка с квиза");
  EXPECT_NE(delivered.Field("html").find("Угловая"), std::string::npos);
  EXPECT_NE(delivered.Field("html").find("anna@e2e.test"), std::string::npos);
  ASSERT_TRUE(Until(p, kPatience, [&] { return Amount("quizCnt") == "1"; })) << p.Stdout();
  EXPECT_FALSE(KeyExists("answer:lead-1"));
  EXPECT_FALSE(KeyExists(parked));
  StopCleanly(p);
  EXPECT_EQ(mail_.Requests().size(), 2u);
}

// The expiry pass deletes what ran out, keeps what is in force, and records
// each expiry in the customer service's history.
TEST_F(Journey, ExpiredPrivilegeIsDeletedAndRecorded) {
  // A privilege row `age` old; gives the second it was created in.
  auto privilege = [&](const char* id, int amount, const char* age) {
    std::string row = testsupport::InsertPrivilege(db_, {.account = account_, .id = id, .amount = amount, .age = age});
    return db_.One("SELECT floor(extract(epoch FROM created_at))::bigint FROM privileges WHERE id = $1", {row});
  };
  std::string ran_out = privilege("quizUnlimTime", 30, "31 days");
  privilege("zarvoHideBadge", 30, "29 days");
  privilege("quizCnt", 1, "40 days");

  ChildProcess p(kBinary, Env(), dir_);
  ASSERT_TRUE(p.WaitFor("InfoSvcReady", kPatience)) << p.Stderr();
  ASSERT_TRUE(Until(p, kPatience, [&] { return !customer_.Received().empty(); })) << p.Stdout();
  auto history = customer_.Received();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].UserID, kOwner);
  EXPECT_EQ(history[0].Key, "privilege_expired");
  EXPECT_EQ(history[0].Comment, "quizUnlimTime privilege has expired, it was created at " + ran_out);
  std::vector<std::string> left;
  for (const auto& row : db_.Exec("SELECT privilegeid FROM privileges ORDER BY privilegeid")) left.push_back(*row[0]);
  EXPECT_EQ(left, (std::vector<std::string>{"quizCnt", "zarvoHideBadge"}));
  StopCleanly(p);
}

// The service is killed right after it granted a purchase (before the broker
// may have heard that the record was handled) and starts again: that purchase
// stays granted once, and the next one is granted as well.
TEST_F(Journey, PurchaseGrantedOnceAcrossAKill) {
  // The group reads from here on, whenever its member joins.
  testsupport::CommitTopicEnd(broker_, "zarvo1", kTariffTopic);
  auto purchase = [](uint64_t amount) { return testsupport::Purchase(kOwner, {{"quizCnt", amount}}); };
  broker_.Produce(kTariffTopic, purchase(2));
  {
    ChildProcess p(kBinary, Env(), dir_);
    ASSERT_TRUE(Until(p, 90s, [&] { return Amount("quizCnt") == "2"; })) << p.Stdout();
    p.Signal(SIGKILL);
    EXPECT_EQ(p.Wait(10s), -1);  // killed
  }
  broker_.Produce(kTariffTopic, purchase(1));
  // The killed member's session runs out at the broker before the new one gets the partition.
  ChildProcess p(kBinary, Env(), dir_);
  ASSERT_TRUE(p.WaitFor("InfoSvcReady", 30s)) << p.Stderr();
  // Granted again, the first purchase would make 4, then 5.
  ASSERT_TRUE(Until(p, 150s, [&] { return Amount("quizCnt") != "2"; })) << p.Stdout();
  EXPECT_EQ(Amount("quizCnt"), "3") << p.Stdout();
  StopCleanly(p);
}

}  // namespace
