#include "common/clients/gigachat.h"


#include "absl/strings/cord.h"
#include "base/diag.h"
#include "base/diag_lines.h"
#include "base/errors.h"
#include "base/gotime.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "fmt/format.h"
#include "nlohmann/json.hpp"

namespace gigachat {

const char kSystemPrompt[] =
    "Ты маркетолог и копирайтер. Твоя задача — переформулировать маркетинговый вопрос так, чтобы он лучше "
    "подходил определённой целевой аудитории по полу и возрасту. \n"
    "Ответ должен строго состоять из двух строк:\n"
    "\n"
    "{\n"
    "  \"title\": \"<переформулированный заголовок>\",\n"
    "  \"description\": \"<переформулированное описание>\"\n"
    "}\n"
    "\n"
    "Я напишу возраст, пол, заголовок и описание вопроса, а ты вернёшь только отформатированный результат.";

namespace {

constexpr char kEmptyReason[] = "gigachat.empty";

// `st` with the record its caller's report logs it under: the message alone
// (`withError` false), or the message with the failure in "error".
absl::Status Logged(absl::Status st, std::string message, bool withError = true) {
  return base::WithRecord(std::move(st), base::FailureRecord{.message = std::move(message), .withError = withError});
}

// Out of reach for now: the call may get through at a later try.
absl::Status Unavailable(absl::Status st) { return base::WithKind(std::move(st), base::ErrorKind::kUnavailable); }

// A request that got no reply: the kind the HTTP client named (a time-out, an
// oversized reply) where it named one, otherwise out of reach.
absl::Status NoReply(absl::Status st) { return base::KindOf(st) ? st : Unavailable(std::move(st)); }

// What a status of 400 or more says about a later try: a refused token (401)
// is replaced by the refresher, 408 and 5xx may pass with time, 429 passes by
// waiting as long as the service asks; 400, 413 and 422 fault the request
// itself; any other refusal (403, 404: our settings, or the service) is kept
// for a later try like an outage.
base::ErrorKind RefusalKind(long code) {
  if (code == 429) return base::ErrorKind::kRateLimited;
  if (code == 408) return base::ErrorKind::kTimeout;
  if (code == 401) return base::ErrorKind::kUnavailable;
  if (code >= 500) return base::ErrorKind::kServerError;
  if (code == 400 || code == 413 || code == 422) return base::ErrorKind::kBadData;
  return base::ErrorKind::kRefused;
}

// `st` for a reply with status 400 or more: its kind, and the wait the reply
// asks for in "Retry-After", if any.
absl::Status Refusal(absl::Status st, const base::HttpResponse& resp) {
  st = base::WithKind(std::move(st), RefusalKind(resp.status));
  if (auto value = resp.Header("Retry-After")) {
    if (auto wait = base::ParseRetryAfter(*value, std::chrono::system_clock::now())) {
      st = base::WithRetryAfter(std::move(st), *wait);
    }
  }
  return st;
}

// The reply body as JSON. Its text never goes into the error: a token reply
// carries the token.
absl::StatusOr<nlohmann::json> DecodeReply(const base::HttpResponse& resp, std::string_view what) {
  auto j = nlohmann::json::parse(resp.body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    return base::WithKind(absl::DataLossError(fmt::format("{} with status {} is not a JSON object ({} bytes)", what,
                                                          resp.status_line, resp.body.size())),
                          base::ErrorKind::kBadData);
  }
  return j;
}

}  // namespace

absl::Status EmptyResponseErrorGigaChat() {
  return base::WithKind(absl::NotFoundError("empty response from GigaChat try again"), base::ErrorKind::kBadData,
                        kEmptyReason);
}

bool IsEmptyResponse(const absl::Status& st) { return base::HasReason(st, kEmptyReason); }


std::string SexWord(int32_t sex) {
  switch (sex) {
    case 0: return "женский";
    case 1: return "мужской";
    case 2: return "не имеет значения";
    default: return "";
  }
}

absl::Status GigaChatClient::updateToken(const base::Context& ctx) {
  base::HttpRequest req{
      .method = "POST",
      .url = deps_.OAuthURL,
      .headers = {{"Authorization", "Basic " + deps_.AuthKey},
                  {"Content-Type", "application/x-www-form-urlencoded"},
                  {"Accept", "application/json"},
                  {"RqUID", base::NewUUID()}},
      .body = kTokenScope,
      .timeout = kTokenRequestTimeout,
      .max_body = kMaxTokenReply,
  };
  auto resp = deps_.Client->Do(ctx, req);
  if (!resp.ok()) return resp.status();
  if (resp->status >= 400) {
    return Refusal(absl::UnavailableError(fmt::format("token request failed: {}", resp->status_line)), *resp);
  }
  auto reply = DecodeReply(*resp, "token reply");
  if (!reply.ok()) return reply.status();
  const auto token = reply->find("access_token");
  const auto expires = reply->find("expires_at");
  if (token == reply->end() || !token->is_string() || token->get_ref<const std::string&>().empty()) {
    return base::WithKind(absl::DataLossError("token reply without access_token"), base::ErrorKind::kBadData);
  }
  if (expires == reply->end() || !expires->is_number_integer()) {
    return base::WithKind(absl::DataLossError("token reply without an integer expires_at"), base::ErrorKind::kBadData);
  }
  const int64_t expiresAt = expires->get<int64_t>();

  const auto now = std::chrono::system_clock::now();
  const auto expiry = base::SystemTime(std::chrono::seconds(expiresAt / 1000));
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(expiry - now);
  base::Print(base::diag::kTokenExpiry, expiresAt, base::FormatDuration(left), left < kRefreshThreshold ? "true" : "false",
                  base::FormatTimeWithMonotonic(now, std::chrono::steady_clock::now()));

  std::vector<std::string> set{"SET", kTokenKey, token->get<std::string>()};
  if (left.count() > 0) {
    if (left % std::chrono::seconds(1) == std::chrono::nanoseconds(0)) {
      set.insert(set.end(), {"EX", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(left).count())});
    } else {
      auto ms = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
      set.insert(set.end(), {"PX", std::to_string(ms)});
    }
  }
  if (auto r = deps_.RedisClient->Do(ctx, set); !r.ok()) {
    return base::Annotate(r.status(), "failed to save token to redis");
  }
  return absl::OkStatus();
}

