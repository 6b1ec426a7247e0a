// The frame's Kafka pieces against the mock broker over TCP and the real
// PostgreSQL: the consumer loop with a handler of the test's own, the
// consumer the workers build, and the step that applies a record once.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error_queue.h"
#include "base/kafka.h"
#include "common/dal/dal.h"
#include "common/model/time.h"
#include "service/frame/apply_once.h"
#include "service/frame/consumer.h"
#include "service/frame/reporter.h"
#include "tests/support/kafka_broker.h"
#include "tests/support/pgdb.h"

namespace {

using namespace std::chrono_literals;
using base::Context;
using frame::RecordOutcome;

constexpr char kTopic[] = "frame-topic";
constexpr char kGroup[] = "frame-group";

// A handler that keeps what the loop tells it. A record's value says what
// becomes of it: "retry:..." asks for it again the first time, "skip:..." is
// skipped, anything else is done.
class Handler final : public frame::RecordHandler {
 public:
  // Called while a record is handled, before its outcome is given.
  std::function<void(const base::kafka::Record&)> during;

  RecordOutcome Handle(const Context&, const base::kafka::Record& r) override {
    if (during) during(r);
    Add("handle " + r.value);
    if (r.value.starts_with("retry:")) {
      std::lock_guard lk(mu_);
      if (retried_.insert(r.value).second) return RecordOutcome::kRetryLater;
    }
    return r.value.starts_with("skip:") ? RecordOutcome::kSkip : RecordOutcome::kDone;
  }
  void ConsumerFailed(frame::ConsumerStep, const absl::Status& st) override { Add("failed " + st.ToString()); }
  void BeforeWait() override { Add("wait"); }
  void Ticked() override {
    std::lock_guard lk(mu_);
    if (!firstTick_) firstTick_ = base::Clock::now();
    events_.push_back("tick");
  }
  void Polled(const base::kafka::PollResult& res) override {
    Add("polled " + std::to_string(res.records.size()) + (res.errors.empty() ? "" : " " + res.String()));
  }
  void Retrying(const base::kafka::Record& r) override { Add("retrying " + r.value); }
  void Stopping() override { Add("stopping"); }
  void Stopped() override { Add("stopped"); }

  std::vector<std::string> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  // The events that start with `prefix`, in order.
  std::vector<std::string> Events(const std::string& prefix) {
    std::vector<std::string> out;
    for (std::string& e : Events()) {
      if (e.starts_with(prefix)) out.push_back(std::move(e));
    }
    return out;
  }
  std::optional<base::Clock::time_point> FirstTick() {
    std::lock_guard lk(mu_);
    return firstTick_;
  }

 private:
  void Add(std::string e) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
  }

  std::mutex mu_;
  std::vector<std::string> events_;
  std::set<std::string> retried_;
  std::optional<base::Clock::time_point> firstTick_;
};

class Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_.CreateTopic(kTopic);
    auto consumer = testsupport::NewGroupConsumer(broker_, kGroup, kTopic);
    testsupport::WaitForPosition(broker_, kTopic, *consumer);
    loop_ = std::make_unique<frame::ConsumerLoop>(std::move(consumer), period_, handler_);
  }
  // Polls once at a time until `n` records were handled; the one bound is
  // the test's patience, a minute.
  void PollUntilHandled(size_t n) {
    auto [patience, cancel] = base::WithTimeout(Context::Background(), 60s);
    while (handler_.Events("handle ").size() < n && !patience.Done()) loop_->PollOnce(patience);
    EXPECT_FALSE(patience.Done()) << n << " records were not handled within a minute";
    cancel();
  }
  // What a new member of the group reads first: records not stored as handled
  // by the loop's consumer, or else `next`, produced now.
  std::string FirstReadByTheNextMember(const std::string& next) {
    EXPECT_TRUE(loop_->consumer().Close().ok());
    broker_.Produce(kTopic, next);
    auto member = testsupport::NewGroupConsumer(broker_, kGroup, kTopic);
    auto [patience, cancel] = base::WithTimeout(Context::Background(), 60s);
    std::string first;
    while (first.empty() && !patience.Done()) {
      auto res = member->Poll(patience);
      if (!res.records.empty()) first = res.records.front().value;
    }
    cancel();
    EXPECT_TRUE(member->Close().ok());
    return first;
  }

  std::chrono::nanoseconds period_ = 200ms;
  testsupport::TestBroker broker_;
  Handler handler_;
  std::unique_ptr<frame::ConsumerLoop> loop_;
};

