// The operator's view of the built service: what /metrics counts after a
// lead, a purchase and a bad entry, the dead letter of that entry, /readyz
// while the database is cut off, /healthz once a loop is held up, and both
// while slow clients hold connections to the port.
#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "base/redis.h"
#include "tests/support/kafka_broker.h"
#include "tests/support/kafka_group.h"
#include "tests/support/purchase.h"
#include "tests/support/seed.h"
#include "tests/support/service_stack.h"
#include "tests/support/slow_client.h"
#include "tests/support/tcp_relay.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::EndpointPort;

constexpr uint64_t kRedisDB = testsupport::OwnRedisDB();
constexpr char kOwner[] = "owner-ops";
constexpr char kOwnerMail[] = "owner@ops.test";
// How long a test waits, beyond the service's period, for what the service
// does: ample on a busy machine.
constexpr auto kPatience = 60s;

class Operability : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(redis_.Do(ctx_, {"FLUSHDB"}).ok()); }


  struct Reply {
    int status = 0;  // 0: no answer
    std::string body;
  };
  static Reply Get(int port, const std::string& path) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    auto res = c.Get(path);
    if (!res) return {};
    return {res->status, res->body};
  }

  // `promtool check metrics` on `text`: its complaints, empty when none.
  // nullopt when promtool is not installed.
  std::optional<std::string> Promtool(const std::string& text) {
    if (std::system("command -v promtool >/dev/null 2>&1") != 0) return std::nullopt;
    const auto in = dir_ / "scrape.txt", out = dir_ / "promtool.txt";
    std::ofstream(in) << text;
    const int rc = std::system(("promtool check metrics < " + in.string() + " > " + out.string() + " 2>&1").c_str());
    std::stringstream said;
    said << std::ifstream(out).rdbuf();
    return rc == 0 ? std::string() : "status " + std::to_string(rc) + ": " + said.str();
  }

  // The alert rules shipped for operators: promtool accepts them, and every
  // metric their expressions name is one that `scrape` holds.
  void RulesNameOnlyScrapedMetrics(const std::string& scrape) {
    const std::string rules = std::string(ZARVO_SOURCE_DIR) + "/deploy/prometheus/alerts.yml";
    if (std::system("command -v promtool >/dev/null 2>&1") == 0) {
      const auto out = dir_ / "rules.txt";
      const int rc = std::system(("promtool check rules " + rules + " > " + out.string() + " 2>&1").c_str());
      std::stringstream said;
      said << std::ifstream(out).rdbuf();
      EXPECT_EQ(rc, 0) << said.str();
    }
    std::stringstream text;
    text << std::ifstream(rules).rdbuf();
    const std::string yaml = text.str();
    std::set<std::string> names;
    for (size_t at = 0; (at = yaml.find("zarvo_", at)) != std::string::npos;) {
      size_t end = at;
      while (end < yaml.size() && (std::isalnum(static_cast<unsigned char>(yaml[end])) || yaml[end] == '_')) end++;
      names.insert(yaml.substr(at, end - at));
      at = end;
    }
    EXPECT_GE(names.size(), 6u);
    for (const std::string& name : names) {
      const bool scraped = scrape.find("\n" + name + "{") != std::string::npos ||
                           scrape.find("\n" + name + " ") != std::string::npos ||
                           scrape.find("# TYPE " + name + " ") != std::string::npos;
      EXPECT_TRUE(scraped) << name << " is named by a rule but not in the scrape";
    }
  }

  std::string Lead(const std::string& quiz, const std::string& name) {
    return testsupport::LeadJSON({.quiz = quiz, .form = {{"name", name}, {"email", "anna@e2e.test"}}});
  }

  base::Context ctx_ = base::Context::Background();
  base::Redis redis_{{.addr = testsupport::RedisAddr(), .db = kRedisDB}};
  testsupport::ServiceStack stack_{std::filesystem::temp_directory_path() / ("zarvo-" + testsupport::TestName()),
                                   kRedisDB};
  testsupport::TestDB& db_ = stack_.db;
  testsupport::HttpStandIn& mail_ = stack_.mail;
  const std::filesystem::path& dir_ = stack_.dir();
};

