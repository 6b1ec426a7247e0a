// The outside world of the built service, for tests that run the binary: a
// database of its own, stand-ins of the mail API, the customer service and
// GigaChat that record what they receive, a Kafka broker with the service's
// topics, and the environment that points the binary at all of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "tests/support/customer_standin.h"
#include "tests/support/env.h"
#include "tests/support/gigachat_replies.h"
#include "tests/support/http_stand_in.h"
#include "tests/support/https_stand_in.h"
#include "tests/support/kafka_broker.h"
#include "tests/support/pgdb.h"
#include "tests/support/process.h"
#include "tests/support/seed.h"

namespace testsupport {

// The service binary of this build.
inline std::string ServiceBinary() { return std::string(ZARVO_BINARY_DIR) + "/zarvo-worker"; }

class ServiceStack {
 public:
  static constexpr char kTariffTopic[] = "tariff";
  static constexpr char kGigaChatTopic[] = "gigachat";
  static constexpr char kMailKey[] = "e2e-mail-key-7f3a";
  static constexpr char kGigaChatKey[] = "Z2lnYWNoYXQta2V5";
  static constexpr char kGigaChatToken[] = "e2e-token-5d1c";

  // `redisDB` keeps the test binary's keys apart from the others'; `dir` is
  // the run's working folder (made here, removed with the stack).
  ServiceStack(std::filesystem::path dir, uint64_t redisDB) : dir_(std::move(dir)), redisDB_(redisDB) {
    std::filesystem::create_directories(dir_);
    gigachat = std::make_unique<HttpsStandIn>(dir_ / "gigachat");
    gigachat->Reply("/api/v2/oauth", {200, GigaChatToken(kGigaChatToken, 4102444800000)});
    broker.CreateTopic(kTariffTopic);
    broker.CreateTopic(kGigaChatTopic);
  }
  ~ServiceStack() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ServiceStack(const ServiceStack&) = delete;
  ServiceStack& operator=(const ServiceStack&) = delete;

  // The period of every settable loop of the service in these tests: a scan,
  // a pass or a poll comes seconds after start, not minutes.
  static constexpr char kPeriod[] = "2s";

  // The environment of a healthy start against this stack, and nothing else.
  std::map<std::string, std::string> Env() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"REDIS_HOST", RedisAddr()},
            {"REDIS_DB", std::to_string(redisDB_)},
            {"POSTGRES_URL", db.URL()},
            {"API_URL", mail.URL("/v1/smtp/send")},
            {"MAIL_API_KEY", kMailKey},
            {"CUSTOMER_MICROSERVICE_RPC_URL", customer.Address()},
            {"KAFKA_BROKERS", broker.bootstrap()},
            {"KAFKA_TOPIC_TARIFF", kTariffTopic},
            {"KAFKA_TOPIC_GIGA_CHAT", kGigaChatTopic},
            {"GIGA_CHAT_OAUTH_URL", gigachat->URL("/api/v2/oauth")},
            {"GIGA_CHAT_API_BASE_URL", gigachat->URL("/api/v1")},
            {"GIGA_CHAT_API_AUTH_KEY", kGigaChatKey},
            {"GIGA_CHAT_CA_FILE", gigachat->ca_file()},
            // Off: test binaries run side by side, and a fixed port would
            // be taken by the first.
            {"METRICS_ADDR", ""},
            {"LEAD_SCAN_PERIOD", kPeriod},
            {"RESPONDENT_SCAN_PERIOD", kPeriod},
            {"EXPIRY_PERIOD", kPeriod},
            {"REWRITING_PERIOD", kPeriod},
            {"DEADLINE_PERIOD", kPeriod},
            {"STATISTICS_PERIOD", kPeriod},
            {"PENDING_PURCHASE_PERIOD", kPeriod},
            // Scans walk at every period, notifications or not.
            {"QUEUE_SAFETY_SCAN_PERIOD", kPeriod},
            {"COMMIT", "c0ffee"},
            {"VERSION", "1.2.3"},
            {"ASAN_OPTIONS", "detect_leaks=0"}};
  }
  // Starts the binary with Env() changed by `overrides`.
  std::unique_ptr<ChildProcess> Start(const std::map<std::string, std::string>& overrides = {}) const {
    auto env = Env();
    for (const auto& [k, v] : overrides) env[k] = v;
    return std::make_unique<ChildProcess>(ServiceBinary(), env, dir_.string());
  }

  const std::filesystem::path& dir() const { return dir_; }

  // The owner's quiz "Подбор кухни" (mails themed "Новая заявка с квиза") with
  // one question answered in session "s-1", and a mail lead target `ownerMail`
  // for all the owner's quizzes. Gives the quiz id.
  std::string SeedAnsweredQuiz(const std::string& owner, const std::string& ownerMail) {
    std::string quiz = InsertQuiz(
        db, {.owner = owner,
             .name = "Подбор кухни",
             .config = R"({"resultInfo":{"when":"email","theme":"Новая заявка с квиза","reply":""}})"});
    db.Insert("leadtarget", {{"accountid", owner}, {"type", "mail"}, {"quizid", "0"}, {"target", ownerMail}});
    std::string question = InsertQuestion(db, {.quiz = quiz, .title = "Какая форма кухни?", .page = "1"});
    InsertAnswer(db, {.quiz = quiz, .question = question, .session = "s-1", .content = "Угловая"});
    return quiz;
  }

 private:
  std::filesystem::path dir_;
  uint64_t redisDB_;

 public:
  TestDB db;
  HttpStandIn mail;
  CustomerStandin customer;
  TestBroker broker;
  std::unique_ptr<HttpsStandIn> gigachat;
};

// Reads the service's output until `done` holds; false once `limit` has passed.
inline bool Until(ChildProcess& p, std::chrono::milliseconds limit, const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + limit; !done();) {
    if (std::chrono::steady_clock::now() >= end) return false;
    p.ReadFor(std::chrono::milliseconds(200));
  }
  return true;
}

// The name of the running test, for folders of its own.
inline std::string TestName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "-" + info->name() + "-" + std::to_string(::getpid());
}

}  // namespace testsupport
