#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/diag.h"
#include "base/error_queue.h"
#include "base/errors.h"
#include "base/gotime.h"
#include "base/kafka_lag.h"
#include "base/logger.h"
#include "base/ticker.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "tests/support/stdout_capture.h"

namespace {

using namespace std::chrono_literals;

TEST(GoText, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1500ms, "1.5s"},
      {29min + 59500ms, "29m59.5s"},
      {-1ns, "-1ns"},
      {1h, "1h0m0s"},
      {1500us, "1.5ms"},
      {2us, "2\u00b5s"},
      {10s, "10s"},
      {-90s, "-1m30s"},
      {std::chrono::nanoseconds(1234567890123), "20m34.567890123s"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::FormatDuration(c.d), c.want) << c.want;
}

TEST(GoText, ParseDurations) {
  struct Case {
    const char* text;
    std::optional<std::chrono::nanoseconds> want;  // nullopt: refused
  } cases[] = {
      {"168h", 168h},
      {"1h30m", 90min},
      {"1.5s", 1500ms},
      {".5m", 30s},
      {"-2m3s", -123s},
      {"+10\u00b5s", 10us},
      {"0", 0ns},
      {"9223372036854775807ns", std::chrono::nanoseconds(INT64_MAX)},
      {"", std::nullopt},
      {"10", std::nullopt},        // no unit
      {"7 days", std::nullopt},
      {"1d", std::nullopt},        // no such unit
      {".s", std::nullopt},
      {"9223372036854775808ns", std::nullopt},  // too long
  };
  for (const auto& c : cases) {
    auto got = base::ParseDuration(c.text);
    ASSERT_EQ(got.ok(), c.want.has_value()) << c.text << ": " << got.status();
    if (got.ok()) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
}

TEST(GoText, TimeWithMonotonicReading) {
  setenv("TZ", "UTC", 1);
  tzset();
  auto wall = std::chrono::system_clock::time_point(std::chrono::seconds(1765799455)) + 123400us;
  std::string s = base::FormatTimeWithMonotonic(wall, std::chrono::steady_clock::now());
  EXPECT_TRUE(s.starts_with("2025-12-15 11:50:55.1234 +0000 UTC m=+")) << s;
  auto m = s.substr(s.find("m=+") + 3);
  ASSERT_EQ(m.size(), m.find('.') + 10) << "nine digits after the point: " << s;
  auto whole = std::chrono::system_clock::time_point(std::chrono::seconds(1765799455));
  EXPECT_TRUE(base::FormatTimeWithMonotonic(whole, std::chrono::steady_clock::now())
                  .starts_with("2025-12-15 11:50:55 +0000 UTC m=+"));
  EXPECT_EQ(base::FormatISO8601Millis(wall), "2025-12-15T11:50:55.123+0000");
}

TEST(Context, CancelReachesChildrenAndDeadlinesFire) {
  auto [parent, cancel] = base::WithCancel(base::Context::Background());
  auto [child, child_cancel] = base::WithTimeout(parent, 1h);
  EXPECT_FALSE(child.Done());
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(absl::IsCancelled(child.Err()));

  auto [short_ctx, c2] = base::WithTimeout(base::Context::Background(), 30ms);
  auto start = base::Clock::now();
  short_ctx.Wait();  // woken by the deadline, no polling by the caller
  EXPECT_GE(base::Clock::now() - start, 25ms);
  EXPECT_TRUE(absl::IsDeadlineExceeded(short_ctx.Err()));
  // A child cannot outlive its parent's deadline.
  auto [p, pc] = base::WithTimeout(base::Context::Background(), 1s);
  auto [c, cc] = base::WithTimeout(p, 1h);
  EXPECT_LE(*c.Deadline(), *p.Deadline());
}

// A busy service starts and ends thousands of bounded calls a second, each
// with a deadline far off: the timer must forget a deadline once its context
// ended, or it holds every context of the last half minute.
TEST(Context, EndedContextsLeaveTheTimer) {
  const size_t before = base::PendingDeadlines();
  {
    std::vector<std::pair<base::Context, base::CancelFunc>> live;
    for (int i = 0; i < 1000; i++) live.push_back(base::WithTimeout(base::Context::Background(), 1h));
    EXPECT_EQ(base::PendingDeadlines(), before + 1000);
    for (int i = 0; i < 500; i++) live[i].second();  // cancelled
    EXPECT_EQ(base::PendingDeadlines(), before + 500);
  }  // the others dropped uncancelled
  EXPECT_EQ(base::PendingDeadlines(), before);

  // A sooner deadline added while the timer waits for a later one still
  // fires on time; one that fired is gone as well.
  auto [late, lateCancel] = base::WithTimeout(base::Context::Background(), 1h);
  auto [soon, soonCancel] = base::WithTimeout(base::Context::Background(), 30ms);
  // Patience for a busy machine; a timer left asleep until the later deadline fails it.
  EXPECT_TRUE(soon.WaitFor(30s));
  EXPECT_TRUE(absl::IsDeadlineExceeded(soon.Err()));
  EXPECT_FALSE(late.Done());
  EXPECT_EQ(base::PendingDeadlines(), before + 1);
}

TEST(Ticker, FirstTickAfterOnePeriodAndAtMostOnePending) {
  constexpr auto kPeriod = 200ms;
  auto ctx = base::Context::Background();
  const auto start = base::Clock::now();
  base::Ticker t(kPeriod);
  const auto built = base::Clock::now();  // the schedule starts between `start` and here
  ASSERT_TRUE(t.Wait(ctx));
  EXPECT_GE(base::Clock::now() - start, kPeriod);
  // Busy for several periods: one tick is pending and comes at once...
  std::this_thread::sleep_for(3 * kPeriod + kPeriod / 2);
  const auto before = base::Clock::now();
  ASSERT_TRUE(t.Wait(ctx));
  EXPECT_LT(base::Clock::now() - before, kPeriod / 2);
  // ...and the ones in between were dropped: the next keeps the schedule and
  // comes after the ticks that fell due meanwhile, not at once.
  const auto due = (before - built) / kPeriod;  // ticks due by then, at least
  ASSERT_TRUE(t.Wait(ctx));
  EXPECT_GE(base::Clock::now() - start, (due + 1) * kPeriod);
}

TEST(Ticker, WaitEndsWhenItsContextIsCancelled) {
  base::Ticker t(1h);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<bool> waiting{false};
  std::jthread canceller([&, cancel = cancel] {
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);  // the wait below is under way
    cancel();
  });
  waiting = true;
  EXPECT_FALSE(t.Wait(ctx));
  EXPECT_TRUE(absl::IsCancelled(ctx.Err())) << ctx.Err();
}

