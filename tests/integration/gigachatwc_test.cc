// The rewriting consumer, one poll at a time, against the mock Kafka broker,
// the real PostgreSQL and Redis, and a local HTTPS stand-in of GigaChat.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <sstream>

#include "base/context.h"
#include "base/redis.h"
#include "common/dal/dal.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "service/frame/reporter.h"
#include "service/gigachatwc/gigachatwc.h"
#include "service/gigachatwc/set_aside.h"
#include "tests/support/env.h"
#include "tests/support/gigachat_replies.h"
#include "tests/support/https_stand_in.h"
#include "tests/support/kafka_broker.h"
#include "tests/support/kafka_group.h"
#include "tests/support/log_capture.h"
#include "tests/support/pgdb.h"
#include "tests/support/seed.h"
#include "tests/support/test_stack.h"
#include "tests/support/stdout_capture.h"

namespace {

using namespace std::chrono_literals;
using testsupport::StandInReply;

constexpr uint64_t kRedisDB = testsupport::OwnRedisDB();
constexpr char kTopic[] = "gigachat-tasks";
constexpr char kChatPath[] = "/api/v1/chat/completions";

using testsupport::GigaChatAnswer;
using testsupport::GigaChatAskedTitle;

class Rewriting : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.Reply("/api/v2/oauth", {200, testsupport::GigaChatToken("tok", 4102444800000)});
    auto client = gigachat::NewGigaChatClient(
        ctx_, {.Logger = log_.logger(),
               .Client = std::make_shared<base::HttpClient>(base::HttpClientOptions{.ca_file = api_.ca_file()}),
               .BaseURL = api_.URL("/api/v1"),
               .AuthKey = "key",
               .RedisClient = redis_,
               .OAuthURL = api_.URL("/api/v2/oauth")});
    ASSERT_TRUE(client.ok()) << client.status();
    client_ = *client;
    ASSERT_TRUE(dal_.Offsets().EnsureTable(ctx_).ok());
    ASSERT_TRUE(dal_.SetAside().EnsureTable(ctx_).ok());
    broker_.CreateTopic(kTopic);
    // Records are consumed only by the group's committed position: a member
    // that joins later reads them too.
    testsupport::CommitTopicEnd(broker_, gigachatwc::kGroup, kTopic);
    scheduler_ = NewScheduler();
    quiz_ = testsupport::InsertQuiz(db_, {.owner = "owner-1", .name = "Q"});
  }
  void TearDown() override {
    Stop();
    if (HasFailure()) std::fputs(stdout_.Peek().c_str(), stderr);
  }

  std::unique_ptr<gigachatwc::GigaChatTaskScheduler> NewScheduler(
      std::chrono::nanoseconds deadline = gigachatwc::kTaskDeadline) {
    auto s = gigachatwc::NewGigaChatTaskScheduler({.KafkaBrokers = broker_.bootstrap(),
                                                   .KafkaTopic = kTopic,
                                                   .GigaChatClient = *client_,
                                                   .Reporter = reporter_,
                                                   .Questions = dal_.Questions(),
                                                   .Offsets = dal_.Offsets(),
                                                   .SetAside = dal_.SetAside(),
                                                   .KafkaSettings = testsupport::ShortSession(),
                                                   .TaskDeadline = deadline});
    if (!s.ok()) throw std::runtime_error(s.status().ToString());
    return *std::move(s);
  }
  std::string Question(const std::string& title, const std::string& page) {
    return testsupport::InsertQuestion(
        db_, {.quiz = quiz_, .title = title, .page = page, .more = {{"description", title + " d"}}});
  }
  // Polls until `n` tasks were taken from the topic and handled. A task takes
  // as long as GigaChat and the database need, as in the service, where only
  // a stop cuts it: the one bound is the test's patience, a minute for them all.
  void FetchTasks(size_t n) {
    auto [patience, cancel] = base::WithTimeout(ctx_, 60s);
    while (Count(stdout_.Peek(), "GGC MES ") + Count(log_.Text(), "unmarshal") < n && !patience.Done()) {
      scheduler_->fetchMessages(patience);
    }
    EXPECT_FALSE(patience.Done()) << n << " tasks were not handled within a minute";
    cancel();
  }
  // The service's loop (Start, polling as tasks come) on a thread of its own
  // until the test ends or Stop.
  void Run() {
    auto [run, stop] = base::WithCancel(ctx_);
    stopLoop_ = stop;
    loop_ = std::jthread([this, run = run] { scheduler_->Start(run); });
  }
  void Stop() {
    if (stopLoop_) stopLoop_();
    if (loop_.joinable()) loop_.join();
  }
  // Waits, within the test's patience of a minute, until `done` holds.
  template <class F>
  bool Eventually(F done) {
    for (auto until = base::Clock::now() + 60s; !done(); std::this_thread::sleep_for(50ms)) {
      if (base::Clock::now() > until) return false;
    }
    return true;
  }
  // What `zarvo-worker set-aside <args>` writes, and its exit status.
  std::pair<int, std::string> SetAsideCommand(const std::vector<std::string>& args) {
    std::string out;
    const int status = gigachatwc::SetAsideCommand(
        ctx_, args,
        {.SetAside = dal_.SetAside(),
         .Scheduler = [&]() -> absl::StatusOr<std::unique_ptr<gigachatwc::GigaChatTaskScheduler>> {
           return std::make_unique<gigachatwc::GigaChatTaskScheduler>(
               gigachatwc::Deps{.KafkaBrokers = broker_.bootstrap(),
                                .KafkaTopic = kTopic,
                                .GigaChatClient = *client_,
                                .Reporter = reporter_,
                                .Questions = dal_.Questions(),
                                .Offsets = dal_.Offsets(),
                                .SetAside = dal_.SetAside()},
               nullptr);
         }},
        out);
    return {status, out};
  }
  // The log records with message `msg`.
  std::vector<nlohmann::json> Records(const std::string& msg) { return log_.Records(msg); }
  // How often GigaChat was asked about each question, by title.
  std::map<std::string, int> Asked() const {
    std::map<std::string, int> out;
    for (const auto& r : api_.Requests(kChatPath)) out[GigaChatAskedTitle(r)]++;
    return out;
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) n++;
    return n;
  }
  // (title, description) of the copies made for audience `id`, by page.
  std::vector<std::pair<std::string, std::string>> Copies(int64_t id) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& row : db_.Exec("SELECT title, description FROM question WHERE auditory = $1 ORDER BY page, id",
                                    {std::to_string(id)})) {
      out.emplace_back(*row[0], *row[1]);
    }
    return out;
  }

  base::Context ctx_ = base::Context::Background();
  testsupport::StdoutCapture stdout_;
  testsupport::LogCapture log_;
  testsupport::TestStack stack_{kRedisDB, log_.logger()};
  testsupport::TestDB& db_ = stack_.db();
  dal::DAL& dal_ = stack_.dal();
  std::shared_ptr<base::Redis> redis_ = stack_.sharedRedis();
  frame::Reporter& reporter_ = stack_.reporter();
  testsupport::HttpsStandIn api_{std::filesystem::temp_directory_path() /
                                 ("zarvo-ggcwc-" + std::to_string(getpid()))};
  testsupport::TestBroker broker_;
  std::shared_ptr<gigachat::GigaChatClient> client_;
  std::unique_ptr<gigachatwc::GigaChatTaskScheduler> scheduler_;
  std::string quiz_;
  base::CancelFunc stopLoop_;
  std::jthread loop_;  // joined (Stop) before the scheduler goes
};

