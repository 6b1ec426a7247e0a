// The GigaChat client against a local HTTPS stand-in (with a CA made for the
// test) and the real Redis.
#include <chrono>
#include <optional>
#include <regex>

#include "base/context.h"
#include "base/http.h"
#include "base/redis.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "common/clients/gigachat.h"
#include "base/errors.h"
#include "tests/support/env.h"
#include "tests/support/gigachat_replies.h"
#include "tests/support/https_stand_in.h"
#include "tests/support/log_capture.h"
#include "tests/support/stdout_capture.h"

namespace {

using namespace std::chrono_literals;
using testsupport::StandInReply;

// The test uses its own DB index, so the FLUSHDB in SetUp clears only this test's data.
constexpr uint64_t kRedisDB = testsupport::OwnRedisDB();
// The fixed key and token are the exact strings TearDown searches for in the log and in stdout.
constexpr char kKey[] = "c2VjcmV0LWtleQ==";
constexpr char kToken[] = "tok-3f9a7c";

// Milliseconds since the epoch, the unit the token reply's expiry uses. For example, 30 * 60 *
// 1000 added to it means thirty minutes ahead.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string TokenReply(int64_t expires_at) { return testsupport::GigaChatToken(kToken, expires_at); }
using testsupport::GigaChatAnswer;

class GigaChat : public ::testing::Test {
 protected:
  // Flushing the DB means every test starts with no stored token. The default token reply expires
  // in 30 minutes, and tests that need another reply replace it before building a client.
  void SetUp() override {
    redis_ = std::make_shared<base::Redis>(base::RedisOptions{.addr = testsupport::RedisAddr(), .db = kRedisDB});
    ASSERT_TRUE(redis_->Do(ctx_, {"FLUSHDB"}).ok());
    api_.Reply("/api/v2/oauth", {200, TokenReply(NowMillis() + 30 * 60 * 1000)});
  }
  void TearDown() override {
    // Neither the key nor the token ever reaches a log record or a diagnostic line.
    for (const std::string& secret : {std::string(kKey), std::string(kToken)}) {
      // On failure the whole captured text is printed, so the leak can be found.
      EXPECT_EQ(log_.Text().find(secret), std::string::npos) << log_.Text();
      EXPECT_EQ(stdout_.Peek().find(secret), std::string::npos) << stdout_.Peek();
    }
    // Failures were printed into the capture too.
    if (HasFailure()) std::fputs(stdout_.Peek().c_str(), stderr);
  }

  gigachat::Deps Deps(bool trust_ca = true) {
    return {.Logger = log_.logger(),
            .Client = std::make_shared<base::HttpClient>(
                base::HttpClientOptions{.ca_file = trust_ca ? api_.ca_file() : std::string()}),
            .BaseURL = api_.URL("/api/v1"),
            .AuthKey = kKey,
            .RedisClient = redis_,
            .OAuthURL = api_.URL("/api/v2/oauth")};
  }
  // EXPECT is used instead of ASSERT because this helper returns a value. It returns null on
  // failure, so callers can ASSERT_TRUE on the result.
  std::shared_ptr<gigachat::GigaChatClient> Client() {
    auto c = gigachat::NewGigaChatClient(ctx_, Deps());
    EXPECT_TRUE(c.ok()) << c.status();
    return c.ok() ? *c : nullptr;
  }
  size_t TokenRequests() const { return api_.Requests("/api/v2/oauth").size(); }

  base::Context ctx_ = base::Context::Background();
  testsupport::StdoutCapture stdout_;
  testsupport::LogCapture log_;
  // The directory name includes the process id, so concurrent runs do not share CA files.
  testsupport::HttpsStandIn api_{std::filesystem::temp_directory_path() /
                                 ("zarvo-ggc-" + std::to_string(getpid()))};
  std::shared_ptr<base::Redis> redis_;
};

// Building the client fetches one token and updateToken fetches another, so there are exactly two
// token requests, and each one must carry the same headers and body.
TEST_F(GigaChat, FirstTokenIsRequestedAndStoredWithItsLifetime) {
  auto client = Client();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->updateToken(ctx_).ok());

