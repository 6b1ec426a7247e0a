// The operator's endpoints against clients that do not play along: slow ones
// that trickle a request byte by byte, more of them than the server serves at
// once, and a stop while they hold their connections; and what /readyz tells
// a client about a failing peer.
#include "service/app/ops.h"

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "service/initialize/config.h"
#include "tests/support/log_capture.h"
#include "tests/support/slow_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::SlowClient;

// How long a test waits for what the server does: ample on a busy machine.
constexpr auto kPatience = 60s;

bool Until(const std::function<bool()>& done) {
  const auto end = Clock::now() + kPatience;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct Reply {
  int status = 0;  // 0: no answer
  std::string body;
};

Reply Get(int port, const std::string& path) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(5);
  c.set_read_timeout(10);
  auto res = c.Get(path);
  if (!res) return {};
  return {res->status, res->body};
}

class Ops : public ::testing::Test {
 protected:
  void Start(app::OpsLimits limits = {}) {
    auto s = app::OpsServer::Start(*initialize::ParseListenAddr("127.0.0.1:0"), metrics_,
                                   app::OpsChecks{.phase = [] { return app::Phase::kRunning; },
                                                  .pingPostgres =
                                                      [this](const base::Context&) {
                                                        std::lock_guard lk(mu_);
                                                        return postgres_;
                                                      },
                                                  .pingRedis = [](const base::Context&) { return absl::OkStatus(); }},
                                   log_.logger(), limits);
    ASSERT_TRUE(s.ok()) << s.status();
    server_ = *std::move(s);
    port_ = std::stoi(server_->address().substr(server_->address().rfind(':') + 1));
  }
  void SetPostgres(absl::Status st) {
    std::lock_guard lk(mu_);
    postgres_ = std::move(st);
  }
  std::vector<std::unique_ptr<SlowClient>> SlowClients(int n) {
    std::vector<std::unique_ptr<SlowClient>> out;
    for (int i = 0; i < n; i++) {
      out.push_back(std::make_unique<SlowClient>(port_));
      EXPECT_TRUE(out.back()->connected());
    }
    return out;
  }

  frame::Metrics metrics_;
  testsupport::LogCapture log_;
  std::mutex mu_;
  absl::Status postgres_;
  std::unique_ptr<app::OpsServer> server_;
  int port_ = 0;
};

// Eight clients trickling their requests do not keep /healthz from answering,
// and each is cut once its request is overdue.
TEST_F(Ops, SlowClientsLeaveTheProbesAnswering) {
  Start();
  auto slow = SlowClients(8);
  ASSERT_TRUE(Until([&] {
    for (auto& c : slow) {
      if (!c->sent()) return false;
    }
    return true;
  }));
  Reply health = Get(port_, "/healthz");
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(Get(port_, "/readyz").status, 200);
  for (auto& c : slow) EXPECT_TRUE(Until([&] { return c->closed(); })) << "a request never finished is cut";
}

// One connection more than the server serves at once is closed, not queued
// behind the slow ones; a freed place serves again.
TEST_F(Ops, ConnectionsBeyondTheLimitAreClosed) {
  Start({.connections = 2, .request = std::chrono::hours(1)});
  auto slow = SlowClients(2);
  ASSERT_TRUE(Until([&] { return slow[0]->sent() && slow[1]->sent(); }));
  SlowClient extra(port_);
  EXPECT_TRUE(Until([&] { return extra.closed(); }));
  EXPECT_FALSE(slow[0]->closed());
  EXPECT_FALSE(slow[1]->closed());
  slow[0]->Leave();
  Reply health;
  EXPECT_TRUE(Until([&] { return (health = Get(port_, "/healthz")).status == 200; })) << health.body;
  EXPECT_FALSE(slow[1]->closed());
}

// A stop closes the listener and every connection at once, however long their
// requests would still be waited for, within the service's 10 s stop budget.
TEST_F(Ops, StopClosesEveryConnection) {
  Start({.request = std::chrono::hours(1)});
  auto slow = SlowClients(8);
  ASSERT_TRUE(Until([&] {
    for (auto& c : slow) {
      if (!c->sent()) return false;
    }
    return true;
  }));
  const auto began = Clock::now();
  server_->Stop();
  EXPECT_LT(Clock::now() - began, 10s);
  for (auto& c : slow) EXPECT_TRUE(Until([&] { return c->closed(); }));
  EXPECT_EQ(Get(port_, "/healthz").status, 0) << "nothing listens any more";
}

// /readyz names the failing check and the kind of its failure, never the
// peer's text (hosts, users, addresses); that text is logged once for each
// change of the check's outcome, however often the probe asks.
TEST_F(Ops, ReadinessNamesTheCheckAndKindAndLogsThePeersText) {
  Start();
  const std::string peerText =
      "connection to server at \"db.internal\" (10.1.2.3), port 5432 failed: FATAL:  password authentication "
      "failed for user \"zarvo\"";
  SetPostgres(base::WithKind(absl::UnavailableError(peerText), base::ErrorKind::kUnavailable));
  for (int i = 0; i < 3; i++) {
    Reply ready = Get(port_, "/readyz");
    ASSERT_EQ(ready.status, 503) << ready.body;
    auto body = nlohmann::json::parse(ready.body);
    EXPECT_EQ(body["status"], "not ready");
    EXPECT_EQ(body["checks"]["postgres"], (nlohmann::json{{"status", "fail"}, {"kind", "unavailable"}})) << ready.body;
    EXPECT_EQ(body["checks"]["redis"]["status"], "ok");
    for (const char* secret : {"db.internal", "10.1.2.3", "5432", "zarvo"}) {
      EXPECT_EQ(ready.body.find(secret), std::string::npos) << secret << " in " << ready.body;
    }
  }
  SetPostgres(absl::OkStatus());
  EXPECT_EQ(Get(port_, "/readyz").status, 200);
  EXPECT_EQ(Get(port_, "/readyz").status, 200);
  SetPostgres(base::WithKind(absl::DeadlineExceededError("ping 10.1.2.3: time-out"), base::ErrorKind::kTimeout));
  EXPECT_EQ(Get(port_, "/readyz").status, 503);

  auto failed = log_.Records("Readiness check failed");
  ASSERT_EQ(failed.size(), 2u) << log_.Text();
  EXPECT_EQ(failed[0]["check"], "postgres");
  EXPECT_EQ(failed[0]["kind"], "unavailable");
  EXPECT_EQ(failed[0]["error"], peerText);
  EXPECT_EQ(failed[1]["kind"], "timeout");
  auto back = log_.Records("Readiness check passes again");
  ASSERT_EQ(back.size(), 1u) << log_.Text();
  EXPECT_EQ(back[0]["check"], "postgres");
}

}  // namespace