// One start: a lead delivered, a purchase applied and a bad entry dropped are
// what /metrics counts, in a scrape promtool accepts; the bad entry's dead
// letter waits under "dead:"; /readyz follows the database away and back; and
// respondent copies held up by a silent mail API stall their loop, which
// /healthz names.
TEST_F(Operability, MetricsHealthReadinessAndDeadLetters) {
  std::string quiz = stack_.SeedAnsweredQuiz(kOwner, kOwnerMail);
  const std::string account = db_.Insert("account", {{"user_id", kOwner}});
  testsupport::InsertPrivilege(db_, {.account = account, .id = "quizCnt", .amount = 5});
  ASSERT_TRUE(redis_.Set(ctx_, "answer:lead-1", Lead(quiz, "Анна")).ok());
  ASSERT_TRUE(redis_.Set(ctx_, "answer:bad", "{").ok());
  // A purchase of two more, waiting for the group whenever it joins.
  testsupport::CommitTopicEnd(stack_.broker, "zarvo1", testsupport::ServiceStack::kTariffTopic);
  stack_.broker.Produce(testsupport::ServiceStack::kTariffTopic, testsupport::Purchase(kOwner, {{"quizCnt", 2}}));

  testsupport::TcpRelay database(testsupport::PgPort());
  auto service = stack_.Start({{"POSTGRES_URL", db_.URL() + " host=127.0.0.1 port=" + std::to_string(database.port())},
                               {"METRICS_ADDR", "127.0.0.1:0"},
                               {"DEAD_LETTER_TTL", "1h"},
                               {"LEADS_IN_FLIGHT", "1"}});
  ChildProcess& p = *service;
  const auto Amount = [&] {
    return db_.One("SELECT amount FROM privileges WHERE account_id = $1 AND privilegeid = 'quizCnt'", {account});
  };
  ASSERT_TRUE(p.WaitFor("Metrics server listening", kPatience)) << p.Stderr();
  const int port = EndpointPort(p);
  ASSERT_GT(port, 0) << p.Stderr();
  ASSERT_TRUE(testsupport::Until(p, kPatience, [&] { return Get(port, "/readyz").status == 200; })) << Get(port, "/readyz").body;

  // The purchase at the first tariff poll (10 s after start), the lead and the
  // bad entry at the first lead scan.
  ASSERT_TRUE(testsupport::Until(p, 10s + kPatience, [&] {
    return Amount() == "6" && mail_.Requests().size() == 1 && !redis_.Get(ctx_, "answer:bad").ok();
  })) << p.Stdout();
  const auto counted = [&](const std::string& line) { return Get(port, "/metrics").body.find(line + "\n"); };
  ASSERT_TRUE(testsupport::Until(p, kPatience, [&] {
    return counted("zarvo_queue_entries_total{queue=\"answer\",outcome=\"dropped\"} 1") != std::string::npos;
  }));
  const std::string scrape = Get(port, "/metrics").body;
  for (const std::string line : {
           "zarvo_queue_entries_total{queue=\"answer\",outcome=\"delivered\"} 1",
           "zarvo_queue_entries_total{queue=\"answer\",outcome=\"dropped\"} 1",
           "zarvo_queue_entries_total{queue=\"answer\",outcome=\"kept\"} 0",
           "zarvo_queue_entries_total{queue=\"answer\",outcome=\"parked\"} 0",
           "zarvo_queue_entries_total{queue=\"toRespondent\",outcome=\"delivered\"} 0",
           "zarvo_reminders_sent_total 0",
           "zarvo_purchases_total{outcome=\"applied\"} 1",
           "zarvo_purchases_total{outcome=\"invalid\"} 0",
           "zarvo_purchases_total{outcome=\"already_applied\"} 0",
           "zarvo_purchases_total{outcome=\"retried\"} 0",
           "zarvo_purchases_total{outcome=\"pending\"} 0",
           "zarvo_pending_purchases 0",
           "zarvo_errors_total{worker=\"leads\",kind=\"bad_data\"} 1",
           "zarvo_reports_dropped_total 0",
           "zarvo_http_request_duration_seconds_count{api=\"mail\",status_class=\"2xx\"} 1",
           "zarvo_rewriting_tasks_total{outcome=\"done\"} 0",
           "zarvo_questions_rewritten_total 0",
           "zarvo_chat_attempts_total 0",
           "zarvo_kafka_assigned_partitions{consumer=\"tariffs\"} 1",
           "zarvo_worker_period_seconds{worker=\"respondents\"} 2",
           "zarvo_worker_period_seconds{worker=\"token\"} 60",
           "zarvo_build_info{version=\"1.2.3\",commit=\"c0ffee\"} 1",
       }) {
    EXPECT_NE(scrape.find(line + "\n"), std::string::npos) << line << "\n" << scrape;
  }
  for (const char* family : {"zarvo_scan_duration_seconds_count{queue=\"answer\"} ", "zarvo_queue_depth{queue=\"parked\"} ",
                             "process_resident_memory_bytes ", "process_cpu_seconds_total ", "process_open_fds ",
                             "process_start_time_seconds "}) {
    EXPECT_NE(scrape.find(family), std::string::npos) << family;
  }
  if (auto complaints = Promtool(scrape)) {
    EXPECT_EQ(*complaints, "") << scrape;
  } else {
    std::printf("promtool not found: the scrape's format was not checked (./run setup installs it)\n");
  }
  EXPECT_EQ(scrape.find(testsupport::ServiceStack::kMailKey), std::string::npos);
  RulesNameOnlyScrapedMetrics(scrape);

  // The bad entry kept for an hour, its value as it was.
  auto letter = redis_.Get(ctx_, "dead:answer:bad");
  ASSERT_TRUE(letter.ok()) << letter.status();
  auto dead = nlohmann::json::parse(*letter);
  EXPECT_EQ(dead["value"], "{");
  EXPECT_TRUE(dead["reason"].get<std::string>().starts_with("Error unmarshal answer")) << *letter;
  auto ttl = redis_.TTL(ctx_, "dead:answer:bad");
  ASSERT_TRUE(ttl.ok());
  EXPECT_GT(*ttl, 3500);
  EXPECT_LE(*ttl, 3600);

  // Ready, and healthy: every loop ticks in time.
  EXPECT_EQ(Get(port, "/healthz").status, 200) << Get(port, "/healthz").body;

  // The database cut off: not ready, naming it; ready again once it is back.
  database.Cut();
  Reply notReady;
  ASSERT_TRUE(testsupport::Until(p, kPatience, [&] { return (notReady = Get(port, "/readyz")).status == 503; })) << notReady.body;
  auto checks = nlohmann::json::parse(notReady.body)["checks"];
  EXPECT_EQ(checks["postgres"]["status"], "fail") << notReady.body;
  EXPECT_EQ(checks["redis"]["status"], "ok") << notReady.body;
  EXPECT_EQ(checks["startup"]["status"], "ok") << notReady.body;
  // The failure's kind only: the driver's text, which names the server's
  // address, goes to the log.
  EXPECT_TRUE(checks["postgres"]["kind"].is_string()) << notReady.body;
  EXPECT_FALSE(checks["postgres"].contains("error")) << notReady.body;
  for (const std::string& said : {std::string("127.0.0.1"), std::to_string(database.port())}) {
    EXPECT_EQ(notReady.body.find(said), std::string::npos) << said << " in " << notReady.body;
  }
  EXPECT_TRUE(testsupport::Until(p, kPatience, [&] {
    return p.Stderr().find("Readiness check failed") != std::string::npos;
  })) << p.Stderr();
  database.Restore();
  ASSERT_TRUE(testsupport::Until(p, kPatience, [&] { return Get(port, "/readyz").status == 200; })) << Get(port, "/readyz").body;

  // Respondent copies whose mails get no answer: one lane, each send held
  // until the mail client's 30 s bound, so the next scan runs past three of
  // its 2 s periods.
  mail_.Hold(true);
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(redis_.Set(ctx_, "toRespondent:copy-" + std::to_string(i), Lead(quiz, "Анна")).ok());
  }
  Reply health;
  ASSERT_TRUE(testsupport::Until(p, kPatience, [&] { return (health = Get(port, "/healthz")).status == 503; }))
      << health.body;
  auto body = nlohmann::json::parse(health.body);
  EXPECT_EQ(body["stalled"], nlohmann::json::array({"respondents"})) << health.body;
  EXPECT_EQ(body["checks"]["respondents"]["status"], "stalled");
  EXPECT_EQ(body["checks"]["leads"]["status"], "ok");
  EXPECT_EQ(body["checks"]["token"]["status"], "ok") << "the token refresher is a loop of its own";
  mail_.Hold(false);

  // Eight clients trickling requests a byte at a time: the probes still
  // answer, and a stop closes their connections within the budget.
  std::vector<std::unique_ptr<testsupport::SlowClient>> slow;
  for (int i = 0; i < 8; i++) slow.push_back(std::make_unique<testsupport::SlowClient>(port));
  ASSERT_TRUE(testsupport::Until(p, kPatience, [&] {
    for (const auto& c : slow) {
      if (!c->sent()) return false;
    }
    return true;
  }));
  EXPECT_NE(Get(port, "/healthz").status, 0);
  EXPECT_NE(Get(port, "/readyz").status, 0);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0) << p.Stderr();  // within the 10 s shutdown budget
  EXPECT_NE(p.Stderr().find("Application has stopped"), std::string::npos) << p.Stderr();
}

}  // namespace