  auto reqs = api_.Requests("/api/v2/oauth");
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.Header("Authorization"), std::string("Basic ") + kKey);
    EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
    // The pattern requires version nibble 4 and a variant of 8 to b, which is the form of a random
    // (version 4) UUID.
    EXPECT_TRUE(std::regex_match(r.Header("RqUID"),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << r.Header("RqUID");
    EXPECT_EQ(r.body, "scope=GIGACHAT_API_B2B");
  }
  // Each token request gets its own RqUID.
  EXPECT_NE(reqs[0].Header("RqUID"), reqs[1].Header("RqUID"));

  EXPECT_EQ(*redis_->Get(ctx_, gigachat::kTokenKey), kToken);
  // The token expires 30 minutes after SetUp, so the TTL must fall in (1740, 1800] seconds. This
  // allows for the time spent since SetUp.
  auto ttl = redis_->TTL(ctx_, gigachat::kTokenKey);
  ASSERT_TRUE(ttl.ok());
  EXPECT_GT(*ttl, 29 * 60);
  EXPECT_LE(*ttl, 30 * 60);
  // A diagnostic line with this prefix reports the token expiry on stdout.
  EXPECT_NE(stdout_.Peek().find("GGCTOKENEXP "), std::string::npos);
}

// An expiry one second in the past is still stored, but without a TTL. Redis reports -1 for a key
// with no expiry.
TEST_F(GigaChat, TokenExpiredAlreadyIsStoredWithoutExpiry) {
  api_.Reply("/api/v2/oauth", {200, TokenReply(NowMillis() - 1000)});
  ASSERT_TRUE(Client());
  EXPECT_EQ(*redis_->Get(ctx_, gigachat::kTokenKey), kToken);
  EXPECT_EQ(*redis_->TTL(ctx_, gigachat::kTokenKey), -1);
}

// Refresh happens at 119 s left but not at 120 s, so the threshold is strictly less than 120
// seconds. A key without expiry or a missing key also forces a refresh.
TEST_F(GigaChat, TokenIsRefreshedWhenLessThanTwoMinutesAreLeft) {
  struct Case {
    const char* name;
    int ttl;  // seconds; -1 for none, -2 for no key
    bool refreshed;
  };
  const Case cases[] = {
      {"119 s left", 119, true},
      {"120 s left", 120, false},
      {"no expiry", -1, true},
      {"no key", -2, true},
  };
  auto client = Client();
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a deleted key. A positive ttl sets "old" with that expiry, -1 sets it
    // with no expiry, and -2 leaves the key missing.
    ASSERT_TRUE(redis_->Do(ctx_, {"DEL", gigachat::kTokenKey}).ok());
    if (c.ttl > 0) {
      ASSERT_TRUE(redis_->Set(ctx_, gigachat::kTokenKey, "old", std::chrono::seconds(c.ttl)).ok());
    } else if (c.ttl == -1) {
      ASSERT_TRUE(redis_->Set(ctx_, gigachat::kTokenKey, "old").ok());
    }
    // Counting the difference isolates this case's token requests from the one made during
    // construction.
    size_t before = TokenRequests();
    EXPECT_TRUE(client->checkToken(ctx_).ok());
    EXPECT_EQ(TokenRequests() - before, c.refreshed ? 1u : 0u);
    EXPECT_EQ(*redis_->Get(ctx_, gigachat::kTokenKey), c.refreshed ? kToken : "old");
  }
  EXPECT_NE(log_.Text().find("successfully updated GigaChat token"), std::string::npos);
}

