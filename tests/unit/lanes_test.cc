// The lanes of a queue scan, on their own: what a stop does to the entries
// handed over, and the grace of those in hand; the budget of the values in hand.
#include "service/answerwc/lanes.h"

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "gtest/gtest.h"
#include "service/answerwc/budget.h"
#include "service/answerwc/walk.h"
#include "service/answerwc/queue.h"

namespace {

// A stop while an entry is in hand and the only lane is busy: the waiting
// Submit gives up and leaves the entry with the caller, the entry in hand ends
// under a `work` context the stop did not touch, and nothing is put back.
TEST(Lanes, StopEndsTheWaitForALaneAndSparesTheEntryInHand) {
  auto [scan, stop] = base::WithCancel(base::Context::Background());
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<std::string> ran, putBack;
  bool workCutInHand = true;
  answerwc::Lanes lanes(
      scan, 1,
      [&](const base::Context& work, const answerwc::Entry& e) {
        started.set_value();
        released.wait();
        std::lock_guard lk(mu);
        ran.push_back(e.key);
        workCutInHand = work.Done();
      },
      [&](const answerwc::Entry& e) {
        std::lock_guard lk(mu);
        putBack.push_back(e.key);
      });

  answerwc::Entry a{"answer:a", "A"}, b{"answer:b", "B"};
  ASSERT_TRUE(lanes.Submit(a));
  std::thread stopper([&, stop = stop] {
    started.get_future().wait();
    stop();
  });
  EXPECT_FALSE(lanes.Submit(b));
  stopper.join();
  release.set_value();
  lanes.Finish();

  EXPECT_EQ(b.key, "answer:b");
  EXPECT_EQ(b.value, "B") << "a refused entry stays the caller's";
  EXPECT_EQ(ran, std::vector<std::string>{"answer:a"});
  EXPECT_FALSE(workCutInHand);
  EXPECT_TRUE(putBack.empty());
}

// An entry still in hand kStopGrace after the stop has its outside calls cut.
TEST(Lanes, AnEntryOutlastingTheGraceHasItsWorkCancelled) {
  auto [scan, stop] = base::WithCancel(base::Context::Background());
  std::promise<void> started;
  base::Clock::time_point cut;
  answerwc::Lanes lanes(
      scan, 2,
      [&](const base::Context& work, const answerwc::Entry&) {
        started.set_value();
        work.Wait();
        cut = base::Clock::now();
      },
      [](const answerwc::Entry&) {});
  answerwc::Entry e{"answer:1", "v"};
  ASSERT_TRUE(lanes.Submit(e));
  started.get_future().wait();
  const auto stoppedAt = base::Clock::now();
  stop();
  lanes.Finish();
  EXPECT_GE(cut - stoppedAt, answerwc::kStopGrace);
}

// The bytes of queue values in hand: a value that does not fit waits until
// enough are given back, one value always goes when none is held, and a stop
// ends the wait without taking anything.
TEST(ValueBudget, WaitsForRoomAndGivesWayToAStop) {
  answerwc::ValueBudget budget(100);
  EXPECT_EQ(budget.TakeFree(60), 60u);
  EXPECT_EQ(budget.TakeFree(60), 40u) << "only what is free";
  EXPECT_EQ(budget.TakeFree(1), 0u);
  budget.Give(40);

  auto scan = base::Context::Background();
  auto waiting = std::async(std::launch::async, [&] { return budget.Take(scan, 70); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  budget.Give(60);  // nothing held: the wait ends
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(budget.held(), 70u);
  EXPECT_TRUE(budget.Take(scan, 30));
  budget.Give(100);
  EXPECT_TRUE(budget.Take(scan, 500)) << "alone, a value longer than the capacity goes";

  auto [stopping, stop] = base::WithCancel(scan);
  auto stopped = std::async(std::launch::async, [&, ctx = stopping] { return budget.Take(ctx, 1); });
  stop();
  EXPECT_FALSE(stopped.get());
  EXPECT_EQ(budget.held(), 500u);
}

// The scan job ticks at its period; while notifications are live it walks
// the queue once per safety period, while they are not at every tick.
TEST(WalkSchedule, WalksEveryTickUnlessNotificationsAreLive) {
  using std::chrono::seconds;
  const base::Clock::time_point t0 = base::Clock::now();
  struct Tick {
    seconds at;
    bool live;
    bool walks;
  } ticks[] = {
      {seconds(0), true, true},      // the first tick walks
      {seconds(30), true, false},    // live: within the safety period
      {seconds(60), false, true},    // off: every tick walks
      {seconds(90), false, true},
      {seconds(120), true, false},   // live again: counted from the last walk
      {seconds(390), true, true},    // the safety period has passed
      {seconds(420), true, false},
  };
  answerwc::WalkSchedule schedule(std::chrono::minutes(5));
  const size_t q = schedule.Add(seconds(30));
  for (const Tick& t : ticks) {
    EXPECT_EQ(schedule.Due(q, t.live, t0 + t.at), t.walks ? std::vector<size_t>{q} : std::vector<size_t>{})
        << t.at.count() << " s";
  }
}

// Two queues' jobs tick on their own: a walk serves both whenever the other
// is due within a quarter of its period, so queues of equal periods share
// every walk, and one of a longer period keeps it.
TEST(WalkSchedule, QueuesDueTogetherShareOneWalk) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const base::Clock::time_point t0 = base::Clock::now();
  struct Tick {
    size_t queue;
    milliseconds at;
    bool live;
    std::vector<size_t> walked;
  };
  struct Case {
    const char* name;
    seconds periods[2];
    std::vector<Tick> ticks;
  } cases[] = {
      {"equal periods, notifications off: one walk a period",
       {seconds(30), seconds(30)},
       {{0, seconds(30), false, {0, 1}},
        {1, seconds(30) + milliseconds(5), false, {}},
        {0, seconds(60), false, {0, 1}},
        {1, seconds(60) + milliseconds(5), false, {}},
        // the other job ticks first
        {1, seconds(90) - milliseconds(5), false, {0, 1}},
        {0, seconds(90), false, {}}}},
      {"equal periods, notifications live: one walk a safety period",
       {seconds(30), seconds(30)},
       {{1, seconds(30), true, {0, 1}},
        {0, seconds(31), true, {}},
        {1, seconds(300), true, {}},
        {0, seconds(301), true, {}},
        {0, seconds(331), true, {0, 1}},
        {1, seconds(332), true, {}}}},
      {"a longer period is kept, notifications off",
       {seconds(30), seconds(60)},
       {{0, seconds(30), false, {0, 1}},
        {0, seconds(60), false, {0}},
        {1, seconds(61), false, {}},
        {0, seconds(90), false, {0, 1}},
        {0, seconds(120), false, {0}},
        {1, seconds(121), false, {}},
        {0, seconds(150), false, {0, 1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answerwc::WalkSchedule schedule(std::chrono::minutes(5));
    ASSERT_EQ(schedule.Add(c.periods[0]), 0u);
    ASSERT_EQ(schedule.Add(c.periods[1]), 1u);
    for (const Tick& t : c.ticks) {
      EXPECT_EQ(schedule.Due(t.queue, t.live, t0 + t.at), t.walked) << "queue " << t.queue << " at " << t.at.count();
    }
  }
}

}  // namespace
