// CustomersClient against the local customer service stand-in.
#include "customer/customer_clients.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "base/errors.h"
#include "service.pb.h"
#include "tests/support/customer_standin.h"

namespace {

using namespace std::chrono_literals;
using customer_clients::InsertHistoryDeps;
using testsupport::CustomerStandin;

// Polls until no connection of this process to the port is left (closing a
// channel finishes in gRPC's background threads); false after 30 s.
bool NoConnectionLeft(int port) {
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until;) {
    if (testsupport::OpenConnectionsTo(port) == 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

using customer_clients::kCallFailed;
using customer_clients::kConnectFailed;

// The record a failure carries for its caller's report: `message` with the
// error, and the further fields.
void ExpectRecord(const absl::Status& st, const char* message,
                  std::vector<std::pair<std::string, std::string>> fields = {}) {
  auto record = base::RecordOf(st);
  ASSERT_TRUE(record.has_value()) << st;
  EXPECT_EQ(record->message, message);
  EXPECT_TRUE(record->withError);
  EXPECT_EQ(record->fields, fields);
}

TEST(CustomersClient, SendsFieldsAndLeavesEmptyOnesOut) {
  CustomerStandin svc;
  auto client = customer_clients::NewCustomersClient({svc.Address()});

  const std::vector<InsertHistoryDeps> cases = {
      {"user-1", "quizCnt privilege has expired, it was created at 1700000000",
       "privilege_expired"},
      {"user-2", "", ""},
      {"", "only a comment", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(client->InsertHistory(base::Context::Background(), c).ok()) << c.UserID;
  }

  auto got = svc.Received();
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].UserID, cases[i].UserID);
    EXPECT_EQ(got[i].Comment, cases[i].Comment);
    EXPECT_EQ(got[i].Key, cases[i].Key);
    EXPECT_EQ(got[i].RawDetails, "");
    // proto3 leaves empty strings out: the wire bytes are exactly the set fields.
    customer::History want;
    want.set_userid(cases[i].UserID);
    want.set_comment(cases[i].Comment);
    want.set_key(cases[i].Key);
    EXPECT_EQ(got[i].raw, want.SerializeAsString());
  }
  // Each call came over a connection of its own, and none is left open.
  EXPECT_NE(got[0].peer, got[1].peer);
  EXPECT_NE(got[1].peer, got[2].peer);
  EXPECT_TRUE(NoConnectionLeft(svc.Port()));
}

// The lead worker and the expiry worker share one client.
TEST(CustomersClient, TwoThreadsShareOneClient) {
  CustomerStandin svc;
  auto client = customer_clients::NewCustomersClient({svc.Address()});
  constexpr int kPerThread = 5;
  auto writer = [&](const std::string& user) {
    for (int i = 0; i < kPerThread; ++i) {
      EXPECT_TRUE(client
                      ->InsertHistory(base::Context::Background(),
                                      {user, std::to_string(i), "privilege_expired"})
                      .ok());
    }
  };
  std::thread a(writer, "user-a"), b(writer, "user-b");
  a.join();
  b.join();
  std::map<std::string, int> per_user;
  for (const auto& r : svc.Received()) per_user[r.UserID]++;
  EXPECT_EQ(per_user, (std::map<std::string, int>{{"user-a", kPerThread}, {"user-b", kPerThread}}));
  EXPECT_TRUE(NoConnectionLeft(svc.Port()));
}

TEST(CustomersClient, FailureIsReturnedAsItCameWithTheRecordToLog) {
  struct Case {
    const char* name;
    bool down;
    absl::StatusCode code;  // the stand-in answers with it and the client returns it
    const char* message;    // the error text; nullptr: any
    const char* target;     // nullptr: the stand-in's address
    const char* record;     // the record it carries for the caller's report
  };
  const Case cases[] = {
      {"service down", true, absl::StatusCode::kUnavailable, nullptr, nullptr, kCallFailed},
      {"service refuses", false, absl::StatusCode::kPermissionDenied, "user is blocked", nullptr,
       kCallFailed},
      {"service fails", false, absl::StatusCode::kInternal, "database is gone", nullptr,
       kCallFailed},
      {"unusable target", false, absl::StatusCode::kInvalidArgument,
       "cannot open a connection to target \"\"", "", kConnectFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CustomerStandin svc;
    if (c.down) {
      svc.Stop();
    } else if (c.target == nullptr) {
      svc.FailWith(c.code, c.message);
    }
    std::string target = c.target != nullptr ? c.target : svc.Address();
    auto client = customer_clients::NewCustomersClient({target});

    absl::Status st = client->InsertHistory(base::Context::Background(),
                                            {"user-1", "comment", "privilege_expired"});
    EXPECT_EQ(st.code(), c.code) << st;
    if (c.message != nullptr) {
      EXPECT_EQ(std::string(st.message()), c.message);
    } else {
      EXPECT_FALSE(st.message().empty());
    }

    if (c.record == kConnectFailed) {
      ExpectRecord(st, c.record, {{"customer host", target}});
    } else {
      ExpectRecord(st, c.record);
    }
    EXPECT_TRUE(NoConnectionLeft(svc.Port()));
  }
}

TEST(CustomersClient, SilentPeerEndsWithTheCallersContext) {
  CustomerStandin svc;
  svc.Hold();
  auto client = customer_clients::NewCustomersClient({svc.Address()});
  const InsertHistoryDeps deps{"user-1", "comment", "privilege_expired"};

  // The caller's deadline ends the call long before the client's own bound.
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
    auto start = std::chrono::steady_clock::now();
    absl::Status st = client->InsertHistory(ctx, deps);
    EXPECT_TRUE(absl::IsDeadlineExceeded(st)) << st;
    ExpectRecord(st, kCallFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, customer_clients::kCallTimeout / 2);
    cancel();
  }
  // Cancelling the caller's context ends a call that is waiting for its answer.
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread canceller([&svc, cancel = cancel] {
      if (svc.WaitReceived(2, 30s)) cancel();
    });
    absl::Status st = client->InsertHistory(ctx, deps);
    canceller.join();
    EXPECT_TRUE(absl::IsCancelled(st)) << st;
    ExpectRecord(st, kCallFailed);
    cancel();
  }
  // Already cancelled: fails at once.
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    absl::Status st = client->InsertHistory(ctx, deps);
    EXPECT_TRUE(absl::IsCancelled(st)) << st;
    ExpectRecord(st, kCallFailed);
  }
  EXPECT_TRUE(NoConnectionLeft(svc.Port()));
}

}  // namespace
