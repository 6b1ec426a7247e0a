// The GigaChat client: keeps an access token in Redis and asks the model to
// rewrite a question for a target audience.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/context.h"
#include "base/http.h"
#include "base/logger.h"
#include "base/redis.h"
#include "common/model/model.h"

namespace gigachat {

// Redis key of the access token; its expiry is the token's remaining lifetime.
inline constexpr char kTokenKey[] = "gigachat_token";
inline constexpr char kTokenScope[] = "scope=GIGACHAT_API_B2B";
inline constexpr char kModel[] = "GigaChat-2-Max";
// How often the token refresher checks the token (checkToken).
inline constexpr std::chrono::seconds kRefreshPeriod{60};
// A token with less than this left is replaced at the next check.
inline constexpr std::chrono::seconds kRefreshThreshold{120};
// Limits of the two requests; the caller's context can end them sooner.
inline constexpr std::chrono::seconds kTokenRequestTimeout{30};
inline constexpr std::chrono::seconds kChatRequestTimeout{120};
// The most of a reply that is read: a token reply is small, a chat reply one
// rewritten question.
inline constexpr size_t kMaxTokenReply = 64 << 10;
inline constexpr size_t kMaxChatReply = 4 << 20;

// The user message: age, sex word, title, description (fmt form of "%s %s пол.\n%s\n%s").
inline constexpr char ReworkQuestionPrompt[] = "{} {} пол.\n{}\n{}";
// The system message of every chat request.
extern const char kSystemPrompt[];

// "empty response from GigaChat try again": the reply had no choices or an
// empty first one. Test with IsEmptyResponse.
absl::Status EmptyResponseErrorGigaChat();
bool IsEmptyResponse(const absl::Status& st);

// Failures carry the kind of base/errors.h. "Try again later": GigaChat or
// Redis not reachable, a missing token and a refused one (401, the refresher
// mends it) are kUnavailable; a time-out and 408 kTimeout; 429 kRateLimited;
// 5xx and a reply past its size cap kServerError. 400, 413 and 422 fault the
// request itself (kBadData); other refusals (403, 404, a redirect) are our
// settings' or the service's fault (kRefused, kept for a later try). A reply with "Retry-After" (delay-seconds or an
// HTTP-date) carries its wait on the error: see base::RetryAfterOf.

// The sex word of the user message: "женский", "мужской", "не имеет значения", or empty.
std::string SexWord(int32_t sex);

struct Deps {
  std::shared_ptr<base::Logger> Logger;
  // TLS verification against the system's authorities (plus any extra bundle
  // the client was made with) is the client's business.
  std::shared_ptr<base::HttpClient> Client;
  std::string BaseURL;  // chat API base, without a trailing path
  std::string AuthKey;  // Base64 Basic credential; never logged or shown
  std::shared_ptr<base::Redis> RedisClient;
  std::string OAuthURL;  // token endpoint
};

// Safe for concurrent use: the token lives only in Redis.
class GigaChatClient {
 public:
  explicit GigaChatClient(Deps deps) : deps_(std::move(deps)) {}

  // One check of the token refresher, run every kRefreshPeriod by its owner:
  // replaces the token when Redis cannot tell its lifetime or less than 120 s
  // of it remain. The error is that of the replacement, for the owner to
  // report ("failed to update GigaChat token").
  absl::Status checkToken(const base::Context& ctx);

  // The model's reply text for `question` rewritten for `audience`. Nothing is
  // logged here: a failure carries the record its caller's report writes
  // (base::RecordOf), "failed to get token from redis", "failed send request
  // to GigaChat" or the text "error GigaChat API: <status line>" alone; an
  // empty reply carries none.
  absl::StatusOr<std::string> SendMsg(const base::Context& ctx, const model::GigaChatAudience& audience,
                                      const model::Question& question);

  // Fetches a token and stores it under kTokenKey.
  absl::Status updateToken(const base::Context& ctx);

 private:
  Deps deps_;
};

// Builds the client and stores a first token; "failed to get access token: ..." when that fails.
absl::StatusOr<std::shared_ptr<GigaChatClient>> NewGigaChatClient(const base::Context& ctx, Deps deps);

}  // namespace gigachat