TEST_F(Rewriting, EveryQuestionGetsOneCopyForTheAudience) {
  // What GigaChat answers, by the question's title.
  const std::map<std::string, std::string> answers = {
      {"Rewritten", R"({"title":"New title","description":"New description"})"},
      {"Empty", ""},
      {"Wrapped", R"(Вот ответ: {"title":"X","description":"Y"})"},
      {"TitleOnly", R"({"Title":"A"})"},
  };
  api_.Handle(kChatPath, [&](const testsupport::RecordedRequest& r) {
    return StandInReply{200, GigaChatAnswer(answers.at(GigaChatAskedTitle(r)))};
  });
  Question("Rewritten", "1");
  Question("Empty", "2");
  Question("Wrapped", "3");
  Question("TitleOnly", "4");

  broker_.Produce(kTopic, "hello");
  broker_.Produce(kTopic, R"({"id":7,"sex":1,"age":"18-25"})");
  broker_.Produce(kTopic, R"({"id":42,"quiz_id":)" + quiz_ + R"(,"sex":1,"age":"25-34","account_id":"acc"})");
  FetchTasks(3);

  EXPECT_EQ(Copies(42), (std::vector<std::pair<std::string, std::string>>{{"New title", "New description"},
                                                                          {"Empty", "Empty d"},
                                                                          {"Wrapped", "Wrapped d"},
                                                                          {"A", ""}}));
  EXPECT_EQ(db_.One("SELECT count(*) FROM question WHERE quiz_id = " + quiz_), "8");
  auto unreadable = Records("failed to unmarshal kafka message");
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0]["value"], "hello");
  auto invalid = Records("invalid gigachat task: quiz_id is required");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(invalid[0]["value"], R"({"id":7,"sex":1,"age":"18-25"})");
  EXPECT_EQ(Records("failed to send message to GigaChat").size(), 1u);  // the wrapped JSON
  auto retries = Records("empty response from GigaChat, retrying...");
  ASSERT_EQ(retries.size(), 10u);
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(retries[i]["attempt"], i + 1);
    EXPECT_EQ(retries[i]["question_id"], std::stoll(db_.One("SELECT id FROM question WHERE title = 'Empty'")));
  }
  size_t asked_empty = 0;
  for (const auto& r : api_.Requests(kChatPath)) asked_empty += GigaChatAskedTitle(r) == "Empty";
  EXPECT_EQ(asked_empty, 10u);
  EXPECT_NE(stdout_.Peek().find("GGC MES {42 " + quiz_ + " 1 25-34 acc}"), std::string::npos);
}

