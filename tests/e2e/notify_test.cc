// The built service takes leads and copies when Redis says they were written,
// on a Redis server of the test's own (its command counts are the service's
// alone); where CONFIG is refused it says so and works by its scans.
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/redis.h"
#include "fmt/format.h"
#include "gtest/gtest.h"
#include "tests/support/redis_server.h"
#include "tests/support/seed.h"
#include "tests/support/service_stack.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

constexpr uint64_t kRedisDB = testsupport::OwnRedisDB();  // not 0: the channels name it
constexpr char kOwner[] = "owner-notify";
constexpr char kOwnerMail[] = "owner@notify.test";
constexpr auto kPatience = 60s;
constexpr int kLeads = 40;

class Notify : public ::testing::Test {
 protected:
  void SetUp() override {
    quiz_ = stack_.SeedAnsweredQuiz(kOwner, kOwnerMail);
    const std::string account = stack_.db.Insert("account", {{"user_id", kOwner}});
    privilege_ = testsupport::InsertPrivilege(stack_.db, {.account = account, .id = "quizCnt", .amount = kLeads + 10});
  }

  // The service with scans every `scanPeriod`, walking once per
  // `safetyPeriod` while notifications are live (the default when none).
  std::unique_ptr<ChildProcess> Start(const std::string& scanPeriod, const std::string& safetyPeriod = "") {
    std::map<std::string, std::string> env{{"REDIS_HOST", server_.Addr()},
                                           {"METRICS_ADDR", "127.0.0.1:0"},
                                           {"LEAD_SCAN_PERIOD", scanPeriod},
                                           {"RESPONDENT_SCAN_PERIOD", scanPeriod}};
    if (!safetyPeriod.empty()) env["QUEUE_SAFETY_SCAN_PERIOD"] = safetyPeriod;
    return stack_.Start(env);
  }
  // Reads the output of every process in `ps` until `done` holds; false once kPatience has passed.
  static bool Until(const std::vector<ChildProcess*>& ps, const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + kPatience; !done();) {
      if (std::chrono::steady_clock::now() >= end) return false;
      for (ChildProcess* p : ps) p->ReadFor(std::chrono::milliseconds(100));
    }
    return true;
  }
  // The value of the metric line that begins with `name` ("zarvo_x{...}"); -1 when there is none.
  static double Metric(const std::string& scrape, const std::string& name) {
    const size_t at = scrape.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::atof(scrape.c_str() + at + name.size() + 2);
  }
  // The mails whose text shows lead `i`'s respondent.
  size_t MailsOfLead(int i) {
    const std::string name = fmt::format("Лид-{:03}", i);
    size_t n = 0;
    for (const auto& r : mail_.Requests()) n += r.Field("html").find(name) != std::string::npos;
    return n;
  }
  // True once no queued or claimed key is left: every entry taken is settled.
  bool AllSettled() {
    for (const char* pattern : {"answer:*", "toRespondent:*", "zarvo-claim:*"}) {
      auto keys = redis_.Keys(ctx_, pattern);
      if (!keys.ok() || !keys->empty()) return false;
    }
    return true;
  }
  std::string Amount() { return stack_.db.One("SELECT amount FROM privileges WHERE id = $1", {privilege_}); }
  std::string Lead(int i) const {
    return testsupport::LeadJSON(
        {.quiz = quiz_, .form = {{"name", fmt::format("Лид-{:03}", i)}, {"email", fmt::format("r{}@notify.test", i)}}});
  }
  // The scrape of /metrics, once the endpoint listens; empty before.
  static std::string Metrics(const ChildProcess& p) {
    const int port = testsupport::EndpointPort(p);
    if (port == 0) return "";
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5);
    auto r = c.Get("/metrics");
    return r ? r->body : "";
  }
  // Calls of `command` the server counted since its statistics were reset.
  int64_t Calls(const std::string& command) {
    auto info = redis_.Do(ctx_, {"INFO", "commandstats"});
    if (!info.ok()) return -1;
    const std::string field = "cmdstat_" + command + ":calls=";
    const size_t at = info->str.find(field);
    return at == std::string::npos ? 0 : std::atoll(info->str.c_str() + at + field.size());
  }

  base::Context ctx_ = base::Context::Background();
  testsupport::RedisServer server_;
  base::Redis redis_{{.addr = server_.Addr(), .db = kRedisDB}};
  testsupport::ServiceStack stack_{std::filesystem::temp_directory_path() / ("zarvo-" + testsupport::TestName()),
                                   kRedisDB};
  testsupport::HttpStandIn& mail_ = stack_.mail;
  std::string quiz_, privilege_;
};

