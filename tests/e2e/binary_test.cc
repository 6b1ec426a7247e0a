// The built service binary, run as an operator would run it.
#include <signal.h>

#include <filesystem>
#include <map>

#include "base/redis.h"
#include "gtest/gtest.h"
#include "tests/support/env.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

const std::string kBinary = std::string(ZARVO_BINARY_DIR) + "/zarvo-worker";

class Binary : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zarvo-e2e-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The environment of a healthy start against the test stack.
  std::map<std::string, std::string> StackEnv() {
    return {{"PATH", "/usr/bin:/bin"},
            {"REDIS_HOST", testsupport::RedisAddr()},
            {"POSTGRES_URL", testsupport::PgURL()},
            {"COMMIT", "c0ffee"},
            {"VERSION", "1.2.3"},
            {"ASAN_OPTIONS", "detect_leaks=0"}};
  }
  std::filesystem::path dir_;
};

TEST_F(Binary, RedisUnreachableEndsWithStatusOne) {
  auto env = StackEnv();
  env["REDIS_HOST"] = "127.0.0.1:1";
  ChildProcess p(kBinary, env, dir_);
  EXPECT_EQ(p.Wait(20s), 1);
  EXPECT_NE(p.Stderr().find("No .env file found"), std::string::npos);
  EXPECT_NE(p.Stderr().find("failed init redis"), std::string::npos) << p.Stderr();
  EXPECT_NE(p.Stderr().find("App exited with error"), std::string::npos) << p.Stderr();
  EXPECT_EQ(p.Stderr().find("InfoSvcReady"), std::string::npos);
}

TEST_F(Binary, BadBooleanFailsToLoadConfig) {
  auto env = StackEnv();
  env["IS_PROD_LOG"] = "yes";
  ChildProcess p(kBinary, env, dir_);
  EXPECT_EQ(p.Wait(20s), 1);
  EXPECT_NE(p.Stderr().find("Failed to load config"), std::string::npos) << p.Stderr();
  EXPECT_NE(p.Stderr().find("IS_PROD_LOG"), std::string::npos) << p.Stderr();
}

TEST_F(Binary, StartsAndStopsOnSigterm) {
  for (int signals : {1, 2}) {
    ChildProcess p(kBinary, StackEnv(), dir_);
    ASSERT_TRUE(p.WaitFor("InfoSvcReady", 30s)) << p.Stderr();
    EXPECT_NE(p.Stderr().find("zarvo-worker/internal/app!InfoSvcStarted"), std::string::npos);
    EXPECT_NE(p.Stderr().find("\"SvcCommit\":\"c0ffee\",\"SvcVersion\":\"1.2.3\""), std::string::npos)
        << p.Stderr();
    for (int i = 0; i < signals; i++) p.Signal(SIGTERM);  // a second one is absorbed
    EXPECT_EQ(p.Wait(20s), 0) << p.Stderr();
    EXPECT_NE(p.Stderr().find("Application has stopped"), std::string::npos) << p.Stderr();
  }
}

// Two broken leads: at the first scan (30 s after start) each failure reaches
// the log as its own record.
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
  ASSERT_TRUE(p.WaitFor("Error unmarshal answer", 60s, /*in_stdout=*/true)) << p.Stderr();
  auto records = [&] {
    size_t n = 0;
    for (size_t at = 0; (at = p.Stderr().find("Ошибка при работе воркера", at)) != std::string::npos; at++) n++;
    return n;
  };
  // Errors handed over after the stop are not reported: stop once both are in.
  for (auto until = std::chrono::steady_clock::now() + 10s; records() < 2 && std::chrono::steady_clock::now() < until;) {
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
  ASSERT_TRUE(p.WaitFor("InfoSvcReady", 30s)) << p.Stderr();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(20s), 0) << p.Stderr();
  EXPECT_NE(p.Stderr().find("{\"level\":\"info\",\"ts\":"), std::string::npos) << p.Stderr();
}

}  // namespace