// A loop without a period.
class ContinuousLoop : public Loop {
 protected:
  ContinuousLoop() { period_ = std::chrono::nanoseconds::zero(); }
};

// Records are handled in order; a record to be retried comes again with the
// rest of its partition, which waits for it; done and skipped ones are stored
// as handled, so the group goes on after them.
TEST_F(Loop, RecordsInOrderARetriedOneHoldsItsPartitionBack) {
  for (const char* v : {"a", "retry:b", "skip:c", "d"}) broker_.Produce(kTopic, v);
  PollUntilHandled(5);
  EXPECT_EQ(handler_.Events("handle "),
            (std::vector<std::string>{"handle a", "handle retry:b", "handle retry:b", "handle skip:c", "handle d"}));
  EXPECT_EQ(handler_.Events("retrying "), (std::vector<std::string>{"retrying retry:b"}));
  EXPECT_TRUE(handler_.Events("failed ").empty());
  EXPECT_EQ(FirstReadByTheNextMember("e"), "e");
}

// A stop while a record is handled: that record is finished, the ones behind
// it in the batch are not handled but rewound to, for the next poll.
TEST_F(Loop, StopInTheMiddleOfABatchLeavesTheRestForTheNextPoll) {
  for (const char* v : {"a", "b", "c"}) broker_.Produce(kTopic, v);
  auto [patience, giveUp] = base::WithTimeout(Context::Background(), 60s);
  auto [stopping, stop] = base::WithCancel(patience);
  handler_.during = [stop = stop](const base::kafka::Record&) { stop(); };
  while (handler_.Events("handle ").empty() && !stopping.Done()) loop_->PollOnce(stopping);
  handler_.during = nullptr;
  giveUp();
  EXPECT_EQ(handler_.Events("handle "), (std::vector<std::string>{"handle a"}));
  PollUntilHandled(3);
  EXPECT_EQ(handler_.Events("handle "), (std::vector<std::string>{"handle a", "handle b", "handle c"}));
  EXPECT_TRUE(handler_.Events("retrying ").empty());
  EXPECT_EQ(FirstReadByTheNextMember("d"), "d");
}

// Start polls once per period, the first time one period after it began, and
// tells the worker around each wait and poll; a stop ends the poll under way
// and closes the consumer.
TEST_F(Loop, StartPollsEachPeriodUntilTheStop) {
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  const auto started = base::Clock::now();
  std::thread run([&, ctx = ctx] { loop_->Start(ctx); });
  auto [patience, giveUp] = base::WithTimeout(Context::Background(), 60s);
  auto until = [&, patience = patience](const std::string& prefix, size_t n) {
    while (handler_.Events(prefix).size() < n && !patience.WaitFor(10ms)) {
    }
  };
  until("tick", 1);  // the first poll is under way: it waits for a record
  broker_.Produce(kTopic, "x");
  until("handle ", 1);
  until("tick", 2);  // the next period's poll is under way
  giveUp();
  cancel();
  run.join();

  ASSERT_TRUE(handler_.FirstTick().has_value());
  EXPECT_GE(*handler_.FirstTick() - started, 200ms);
  EXPECT_EQ(handler_.Events(), (std::vector<std::string>{"wait", "tick", "polled 1", "handle x", "wait", "tick",
                                                         "polled 0", "wait", "stopping", "stopped"}));
}

// Without a period the loop polls one poll after another, from its start:
// records are handled as they come, and the polls that brought nothing tell
// the worker nothing (no line per idle second).
TEST_F(ContinuousLoop, HandlesRecordsAsTheyComeAndSaysNothingWhileIdle) {
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  std::thread run([&, ctx = ctx] { loop_->Start(ctx); });
  auto [patience, giveUp] = base::WithTimeout(Context::Background(), 60s);
  auto until = [&, patience = patience](const std::string& prefix, size_t n) {
    while (handler_.Events(prefix).size() < n && !patience.WaitFor(10ms)) {
    }
  };
  broker_.Produce(kTopic, "x");
  until("handle ", 1);
  // Idle polls come and go (each waits about a second at most) until the next record.
  const auto idleFrom = loop_->consumer().LastActive();
  while (loop_->consumer().LastActive() < idleFrom + 1500ms && !patience.WaitFor(10ms)) {
  }
  broker_.Produce(kTopic, "y");
  until("handle ", 2);
  EXPECT_FALSE(patience.Done());
  giveUp();
  cancel();
  run.join();
  EXPECT_EQ(handler_.Events(), (std::vector<std::string>{"wait", "tick", "polled 1", "handle x", "wait", "tick",
                                                         "polled 1", "handle y", "wait", "stopping", "stopped"}));
}