// GigaChat out of reach: nothing is stored and the task comes again at the next
// poll, when it asks only for the questions not answered yet and is stored whole.
TEST_F(Rewriting, TaskMeetingAnOutageResumesWhereItStopped) {
  Question("First", "1");
  Question("Second", "2");
  std::atomic<int> calls{0};
  api_.Handle(kChatPath, [&](const testsupport::RecordedRequest&) {
    // The first question is answered, then the service breaks down.
    return ++calls == 2 ? StandInReply{503, ""} : StandInReply{200, GigaChatAnswer(R"({"title":"T","description":"D"})")};
  });
  broker_.Produce(kTopic, R"({"id":5,"quiz_id":)" + quiz_ + "}");
  FetchTasks(1);
  EXPECT_TRUE(Copies(5).empty());

  FetchTasks(2);
  EXPECT_EQ(Copies(5), (std::vector<std::pair<std::string, std::string>>{{"T", "D"}, {"T", "D"}}));
  EXPECT_EQ(Asked(), (std::map<std::string, int>{{"First", 1}, {"Second", 2}}));
}

// A task without an audience would store its copies as the quiz's own
// questions: it is reported and skipped, and the next task is handled.
TEST_F(Rewriting, TaskWithoutAudienceIsSkipped) {
  Question("Only", "1");
  api_.Reply(kChatPath, {200, GigaChatAnswer(R"({"title":"T","description":"D"})")});
  const std::vector<std::string> invalid = {
      R"({"quiz_id":)" + quiz_ + "}",
      R"({"id":null,"quiz_id":)" + quiz_ + "}",
      R"({"id":0,"quiz_id":)" + quiz_ + "}",
      R"({"id":-3,"quiz_id":)" + quiz_ + "}",
  };
  for (const auto& value : invalid) broker_.Produce(kTopic, value);
  broker_.Produce(kTopic, R"({"id":11,"quiz_id":)" + quiz_ + "}");
  FetchTasks(invalid.size() + 1);

  EXPECT_EQ(Copies(11), (std::vector<std::pair<std::string, std::string>>{{"T", "D"}}));
  EXPECT_EQ(db_.One("SELECT count(*) FROM question WHERE quiz_id = " + quiz_), "2");
  std::vector<std::string> skipped;
  for (const auto& r : Records("invalid gigachat task: id is required")) skipped.push_back(r["value"]);
  EXPECT_EQ(skipped, invalid);
  EXPECT_EQ(Asked(), (std::map<std::string, int>{{"Only", 1}}));
}