TEST_F(GigaChat, RefusedOrUntrustedTokenEndpointFailsConstruction) {
  api_.Reply("/api/v2/oauth", {401, "{}"});
  auto refused = gigachat::NewGigaChatClient(ctx_, Deps());
  ASSERT_FALSE(refused.ok());
  // A 401 from the token endpoint makes construction fail, and the status text wraps the HTTP
  // status.
  EXPECT_EQ(refused.status().message(), "failed to get access token: token request failed: 401 Unauthorized");

  // A valid reply is restored, so the second failure can only come from the untrusted CA.
  api_.Reply("/api/v2/oauth", {200, TokenReply(NowMillis() + 60000)});
  auto untrusted = gigachat::NewGigaChatClient(ctx_, Deps(/*trust_ca=*/false));
  ASSERT_FALSE(untrusted.ok());
  // rfind with position 0 is a starts-with check on the message.
  EXPECT_EQ(std::string(untrusted.status().message()).rfind("failed to get access token: Post ", 0), 0u)
      << untrusted.status();
  EXPECT_NE(untrusted.status().message().find("certificate"), absl::string_view::npos) << untrusted.status();
  // Neither failure stored a token, and SetUp already cleared any earlier one.
  EXPECT_FALSE(redis_->Get(ctx_, gigachat::kTokenKey).ok());
}

TEST_F(GigaChat, SendMsgAsksForTheRewriteWithTheStoredToken) {
  struct Case {
    int32_t sex;
    const char* first_line;
  };
  // Sex codes 0, 1 and 2 each put a word before "пол". Code 3 puts nothing there, leaving two
  // spaces after the age.
  const Case cases[] = {
      {0, "18-25 женский пол."},
      {1, "18-25 мужской пол."},
      {2, "18-25 не имеет значения пол."},
      {3, "18-25  пол."},
  };
  // SendMsg returns the message content of the chat reply as it stands, without parsing it.
  api_.Reply("/api/v1/chat/completions", {200, GigaChatAnswer(R"({"title":"T2","description":"D2"})")});
  auto client = Client();
  ASSERT_TRUE(client);
  model::Question q{.Id = 5, .Title = "Ваш \"любимый\" цвет?", .Description = "Выберите один"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sex);
    auto reply = client->SendMsg(ctx_, {.ID = 9, .QuizID = model::QuizId(1), .Sex = c.sex, .Age = "18-25"}, q);
    ASSERT_TRUE(reply.ok()) << reply.status();
    EXPECT_EQ(*reply, R"({"title":"T2","description":"D2"})");
    // The user text is the age and sex line, then the title, then the description, joined by
    // newlines. The quotes in the title pass through unchanged.
    auto r = api_.Requests("/api/v1/chat/completions").back();
    EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(testsupport::GigaChatUserText(r), std::string(c.first_line) + "\nВаш \"любимый\" цвет?\nВыберите один");
  }
  // The whole body of the last request, keys in this order.
  std::string system = nlohmann::json(std::string(gigachat::kSystemPrompt)).dump();
  // The last request is the sex 3 case. The system prompt is compared as a JSON-escaped string,
  // produced by dumping it through nlohmann.
  EXPECT_EQ(api_.Requests("/api/v1/chat/completions").back().body,
            R"({"model":"GigaChat-2-Max","stream":false,"update_interval":0,"messages":[{"role":"system","content":)" +
                system +
                R"(},{"role":"user","content":"18-25  пол.\nВаш \"любимый\" цвет?\nВыберите один"}]})");
  // Pinning the prompt text means any change to it must show up here.
  EXPECT_EQ(std::string(gigachat::kSystemPrompt),
            "Ты маркетолог и копирайтер. Твоя задача — переформулировать маркетинговый вопрос так, чтобы он лучше "
            "подходил определённой целевой аудитории по полу и возрасту. \nОтвет должен строго состоять из двух "
            "строк:\n\n{\n  \"title\": \"<переформулированный заголовок>\",\n  \"description\": "
            "\"<переформулированное описание>\"\n}\n\nЯ напишу возраст, пол, заголовок и описание вопроса, а ты "
            "вернёшь только отформатированный результат.");
}

