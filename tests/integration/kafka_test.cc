// The group consumer against the mock broker over TCP.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/kafka.h"
#include "tests/support/kafka_broker.h"

namespace {

using namespace std::chrono_literals;
using base::kafka::Consumer;
using base::kafka::Record;

// Consumers with a short session, so that a group whose member left rebalances quickly.
using testsupport::NewGroupConsumer;

// Polls until `n` records came or a minute passed.
std::vector<Record> PollN(Consumer& c, size_t n) {
  std::vector<Record> out;
  auto [patience, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  while (out.size() < n && !patience.Done()) {
    auto res = c.Poll(patience);
    out.insert(out.end(), res.records.begin(), res.records.end());
  }
  cancel();
  return out;
}

std::vector<std::string> Values(const std::vector<Record>& rs) {
  std::vector<std::string> v;
  for (const auto& r : rs) v.push_back(r.value);
  return v;
}

TEST(KafkaConsumer, RecordsAfterAssignmentInOrderAndOnlyHandledOnesCommitted) {
  testsupport::TestBroker broker;
  broker.CreateTopic("t1");
  auto c = NewGroupConsumer(broker, "g1", "t1");
  testsupport::WaitForPosition(broker, "t1", *c);
  for (const char* v : {"a", "b", "c"}) broker.Produce("t1", v);

  auto got = PollN(*c, 3);
  ASSERT_EQ(Values(got), (std::vector<std::string>{"a", "b", "c"}));
  // Only "a" was handled: a stop now must not commit past "b".
  ASSERT_TRUE(c->MarkHandled(got[0]).ok());
  ASSERT_TRUE(c->Close().ok());

  auto again = NewGroupConsumer(broker, "g1", "t1");
  auto rest = PollN(*again, 2);
  EXPECT_EQ(Values(rest), (std::vector<std::string>{"b", "c"}));
}

TEST(KafkaConsumer, RewoundRecordComesAgainWithTheRestOfItsPartition) {
  testsupport::TestBroker broker;
  broker.CreateTopic("t2");
  auto c = NewGroupConsumer(broker, "g2", "t2");
  testsupport::WaitForPosition(broker, "t2", *c);
  for (const char* v : {"a", "b", "c"}) broker.Produce("t2", v);

  auto got = PollN(*c, 3);
  ASSERT_EQ(got.size(), 3u);
  ASSERT_TRUE(c->MarkHandled(got[0]).ok());
  ASSERT_TRUE(c->Rewind(got[1]).ok());
  EXPECT_TRUE(c->Rewound(got[2]));

  auto again = PollN(*c, 2);
  EXPECT_EQ(Values(again), (std::vector<std::string>{"b", "c"}));
  EXPECT_FALSE(c->Rewound(again[0]));
}

TEST(KafkaConsumer, OnePollTakesRecordsProducedTogether) {
  testsupport::TestBroker broker;
  broker.CreateTopic("t4");
  auto c = NewGroupConsumer(broker, "g4", "t4");
  testsupport::WaitForPosition(broker, "t4", *c);
  std::thread producer([&] {
    for (const char* v : {"a", "b", "c"}) broker.Produce("t4", v);
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  auto res = c->Poll(ctx);
  cancel();
  producer.join();
  EXPECT_EQ(Values(res.records), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(KafkaConsumer, WaitingPollEndsPromptlyWhenCancelled) {
  testsupport::TestBroker broker;
  broker.CreateTopic("t3");
  auto c = NewGroupConsumer(broker, "g3", "t3");
  testsupport::WaitForPosition(broker, "t3", *c);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  const auto started = base::Clock::now();
  std::thread stopper([&, cancel = cancel] {
    // Once the poll below shows a slice of its wait.
    for (auto until = started + 60s; c->LastActive() <= started && base::Clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    cancel();
  });
  auto res = c->Poll(ctx);  // nothing produced: waits until cancelled
  stopper.join();
  EXPECT_TRUE(res.records.empty());
  EXPECT_TRUE(ctx.Done());
}

// The broker gone while handled records wait for their commit: closing the
// consumer (as a stop does) is bounded and leaves the records for a later run.
TEST(KafkaConsumer, CloseIsBoundedWhenTheBrokerIsGone) {
  testsupport::TestBroker broker;
  broker.CreateTopic("t5");
  auto c = NewGroupConsumer(broker, "g5", "t5");
  testsupport::WaitForPosition(broker, "t5", *c);
  broker.Produce("t5", "a");
  auto got = PollN(*c, 1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(c->MarkHandled(got[0]).ok());
  broker.SetDown(true);
  auto start = std::chrono::steady_clock::now();
  absl::Status st = c->Close();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 6s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_NE(st.message().find("did not answer within 4 s"), std::string::npos) << st;
  c.reset();
  broker.SetDown(false);
}

// The broker gone for good while partitions are assigned: the session runs
// out and the partitions are taken away inside a poll. That poll, and a stop
// right after it, stay within the service's 10 s stop budget.
TEST(KafkaConsumer, StopStaysBoundedWhenTheBrokerIsGoneDuringARebalance) {
  testsupport::TestBroker broker;
  broker.CreateTopic("t6");
  auto c = NewGroupConsumer(broker, "g6", "t6");
  testsupport::WaitForPosition(broker, "t6", *c);
  broker.Produce("t6", "a");
  auto got = PollN(*c, 1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(c->MarkHandled(got[0]).ok());
  broker.SetDown(true);
  // Polls as the loop does until the session (6 s) has run out and the
  // partitions are gone.
  auto [patience, cancel] = base::WithTimeout(base::Context::Background(), 120s);
  while (!c->Assignment().empty() && !patience.Done()) (void)c->Poll(patience);
  cancel();
  EXPECT_TRUE(c->Assignment().empty()) << "the partitions were never taken away";
  // A stop: one more poll cancelled at once, then the close.
  auto [stopped, stop] = base::WithCancel(base::Context::Background());
  stop();
  auto start = std::chrono::steady_clock::now();
  (void)c->Poll(stopped);
  (void)c->Close();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 10s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  c.reset();
  broker.SetDown(false);
}

TEST(KafkaConsumer, RejectsBadSettings) {
  auto c = Consumer::New({.brokers = "127.0.0.1:1", .group = "g", .topic = "t",
                          .settings = {{"no.such.setting", "1"}}});
  EXPECT_FALSE(c.ok());
  EXPECT_NE(c.status().message().find("no.such.setting"), std::string::npos);
}

}  // namespace