// GigaChat asks to slow down: the question is asked again after the wait it
// names, within the same poll, and the questions answered before are not.
TEST_F(Rewriting, RateLimitedQuestionIsAskedAgainAfterTheWait) {
  Question("First", "1");
  Question("Second", "2");
  std::mutex mu;
  std::vector<base::Clock::time_point> second_asked;
  api_.Handle(kChatPath, [&](const testsupport::RecordedRequest& r) {
    if (GigaChatAskedTitle(r) == "Second") {
      std::lock_guard lk(mu);
      second_asked.push_back(base::Clock::now());
      if (second_asked.size() == 1) return StandInReply{429, "", "application/json", {{"Retry-After", "1"}}};
    }
    return StandInReply{200, GigaChatAnswer(R"({"title":"T","description":"D"})")};
  });
  broker_.Produce(kTopic, R"({"id":12,"quiz_id":)" + quiz_ + "}");
  FetchTasks(1);

  EXPECT_EQ(Copies(12), (std::vector<std::pair<std::string, std::string>>{{"T", "D"}, {"T", "D"}}));
  EXPECT_EQ(Asked(), (std::map<std::string, int>{{"First", 1}, {"Second", 2}}));
  ASSERT_EQ(second_asked.size(), 2u);
  EXPECT_GE(second_asked[1] - second_asked[0], 1s);
  auto waits = Records("GigaChat asks to slow down, waiting...");
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0]["wait"], 1.0);  // seconds
}

// A stop ends the wait GigaChat asked for at once; the task comes again.
TEST_F(Rewriting, StopEndsTheWaitForGigaChat) {
  Question("Only", "1");
  std::atomic<int> calls{0};
  api_.Handle(kChatPath, [&](const testsupport::RecordedRequest&) {
    return ++calls == 1 ? StandInReply{429, "", "application/json", {{"Retry-After", "3600"}}}
                        : StandInReply{200, GigaChatAnswer(R"({"title":"T","description":"D"})")};
  });
  broker_.Produce(kTopic, R"({"id":13,"quiz_id":)" + quiz_ + "}");
  auto [run, stop] = base::WithCancel(ctx_);
  std::thread poll([&, run = run] { scheduler_->fetchMessages(run); });
  auto [patience, cancel] = base::WithTimeout(ctx_, 60s);
  while (Records("GigaChat asks to slow down, waiting...").empty() && !patience.WaitFor(10ms)) {
  }
  cancel();
  const auto stopped = base::Clock::now();
  stop();
  poll.join();
  EXPECT_LT(base::Clock::now() - stopped, gigachatwc::kMaxBackoff / 2);
  EXPECT_TRUE(Copies(13).empty());

  FetchTasks(2);
  EXPECT_EQ(Copies(13), (std::vector<std::pair<std::string, std::string>>{{"T", "D"}}));
}

// Outages never drop a task, however long they last: GigaChat answering 502
// or 503, or a database that answers read-only, for more polls than five.
// Once the outage is over the task is done, once, and the task behind it in
// its partition follows.
TEST_F(Rewriting, TaskOutlastsAnOutage) {
  Question("Only", "1");
  std::atomic<int> chat{200};
  api_.Handle(kChatPath, [&](const testsupport::RecordedRequest&) {
    return chat == 200 ? StandInReply{200, GigaChatAnswer(R"({"title":"T","description":"D"})")}
                       : StandInReply{chat, ""};
  });
  // A database that refuses writes as a read-only server does.
  db_.Exec(R"(CREATE TABLE read_only (on_now boolean NOT NULL);
              INSERT INTO read_only VALUES (false);
              CREATE FUNCTION refuse_writes() RETURNS trigger AS $$ BEGIN
                IF (SELECT on_now FROM read_only) THEN
                  RAISE EXCEPTION 'cannot execute INSERT in a read-only transaction'
                    USING ERRCODE = 'read_only_sql_transaction';
                END IF;
                RETURN NEW;
              END $$ LANGUAGE plpgsql;
              CREATE TRIGGER refuse_writes BEFORE INSERT ON question FOR EACH ROW WHEN (NEW.auditory <> 0)
              EXECUTE FUNCTION refuse_writes();)");
  struct Case {
    const char* name;
    int chat;
    bool readOnly;
  } cases[] = {{"GigaChat answers 503", 503, false},
               {"GigaChat answers 502", 502, false},
               {"the database answers read-only", 200, true}};
  constexpr int kPollsInTheOutage = 6;
  int64_t audience = 20;
  size_t handled = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chat = c.chat;
    db_.Exec(std::string("UPDATE read_only SET on_now = ") + (c.readOnly ? "true" : "false"));
    broker_.Produce(kTopic, R"({"id":)" + std::to_string(audience) + R"(,"quiz_id":)" + quiz_ + "}");
    broker_.Produce(kTopic, R"({"id":)" + std::to_string(audience + 1) + R"(,"quiz_id":)" + quiz_ + "}");
    // Each poll meets the outage on the first task, which holds the second back.
    FetchTasks(handled += kPollsInTheOutage);
    EXPECT_TRUE(Copies(audience).empty());
    EXPECT_TRUE(Copies(audience + 1).empty());

    chat = 200;
    db_.Exec("UPDATE read_only SET on_now = false");
    FetchTasks(handled += 2);
    EXPECT_EQ(Copies(audience), (std::vector<std::pair<std::string, std::string>>{{"T", "D"}}));
    EXPECT_EQ(Copies(audience + 1), (std::vector<std::pair<std::string, std::string>>{{"T", "D"}}));
    audience += 2;
  }
  const std::string scrape = reporter_.metrics().Render();
  for (const std::string line : {"zarvo_rewriting_tasks_total{outcome=\"dropped\"} 0",
                                 "zarvo_rewriting_tasks_total{outcome=\"done\"} 6"}) {
    EXPECT_NE(scrape.find("\n" + line + "\n"), std::string::npos) << line << "\n" << scrape;
  }
}