absl::Status GigaChatClient::checkToken(const base::Context& ctx) {
  auto ttl = deps_.RedisClient->TTL(ctx, kTokenKey);
  // Redis reports -1 (no expiry) and -2 (no key) as such; they print as -1ns and -2ns.
  std::chrono::nanoseconds left{0};
  if (ttl.ok()) left = *ttl < 0 ? std::chrono::nanoseconds(*ttl) : std::chrono::seconds(*ttl);
  const bool low = left < kRefreshThreshold;
  base::Print(base::diag::kTokenChecked, base::FormatDuration(left), ttl.ok() ? std::string("<nil>") : base::ErrText(ttl.status()),
                  low ? "true" : "false");
  if (ttl.ok() && !low) return absl::OkStatus();
  if (absl::Status st = updateToken(ctx); !st.ok()) return st;
  deps_.Logger->Info("successfully updated GigaChat token");
  return absl::OkStatus();
}

absl::StatusOr<std::string> GigaChatClient::SendMsg(const base::Context& ctx, const model::GigaChatAudience& audience,
                                                    const model::Question& question) {
  std::string userText =
      fmt::format(ReworkQuestionPrompt, audience.Age, SexWord(audience.Sex), question.Title, question.Description);

  auto token = deps_.RedisClient->Get(ctx, kTokenKey);
  if (!token.ok()) return Logged(Unavailable(token.status()), "failed to get token from redis");

  nlohmann::ordered_json body;
  body["model"] = kModel;
  body["stream"] = false;
  body["update_interval"] = 0;
  body["messages"] = nlohmann::ordered_json::array({
      nlohmann::ordered_json{{"role", "system"}, {"content", kSystemPrompt}},
      nlohmann::ordered_json{{"role", "user"}, {"content", userText}},
  });
  base::HttpRequest req{
      .method = "POST",
      .url = deps_.BaseURL + "/chat/completions",
      .headers = {{"Content-Type", "application/json"},
                  {"Accept", "application/json"},
                  {"Authorization", "Bearer " + *token}},
      // A title or description that is not valid UTF-8 is sent with U+FFFD in its place.
      .body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
      .timeout = kChatRequestTimeout,
      .max_body = kMaxChatReply,
  };
  auto resp = deps_.Client->Do(ctx, req);
  if (!resp.ok()) return Logged(NoReply(resp.status()), "failed send request to GigaChat");
  if (resp->status >= 400) {
    std::string text = fmt::format("error GigaChat API: {}", resp->status_line);
    return Logged(Refusal(absl::UnknownError(text), *resp), text, /*withError=*/false);
  }
  auto reply = DecodeReply(*resp, "chat reply");
  if (!reply.ok()) return Logged(reply.status(), "failed send request to GigaChat");
  // Only choices[0].message.content is read; anything else of another shape counts as absent.
  const auto choices = reply->find("choices");
  if (choices == reply->end() || !choices->is_array() || choices->empty()) return EmptyResponseErrorGigaChat();
  const auto& first = (*choices)[0];
  if (!first.is_object()) return EmptyResponseErrorGigaChat();
  const auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return EmptyResponseErrorGigaChat();
  const auto content = message->find("content");
  if (content == message->end() || !content->is_string() || content->get_ref<const std::string&>().empty()) {
    return EmptyResponseErrorGigaChat();
  }
  return content->get<std::string>();
}

absl::StatusOr<std::shared_ptr<GigaChatClient>> NewGigaChatClient(const base::Context& ctx, Deps deps) {
  auto client = std::make_shared<GigaChatClient>(std::move(deps));
  if (auto st = client->updateToken(ctx); !st.ok()) {
    return base::Annotate(st, "failed to get access token");
  }
  return client;
}

}  // namespace gigachat