// With scans an hour apart, a burst of leads and a respondent's copy written
// once the service listens are mailed all the same: taken on the keyspace
// notifications, a few leads to a claim pipeline, with no SCAN at all.
TEST_F(Notify, WrittenLeadsAndCopiesAreMailedWithoutAScan) {
  auto service = Start("1h");
  ChildProcess& p = *service;
  ASSERT_TRUE(testsupport::Until(p, kPatience, [&] {
    return Metrics(p).find("\nzarvo_queue_notifications 1\n") != std::string::npos;
  })) << p.Stderr();
  ASSERT_TRUE(redis_.Do(ctx_, {"CONFIG", "RESETSTAT"}).ok());

  std::vector<std::vector<std::string>> sets;
  for (int i = 0; i < kLeads; i++) sets.push_back({"SET", fmt::format("answer:burst-{}", i), Lead(i)});
  sets.push_back({"SET", "toRespondent:copy-1", Lead(kLeads)});
  for (const auto& r : redis_.Pipeline(ctx_, sets)) ASSERT_TRUE(r.ok()) << r.status();

  ASSERT_TRUE(testsupport::Until(p, kPatience, [&] { return mail_.Requests().size() >= static_cast<size_t>(kLeads + 1); }))
      << mail_.Requests().size() << " mails\n" << p.Stdout();
  size_t copies = 0;
  for (const auto& r : mail_.Requests()) copies += r.Field("to") == fmt::format("r{}@notify.test", kLeads);
  EXPECT_EQ(copies, 1u);
  EXPECT_EQ(Calls("scan"), 0);
  // Each claim pipeline reads the values it claimed with one EVAL.
  const int64_t pipelines = Calls("eval");
  std::printf("%d leads and a copy taken in %lld claim pipelines\n", kLeads, static_cast<long long>(pipelines));
  EXPECT_LE(pipelines, kLeads / 2);
  EXPECT_NE(Metrics(p).find("\nzarvo_queue_notified_keys_total{queue=\"answer\"} 40\n"), std::string::npos);
  // Each mail's wait, counted from its answers' CreatedAt.
  const std::string scrape = Metrics(p);
  EXPECT_NE(scrape.find("\nzarvo_lead_wait_seconds_count{queue=\"answer\"} 40\n"), std::string::npos) << scrape;
  EXPECT_NE(scrape.find("\nzarvo_lead_wait_seconds_count{queue=\"toRespondent\"} 1\n"), std::string::npos);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0) << p.Stderr();
}

// The notification connection cut in the middle of a burst loses nothing:
// the leads and the copy written in the same transaction as the cut are heard
// by no one, and the safety walk takes them. Each lead is mailed and charged once.
TEST_F(Notify, AConnectionCutMidBurstLosesNothing) {
  auto service = Start("1s", "2s");
  ChildProcess& p = *service;
  ASSERT_TRUE(testsupport::Until(p, kPatience, [&] {
    return Metrics(p).find("\nzarvo_queue_notifications 1\n") != std::string::npos;
  })) << p.Stderr();

  constexpr int kHeard = kLeads / 2;
  std::vector<std::vector<std::string>> heard;
  for (int i = 0; i < kHeard; i++) heard.push_back({"SET", fmt::format("answer:burst-{}", i), Lead(i)});
  for (const auto& r : redis_.Pipeline(ctx_, heard)) ASSERT_TRUE(r.ok()) << r.status();
  std::vector<std::vector<std::string>> cut{{"MULTI"}, {"CLIENT", "KILL", "TYPE", "pubsub"}};
  for (int i = kHeard; i < kLeads; i++) cut.push_back({"SET", fmt::format("answer:burst-{}", i), Lead(i)});
  cut.push_back({"SET", "toRespondent:copy-1", Lead(kLeads)});
  cut.push_back({"EXEC"});
  auto replies = redis_.Pipeline(ctx_, cut);
  ASSERT_TRUE(replies.back().ok()) << replies.back().status();
  ASSERT_EQ(replies.back()->elements.size(), cut.size() - 2);
  EXPECT_GE(replies.back()->elements[0].integer, 1) << "the service's notification connection was cut";

  ASSERT_TRUE(testsupport::Until(p, kPatience, [&] {
    return mail_.Requests().size() >= static_cast<size_t>(kLeads + 1) && AllSettled();
  })) << mail_.Requests().size() << " mails\n" << p.Stdout();
  for (int i = 0; i < kLeads; i++) EXPECT_EQ(MailsOfLead(i), 1u) << "lead " << i;
  EXPECT_EQ(mail_.Requests().size(), static_cast<size_t>(kLeads + 1));
  EXPECT_EQ(Amount(), "10");
  const double notified = Metric(Metrics(p), "zarvo_queue_notified_keys_total{queue=\"answer\"}");
  EXPECT_LE(notified, kHeard) << "the leads written with the cut were heard by no one";
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0) << p.Stderr();
}

