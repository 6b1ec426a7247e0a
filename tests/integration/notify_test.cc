// The keyspace notifications that wake the queue workers (answerwc::
// QueueNotifications), against a Redis server of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "base/context.h"
#include "base/error_queue.h"
#include "base/redis.h"
#include "service/answerwc/notify.h"
#include "service/frame/reporter.h"
#include "tests/support/redis_server.h"

namespace {

using namespace std::chrono_literals;

constexpr char kAccount[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
// How long the test waits for what the server and the listener do: ample on a busy machine.
constexpr auto kPatience = 60s;

// Waits until `done` holds, at most kPatience; false when it never did.
template <class F>
bool Until(F done) {
  for (auto until = std::chrono::steady_clock::now() + kPatience; !done();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(KeyspaceFlags, MissingOnesAreAddedToThoseSet) {
  struct Case {
    std::string current, missing;
  };
  for (const Case& c : std::vector<Case>{
           {"", "K$g"},
           {"Ex", "K$g"},      // expiry events on keyevent channels: kept, ours added
           {"K$", "g"},
           {"gK$", ""},
           {"AE", "K"},        // "A" holds "$" and "g"
           {"AKE", ""},
           {"$gKE", ""},
       }) {
    EXPECT_EQ(answerwc::MissingKeyspaceFlags(c.current), c.missing) << c.current;
  }

  testsupport::RedisServer server;
  base::Redis redis(base::RedisOptions{.addr = server.Addr()});
  auto ctx = base::Context::Background();
  ASSERT_TRUE(redis.Do(ctx, {"CONFIG", "SET", "notify-keyspace-events", "Ex"}).ok());
  ASSERT_TRUE(answerwc::EnsureKeyspaceEvents(ctx, redis).ok());
  auto now = redis.Do(ctx, {"CONFIG", "GET", "notify-keyspace-events"});
  ASSERT_TRUE(now.ok()) << now.status();
  ASSERT_EQ(now->elements.size(), 2u);
  for (char f : std::string("ExK$g")) EXPECT_NE(now->elements[1].str.find(f), std::string::npos) << now->elements[1].str;
}

// Only a write of a queue key and a lead moved back from parking wake a
// worker; a claim, a claim renamed back (an entry kept for the next scan) and
// the service's other keys do not.
// A run of notified keys asks for more while they keep coming: a wait that
// sees none gives none (the run ends), keys added meanwhile are given once,
// and a stop gives none at once.
TEST(Waiting, MoreKeysWithinAWait) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  answerwc::Waiting w(ctx);
  EXPECT_TRUE(w.TakeWithin(std::chrono::milliseconds(5)).empty());
  std::vector<std::string> keys{"answer:1", "answer:2", "answer:1"};
  w.Add(keys);
  EXPECT_EQ(w.TakeWithin(std::chrono::milliseconds(5)), (std::vector<std::string>{"answer:1", "answer:2"}));
  std::thread later([&w] {
    std::vector<std::string> more{"answer:3"};
    w.Add(more);
  });
  // Patience for the other thread; the keys come as soon as it added them.
  EXPECT_EQ(w.TakeWithin(std::chrono::seconds(60)), (std::vector<std::string>{"answer:3"}));
  later.join();
  cancel();
  EXPECT_TRUE(w.TakeWithin(std::chrono::seconds(60)).empty());
}

TEST(QueueNotifications, WakeOnWritesAndUnparkingOnly) {
  testsupport::RedisServer server;
  base::Redis redis(base::RedisOptions{.addr = server.Addr()});
  auto ctx = base::Context::Background();
  const std::string parked = std::string(kAccount) + ":answer:parked";
  for (const std::string key : {"answer:claimed", "zarvo-claim:i1:answer:kept", parked.c_str()}) {
    ASSERT_TRUE(redis.Set(ctx, key, "{}").ok());
  }

  base::ErrorQueue errq;
  frame::Reporter reporter(errq, nullptr);
  absl::Mutex mu;
  std::multiset<std::string> woke;
  auto collect = [&](const base::Context&, const std::vector<std::string>& keys, const answerwc::MoreKeys&) {
    absl::MutexLock lock(&mu);
    woke.insert(keys.begin(), keys.end());
  };
  answerwc::QueueNotifications notifications(
      redis, 0, reporter,
      {{.prefix = "answer:", .parked = true, .take = collect}, {.prefix = "toRespondent:", .take = collect}});
  auto [run, stop] = base::WithCancel(ctx);
  std::thread listening([&, run = run] { notifications.Start(run); });
  // Subscribed: the queue keys of both queues and the parked leads.
  const bool subscribed = Until([&] {
    auto n = redis.Do(ctx, {"PUBSUB", "NUMPAT"});
    return n.ok() && n->integer == 3;
  });
  if (!subscribed) {
    stop();
    listening.join();
    FAIL() << "never subscribed";
  }

  const std::vector<std::vector<std::string>> writes = {
      {"RENAMENX", "answer:claimed", "zarvo-claim:i1:answer:claimed"},  // claimed
      {"RENAMENX", "zarvo-claim:i1:answer:kept", "answer:kept"},        // put back
      {"SET", "dead:answer:x", "{}"},
      {"SET", "zarvo-delivered:answer:x", "{}"},
      {"APPEND", "answer:kept", " "},
      {"RENAMENX", parked, "answer:parked"},  // a purchase moved it back
      {"SET", "toRespondent:copy", "{}"},
      {"SET", "answer:new", "{}"},
  };
  for (const auto& r : redis.Pipeline(ctx, writes)) ASSERT_TRUE(r.ok()) << r.status();
  // The notifications come in the order of the writes: once the last ones are
  // in, every earlier one is.
  auto arrived = [&] {
    absl::MutexLock lock(&mu);
    return woke.contains("answer:new") && woke.contains("toRespondent:copy");
  };
  const bool in = Until(arrived);
  stop();
  listening.join();
  ASSERT_TRUE(in);
  EXPECT_EQ(woke, (std::multiset<std::string>{"answer:new", "answer:parked", "toRespondent:copy"}));
}

}  // namespace
