// Real failures of every client, each classified by the one rule: "try again
// later" for an outside failure, "no retry" for the work's own fault.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http.h"
#include "base/kafka.h"
#include "base/redis.h"
#include "common/clients/smtp.h"
#include "common/dal/pg.h"
#include "common/model/model.h"
#include "customer/customer_clients.h"
#include "tests/support/customer_standin.h"
#include "tests/support/env.h"
#include "tests/support/http_stand_in.h"

namespace {

using base::Context;
using base::Verdict;
using namespace std::chrono_literals;

// A loopback port nobody listens on: taken from a stand-in that was stopped.
int ClosedPort() {
  testsupport::CustomerStandin s;
  int port = s.Port();
  s.Stop();
  return port;
}

// One failure to provoke. The fail callable returns the failure, and want is the verdict Classify
// must give it. The kind is checked only when a case sets it.
struct Case {
  std::string name;
  std::function<absl::Status()> fail;
  Verdict want;
  std::optional<base::ErrorKind> kind = std::nullopt;  // the kind it carries, where the case names one
};

// Every case must really fail before its verdict is checked, so the verdict always comes from a
// real client error and never from an OK status.
TEST(Classify, RealFailuresOfEveryClient) {
  const Context ctx = Context::Background();
  const int closed = ClosedPort();
  const std::string closedAddr = "127.0.0.1:" + std::to_string(closed);

  auto redis = std::make_shared<base::Redis>(base::RedisOptions{.addr = testsupport::RedisAddr(), .db = testsupport::OwnRedisDB()});
  auto deadRedis = std::make_shared<base::Redis>(base::RedisOptions{.addr = closedAddr});
  auto pool = *dal::Pool::Open(testsupport::PgURL());
  // The short connect_timeout makes the ping against the closed port fail within seconds instead
  // of waiting on the driver's default.
  auto deadPool = *dal::Pool::Open("host=127.0.0.1 port=" + std::to_string(closed) + " user=x dbname=x connect_timeout=2");
  // This pool is closed right after opening, so its ping stands for a database that was shut down
  // while work was still running.
  auto closedPool = *dal::Pool::Open(testsupport::PgURL());
  ASSERT_TRUE(closedPool->Close().ok());

  testsupport::HttpStandIn mailApi;
  auto mail = [&](int status) {
    mailApi.Reply(status, "no");
    clients::SmtpClient client({.SmtpApiUrl = mailApi.URL("/send")});
    return client.MailSender(ctx, {.To = "a@b.c", .Subject = "s", .HtmlBody = "b"});
  };
  testsupport::CustomerStandin customer;
  auto history = [&](const std::string& target) {
    customer_clients::CustomersClient client({.CustomerServiceHost = target});
    return client.InsertHistory(ctx, {.UserID = "u", .Comment = "c", .Key = "k"});
  };
  // The context is cancelled before any case runs, so the statement case starts with a context
  // that has already ended.
  auto [cancelled, cancel] = base::WithCancel(ctx);
  cancel();

  const std::vector<Case> cases = {
      {"redis unreachable", [&] { return deadRedis->Do(ctx, {"PING"}).status(); }, Verdict::kRetryLater},
      {"redis wrong type",
       [&] {
         // The key is deleted first so HSET always creates a fresh hash, even when an earlier run
         // left a value behind. GET on a hash then gets Redis's wrong-type error, which the work
         // itself caused.
         redis->Do(ctx, {"DEL", "classify:h"}).IgnoreError();
         redis->Do(ctx, {"HSET", "classify:h", "f", "v"}).IgnoreError();
         return redis->Do(ctx, {"GET", "classify:h"}).status();
       },
       Verdict::kNoRetry},
      {"redis no such key", [&] { return redis->Get(ctx, "classify:none").status(); }, Verdict::kNoRetry},
      {"database unreachable", [&] { return deadPool->Ping(ctx); }, Verdict::kRetryLater},
      {"database closed for the stop", [&] { return closedPool->Ping(ctx); }, Verdict::kRetryLater},
      {"database refuses the data", [&] { return pool->Exec(ctx, "SELECT 'x'::int", {}); }, Verdict::kNoRetry},
      {"database fails on its side", [&] { return pool->Exec(ctx, "SELECT * FROM no_such_table", {}); },
       Verdict::kRetryLater},
      {"database statement cut by the stop", [&] { return pool->Exec(cancelled, "SELECT 1", {}); },
       Verdict::kRetryLater},
      {"http unreachable",
       [&] {
         base::HttpClient http;
         return http.Do(ctx, {.method = "GET", .url = "http://" + closedAddr + "/"}).status();
       },
       Verdict::kRetryLater},
      {"mail api 500", [&] { return mail(500); }, Verdict::kRetryLater},
      {"mail api 429", [&] { return mail(429); }, Verdict::kRetryLater},
      {"mail api 400", [&] { return mail(400); }, Verdict::kNoRetry},
      {"customer service unreachable", [&] { return history(closedAddr); }, Verdict::kRetryLater},
      {"customer service refuses the entry",
       [&] {
         customer.FailWith(absl::StatusCode::kInvalidArgument, "bad entry");
         return history(customer.Address());
       },
       Verdict::kNoRetry},
      {"customer service fails on its side",
       [&] {
         customer.FailWith(absl::StatusCode::kInternal, "boom");
         return history(customer.Address());
       },
       Verdict::kRetryLater},
      {"kafka broker unreachable",
       [&] {
         auto consumer = base::kafka::Consumer::New({.brokers = closedAddr, .group = "g", .topic = "t"});
         // If the consumer cannot even be built, that construction error is what gets classified.
         if (!consumer.ok()) return consumer.status();
         // The poll gets at most 30 seconds. giveUp releases the timeout context once the poll
         // returns.
         auto [patience, giveUp] = base::WithTimeout(ctx, 30s);
         base::kafka::PollResult res = (*consumer)->Poll(patience);
         giveUp();
         // A poll with no errors yields OK, which the loop's ASSERT_FALSE then reports as a failed
         // case.
         return res.errors.empty() ? absl::OkStatus() : res.errors.front();
       },
       Verdict::kRetryLater, base::ErrorKind::kUnavailable},
      {"queued value that is not JSON", [&] { return model::Decode<model::Answer>("{").status(); }, Verdict::kNoRetry,
       base::ErrorKind::kBadData},
      {"queued value of the wrong shape", [&] { return model::Decode<model::Answer>(R"({"Id":"x"})").status(); },
       Verdict::kNoRetry, base::ErrorKind::kBadData},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE tags any failure below with the case name. ASSERT_FALSE stops the whole test at
    // the first case that unexpectedly succeeds.
    SCOPED_TRACE(c.name);
    absl::Status st = c.fail();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(base::Classify(st), c.want) << st;
    if (c.kind) {
      EXPECT_EQ(base::KindOf(st), c.kind) << st;
    }
  }
}

TEST(Classify, UntaggedStatusesByCode) {
  // An OK status is never a reason to retry.
  EXPECT_EQ(base::Classify(absl::OkStatus()), Verdict::kNoRetry);
  // These codes have no kind tag, so the code alone decides the verdict. Each one here means try
  // again later.
  for (auto st : {absl::CancelledError(), absl::DeadlineExceededError(""), absl::UnavailableError(""),
                  absl::ResourceExhaustedError(""), absl::AbortedError(""), absl::UnknownError("")}) {
    EXPECT_EQ(base::Classify(st), Verdict::kRetryLater) << st;
  }
  // These codes point at the request or the data, so they mean no retry.
  for (auto st : {absl::InvalidArgumentError(""), absl::NotFoundError(""), absl::OutOfRangeError(""),
                  absl::DataLossError(""), absl::FailedPreconditionError("")}) {
    EXPECT_EQ(base::Classify(st), Verdict::kNoRetry) << st;
  }
  // A tag wins over the code: a refusal keeps the work, bad data does not.
  EXPECT_EQ(base::Classify(base::WithKind(absl::InvalidArgumentError(""), base::ErrorKind::kRefused)),
            Verdict::kRetryLater);
  EXPECT_EQ(base::Classify(base::WithKind(absl::UnknownError(""), base::ErrorKind::kBadData)), Verdict::kNoRetry);
}

}  // namespace
