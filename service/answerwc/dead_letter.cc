#include "service/answerwc/dead_letter.h"

#include <ctime>

#include "absl/strings/escaping.h"
#include "nlohmann/json.hpp"

namespace answerwc {

namespace {

// The time now as RFC 3339 in UTC, to the second.
std::string NowRFC3339() {
  const time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  struct tm tm {};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool IsUTF8(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// `prefix` without the bytes of a character its cut left incomplete, when
// that makes it UTF-8.
std::optional<std::string> UTF8Prefix(std::string prefix) {
  for (int cut = 0; cut < 4 && cut <= static_cast<int>(prefix.size()); cut++) {
    std::string p = prefix.substr(0, prefix.size() - static_cast<size_t>(cut));
    if (IsUTF8(p)) return p;
  }
  return std::nullopt;
}

// Writes `letter` under the dead letter key of `queueKey`, to expire after `ttl`.
absl::Status SetDeadLetter(base::Redis& redis, std::chrono::milliseconds ttl, const std::string& queueKey,
                           const nlohmann::json& letter) {
  // The queue key and the reason may hold anything: kept readable, never refused.
  const std::string text = letter.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWriteBackTimeout);
  auto r = redis.Do(ctx, {"SET", kDeadLetterPrefix + queueKey, text, "PX", std::to_string(ttl.count())});
  cancel();
  return r.status();
}

}  // namespace

absl::Status WriteDeadLetter(base::Redis& redis, std::chrono::milliseconds ttl, const std::string& queueKey,
                             const std::optional<std::string>& value, std::string_view reason) {
  if (ttl <= std::chrono::milliseconds::zero()) return absl::OkStatus();
  nlohmann::json letter = {{"key", queueKey}, {"reason", reason}, {"time", NowRFC3339()}};
  if (!value) {
    letter["value"] = nullptr;
  } else if (IsUTF8(*value)) {
    letter["value"] = *value;
  } else {
    letter["value_base64"] = absl::Base64Escape(*value);
  }
  return SetDeadLetter(redis, ttl, queueKey, letter);
}

absl::Status WriteDeadLetterOfPrefix(base::Redis& redis, std::chrono::milliseconds ttl, const std::string& queueKey,
                                     const std::string& prefix, int64_t length, std::string_view reason) {
  if (ttl <= std::chrono::milliseconds::zero()) return absl::OkStatus();
  nlohmann::json letter = {{"key", queueKey}, {"reason", reason}, {"time", NowRFC3339()}, {"length", length}};
  if (auto text = UTF8Prefix(prefix)) {
    letter["value_prefix"] = *std::move(text);
  } else {
    letter["value_prefix_base64"] = absl::Base64Escape(prefix);
  }
  return SetDeadLetter(redis, ttl, queueKey, letter);
}

}  // namespace answerwc