TEST(ErrorQueue, AddsNeverWaitAndDropWhenFull) {
  base::ErrorQueue q(2);
  EXPECT_TRUE(q.Add(absl::InternalError("one")));
  EXPECT_TRUE(q.Add(absl::InternalError("two")));
  EXPECT_FALSE(q.Add(absl::InternalError("three"))) << "full: dropped, not waited for";
  EXPECT_EQ(q.Dropped(), 1u);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto a = q.Receive(ctx);
  auto b = q.TryReceive();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->message(), "one");
  EXPECT_EQ(b->message(), "two");
  EXPECT_FALSE(q.TryReceive().has_value());

  // A reader waiting on an empty queue ends with its context.
  std::thread reader([&, ctx = ctx] { EXPECT_FALSE(q.Receive(ctx).has_value()); });
  cancel();
  reader.join();
  // What was added after the reader ended is still there to take.
  EXPECT_TRUE(q.Add(absl::InternalError("late")));
  EXPECT_EQ(q.TryReceive()->message(), "late");
}

// Adding text to an error keeps what it carries; a reason survives a new kind.
TEST(Errors, AnnotateKeepsKindReasonWaitAndRecord) {
  absl::Status st = base::WithKind(absl::UnavailableError("down"), base::ErrorKind::kUnavailable, "mod.down");
  st = base::WithRetryAfter(st, 7s);
  st = base::WithRecord(st, {.message = "call failed", .fields = {{"host", "h:1"}}});
  const absl::Status got = base::Annotate(st, "while saving");
  EXPECT_EQ(got.code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(got.message(), "while saving: down");
  EXPECT_EQ(base::KindOf(got), base::ErrorKind::kUnavailable);
  EXPECT_TRUE(base::HasReason(got, "mod.down"));
  EXPECT_FALSE(base::HasReason(got, "mod.other"));
  EXPECT_EQ(base::RetryAfterOf(got), 7s);
  auto record = base::RecordOf(got);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->message, "call failed");
  EXPECT_TRUE(record->withError);
  EXPECT_EQ(record->fields, (std::vector<std::pair<std::string, std::string>>{{"host", "h:1"}}));

  const absl::Status rekinded = base::WithKind(got, base::ErrorKind::kStopped);
  EXPECT_EQ(base::KindOf(rekinded), base::ErrorKind::kStopped);
  EXPECT_TRUE(base::HasReason(rekinded, "mod.down"));

  EXPECT_TRUE(base::Annotate(absl::OkStatus(), "x").ok());
  EXPECT_TRUE(base::WithRecord(absl::OkStatus(), {.message = "m"}).ok());
  EXPECT_FALSE(base::KindOf(absl::UnknownError("plain")).has_value());
}