// Two instances hear of every lead written; the claim gives each to one of
// them: each lead is mailed once and charged once.
TEST_F(Notify, TwoInstancesNotifiedOfOneKeyClaimItOnce) {
  auto first = Start("1h");
  auto second = Start("1h");
  const std::vector<ChildProcess*> both{first.get(), second.get()};
  ASSERT_TRUE(Until(both, [&] {
    for (ChildProcess* p : both) {
      if (Metrics(*p).find("\nzarvo_queue_notifications 1\n") == std::string::npos) return false;
    }
    return true;
  })) << first->Stderr() << second->Stderr();
  ASSERT_TRUE(redis_.Do(ctx_, {"CONFIG", "RESETSTAT"}).ok());

  std::vector<std::vector<std::string>> sets;
  for (int i = 0; i < kLeads; i++) sets.push_back({"SET", fmt::format("answer:both-{}", i), Lead(i)});
  for (const auto& r : redis_.Pipeline(ctx_, sets)) ASSERT_TRUE(r.ok()) << r.status();

  // Both heard of every lead, and every lead taken is settled.
  const std::string notified = "zarvo_queue_notified_keys_total{queue=\"answer\"}";
  ASSERT_TRUE(Until(both, [&] {
    for (ChildProcess* p : both) {
      if (Metric(Metrics(*p), notified) != kLeads) return false;
    }
    return mail_.Requests().size() >= static_cast<size_t>(kLeads) && AllSettled();
  })) << mail_.Requests().size() << " mails\n" << first->Stdout() << second->Stdout();
  for (int i = 0; i < kLeads; i++) EXPECT_EQ(MailsOfLead(i), 1u) << "lead " << i;
  EXPECT_EQ(mail_.Requests().size(), static_cast<size_t>(kLeads));
  EXPECT_EQ(Amount(), "10");
  EXPECT_EQ(Calls("scan"), 0) << "taken on the notifications alone";
  for (ChildProcess* p : both) {
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(10s), 0) << p->Stderr();
  }
}

// A server that refuses CONFIG (as managed ones do): the service says once
// that notifications are off, shows it on the gauge, and its scans deliver.
TEST_F(Notify, ConfigRefusedSaysSoAndScansDeliver) {
  ASSERT_TRUE(redis_.Do(ctx_, {"ACL", "SETUSER", "default", "-config"}).ok());
  ASSERT_TRUE(redis_.Set(ctx_, "answer:lead-1", Lead(1)).ok());
  auto service = Start(testsupport::ServiceStack::kPeriod);
  ChildProcess& p = *service;
  ASSERT_TRUE(testsupport::Until(p, kPatience, [&] { return mail_.Requests().size() == 1; })) << p.Stdout();
  EXPECT_EQ(mail_.Requests()[0].Field("to"), kOwnerMail);
  const std::string said = "keyspace notifications are off: leads wait for the scan period";
  const std::string log = p.Stderr();
  ASSERT_NE(log.find(said), std::string::npos) << log;
  EXPECT_EQ(log.find(said), log.rfind(said)) << "said once\n" << log;
  EXPECT_NE(log.find("K$g"), std::string::npos) << "the flags an operator sets\n" << log;
  EXPECT_NE(Metrics(p).find("\nzarvo_queue_notifications 0\n"), std::string::npos);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0) << p.Stderr();
}

}  // namespace
