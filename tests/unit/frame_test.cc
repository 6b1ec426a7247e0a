/*
 * Unit tests for how the service binds its settings, builds its storage client, turns typed values
 * into log records and reports failures. Settings are checked through a table of environment maps
 * given to BindConfig, through dotenv parsing, and through LoadConfig in a temporary working
 * directory. Event tests register test types with the hlog macros or by hand, emit them through a
 * production-mode logger writing to a temporary file, and read the JSON lines back. The Reporter
 * tests capture the log, standard output, the error queue and the metrics text after each report,
 * so every kind of report is judged by all of its outputs together.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "gtest/gtest.h"
#include "hlog/hlog.h"
#include "nlohmann/json.hpp"
#include "base/error_queue.h"
#include "base/errors.h"
#include "service/app/app.h"
#include "service/frame/reporter.h"
#include "service/initialize/clients.h"
#include "service/initialize/config.h"
#include "service/initialize/stamp.h"
#include "tests/support/log_capture.h"
#include "tests/support/stdout_capture.h"

namespace hlogtest {
// Registered as an event at the HLOG_EVENT line below. Its two members become record fields named
// Reason and Count. The "Information" prefix of the type name gives it the info level.
struct InformationNotice {
  std::string Reason;
  int64_t Count;
};
// Described by the hand-written EventInfo specialization below. Its "Warn" prefix gives it the
// warn level, and the hidden "token" entry must not appear as a value in the record.
struct WarnWithSecret {
  std::string Visible;
};
// Registered as a map event, so each key of the map becomes a record field with its value: {"a",
// 1} shows up as "a": 1.
struct InfoMap : std::map<std::string, int> {};
// Never registered, yet it counts as an event because it has Emit, as the static_assert further
// down checks. Emitting it writes only what Emit logs itself, so NotLogged never reaches the
// record.
struct ErrorSelf {
  void Emit(base::Logger& l) const { l.Error("written by itself"); }
  std::string NotLogged = "x";
};
// Neither registered nor given an Emit, so it is no event. Its lower-case prefix also makes
// LevelFor fail.
struct debugThing {};
}  // namespace hlogtest

// The record's msg joins the worker prefix, this origin and the type name after "!", as
// LevelsMessagesAndFields expects for r[0].
HLOG_EVENT(hlogtest::InformationNotice, "/internal/test", Reason, Count);
HLOG_MAP_EVENT(hlogtest::InfoMap, "/internal/test");
// Writes by hand what the macro would generate. kMembers lists the fields in record order, and a
// Hidden entry keeps "token" out of the record as a value; the test reads it back as null.
template <>
struct hlog::EventInfo<hlogtest::WarnWithSecret> {
  static constexpr std::string_view kName = "WarnWithSecret";
  static constexpr std::string_view kOrigin = "/internal/test";
  static constexpr auto kMembers = std::make_tuple(
      hlog::Member<hlogtest::WarnWithSecret, std::string>{"Visible",
                                                          &hlogtest::WarnWithSecret::Visible},
      hlog::Hidden{"token"});
};


namespace {

using namespace hlogtest;
using Env = std::map<std::string, std::string>;

// Each case binds its own environment map. A case that expects failure gives no check, because the
// check runs only when binding succeeded.
TEST(Settings, BindingTable) {
  struct Case {
    const char* name;
    Env env;
    bool ok;
    std::function<void(const initialize::Config&)> check;
  } cases[] = {
      {"defaults", {}, true,
       [](const initialize::Config& c) {
         // With an empty map every field takes its default; this case pins each one, so changing a
         // default means changing it here.
         EXPECT_EQ(c.ServiceName, "zarvo");
         EXPECT_EQ(c.KafkaBrokers, "localhost:6379");
         EXPECT_EQ(c.KafkaTopicTariff, "test-topic");
         EXPECT_EQ(c.S3Endpoint, "localhost:3002");
         EXPECT_EQ(c.PostgresURL, "host=localhost port=5432 user=zarvo dbname=zarvo sslmode=disable");
         EXPECT_EQ(c.CustomerMicroserviceRPCURL, "localhost:9001");
         EXPECT_TRUE(c.ApiUrl.ends_with("/v1/smtp/send"));
         EXPECT_FALSE(c.LoggerProdMode);
         EXPECT_EQ(c.RedisDB, 0u);
         EXPECT_EQ(c.RedisHost, "");
         EXPECT_EQ(c.LeadsInFlight, 16);
         EXPECT_EQ(c.PostgresMaxConns, 8);
         EXPECT_EQ(c.MetricsAddr.text, "127.0.0.1:9464");
         EXPECT_EQ(c.DeadLetterTTL, std::chrono::hours(336));
         EXPECT_EQ(c.MailUnknownLimit, 10);
         EXPECT_EQ(c.QueueValueLimit, 1048576u);
         EXPECT_EQ(c.Periods.LeadScan, std::chrono::seconds(30));
         EXPECT_EQ(c.Periods.RespondentScan, std::chrono::seconds(30));
         EXPECT_EQ(c.Periods.Expiry, std::chrono::seconds(60));
         EXPECT_EQ(c.Periods.Rewriting.count(), 0);  // tasks as they come
         EXPECT_EQ(c.RewritingTaskDeadline, std::chrono::hours(1));
         EXPECT_EQ(c.Periods.Deadline, std::chrono::seconds(60));
         EXPECT_EQ(c.Periods.Statistics, std::chrono::seconds(300));
         EXPECT_EQ(c.Periods.PendingPurchases, std::chrono::seconds(5));
         EXPECT_EQ(c.DbLockTimeout, std::chrono::seconds(2));
       }},
      {"booleans true", {{"IS_PROD_LOG", "T"}, {"IS_PROD", "True"}}, true,
       [](const initialize::Config& c) { EXPECT_TRUE(c.LoggerProdMode && c.IsProd); }},
      {"booleans false", {{"IS_PROD_LOG", "0"}, {"IS_PROD", "FALSE"}}, true,
       [](const initialize::Config& c) { EXPECT_FALSE(c.LoggerProdMode || c.IsProd); }},
      {"empty takes default", {{"SERVICE_NAME", ""}, {"IS_PROD_LOG", ""}}, true,
       [](const initialize::Config& c) { EXPECT_EQ(c.ServiceName, "zarvo"); }},
      {"redis db", {{"REDIS_DB", "12"}}, true,
       [](const initialize::Config& c) { EXPECT_EQ(c.RedisDB, 12u); }},
      {"yes is not a boolean", {{"IS_PROD_LOG", "yes"}}, false, nullptr},
      {"negative db", {{"REDIS_DB", "-1"}}, false, nullptr},
      {"word db", {{"REDIS_DB", "one"}}, false, nullptr},
      {"db overflow", {{"REDIS_DB", "99999999999999999999999"}}, false, nullptr},
      {"one lead at a time", {{"LEADS_IN_FLIGHT", "1"}}, true,
       [](const initialize::Config& c) { EXPECT_EQ(c.LeadsInFlight, 1); }},
      {"no leads in flight", {{"LEADS_IN_FLIGHT", "0"}}, false, nullptr},
      {"too many in flight", {{"LEADS_IN_FLIGHT", "100000"}}, false, nullptr},
      {"database connections", {{"POSTGRES_MAX_CONNS", "12"}}, true,
       [](const initialize::Config& c) { EXPECT_EQ(c.PostgresMaxConns, 12); }},
      {"no database connections", {{"POSTGRES_MAX_CONNS", "0"}}, false, nullptr},
      {"database connections as a word", {{"POSTGRES_MAX_CONNS", "forty"}}, false, nullptr},
      {"endpoints elsewhere", {{"METRICS_ADDR", "[::1]:0"}}, true,
       [](const initialize::Config& c) {
         // The brackets around an IPv6 host are dropped in parts.host, and port 0 is accepted,
         // while 65536 is refused by a later case.
         EXPECT_EQ(c.MetricsAddr.text, "[::1]:0");
         EXPECT_EQ(c.MetricsAddr.parts.host, "::1");
         EXPECT_EQ(c.MetricsAddr.parts.port, 0);
       }},
      {"endpoints set but empty are off", {{"METRICS_ADDR", ""}}, true,
       [](const initialize::Config& c) { EXPECT_TRUE(c.MetricsAddr.empty()); }},
      {"endpoints without a port", {{"METRICS_ADDR", "localhost"}}, false, nullptr},
      {"endpoints on a port too high", {{"METRICS_ADDR", "127.0.0.1:65536"}}, false, nullptr},
      {"dead letters for a week", {{"DEAD_LETTER_TTL", "168h"}}, true,
       [](const initialize::Config& c) { EXPECT_EQ(c.DeadLetterTTL, std::chrono::hours(168)); }},
      {"dead letters for a moment", {{"DEAD_LETTER_TTL", "1ns"}}, true,
       [](const initialize::Config& c) { EXPECT_EQ(c.DeadLetterTTL.count(), 1); }},
      {"dead letters for a negative time", {{"DEAD_LETTER_TTL", "-1h"}}, false, nullptr},
      {"dead letters turned off", {{"DEAD_LETTER_TTL", "0"}}, true,
       [](const initialize::Config& c) { EXPECT_EQ(c.DeadLetterTTL.count(), 0); }},
      {"three unknown outcomes", {{"MAIL_UNKNOWN_LIMIT", "3"}}, true,
       [](const initialize::Config& c) { EXPECT_EQ(c.MailUnknownLimit, 3); }},
      {"no unknown outcome", {{"MAIL_UNKNOWN_LIMIT", "0"}}, false, nullptr},
      {"dead letters in days", {{"DEAD_LETTER_TTL", "7d"}}, false, nullptr},
      {"queue values up to 64 KiB", {{"QUEUE_VALUE_LIMIT", "65536"}}, true,
       [](const initialize::Config& c) { EXPECT_EQ(c.QueueValueLimit, 65536u); }},
      {"queue values limited below 1 KiB", {{"QUEUE_VALUE_LIMIT", "1023"}}, false, nullptr},
      {"queue values limited above 1 MiB", {{"QUEUE_VALUE_LIMIT", "1048577"}}, false, nullptr},
      {"queue value limit with a unit", {{"QUEUE_VALUE_LIMIT", "1MiB"}}, false, nullptr},
      {"short periods",
       {{"LEAD_SCAN_PERIOD", "2s"}, {"RESPONDENT_SCAN_PERIOD", "1500ms"}, {"EXPIRY_PERIOD", "3s"},
        {"REWRITING_PERIOD", "4s"}, {"DEADLINE_PERIOD", "1m"}, {"STATISTICS_PERIOD", "1h"}},
       true,
       [](const initialize::Config& c) {
         // Periods accept s, ms, m and h units. "1500ms" compares equal to milliseconds(1500)
         // through the chrono conversion.
         EXPECT_EQ(c.Periods.LeadScan, std::chrono::seconds(2));
         EXPECT_EQ(c.Periods.RespondentScan, std::chrono::milliseconds(1500));
         EXPECT_EQ(c.Periods.Expiry, std::chrono::seconds(3));
         EXPECT_EQ(c.Periods.Rewriting, std::chrono::seconds(4));
         EXPECT_EQ(c.Periods.Deadline, std::chrono::minutes(1));
         EXPECT_EQ(c.Periods.Statistics, std::chrono::hours(1));
       }},
      {"pending purchases looked at every 10 s", {{"PENDING_PURCHASE_PERIOD", "10s"}}, true,
       [](const initialize::Config& c) { EXPECT_EQ(c.Periods.PendingPurchases, std::chrono::seconds(10)); }},
      {"safety scans every 5 minutes by default", {}, true,
       [](const initialize::Config& c) { EXPECT_EQ(c.QueueSafetyScan, std::chrono::minutes(5)); }},
      {"safety scans every hour", {{"QUEUE_SAFETY_SCAN_PERIOD", "1h"}}, true,
       [](const initialize::Config& c) { EXPECT_EQ(c.QueueSafetyScan, std::chrono::hours(1)); }},
      {"safety scans under a second", {{"QUEUE_SAFETY_SCAN_PERIOD", "500ms"}}, false, nullptr},
      {"lock wait of 500 ms", {{"DB_LOCK_TIMEOUT", "500ms"}}, true,
       [](const initialize::Config& c) { EXPECT_EQ(c.DbLockTimeout, std::chrono::milliseconds(500)); }},
      {"no lock wait of its own", {{"DB_LOCK_TIMEOUT", "0"}}, true,
       [](const initialize::Config& c) { EXPECT_EQ(c.DbLockTimeout.count(), 0); }},
      {"a negative lock wait", {{"DB_LOCK_TIMEOUT", "-1s"}}, false, nullptr},
      {"a lock wait without a unit", {{"DB_LOCK_TIMEOUT", "2"}}, false, nullptr},
      {"a period under a second", {{"LEAD_SCAN_PERIOD", "999ms"}}, false, nullptr},
      {"a period without a unit", {{"EXPIRY_PERIOD", "60"}}, false, nullptr},
      {"a negative period", {{"STATISTICS_PERIOD", "-5m"}}, false, nullptr},
      {"rewriting tasks as they come", {{"REWRITING_PERIOD", "0"}}, true,
       [](const initialize::Config& c) { EXPECT_EQ(c.Periods.Rewriting.count(), 0); }},
      {"a rewriting period under a second", {{"REWRITING_PERIOD", "500ms"}}, false, nullptr},
      {"rewriting tasks set aside after a day", {{"REWRITING_TASK_DEADLINE", "24h"}}, true,
       [](const initialize::Config& c) { EXPECT_EQ(c.RewritingTaskDeadline, std::chrono::hours(24)); }},
      {"rewriting tasks set aside at once", {{"REWRITING_TASK_DEADLINE", "0s"}}, false, nullptr},
  };
  for (const auto& c : cases) {
    auto cfg = initialize::BindConfig(c.env);
    // ASSERT_EQ ends the whole test at the first case whose outcome differs, printing that case's
    // name and status.
    ASSERT_EQ(cfg.ok(), c.ok) << c.name << ": " << cfg.status();
    if (cfg.ok()) {
      c.check(*cfg);
    } else {
      // The error names the variable.
      const std::string var = c.env.begin()->first;
      EXPECT_NE(std::string(cfg.status().message()).find(var), std::string::npos) << c.name;
    }
  }
}

// Comment lines and blank lines are skipped. "export" and the spaces around "=" and after the
// value are dropped. Quotes are removed, and a "#" inside them is kept. An unquoted " # note" is
// cut off.
TEST(Settings, Dotenv) {
  auto vars = initialize::ParseDotenv(
      "# comment\n\nA=1\nexport B = two words \nC=\"quoted # kept\"\nD='single'\nE=x # note\n");
  ASSERT_TRUE(vars.ok()) << vars.status();
  EXPECT_EQ(*vars, (Env{{"A", "1"}, {"B", "two words"}, {"C", "quoted # kept"}, {"D", "single"},
                        {"E", "x"}}));
  // One line without "=" makes the whole parse fail rather than being skipped.
  EXPECT_FALSE(initialize::ParseDotenv("A=1\nnot a line\n").ok());
  // A quote opened and never closed on its line fails the parse as well.
  EXPECT_FALSE(initialize::ParseDotenv("A=\"open\n").ok());
}

// LoadConfig in a directory with a .env: present variables (even empty) win,
// and COMMIT/VERSION are never taken from the file.
TEST(Settings, LoadConfigWithDotenv) {
  // The process id in the directory name keeps concurrent test processes from sharing one .env.
  auto dir = std::filesystem::temp_directory_path() / ("zarvo-env-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto old = std::filesystem::current_path();
  // LoadConfig reads .env from the working directory, so the test moves into the temporary
  // directory first.
  std::filesystem::current_path(dir);
  std::ofstream(dir / ".env") << "SERVICE_NAME=fromfile\nKAFKA_TOPIC_TARIFF=filetopic\nCOMMIT=filecommit\n";
  // SERVICE_NAME is present but empty, so the file's value must not replace it; the empty value
  // then falls back to the default. KAFKA_TOPIC_TARIFF and COMMIT are absent, so only they are
  // open to the file.
  setenv("SERVICE_NAME", "", 1);
  unsetenv("KAFKA_TOPIC_TARIFF");
  unsetenv("COMMIT");
  // The build stamp is read while COMMIT is unset in the environment.
  initialize::Build build = initialize::ReadBuild();
  auto cfg = initialize::LoadConfig();
  // The working directory is restored and the directory removed before any ASSERT, so a failing
  // check cannot leave later tests in a deleted directory.
  std::filesystem::current_path(old);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(cfg.ok()) << cfg.status();
  EXPECT_EQ(cfg->ServiceName, "zarvo") << "an empty variable keeps its place; the default applies";
  EXPECT_EQ(cfg->KafkaTopicTariff, "filetopic");
  EXPECT_EQ(build.Commit, initialize::stamp::kCommit) << "COMMIT in .env is never seen";
  // These are cleared so that later tests bind from an environment without them.
  unsetenv("SERVICE_NAME");
  unsetenv("KAFKA_TOPIC_TARIFF");
  unsetenv("COMMIT");
}

// The endpoint must be a host with an optional port. A scheme, port 0, a non-numeric port, a space
// and a leading hyphen are each refused.
TEST(Settings, Minio) {
  initialize::Config c;
  for (const char* good : {"localhost:3002", "s3.example.com", "10.0.0.1:9000", "[::1]:9000"}) {
    c.S3Endpoint = good;
    EXPECT_TRUE(initialize::NewMinio(c).ok()) << good;
  }
  for (const char* bad : {"", "http://host:1", "host:0", "host:port", "bad host", "-x.com"}) {
    c.S3Endpoint = bad;
    EXPECT_FALSE(initialize::NewMinio(c).ok()) << bad;
  }
  c.S3Endpoint = "s3.example.com";
  c.IsProd = true;
  // With IsProd set, the client built for a plain host speaks https. The dereference relies on the
  // endpoint being one of those accepted above.
  EXPECT_EQ((*initialize::NewMinio(c))->Scheme(), "https");
}

// These are checked at compile time: a registered type and a type with Emit both satisfy the
// concept, and debugThing does not.
static_assert(hlog::Event<InformationNotice>);
static_assert(hlog::Event<ErrorSelf>);
static_assert(!hlog::Event<debugThing>, "an undeclared type is no event");

// Each test gets its own temporary file, a production logger writing JSON lines to it, and the
// event logger built on top. TearDown closes the descriptor and deletes the file.
class EventLog : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zarvo-hlog-XXXXXX";
    // mkstemp writes the generated name into tmpl, so path_ is copied only after the call.
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    log_ = *base::Logger::New({.production = true, .fd = fd_});
    ev_ = hlog::New(log_);
  }
  void TearDown() override {
    close(fd_);
    unlink(path_.c_str());
  }
  // Rereads the whole file on each call and parses one JSON object per line. ordered_json keeps
  // the fields in the order they were written.
  std::vector<nlohmann::ordered_json> Records() {
    std::ifstream f(path_);
    std::vector<nlohmann::ordered_json> out;
    for (std::string l; std::getline(f, l);) out.push_back(nlohmann::ordered_json::parse(l));
    return out;
  }
  int fd_;
  std::string path_;
  std::shared_ptr<base::Logger> log_;
  std::unique_ptr<hlog::Logger> ev_;
};

TEST_F(EventLog, LevelsMessagesAndFields) {
  InformationNotice n{"x", 3};
  // Emit returns a reference to the very object it was given, so an emit can be chained into later
  // use of the value.
  const auto& same = ev_->Emit(n);
  EXPECT_EQ(&same, &n);
  auto ptr = std::make_shared<app::InfoSvcReady>();
  app::InfoSvcReady* raw = ptr.get();
  ev_->Emit(&raw);  // references are followed at any depth
  ev_->Emit(WarnWithSecret{"v"});
  ev_->Emit(InfoMap{{{"a", 1}, {"b", 2}}});
  ev_->Emit(ErrorSelf{});
  auto r = Records();
  // Five emits give five records, in emit order, which the indexes below rely on.
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0]["level"], "info");
  EXPECT_EQ(r[0]["msg"], "zarvo-worker/internal/test!InformationNotice");
  EXPECT_EQ(r[0]["Reason"], "x");
  EXPECT_EQ(r[0]["Count"], 3);
  EXPECT_EQ(r[1]["msg"], "zarvo-worker/internal/app!InfoSvcReady");
  EXPECT_EQ(r[2]["level"], "warn");
  // The hidden member yields no value: reading the key gives null.
  EXPECT_TRUE(r[2]["token"].is_null());
  EXPECT_EQ(r[3]["a"], 1);
  EXPECT_EQ(r[3]["b"], 2);
  EXPECT_EQ(r[4]["msg"], "written by itself");
  EXPECT_FALSE(r[4].contains("NotLogged"));
  // The caller is the line that emitted the event.
  EXPECT_TRUE(r[0]["caller"].get<std::string>().starts_with("unit/frame_test.cc:"));
}

// The level comes from the leading word of the type name and is case-sensitive, so "debugThing" is
// refused with a message naming the type.
TEST(EventLevel, ByTypeNamePrefix) {
  EXPECT_EQ(*hlog::LevelFor("InformationNotice"), base::Level::kInfo);
  EXPECT_EQ(*hlog::LevelFor("DebugX"), base::Level::kDebug);
  EXPECT_EQ(*hlog::LevelFor("WarnX"), base::Level::kWarn);
  EXPECT_EQ(*hlog::LevelFor("ErrorX"), base::Level::kError);
  auto bad = hlog::LevelFor("debugThing");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "could not determine event level: debugThing");
}

// A report never waits for the reporting task: a full queue drops it and
// counts the drop; what is queued when the task stops, and what is reported
// after, comes out with the flush at the stop.
TEST(Reporter, NeverWaitsCountsDropsAndFlushesAtTheStop) {
  // A queue of capacity 2 lets the third report overflow while nothing is draining it.
  testsupport::LogCapture log;
  frame::Metrics metrics;
  base::ErrorQueue queue(2);
  frame::Reporter reporter(queue, log.logger(), &metrics, "leads");
  reporter.Report(absl::InternalError("one"), frame::What::Queued());
  reporter.Report(absl::InternalError("two"), frame::What::Queued());
  // The dropped report is still counted under errors_total, so that count is 3 while the drop
  // count is 1.
  reporter.Report(absl::InternalError("three"), frame::What::Queued());  // full: dropped
  EXPECT_NE(metrics.Render().find("zarvo_reports_dropped_total 1\n"), std::string::npos) << metrics.Render();
  EXPECT_NE(metrics.Render().find("zarvo_errors_total{worker=\"leads\",kind=\"untagged\"} 3\n"),
            std::string::npos);

  // The context is cancelled before Drain, so Drain logs the two queued errors and returns instead
  // of waiting for more.
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  stop();
  reporter.Drain(ctx);  // stopped already: logs what is queued and ends
  // A report made after the drain still reaches the log through Flush, giving three logged errors
  // in report order.
  reporter.Report(absl::InternalError("during the stop"), frame::What::Queued());
  reporter.Flush();
  std::vector<std::string> logged;
  for (const auto& r : log.Records("Ошибка при работе воркера")) logged.push_back(r["error"]);
  EXPECT_EQ(logged, (std::vector<std::string>{"one", "two", "during the stop"}));
}

// The one reporting call: each kind of report counts a failure under the
// worker and its kind, and shows the line and the record it names; an OK
// status shows only a record of its own.
TEST(Reporter, OneCallCountsAndShowsWhatItNames) {
  // The newline in the message tells the outputs apart: Says joins it into one line, while Prints
  // shows it escaped as \n.
  const absl::Status failed =
      base::WithKind(absl::UnavailableError("connection reset\n  by peer"), base::ErrorKind::kUnavailable);
  struct Case {
    std::string name;
    absl::Status st;
    frame::What what;
    std::string line;    // on standard output
    size_t queued;       // errors on the queue
    std::string record;  // "<level> <message>" written at once, if any
    bool counted;
  };
  // Each row gives the report's status and kind, then what it must leave behind: the standard
  // output text, the number of queued errors, the one record written at once, and whether the
  // unavailable kind was counted.
  const Case cases[] = {
      {"says", failed, frame::What::Says("Error getting keys from redis"),
       "Error getting keys from redis: connection reset by peer\n", 1, "", true},
      {"says only", failed, frame::What::SaysOnly("Error getting keys from redis"), "Error getting keys from redis\n", 1,
       "", true},
      {"queued", failed, frame::What::Queued(), "", 1, "", true},
      {"prints", failed, frame::What::Prints(base::diag::kTariffFailed),
       "Error processing valid message connection reset\\n  by peer\n", 0, "", true},
      {"logs", failed, frame::What::Logs("failed to get question list"), "", 0, "error failed to get question list", true},
      {"retried", failed, frame::What::Retried(), "", 0, "", false},
      {"ok says", absl::OkStatus(), frame::What::Says("Error getting keys from redis"), "", 0, "", false},
      {"ok logs", absl::OkStatus(), frame::What::Logs("invalid gigachat task: id is required"), "", 0,
       "error invalid gigachat task: id is required", false},
      {"ok warns", absl::OkStatus(), frame::What::Warns("GigaChat asks to slow down, waiting..."), "", 0,
       "warn GigaChat asks to slow down, waiting...", false},
  };
  // Capture, metrics, queue and reporter are built afresh for each row, so no count or record
  // carries over from one row to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    frame::Metrics metrics;
    base::ErrorQueue queue;
    frame::Reporter reporter(queue, log.logger(), &metrics, "leads");
    testsupport::StdoutCapture out;
    reporter.Report(c.st, c.what);
    EXPECT_EQ(out.Text(), c.line);
    size_t queued = 0;
    while (queue.TryReceive()) ++queued;
    EXPECT_EQ(queued, c.queued);
    std::vector<std::string> records;
    std::istringstream in(log.Text());
    for (std::string l; std::getline(in, l);) {
      auto j = nlohmann::json::parse(l);
      records.push_back(j["level"].get<std::string>() + " " + j["msg"].get<std::string>());
    }
    EXPECT_EQ(records, c.record.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.record});
    // A count of exactly 1 under worker "leads" and kind "unavailable" is expected only for a
    // failed status reported in any way but Retried.
    EXPECT_EQ(metrics.Render().find("zarvo_errors_total{worker=\"leads\",kind=\"unavailable\"} 1\n") != std::string::npos,
              c.counted)
        << metrics.Render();
  }
}

// A client's failure comes with the record it is logged under: the report
// writes it once, before the worker's own outputs.
TEST(Reporter, LogsTheRecordAFailureCarries) {
  // This reporter is built without metrics or a worker name, so only its log and queue are
  // observed.
  testsupport::LogCapture log;
  base::ErrorQueue queue;
  frame::Reporter reporter(queue, log.logger());
  // The record carried by the status is logged with its own message and fields, and its "error"
  // field holds the status message.
  const absl::Status withFields = base::WithRecord(
      base::WithKind(absl::InvalidArgumentError("bad target"), base::ErrorKind::kBadData),
      {.message = "failed to connect", .fields = {{"customer host", "h:1"}}});
  // With withError false, the record is written without an "error" field.
  const absl::Status textOnly =
      base::WithRecord(absl::UnknownError("error API: 401"), {.message = "error API: 401", .withError = false});
  reporter.Report(withFields, frame::What::Queued());
  reporter.Report(textOnly, frame::What::Logs("failed to send"));
  // A status with no record adds no record of its own.
  reporter.Report(absl::InternalError("no record"), frame::What::Queued());

  auto records = log.Records("failed to connect");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "error");
  EXPECT_EQ(records[0]["error"], "bad target");
  EXPECT_EQ(records[0]["customer host"], "h:1");
  records = log.Records("error API: 401");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].contains("error"));
  EXPECT_EQ(log.Records("failed to send").size(), 1u);
  // The queue is built with default capacity, so queuing these failures drops none of them.
  EXPECT_EQ(queue.Dropped(), 0u);
}

}  // namespace
