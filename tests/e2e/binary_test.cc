// The built service binary, run as an operator would run it.
#include <signal.h>

#include <filesystem>
#include <map>
#include <vector>

#include "base/redis.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "service/initialize/stamp.h"
#include "tests/support/gigachat_replies.h"
#include "tests/support/kafka_broker.h"
#include "tests/support/kafka_group.h"
#include "tests/support/pgdb.h"
#include "tests/support/seed.h"
#include "tests/support/service_stack.h"
#include "tests/support/tcp_relay.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

const std::string kBinary = testsupport::ServiceBinary();
constexpr uint64_t kRedisDB = testsupport::OwnRedisDB();
constexpr auto& kGigaChatKey = testsupport::ServiceStack::kGigaChatKey;
constexpr auto& kGigaChatToken = testsupport::ServiceStack::kGigaChatToken;
constexpr auto& kGigaChatTopic = testsupport::ServiceStack::kGigaChatTopic;
// How long a test waits for what the service does without a period of its
// own to wait for (starting, failing, storing): ample on a busy machine.
constexpr auto kPatience = 60s;

class Binary : public ::testing::Test {
 protected:
  // The environment of a healthy start against the test stack.
  std::map<std::string, std::string> StackEnv() { return stack_.Env(); }

  testsupport::ServiceStack stack_{std::filesystem::temp_directory_path() / ("zarvo-" + testsupport::TestName()),
                                   kRedisDB};
  const std::filesystem::path& dir_ = stack_.dir();
  std::unique_ptr<testsupport::HttpsStandIn>& gigachat_ = stack_.gigachat;  // GigaChat, with a CA made for the test
  testsupport::TestBroker& broker_ = stack_.broker;
};