TEST_F(GigaChat, SendMsgFailures) {
  struct Case {
    const char* name;
    StandInReply reply;
    bool empty;        // EmptyResponseErrorGigaChat
    bool unavailable;  // a later try may get past it
    base::ErrorKind kind;
    const char* error;  // the error's text and the record its caller logs; empty for none
    std::optional<std::chrono::milliseconds> retry_after;  // the wait the reply asks for
  };
  // A 200 with no choices or with empty content is an empty response, tagged as bad data, and
  // carries no log record. Each HTTP status maps to its own kind and retry decision.
  const Case cases[] = {
      {"no choices", {200, R"({"choices":[]})"}, true, false, base::ErrorKind::kBadData, ""},
      {"empty content", {200, GigaChatAnswer("")}, true, false, base::ErrorKind::kBadData, ""},
      {"token refused", {401, R"({"message":"Token has expired"})"}, false, true, base::ErrorKind::kUnavailable,
       "error GigaChat API: 401 Unauthorized"},
      {"overloaded", {503, ""}, false, true, base::ErrorKind::kServerError, "error GigaChat API: 503 Service Unavailable"},
      {"bad request", {400, ""}, false, false, base::ErrorKind::kBadData, "error GigaChat API: 400 Bad Request"},
      {"moved", {404, ""}, false, true, base::ErrorKind::kRefused, "error GigaChat API: 404 Not Found"},
      {"slow down", {429, "", "application/json", {{"Retry-After", "7"}}}, false, true,
       base::ErrorKind::kRateLimited, "error GigaChat API: 429 Too Many Requests", 7s},
      {"slow down, no wait named", {429, ""}, false, true, base::ErrorKind::kRateLimited,
       "error GigaChat API: 429 Too Many Requests"},
  };
  auto client = Client();
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The token stored during construction stays valid, so each case reaches the chat endpoint.
    api_.Reply("/api/v1/chat/completions", c.reply);
    auto reply = client->SendMsg(ctx_, {.Sex = 1, .Age = "30"}, model::Question{.Title = "T"});
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(gigachat::IsEmptyResponse(reply.status()), c.empty);
    EXPECT_EQ(base::RetryLater(reply.status()), c.unavailable);
    EXPECT_EQ(base::KindOf(reply.status()), c.kind);
    EXPECT_EQ(base::RetryAfterOf(reply.status()), c.retry_after);
    auto record = base::RecordOf(reply.status());
    if (c.empty) {
      EXPECT_EQ(reply.status().message(), "empty response from GigaChat try again");
      EXPECT_FALSE(record.has_value());
    } else {
      EXPECT_EQ(reply.status().message(), c.error);
      // Every HTTP error carries a record whose message matches the status text exactly.
      ASSERT_TRUE(record.has_value());
      EXPECT_EQ(record->message, c.error);
      EXPECT_FALSE(record->withError);  // the text alone, without fields
    }
  }

  // Without a token in Redis nothing is sent.
  ASSERT_TRUE(redis_->Do(ctx_, {"DEL", gigachat::kTokenKey}).ok());
  // The request count is taken first, so the check below can confirm that a missing token stops
  // SendMsg before any chat request goes out.
  size_t sent = api_.Requests("/api/v1/chat/completions").size();
  auto reply = client->SendMsg(ctx_, {}, model::Question{});
  EXPECT_TRUE(base::RetryLater(reply.status()));
  ASSERT_TRUE(base::RecordOf(reply.status()).has_value());
  EXPECT_EQ(base::RecordOf(reply.status())->message, "failed to get token from redis");
  EXPECT_EQ(api_.Requests("/api/v1/chat/completions").size(), sent);
}

// A provider that never answers holds the caller only until its context ends.
TEST_F(GigaChat, SendMsgEndsWithItsContext) {
  auto client = Client();
  ASSERT_TRUE(client);
  api_.Hold(true);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // The thread waits until the chat request has arrived, which is the second request counting the
  // construction token fetch, and only then cancels. So the cancel hits a request already in
  // flight.
  std::thread stopper([&, cancel = cancel] {
    api_.WaitRequests(2);  // the token request and the chat request
    cancel();
  });
  auto reply = client->SendMsg(ctx, {}, model::Question{});
  stopper.join();
  api_.Hold(false);
  // The result is a cancelled status whose record carries the error with it.
  EXPECT_TRUE(absl::IsCancelled(reply.status())) << reply.status();
  ASSERT_TRUE(base::RecordOf(reply.status()).has_value());
  EXPECT_EQ(base::RecordOf(reply.status())->message, "failed send request to GigaChat");
  EXPECT_TRUE(base::RecordOf(reply.status())->withError);
}

}  // namespace