// Captures what a logger writes.
class LogCapture {
 public:
  LogCapture() {
    char tmpl[] = "/tmp/zarvo-log-XXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
  }
  ~LogCapture() {
    close(fd_);
    unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  std::vector<std::string> Lines() const {
    std::ifstream f(path_);
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }

 private:
  int fd_;
  std::string path_;
};

base::SystemTime FixedNow() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1765799455)) + 250ms;
}

// The lags the consumer reports come from librdkafka's statistics documents:
// only the partitions of our topic assigned to this member, with a known lag.
TEST(KafkaLag, FromStatisticsDocuments) {
  const std::string doc = R"({"topics": {
      "t": {"partitions": {
        "1": {"partition": 1, "desired": true, "consumer_lag": 7},
        "0": {"partition": 0, "desired": true, "consumer_lag": 0},
        "2": {"partition": 2, "desired": false, "consumer_lag": 3},
        "3": {"partition": 3, "desired": true, "consumer_lag": -1},
        "-1": {"partition": -1, "desired": false, "consumer_lag": -1}}},
      "other": {"partitions": {"0": {"partition": 0, "desired": true, "consumer_lag": 9}}}}})";
  auto lags = base::kafka::LagsOf(doc, "t");
  ASSERT_TRUE(lags.has_value());
  ASSERT_EQ(lags->size(), 2u);
  EXPECT_EQ((*lags)[0].partition, 0);
  EXPECT_EQ((*lags)[0].lag, 0);
  EXPECT_EQ((*lags)[1].partition, 1);
  EXPECT_EQ((*lags)[1].lag, 7);
  EXPECT_EQ((*lags)[1].topic, "t");

  // Not a document, or none of our topic: no lags. Fields of another type:
  // nothing to go by (the consumer keeps the lags it had).
  EXPECT_EQ(base::kafka::LagsOf("not json", "t")->size(), 0u);
  EXPECT_EQ(base::kafka::LagsOf(R"({"topics": {}})", "t")->size(), 0u);
  EXPECT_FALSE(base::kafka::LagsOf(R"({"topics": {"t": {"partitions": {"0": {"partition": "zero"}}}}})", "t"));
}

TEST(Logger, ProductionJsonLines) {
  LogCapture cap;
  auto log = *base::Logger::New({.production = true, .fd = cap.fd(), .now = FixedNow});
  auto l = log->With({base::Str("SvcCommit", "abc")});
  l->Debug("hidden");
  l->Info("hello", {base::Dur("took", 1500ms), base::Int("n", 7)});
  l->Error("broke", {base::Err(absl::InternalError("boom"))});
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u) << "debug is below the production level";
  EXPECT_TRUE(lines[0].starts_with(
      R"({"level":"info","ts":1765799455.25,"caller":"unit/base_test.cc:)"))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(R"(,"msg":"hello","SvcCommit":"abc","took":1.5,"n":7})"))
      << lines[0];
  auto err = nlohmann::ordered_json::parse(lines[1]);
  std::vector<std::string> keys;
  for (auto& [k, v] : err.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "ts", "caller", "msg", "stacktrace",
                                            "SvcCommit", "error"}));
  EXPECT_EQ(err["error"], "boom");
  EXPECT_FALSE(err["stacktrace"].get<std::string>().empty());
}