// Start-up failures the operator meets first: each names its cause in the log
// and ends the process with status 1 before the service is ready, and no
// output holds the GigaChat key.
TEST_F(Binary, StartupFailuresEndWithStatusOne) {
  // A database without the consumer offsets table, reached as a role that may
  // not create tables.
  testsupport::TestDB noOffsets;
  const std::string role = "zt_e2e_role_" + std::to_string(getpid());
  testsupport::PgExec(testsupport::PgURL(), "CREATE ROLE " + role + " LOGIN");
  // A port someone else listens on.
  testsupport::HttpStandIn busy;
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> log;
    // GigaChat's answer to the token request.
    testsupport::StandInReply oauth{200, testsupport::GigaChatToken(kGigaChatToken, 4102444800000)};
  } cases[] = {
      {"Redis unreachable",
       {{"REDIS_HOST", "127.0.0.1:1"}},
       {"No .env file found", "failed init redis", "App exited with error"}},
      {"database unreachable",
       {{"POSTGRES_URL", "host=127.0.0.1 port=1 user=zarvo dbname=zarvo sslmode=disable"}},
       {"failed init postgres", "App exited with error"}},
      {"bad boolean", {{"IS_PROD_LOG", "yes"}}, {"Failed to load config", "IS_PROD_LOG"}},
      {"negative Redis database", {{"REDIS_DB", "-1"}}, {"Failed to load config", "REDIS_DB"}},
      {"GigaChat key refused",
       {},
       {"failed init giga chat client", "failed to get access token: token request failed: 401 Unauthorized"},
       {401, "{}"}},
      {"metrics address without a port", {{"METRICS_ADDR", "localhost"}}, {"Failed to load config", "METRICS_ADDR"}},
      {"metrics port taken",
       {{"METRICS_ADDR", "127.0.0.1:" + std::to_string(busy.port())}},
       {"failed init metrics server", "listen on 127.0.0.1:" + std::to_string(busy.port()),
        "Address already in use", "App exited with error"}},
      {"dead letter time-to-live not a duration",
       {{"DEAD_LETTER_TTL", "7 days"}},
       {"Failed to load config", "DEAD_LETTER_TTL"}},
      {"consumer offsets table neither there nor creatable",
       {{"POSTGRES_URL", noOffsets.URL() + " user=" + role}},
       {"failed init consumer offsets", "permission denied",
        "CREATE TABLE IF NOT EXISTS zarvo_consumer_offsets (consumer_group text NOT NULL", "App exited with error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gigachat_->Reply("/api/v2/oauth", c.oauth);
    auto env = StackEnv();
    for (const auto& [k, v] : c.env) env[k] = v;
    ChildProcess p(kBinary, env, dir_);
    EXPECT_EQ(p.Wait(kPatience), 1) << p.Stderr();
    for (const auto& line : c.log) EXPECT_NE(p.Stderr().find(line), std::string::npos) << line << "\n" << p.Stderr();
    EXPECT_EQ(p.Stderr().find("InfoSvcReady"), std::string::npos);
    EXPECT_EQ(p.Stderr().find(kGigaChatKey), std::string::npos);
    EXPECT_EQ(p.Stdout().find(kGigaChatKey), std::string::npos);
  }
  testsupport::PgExec(testsupport::PgURL(), "DROP ROLE " + role);
}

// --version and --help answer without any server or setting. --version names
// the version and the commit the binary was built from, whatever COMMIT and
// VERSION in the environment say.
TEST_F(Binary, VersionAndHelp) {
  const std::map<std::string, std::string> bare = {{"PATH", "/usr/bin:/bin"}, {"COMMIT", "c0ffee"},
                                                   {"VERSION", "1.2.3"}, {"REDIS_HOST", "127.0.0.1:1"}};
  ChildProcess version(kBinary, bare, dir_, {"--version"});
  EXPECT_EQ(version.Wait(kPatience), 0) << version.Stderr();
  EXPECT_THAT(version.Stdout(),
              ::testing::MatchesRegex("zarvo-worker [A-Za-z0-9._+~-]+ \\(commit ([0-9a-f]{12}(-dirty)?|unknown)\\)\n"));
  // The build that made this test made the binary.
  EXPECT_EQ(version.Stdout(), std::string("zarvo-worker ") + initialize::stamp::kVersion + " (commit " +
                                  initialize::stamp::kCommit + ")\n");

  ChildProcess help(kBinary, bare, dir_, {"--help"});
  EXPECT_EQ(help.Wait(kPatience), 0) << help.Stderr();
  for (const char* line : {"POSTGRES_URL", "default: host=localhost port=5432 user=zarvo dbname=zarvo sslmode=disable",
                           "METRICS_ADDR", "default: 127.0.0.1:9464", "DEAD_LETTER_TTL", "LEADS_IN_FLIGHT",
                           "default: 16", "GIGA_CHAT_API_AUTH_KEY", "QUEUE_VALUE_LIMIT", "default: 1048576",
                           "REWRITING_PERIOD", "REWRITING_TASK_DEADLINE", "default: 1h", "set-aside retry [id]",
                           "default: 336h", "MAIL_UNKNOWN_LIMIT", "replay [pattern]"}) {
    EXPECT_NE(help.Stdout().find(line), std::string::npos) << line << "\n" << help.Stdout();
  }

  ChildProcess unknown(kBinary, bare, dir_, {"--frobnicate"});
  EXPECT_EQ(unknown.Wait(kPatience), 2);
  EXPECT_NE(unknown.Stderr().find("--help"), std::string::npos) << unknown.Stderr();
}

// Every log record carries the stamped identity, unless COMMIT and VERSION in
// the environment give others (StartsAndStopsOnSigterm); set but empty, they
// keep the stamped one.
TEST_F(Binary, LogsCarryTheStampedIdentity) {
  auto env = StackEnv();
  env.erase("VERSION");
  env["COMMIT"] = "";
  env["REDIS_HOST"] = "127.0.0.1:1";  // a start that ends early, once the logger runs
  ChildProcess p(kBinary, env, dir_);
  EXPECT_EQ(p.Wait(kPatience), 1) << p.Stderr();
  const std::string fields = std::string("\"SvcCommit\":\"") + initialize::stamp::kCommit + "\",\"SvcVersion\":\"" +
                             initialize::stamp::kVersion + "\"";
  EXPECT_NE(p.Stderr().find("zarvo-worker/internal/app!InfoSvcStarted"), std::string::npos) << p.Stderr();
  EXPECT_NE(p.Stderr().find(fields), std::string::npos) << fields << "\n" << p.Stderr();
}

TEST_F(Binary, StartsAndStopsOnSigterm) {
  for (int signals : {1, 2}) {
    ChildProcess p(kBinary, StackEnv(), dir_);
    ASSERT_TRUE(p.WaitFor("InfoSvcReady", kPatience)) << p.Stderr();
    EXPECT_NE(p.Stderr().find("zarvo-worker/internal/app!InfoSvcStarted"), std::string::npos);
    EXPECT_NE(p.Stderr().find("\"SvcCommit\":\"c0ffee\",\"SvcVersion\":\"1.2.3\""), std::string::npos)
        << p.Stderr();
    for (int i = 0; i < signals; i++) p.Signal(SIGTERM);  // a second one is absorbed
    // The shutdown budget is 10 s: a wait past it fails as a time-out (-1).
    EXPECT_EQ(p.Wait(10s), 0) << p.Stderr();
    EXPECT_NE(p.Stderr().find("Application has stopped"), std::string::npos) << p.Stderr();
  }
}

// The database stops answering with statements out (the expiry and
// maintenance passes'): the stop still ends within its 10 s budget.
TEST_F(Binary, StopsInTimeWhileTheDatabaseIsSilent) {
  testsupport::TestDB db;
  testsupport::TcpRelay relay(testsupport::PgPort());
  auto env = StackEnv();
  env["POSTGRES_URL"] = db.URL() + " host=127.0.0.1 port=" + std::to_string(relay.port());
  env["REDIS_DB"] = "9";
  ChildProcess p(kBinary, env, dir_);
  ASSERT_TRUE(p.WaitFor("InfoSvcReady", kPatience)) << p.Stderr();
  relay.GoSilent();
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       !relay.WaitHeld(0ms) && std::chrono::steady_clock::now() < until;) {
    p.ReadFor(200ms);
  }
  ASSERT_TRUE(relay.WaitHeld(0ms)) << "no statement went out";
  const auto stopped = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(kPatience), 0) << p.Stderr();
  // The budget, and a few seconds for the process's own exit on a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 15s);
  EXPECT_NE(p.Stderr().find("Application has stopped"), std::string::npos) << p.Stderr();
}

