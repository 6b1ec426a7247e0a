// The Redis client against a real server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/redis.h"
#include "tests/support/redis_server.h"

namespace {

// Redis busy for longer than the client's 3 s read time-out right after a
// claim pipeline went out: the server claims the entries all the same, so the
// client waits for the replies (and the values) rather than drop them.
TEST(RedisPipeline, TakenValuesSurviveAStallPastTheReadTimeout) {
  testsupport::RedisServer server;
  base::Redis redis(base::RedisOptions{.addr = server.Addr()});
  auto ctx = base::Context::Background();
  for (const char* k : {"answer:a", "answer:b", "answer:c"}) ASSERT_TRUE(server.Set(k, std::string("v-") + k));
  std::thread stall([&] {
    base::Redis other(base::RedisOptions{.addr = server.Addr(), .io_timeout = std::chrono::seconds(10)});
    auto r = other.Do(ctx, {"EVAL",
                            "local s = redis.call('TIME') local t0 = s[1] * 1000000 + s[2] "
                            "repeat local n = redis.call('TIME') until n[1] * 1000000 + n[2] - t0 > 4000000 "
                            "return 1",
                            "0"});
    EXPECT_TRUE(r.ok()) << r.status();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto replies = redis.Pipeline(ctx, {{"RENAMENX", "answer:a", "claim:a"},
                                      {"RENAMENX", "answer:b", "claim:b"},
                                      {"RENAMENX", "answer:c", "claim:c"},
                                      {"MGET", "claim:a", "claim:b", "claim:c"}});
  stall.join();
  ASSERT_EQ(replies.size(), 4u);
  for (const auto& r : replies) ASSERT_TRUE(r.ok()) << r.status();
  for (int i = 0; i < 3; i++) EXPECT_EQ(*base::MovedOf(replies[i]), base::Moved::kMoved);
  ASSERT_EQ(replies[3]->elements.size(), 3u);
  EXPECT_EQ(replies[3]->elements[2].str, "v-answer:c");
}

}  // namespace
