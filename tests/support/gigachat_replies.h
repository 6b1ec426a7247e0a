// What the GigaChat stand-ins answer, and what they read from a chat request.
#pragma once

#include <cstdint>
#include <string>

#include "nlohmann/json.hpp"
#include "tests/support/http_stand_in.h"

namespace testsupport {

// The token endpoint's reply; `expires_at` in milliseconds since the epoch.
inline std::string GigaChatToken(const std::string& token, int64_t expires_at) {
  return nlohmann::json{{"access_token", token}, {"expires_at", expires_at}}.dump();
}

// A chat reply whose one choice says `content`.
inline std::string GigaChatAnswer(const std::string& content) {
  return nlohmann::json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump();
}

// The user message of a chat request ("<age> <sex> пол.\n<title>\n<description>"); empty when there is none.
inline std::string GigaChatUserText(const RecordedRequest& r) {
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  if (body.is_discarded() || !body.contains("messages") || body["messages"].size() < 2) return "";
  return body["messages"][1].value("content", "");
}

// The title line of the user message.
inline std::string GigaChatAskedTitle(const RecordedRequest& r) {
  std::string user = GigaChatUserText(r);
  auto from = user.find('\n');
  if (from == std::string::npos) return "";
  from++;
  return user.substr(from, user.find('\n', from) - from);
}

}  // namespace testsupport
