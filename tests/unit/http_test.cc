// What a "Retry-After" value asks a client to wait, and how a client keeps
// its connections.
#include "base/http.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/context.h"
#include "gtest/gtest.h"

namespace {

using namespace std::chrono_literals;

TEST(RetryAfter, SecondsOrHttpDate) {
  // Wed, 21 Oct 2015 07:28:00 GMT
  const auto now = std::chrono::system_clock::from_time_t(1445412480);
  struct Case {
    const char* value;
    std::optional<std::chrono::seconds> wait;
  };
  const Case cases[] = {
      {"120", 120s},
      {" 0 ", 0s},
      {"99999999999999999999999", std::chrono::seconds(int64_t{1} << 40)},  // kept from overflowing
      {"Wed, 21 Oct 2015 07:28:30 GMT", 30s},
      {"Wednesday, 21-Oct-15 07:28:30 GMT", 30s},
      {"Wed Oct 21 07:28:30 2015", 30s},
      {"Wed, 21 Oct 2015 07:27:00 GMT", 0s},  // passed already
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(base::ParseRetryAfter(c.value, now), c.wait);
  }
}

// Rounds of as many requests at once as the client keeps idle connections
// (the lanes of a scan mailing side by side) reuse the first round's
// connections: none is closed on its way back to the pool and opened again.
TEST(HttpClient, KeepsAConnectionForEachRequestAtOnce) {
  constexpr size_t kAtOnce = 12;
  std::mutex mu;
  std::condition_variable cv;
  size_t arrived = 0;
  std::set<int> ports;  // one client port per connection
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(2 * kAtOnce); };
  server.set_keep_alive_max_count(1000);
  // Nothing is closed for idling between rounds on a slow machine.
  server.set_keep_alive_timeout(60);
  server.Post("/send", [&](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lk(mu);
    ports.insert(req.remote_port);
    // Each request is answered once the whole round has arrived, so the round
    // holds kAtOnce connections at the same time.
    const size_t round = arrived++ / kAtOnce;
    cv.notify_all();
    // Bounded only so that a round that never fills fails the test instead of hanging it.
    cv.wait_for(lk, std::chrono::seconds(60), [&] { return arrived >= (round + 1) * kAtOnce; });
    res.status = 200;
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });

  auto client = std::make_unique<base::HttpClient>(base::HttpClientOptions{.max_idle = kAtOnce});
  const base::HttpRequest req{
      .method = "POST", .url = "http://127.0.0.1:" + std::to_string(port) + "/send", .body = "{}"};
  for (int round = 0; round < 3; round++) {
    std::vector<std::thread> calls;
    for (size_t i = 0; i < kAtOnce; i++) {
      calls.emplace_back([&] {
        auto resp = client->Do(base::Context::Background(), req);
        ASSERT_TRUE(resp.ok()) << resp.status();
        EXPECT_EQ(resp->status, 200);
      });
    }
    for (auto& t : calls) t.join();
  }
  client.reset();  // closes its connections, which the server's stop would wait out
  server.stop();
  serving.join();
  EXPECT_EQ(ports.size(), kAtOnce);
}

}  // namespace