// The database drops the connection while the copies are stored: none of them
// stays, and the task is handled again at the next poll and stored whole.
TEST_F(Rewriting, CopiesAreStoredTogetherOrTheTaskComesAgain) {
  Question("First", "1");
  Question("Second", "2");
  api_.Reply(kChatPath, {200, GigaChatAnswer(R"({"title":"T","description":"D"})")});
  db_.Exec(R"(CREATE SEQUENCE dropped;
              CREATE FUNCTION drop_once() RETURNS trigger AS $$ BEGIN
                IF NEW.auditory = 8 AND NEW.page = 2 AND nextval('dropped') = 1 THEN
                  PERFORM pg_terminate_backend(pg_backend_pid());
                END IF;
                RETURN NEW;
              END $$ LANGUAGE plpgsql;
              CREATE TRIGGER drop_once BEFORE INSERT ON question FOR EACH ROW EXECUTE FUNCTION drop_once();)");
  broker_.Produce(kTopic, R"({"id":8,"quiz_id":)" + quiz_ + "}");
  FetchTasks(1);
  EXPECT_TRUE(Copies(8).empty());
  EXPECT_EQ(Records("failed to create updated question").size(), 1u);

  FetchTasks(2);
  EXPECT_EQ(Copies(8), (std::vector<std::pair<std::string, std::string>>{{"T", "D"}, {"T", "D"}}));
}

// A task handled again, as after a kill between the commit of its copies and
// the broker's: its copies are stored once, and GigaChat is not asked again.
TEST_F(Rewriting, TaskMetAgainStoresItsCopiesOnce) {
  Question("First", "1");
  Question("Second", "2");
  api_.Reply(kChatPath, {200, GigaChatAnswer(R"({"title":"T","description":"D"})")});
  const base::kafka::Record task{
      .topic = kTopic, .partition = 0, .offset = 9, .value = R"({"id":4,"quiz_id":)" + quiz_ + "}"};
  for (int time = 1; time <= 2; ++time) {
    SCOPED_TRACE(time);
    EXPECT_EQ(scheduler_->Handle(ctx_, task), frame::RecordOutcome::kDone);
    EXPECT_EQ(Copies(4), (std::vector<std::pair<std::string, std::string>>{{"T", "D"}, {"T", "D"}}));
    EXPECT_EQ(api_.Requests(kChatPath).size(), 2u);
  }
  EXPECT_EQ(Count(stdout_.Peek(), "GGC ALREADY APPLIED partition 0 offset 9"), 1u);
}

// A stop while GigaChat is being asked: nothing is stored, and the task is
// there for the next start.
TEST_F(Rewriting, StopInTheMiddleOfATaskKeepsIt) {
  Question("Only", "1");
  api_.Reply(kChatPath, {200, GigaChatAnswer(R"({"title":"T","description":"D"})")});
  api_.Hold(true);  // GigaChat does not answer
  broker_.Produce(kTopic, R"({"id":6,"quiz_id":)" + quiz_ + "}");
  size_t asked = api_.Requests().size();
  auto [run, stop] = base::WithCancel(ctx_);
  std::thread poll([&, run = run] { scheduler_->fetchMessages(run); });
  api_.WaitRequests(asked + 1);
  stop();
  poll.join();
  // What the service does once its loop has ended: commit what was handled and leave the group.
  ASSERT_TRUE(scheduler_->kafkaClient().Close().ok());
  api_.Hold(false);
  EXPECT_TRUE(Copies(6).empty());

  scheduler_ = NewScheduler();
  FetchTasks(2);
  EXPECT_EQ(Copies(6), (std::vector<std::pair<std::string, std::string>>{{"T", "D"}}));
}