// Two broken leads: at the first scan each failure reaches the log as its own
// record.
TEST_F(Binary, WorkerFailuresAreLoggedOneRecordEach) {
  base::Redis redis({.addr = testsupport::RedisAddr(), .db = 7});
  auto ctx = base::Context::Background();
  ASSERT_TRUE(redis.Do(ctx, {"FLUSHDB"}).ok());
  ASSERT_TRUE(redis.Set(ctx, "answer:broken-1", "{").ok());
  ASSERT_TRUE(redis.Set(ctx, "answer:broken-2", "not json").ok());
  auto env = StackEnv();
  env["REDIS_DB"] = "7";
  env["IS_PROD_LOG"] = "true";
  ChildProcess p(kBinary, env, dir_);
  ASSERT_TRUE(p.WaitFor("Error unmarshal answer", kPatience, /*in_stdout=*/true)) << p.Stderr();
  auto records = [&] {
    size_t n = 0;
    for (size_t at = 0; (at = p.Stderr().find("Ошибка при работе воркера", at)) != std::string::npos; at++) n++;
    return n;
  };
  // Errors handed over after the stop are not reported: stop once both are in.
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       records() < 2 && std::chrono::steady_clock::now() < until;) {
    p.WaitFor("\x01", 50ms);  // reads what the service wrote meanwhile
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20s), 0) << p.Stderr();
  EXPECT_EQ(records(), 2u) << p.Stderr();
  EXPECT_NE(p.Stderr().find("\"error\":\"invalid JSON"), std::string::npos) << p.Stderr();
  EXPECT_TRUE(redis.Keys(ctx, "answer:*")->empty());
}

TEST_F(Binary, ProductionLogIsJson) {
  auto env = StackEnv();
  env["IS_PROD_LOG"] = "true";
  ChildProcess p(kBinary, env, dir_);
  ASSERT_TRUE(p.WaitFor("InfoSvcReady", kPatience)) << p.Stderr();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(20s), 0) << p.Stderr();
  EXPECT_NE(p.Stderr().find("{\"level\":\"info\",\"ts\":"), std::string::npos) << p.Stderr();
}

// A task published for a quiz becomes its rewritten questions at the first
// poll.
TEST_F(Binary, PublishedTaskBecomesRewrittenQuestions) {
  testsupport::TestDB db;
  std::string quiz = testsupport::InsertQuiz(db, {.owner = "owner-1", .name = "Опрос"});
  testsupport::InsertQuestion(db, {.quiz = quiz, .title = "Ваш возраст?", .page = "1"});
  testsupport::InsertQuestion(db, {.quiz = quiz, .title = "Любимый цвет?", .page = "2"});
  gigachat_->Handle("/api/v1/chat/completions", [](const testsupport::RecordedRequest& r) {
    std::string title = testsupport::GigaChatAskedTitle(r);
    return testsupport::StandInReply{
        200, testsupport::GigaChatAnswer(nlohmann::json{{"title", title + " (18-25)"}, {"description", "d"}}.dump())};
  });
  // The service's group starts where it committed, whenever it joins.
  testsupport::CommitTopicEnd(broker_, "gigachat1", kGigaChatTopic);
  broker_.Produce(kGigaChatTopic, R"({"id":77,"quiz_id":)" + quiz + R"(,"sex":0,"age":"18-25","account_id":"a"})");

  auto env = StackEnv();
  env["POSTGRES_URL"] = db.URL();
  env["IS_PROD_LOG"] = "true";
  ChildProcess p(kBinary, env, dir_);
  ASSERT_TRUE(p.WaitFor(std::string("INIT GGC WORKER ") + kGigaChatTopic, kPatience, /*in_stdout=*/true)) << p.Stderr();
  ASSERT_TRUE(p.WaitFor("GGC MES {77 " + quiz + " 0 18-25 a}", kPatience, /*in_stdout=*/true)) << p.Stdout();
  ASSERT_TRUE(p.WaitFor("GGC ANS", kPatience, /*in_stdout=*/true));
  std::vector<std::string> titles;
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       titles.size() < 2 && std::chrono::steady_clock::now() < until;) {
    titles.clear();
    for (const auto& row : db.Exec("SELECT title FROM question WHERE auditory = 77 ORDER BY page")) titles.push_back(*row[0]);
    if (titles.size() < 2) p.ReadFor(100ms);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Ваш возраст? (18-25)", "Любимый цвет? (18-25)"}));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20s), 0) << p.Stderr();
  for (const char* secret : {kGigaChatKey, kGigaChatToken}) {
    EXPECT_EQ(p.Stderr().find(secret), std::string::npos);
    EXPECT_EQ(p.Stdout().find(secret), std::string::npos);
  }
}

}  // namespace