TEST(Logger, DevelopmentConsoleLines) {
  setenv("TZ", "UTC", 1);
  tzset();
  LogCapture cap;
  auto log = *base::Logger::New({.production = false, .fd = cap.fd(), .now = FixedNow});
  log->Debug("dbg", {base::Dur("took", 1500ms)});
  log->Error("bad");
  auto lines = cap.Lines();
  ASSERT_GE(lines.size(), 3u) << "the error record carries trailing stack lines";
  EXPECT_TRUE(lines[0].starts_with("2025-12-15T11:50:55.250+0000\tDEBUG\tunit/base_test.cc:"))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with("\tdbg\t{\"took\":\"1.5s\"}")) << lines[0];
  EXPECT_NE(lines[1].find("\tERROR\t"), std::string::npos);
  EXPECT_TRUE(lines[1].ends_with("\tbad")) << lines[1];
}

TEST(Logger, ProductionSamplingPerSecondLevelAndMessage) {
  LogCapture cap;
  auto log = *base::Logger::New({.production = true, .fd = cap.fd(), .now = FixedNow});
  for (int i = 0; i < 450; i++) log->Warn("same");
  for (int i = 0; i < 3; i++) log->Warn("other");
  for (int i = 0; i < 3; i++) log->Info("same");
  auto lines = cap.Lines();
  // 100 first, then the 200th, 300th and 400th; other messages and levels count apart.
  EXPECT_EQ(lines.size(), 103u + 3u + 3u);
}

std::atomic<int> g_extra_seconds{0};
base::SystemTime MovingNow() { return FixedNow() + g_extra_seconds.load() * 1s; }

TEST(Logger, SamplingStartsAfreshEachSecond) {
  LogCapture cap;
  auto log = *base::Logger::New({.production = true, .fd = cap.fd(), .now = MovingNow});
  for (int i = 0; i < 150; i++) log->Info("same");
  g_extra_seconds = 1;
  for (int i = 0; i < 150; i++) log->Info("same");
  EXPECT_EQ(cap.Lines().size(), 200u);
}

// One record, one line: control characters in text from outside are escaped
// in diagnostic lines and console log messages, and everything else (Cyrillic,
// quotes, backslashes) stays as it is.
TEST(OneLine, ControlCharactersAreEscaped) {
  setenv("TZ", "UTC", 1);
  tzset();
  const struct {
    std::string text, shown;
  } cases[] = {
      {"cv.pdf", "cv.pdf"},
      {"Анна \"q\" C:\\dir\\n", "Анна \"q\" C:\\dir\\n"},
      {"cv.pdf\nKONSUMER1 {forged} 1", "cv.pdf\\nKONSUMER1 {forged} 1"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0 esc\x1b[2J del\x7f", 17), "nul\\x00 esc\\x1b[2J del\\x7f"},
      {"nel\u0085 csi\u009b", "nel\\u0085 csi\\u009b"},
      {"ls\u2028 \u00e9 \u00a0", "ls\u2028 \u00e9 \u00a0"},
  };
  for (const auto& c : cases) {
    testsupport::StdoutCapture out;
    base::PrintLine("GALL", c.text, 42);
    EXPECT_EQ(out.Text(), "GALL " + c.shown + " 42\n") << c.shown;

    LogCapture cap;
    auto log = *base::Logger::New({.production = false, .fd = cap.fd(), .now = FixedNow});
    log->Info(c.text, {base::Str("name", c.text)});
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 1u) << c.shown;
    EXPECT_NE(lines[0].find("\t" + c.shown + "\t{\"name\":"), std::string::npos) << lines[0];
  }
}

}  // namespace
