// Claiming queue entries (answerwc::Claims) against a real Redis server, over
// a link the test can break.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error_queue.h"
#include "base/redis.h"
#include "service/answerwc/claim.h"
#include "service/frame/reporter.h"
#include "tests/support/error_drain.h"
#include "tests/support/redis_server.h"
#include "tests/support/tcp_relay.h"

namespace {

// A claim pipeline whose replies are lost after the server ran it: the claim
// key of an entry released before is claimed again by that pipeline (its queue
// key was written again meanwhile), so it holds the new entry, which no later
// deletion of the released claims may take with it.
TEST(ClaimPipeline, LostRepliesDeleteNoEntryClaimedAgain) {
  testsupport::RedisServer server;
  testsupport::TcpRelay relay(std::stoi(server.Addr().substr(server.Addr().rfind(':') + 1)));
  base::Redis direct(base::RedisOptions{.addr = server.Addr()});
  base::Redis relayed(base::RedisOptions{.addr = "127.0.0.1:" + std::to_string(relay.port())});
  base::ErrorQueue errq;
  testsupport::ErrorDrain drain(errq);
  frame::Reporter reporter(errq, nullptr);
  answerwc::Instance instance(relayed);
  answerwc::Claims claims(relayed, instance, reporter, "claim failed");
  auto ctx = base::Context::Background();
  std::vector<std::string> taken;
  auto take = [&](answerwc::Entry e) { taken.push_back(e.value); };
  const std::string claimKey = instance.ClaimKey("answer:x", false);

  ASSERT_TRUE(server.Set("answer:x", "old"));
  ASSERT_TRUE(claims.Take(ctx, {"answer:x"}, take));
  ASSERT_EQ(taken, std::vector<std::string>{"old"});
  claims.Release(claimKey);
  ASSERT_TRUE(server.Set("answer:x", "new"));

  relay.DropReplies();
  std::thread cut([&] {
    // Once the server has claimed the new entry, the link goes down.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      auto v = direct.Get(ctx, claimKey);
      if (v.ok() && *v == "new") break;
    }
    relay.Cut();
  });
  EXPECT_FALSE(claims.Take(ctx, {"answer:x"}, take));
  cut.join();
  relay.Restore();
  claims.Flush();

  auto v = direct.Get(ctx, claimKey);
  ASSERT_TRUE(v.ok()) << v.status();
  EXPECT_EQ(*v, "new");
  EXPECT_EQ(drain.Errors().size(), 1u) << "the lost replies are reported once";
}

}  // namespace