class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = dal::New(ctx_, db_.URL(), nullptr);
    ASSERT_TRUE(d.ok()) << d.status();
    dal_ = *std::move(d);
    ASSERT_TRUE(dal_->Offsets().EnsureTable(ctx_).ok());
    account_ = db_.Insert("account", {{"user_id", "buyer"}});
  }
  std::string Rows() { return db_.One("SELECT count(*) FROM privileges"); }

  Context ctx_ = Context::Background();
  testsupport::TestDB db_;
  std::unique_ptr<dal::DAL> dal_;
  std::string account_;
};

// What a record changes is written once, with its claim, whatever comes again;
// a failure rolls both back, so the record is applied at its next try.
TEST_F(Records, ApplyOnceWritesARecordOnce) {
  using repository::account::AccountRepository;
  struct Step {
    const char* name;
    std::optional<int64_t> offset;  // none: not read from the consumer
    bool fails;
    absl::StatusCode code;
    frame::Applied applied;
    const char* rows;
  } steps[] = {
      {"first time", 5, false, absl::StatusCode::kOk, frame::Applied::kNow, "1"},
      {"the same record again", 5, false, absl::StatusCode::kOk, frame::Applied::kBefore, "1"},
      {"an earlier record", 4, false, absl::StatusCode::kOk, frame::Applied::kBefore, "1"},
      {"the next record, failing", 6, true, absl::StatusCode::kInternal, frame::Applied::kNow, "1"},
      {"the next record again", 6, false, absl::StatusCode::kOk, frame::Applied::kNow, "2"},
      {"no record", std::nullopt, false, absl::StatusCode::kOk, frame::Applied::kNow, "3"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    std::optional<frame::Position> from;
    if (s.offset) from = frame::PositionOf(kGroup, {.topic = kTopic, .partition = 0, .offset = *s.offset});
    auto applied = frame::ApplyOnce(ctx_, dal_->Accounts(), from, {.apply = [&](AccountRepository& tx) {
                                      absl::Status st = tx.InsertPrivilege(ctx_, "quizCnt", "n", 1,
                                                                           model::Time::Now(), model::AccountId(account_));
                                      if (st.ok() && s.fails) return absl::InternalError("refused");
                                      return st;
                                    }});
    EXPECT_EQ(applied.status().code(), s.code) << applied.status();
    if (applied.ok()) {
      EXPECT_EQ(*applied, s.applied);
    }
    EXPECT_EQ(Rows(), s.rows);
  }
}

// The consumer a worker builds starts its partitions past what the offsets
// hold as applied, and stores where a partition the group never read starts.
TEST_F(Records, NewConsumerStartsWhereTheOffsetsSay) {
  base::ErrorQueue errq;
  frame::Reporter reporter(errq, nullptr);
  testsupport::TestBroker broker;
  broker.CreateTopic(kTopic);
  broker.CreateTopic("never-read");
  for (const char* v : {"r0", "r1", "r2"}) broker.Produce(kTopic, v);
  ASSERT_TRUE(dal_->Offsets().Store(ctx_, kGroup, kTopic, 0, std::nullopt, 2).ok());

  auto consumer = frame::NewConsumer({.brokers = broker.bootstrap(),
                                      .group = kGroup,
                                      .topic = kTopic,
                                      .settings = testsupport::ShortSession(),
                                      .name = frame::kTariffConsumer},
                                     dal_->Offsets(), reporter);
  ASSERT_TRUE(consumer.ok()) << consumer.status();
  auto [patience, cancel] = base::WithTimeout(ctx_, 60s);
  std::vector<base::kafka::Record> got;
  while (got.empty() && !patience.Done()) got = (*consumer)->Poll(patience).records;
  cancel();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().value, "r2");
  EXPECT_EQ(got.front().offset, 2);
  EXPECT_TRUE((*consumer)->Close().ok());

  auto fresh = frame::NewConsumer({.brokers = broker.bootstrap(),
                                   .group = kGroup,
                                   .topic = "never-read",
                                   .settings = testsupport::ShortSession(),
                                   .name = frame::kTariffConsumer},
                                  dal_->Offsets(), reporter);
  ASSERT_TRUE(fresh.ok()) << fresh.status();
  testsupport::WaitAssigned(**fresh);
  auto stored = dal_->Offsets().Stored(ctx_, kGroup, "never-read");
  ASSERT_TRUE(stored.ok()) << stored.status();
  EXPECT_EQ(stored->count(0), 1u);
  EXPECT_TRUE((*fresh)->Close().ok());
}

}  // namespace
