// The owner's components: started in order, stopped in reverse, each stop
// bounded by the shutdown's deadline.
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "service/frame/component.h"
#include "service/frame/parts.h"

namespace {

using namespace std::chrono_literals;

// The names of the components in the order their stops ran.
struct StopLog {
  std::mutex mu;
  std::vector<std::string> names;
  void Add(const std::string& name) {
    std::lock_guard lk(mu);
    names.push_back(name);
  }
};

std::unique_ptr<frame::Component> Releasing(StopLog& log, std::string name, absl::Status st = absl::OkStatus()) {
  return std::make_unique<frame::Resource>(name, [&log, name, st](const base::Context&) {
    log.Add(name);
    return st;
  });
}

TEST(Components, StopInReverseEveryOneFirstError) {
  StopLog log;
  frame::Components parts;
  const auto ctx = base::Context::Background();
  ASSERT_TRUE(parts.Start(ctx, Releasing(log, "pool", absl::InternalError("first started"))).ok());
  ASSERT_TRUE(parts.Start(ctx, Releasing(log, "client", absl::UnavailableError("later started"))).ok());
  // A loop that runs until it is stopped.
  std::promise<void> running;
  ASSERT_TRUE(parts
                  .Start(ctx, std::make_unique<frame::LoopTask>("worker",
                                                                [&](const base::Context& c) {
                                                                  running.set_value();
                                                                  c.Wait();
                                                                  log.Add("worker");
                                                                }))
                  .ok());
  running.get_future().wait();

  absl::Status st = parts.Stop(ctx);
  EXPECT_EQ(log.names, (std::vector<std::string>{"worker", "client", "pool"}));
  // The first failure in the order of the stops.
  EXPECT_TRUE(absl::IsUnavailable(st)) << st;
  EXPECT_FALSE(frame::Overran(st));
  EXPECT_TRUE(parts.Stop(ctx).ok()) << "nothing is stopped twice";
}

// A loop cancelled by its owner's context ends; Stop then only joins it.
TEST(Components, LoopEndsWithTheContextOfItsStart) {
  auto [run, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<bool> ended = false;
  frame::LoopTask task("worker", [&](const base::Context& c) {
    c.Wait();
    ended = true;
  });
  ASSERT_TRUE(task.Start(run).ok());
  cancel();
  EXPECT_TRUE(task.Stop(base::Context::Background()).ok());
  EXPECT_TRUE(ended);
}

// A loop still busy at the deadline is left running, named in the error, and
// what was started before it is not released: the loop may still use it.
TEST(Components, StopThatOverrunsTheDeadlineReleasesNothingBeforeIt) {
  StopLog log;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto done = std::make_shared<std::promise<void>>();
  {
    auto parts = std::make_unique<frame::Components>();
    const auto ctx = base::Context::Background();
    ASSERT_TRUE(parts->Start(ctx, Releasing(log, "pool")).ok());
    ASSERT_TRUE(parts
                    ->Start(ctx, std::make_unique<frame::LoopTask>("stuck",
                                                                   [released, done](const base::Context&) {
                                                                     released.wait();  // deaf to cancellation
                                                                     done->set_value();
                                                                   }))
                    .ok());
    auto [deadline, cancel] = base::WithTimeout(ctx, 50ms);
    absl::Status st = parts->Stop(deadline);
    cancel();
    EXPECT_TRUE(frame::Overran(st)) << st;
    EXPECT_TRUE(absl::IsDeadlineExceeded(st)) << st;
    EXPECT_NE(st.message().find("stuck"), std::string::npos) << st;
    EXPECT_TRUE(log.names.empty()) << "the pool was released under a running loop";
    // The owner of an overrun ends the process without destroying its parts;
    // here the loop is let go and has ended before they are.
    release.set_value();
    done->get_future().wait();
  }
}

// A part a row gives is reached by the rows after it that declare it; a row
// whose part no earlier row gave, or that did not give what it declared,
// stops the start with its name and the part's.
TEST(Parts, RowsReachWhatEarlierRowsGive) {
  struct Pool {};
  struct Client {};
  frame::Parts parts;
  const auto needsClient = frame::Needs::Of<Client>();
  const auto givesPool = frame::Gives::Of<Pool>();
  const auto givesClient = frame::Gives::Of<Client>();

  // Out of order: the client is needed before any row gave it.
  frame::Needs early("worker", parts, needsClient);
  absl::Status st = early.Missing();
  EXPECT_TRUE(absl::IsInternal(st)) << st;
  EXPECT_NE(st.message().find("component worker needs"), std::string::npos) << st;

  frame::Gives pool("pool", parts, givesPool);
  pool.Give(std::make_shared<Pool>());
  EXPECT_TRUE(pool.Missing().ok());
  frame::Gives client("client", parts, givesClient);
  EXPECT_NE(client.Missing().message().find("component client did not give"), std::string::npos);
  auto made = std::make_shared<Client>();
  client.Give(made);

  frame::Needs worker("worker", parts, needsClient);
  EXPECT_TRUE(worker.Missing().ok());
  EXPECT_EQ(&worker.Get<Client>(), made.get());
  EXPECT_EQ(worker.Shared<Client>(), made);
}

// Parts go in the reverse order they were given: a part given later may hold
// one given before.
TEST(Parts, ReleasedLastGivenFirst) {
  StopLog log;
  struct Noted {
    StopLog& log;
    std::string name;
    ~Noted() { log.Add(name); }
  };
  struct First : Noted {};
  struct Second : Noted {};
  {
    frame::Parts parts;
    parts.Give(std::make_shared<First>(First{{log, "first"}}));
    parts.Give(std::make_shared<Second>(Second{{log, "second"}}));
    log.names.clear();  // the temporaries' copies
  }
  EXPECT_EQ(log.names, (std::vector<std::string>{"second", "first"}));
}

}  // namespace
