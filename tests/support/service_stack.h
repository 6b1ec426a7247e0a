// What a run of the built service needs around it: a database of its own,
// Redis on a database number of the test binary's own, and the stand-ins of
// every outside peer (the mail API, the customer service, a Kafka broker with
// the tariff and rewriting topics, GigaChat over HTTPS), with an owner account
// and the service's environment for all of it.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/redis.h"
#include "gtest/gtest.h"
#include "tests/support/customer_standin.h"
#include "tests/support/env.h"
#include "tests/support/gigachat_replies.h"
#include "tests/support/http_stand_in.h"
#include "tests/support/https_stand_in.h"
#include "tests/support/kafka_broker.h"
#include "tests/support/pgdb.h"
#include "tests/support/process.h"

namespace testsupport {

class ServiceStack {
 public:
  static constexpr char kTariffTopic[] = "tariff";
  static constexpr char kGigaChatTopic[] = "gigachat";
  static constexpr char kMailKey[] = "e2e-mail-key-7f3a";
  static constexpr char kOwner[] = "owner-e2e";
  static constexpr char kOwnerMail[] = "owner@e2e.test";
  // How long a test waits, beyond the service's period, for what the service
  // does: ample on a busy machine.
  static constexpr std::chrono::seconds kPatience{60};

  inline static const std::string kBinary = std::string(ZARVO_BINARY_DIR) + "/zarvo-worker";

  // `redisDB` keeps test binaries that run side by side apart.
  explicit ServiceStack(uint64_t redisDB)
      : redisDB_(redisDB), redis_({.addr = RedisAddr(), .db = redisDB}) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("zarvo-" + std::string(test->test_suite_name()) + "-" + std::to_string(getpid()) + "-" + test->name());
    std::filesystem::create_directories(dir_);
    gigachat_ = std::make_unique<HttpsStandIn>(dir_ / "gigachat");
    gigachat_->Reply("/api/v2/oauth", {200, GigaChatToken("e2e-token", 4102444800000)});
    if (!redis_.Do(ctx_, {"FLUSHDB"}).ok()) throw std::runtime_error("service stack: Redis is out of reach");
    broker_.CreateTopic(kTariffTopic);
    broker_.CreateTopic(kGigaChatTopic);
    account_ = db_.Insert("account", {{"user_id", kOwner}});
  }
  ~ServiceStack() { std::filesystem::remove_all(dir_); }
  ServiceStack(const ServiceStack&) = delete;
  ServiceStack& operator=(const ServiceStack&) = delete;

  // The service's environment against this stack, without the operator's
  // endpoints (so that runs side by side never compete for their port).
  std::map<std::string, std::string> Env() {
    return {{"PATH", "/usr/bin:/bin"},
            {"REDIS_HOST", RedisAddr()},
            {"REDIS_DB", std::to_string(redisDB_)},
            {"POSTGRES_URL", db_.URL()},
            {"API_URL", mail_.URL("/v1/smtp/send")},
            {"MAIL_API_KEY", kMailKey},
            {"CUSTOMER_MICROSERVICE_RPC_URL", customer_.Address()},
            {"KAFKA_BROKERS", broker_.bootstrap()},
            {"KAFKA_TOPIC_TARIFF", kTariffTopic},
            {"KAFKA_TOPIC_GIGA_CHAT", kGigaChatTopic},
            {"GIGA_CHAT_OAUTH_URL", gigachat_->URL("/api/v2/oauth")},
            {"GIGA_CHAT_API_BASE_URL", gigachat_->URL("/api/v1")},
            {"GIGA_CHAT_API_AUTH_KEY", "Z2lnYWNoYXQta2V5"},
            {"GIGA_CHAT_CA_FILE", gigachat_->ca_file()},
            {"METRICS_ADDR", ""},
            {"ASAN_OPTIONS", "detect_leaks=0"}};
  }

  // Waits, reading the service's output meanwhile, until `done` holds; false
  // once `limit` has passed.
  static bool Until(ChildProcess& p, std::chrono::seconds limit, const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + limit; !done();) {
      if (std::chrono::steady_clock::now() >= end) return false;
      p.ReadFor(std::chrono::milliseconds(200));
    }
    return true;
  }

  bool KeyExists(const std::string& key) { return redis_.Get(ctx_, key).ok(); }
  // The amount of the owner's privilege `privilege`.
  std::string Amount(const std::string& privilege) {
    return db_.One("SELECT amount FROM privileges WHERE account_id = $1 AND privilegeid = $2", {account_, privilege});
  }

  // The service stops on SIGTERM with status 0 within 10 s, and its output never held the mail API key.
  void StopCleanly(ChildProcess& p) {
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(std::chrono::seconds(10)), 0) << p.Stderr();  // within the 10 s shutdown budget
    EXPECT_NE(p.Stderr().find("Application has stopped"), std::string::npos) << p.Stderr();
    EXPECT_EQ(p.Stderr().find(kMailKey), std::string::npos);
    EXPECT_EQ(p.Stdout().find(kMailKey), std::string::npos);
  }

 protected:
  const uint64_t redisDB_;
  base::Context ctx_ = base::Context::Background();
  base::Redis redis_;
  TestDB db_;
  HttpStandIn mail_;
  CustomerStandin customer_;
  TestBroker broker_;
  std::filesystem::path dir_;
  std::unique_ptr<HttpsStandIn> gigachat_;
  std::string account_;
};

}  // namespace testsupport
