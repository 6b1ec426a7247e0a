// The built service killed (SIGKILL) in the middle of a lead scan, then a
// second instance: every lead still reaches the owner, and none pays twice.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "base/redis.h"
#include "fmt/format.h"
#include "gtest/gtest.h"
#include "tests/support/seed.h"
#include "tests/support/service_stack.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

const std::string kBinary = testsupport::ServiceBinary();
constexpr uint64_t kRedisDB = testsupport::OwnRedisDB();
constexpr char kOwner[] = "owner-kill";
constexpr int kLeads = 300;
constexpr int kInFlight = 16;
constexpr int kCount = 1000;

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(redis_.Do(ctx_, {"FLUSHDB"}).ok()); }

  std::map<std::string, std::string> Env() {
    auto env = stack_.Env();
    env["LEADS_IN_FLIGHT"] = std::to_string(kInFlight);
    return env;
  }

  // Mails received per lead (by the number in the respondent's name).
  std::map<int, int> MailsPerLead() {
    std::map<int, int> n;
    for (const auto& r : mail_.Requests()) {
      const std::string html = r.Field("html");
      const size_t at = html.find("Лид-");
      if (at != std::string::npos) n[std::stoi(html.substr(at + std::string("Лид-").size(), 3))]++;
    }
    return n;
  }
  size_t Keys(const std::string& pattern) { return redis_.Keys(ctx_, pattern)->size(); }

  base::Context ctx_ = base::Context::Background();
  base::Redis redis_{{.addr = testsupport::RedisAddr(), .db = kRedisDB}};
  testsupport::ServiceStack stack_{std::filesystem::temp_directory_path() / ("zarvo-" + testsupport::TestName()),
                                   kRedisDB};
  testsupport::TestDB& db_ = stack_.db;
  testsupport::HttpStandIn& mail_ = stack_.mail;
  const std::filesystem::path& dir_ = stack_.dir();
};

TEST_F(Recovery, KilledMidScanLosesNoLeadAndChargesNoneTwice) {
  std::string account = db_.Insert("account", {{"user_id", kOwner}});
  std::string cnt = testsupport::InsertPrivilege(db_, {.account = account, .id = "quizCnt", .amount = kCount});
  std::string quiz = testsupport::InsertQuiz(db_, {.owner = kOwner, .name = "Опрос"});
  db_.Insert("leadtarget", {{"accountid", kOwner}, {"type", "mail"}, {"quizid", "0"}, {"target", "owner@e2e.test"}});
  std::string question = testsupport::InsertQuestion(db_, {.quiz = quiz, .title = "Имя?", .page = "1"});
  testsupport::InsertAnswer(db_, {.quiz = quiz, .question = question, .session = "s-1", .content = "ответ"});
  std::vector<std::vector<std::string>> sets;
  for (int i = 0; i < kLeads; i++) {
    sets.push_back({"SET", fmt::format("answer:kill-{}", i),
                    testsupport::LeadJSON(
                        {.quiz = quiz, .form = {{"name", fmt::format("Лид-{:03}", i)}, {"email", "r@e2e.test"}}})});
  }
  for (const auto& r : redis_.Pipeline(ctx_, sets)) ASSERT_TRUE(r.ok()) << r.status();
  // A slow mail API keeps the first instance's lanes full when it is killed.
  mail_.Delay(200ms);

  {
    ChildProcess first(kBinary, Env(), dir_);
    ASSERT_TRUE(first.WaitFor("InfoSvcReady", 30s)) << first.Stderr();
    ASSERT_TRUE(mail_.WaitArrived(60, 90s)) << first.Stdout();
    first.Signal(SIGKILL);
    first.Wait(10s);
  }
  EXPECT_GT(Keys("zarvo-claim:*"), 0u) << "leads were in hand at the kill";
  EXPECT_GT(Keys("answer:*"), 0u) << "the scan was not over";

  // The second instance's scans take the first one's claims over once its heartbeat has expired.
  ChildProcess second(kBinary, Env(), dir_);
  ASSERT_TRUE(second.WaitFor("InfoSvcReady", 30s)) << second.Stderr();
  ASSERT_TRUE(testsupport::Until(second, 180s, [&] {
    return MailsPerLead().size() == static_cast<size_t>(kLeads) && Keys("zarvo-claim:*") == 0;
  })) << MailsPerLead().size() << " leads mailed\n" << second.Stdout();
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(10s), 0) << second.Stderr();

  size_t mails = 0;
  for (const auto& [lead, n] : MailsPerLead()) mails += static_cast<size_t>(n);
  // Mailed once more at most: the leads in hand at the kill, and those done
  // since the first instance's last claim pipeline (whose claims it deletes
  // with the next one).
  EXPECT_LE(mails, static_cast<size_t>(kLeads + 2 * kInFlight));
  const int spent = kCount - std::stoi(db_.One("SELECT amount FROM privileges WHERE id = $1", {cnt}));
  std::printf("%zu mails for %d leads, %d counts spent\n", mails, kLeads, spent);
  // The database decides: no lead pays twice, and none goes out unpaid.
  EXPECT_EQ(spent, kLeads);
  EXPECT_EQ(db_.One("SELECT count(*) FROM zarvo_lead_charges"), std::to_string(kLeads));
  EXPECT_EQ(Keys("answer:*"), 0u);
  EXPECT_EQ(Keys(account + ":*"), 0u) << "nothing parked";
}

}  // namespace