// With the default settings the loop polls as tasks come: a task published
// while it runs is done without waiting for a period (the old first poll came
// 180 s after start, past the test's patience).
TEST_F(Rewriting, TaskIsTakenAsItComes) {
  Question("Only", "1");
  api_.Reply(kChatPath, {200, GigaChatAnswer(R"({"title":"T","description":"D"})")});
  Run();
  broker_.Produce(kTopic, R"({"id":30,"quiz_id":)" + quiz_ + "}");
  EXPECT_TRUE(Eventually([&] { return !Copies(30).empty(); }));
  EXPECT_EQ(Copies(30), (std::vector<std::pair<std::string, std::string>>{{"T", "D"}}));
}

// GigaChat fails one question forever (503). The task asking it is tried
// again until its deadline, then set aside with its record's claim; the task
// behind it in the partition is done; the set-aside task is listed, and once
// GigaChat answers again a retry by command stores its copies, once.
TEST_F(Rewriting, TaskFailingPastItsDeadlineIsSetAsideAndRetriedByCommand) {
  Question("Poison", "1");
  const std::string other = testsupport::InsertQuiz(db_, {.owner = "owner-2", .name = "Other"});
  testsupport::InsertQuestion(db_, {.quiz = other, .title = "Fine", .page = "1", .more = {{"description", "Fine d"}}});
  std::atomic<bool> poisoned{true};
  api_.Handle(kChatPath, [&](const testsupport::RecordedRequest& r) {
    if (poisoned && GigaChatAskedTitle(r) == "Poison") return StandInReply{503, ""};
    return StandInReply{200, GigaChatAnswer(R"({"title":"T","description":"D"})")};
  });
  scheduler_ = NewScheduler(2s);
  const std::string stuck = R"({"id":31,"quiz_id":)" + quiz_ + "}";
  broker_.Produce(kTopic, stuck);
  broker_.Produce(kTopic, R"({"id":32,"quiz_id":)" + other + "}");
  Run();
  EXPECT_TRUE(Eventually([&] { return !Copies(32).empty(); }));
  Stop();
  EXPECT_EQ(Copies(32), (std::vector<std::pair<std::string, std::string>>{{"T", "D"}}));
  EXPECT_TRUE(Copies(31).empty());
  EXPECT_GE(Asked()["Poison"], 2);
  EXPECT_NE(reporter_.metrics().Render().find("\nzarvo_rewriting_tasks_total{outcome=\"set_aside\"} 1\n"),
            std::string::npos);
  ASSERT_EQ(Records("rewriting task set aside: it kept failing past its deadline").size(), 1u);

  auto [listed, lines] = SetAsideCommand({"list"});
  EXPECT_EQ(listed, 0);
  ASSERT_EQ(Count(lines, "\n"), 1u) << lines;
  const auto task = nlohmann::json::parse(lines);
  EXPECT_EQ(task["state"], "set_aside");
  EXPECT_EQ(task["group"], gigachatwc::kGroup);
  EXPECT_NE(stdout_.Peek().find("GGC SET ASIDE partition 0 offset " + task["offset"].dump()), std::string::npos);
  EXPECT_EQ(task["message"], stuck);
  EXPECT_NE(task["last_error"].get<std::string>().find("503"), std::string::npos) << lines;
  EXPECT_GE(task["tries"].get<int>(), 2);

  struct Case {
    const char* name;
    bool poisoned;
    int status;
    const char* says;
    size_t copies;
  } cases[] = {{"GigaChat still fails: the task stays", true, 1, "failed again, kept", 0},
               {"GigaChat answers: the copies are stored", false, 0, "done: its copies are stored", 1},
               {"nothing is left to retry", false, 0, "no task is set aside", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    poisoned = c.poisoned;
    auto [status, out] = SetAsideCommand({"retry"});
    EXPECT_EQ(status, c.status) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_EQ(Copies(31).size(), c.copies);
  }
  EXPECT_EQ(SetAsideCommand({"list"}).second, "");
}

}  // namespace
