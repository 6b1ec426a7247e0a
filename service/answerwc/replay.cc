/*
 * Lists every dead letter that matches a pattern, then for each letter reads its JSON, recovers
 * the whole value, and moves it back under its queue key with one Lua script that checks and
 * writes in a single step. Each letter yields at most one line to `out` and one count in the
 * ReplaySummary; a letter that vanished before it was read yields neither. The call itself fails
 * only when the listing fails or does not finish.
 */
#include "service/answerwc/replay.h"

#include <optional>
#include <vector>

#include "absl/strings/escaping.h"
#include "fmt/format.h"
#include "nlohmann/json.hpp"
#include "service/answerwc/queue.h"

namespace answerwc {

namespace {

// KEYS[1] the letter, KEYS[2] its queue key; ARGV[1] the letter as read,
// ARGV[2] the value. 1: put back; 0: the queue key holds an entry; -1: the
// letter is gone or changed since it was read.
constexpr char kPutBackScript[] = R"lua(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return -1 end
if redis.call('EXISTS', KEYS[2]) == 1 then return 0 end
redis.call('SET', KEYS[2], ARGV[2])
redis.call('DEL', KEYS[1])
return 1
)lua";

// `s` on one line: control characters as \xNN (names and errors are a
// stranger's text).
std::string OneLine(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Bytes below 0x20, DEL and the backslash become \xNN; escaping the backslash too keeps the
    // output unambiguous, since a literal "\x0a" in a name then reads "\x5cx0a". Bytes from 0x80
    // pass through unchanged.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

// The value a letter kept whole, or why there is none to put back.
std::optional<std::string> ValueOf(const std::string& letter, std::string& why) {
  // With exceptions off, text that is not JSON parses to a discarded value, which is no object and
  // so lands in the first reason.
  const nlohmann::json doc = nlohmann::json::parse(letter, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) {
    why = "not a dead letter (no JSON object)";
    return std::nullopt;
  }
  // A string "value" wins; a "value" that is null (the key held no text) skips both branches and
  // is caught at the `contains("value")` test below.
  if (auto v = doc.find("value"); v != doc.end() && v->is_string()) return v->get<std::string>();
  if (auto v = doc.find("value_base64"); v != doc.end() && v->is_string()) {
    std::string raw;
    if (absl::Base64Unescape(v->get<std::string>(), &raw)) return raw;
    why = "its value_base64 does not decode";
    return std::nullopt;
  }
  // "length" marks a letter that kept only a prefix; dump() prints the number as JSON, e.g. 70000.
  if (doc.contains("length")) {
    why = fmt::format("only the first bytes of a value of {} bytes were kept: it cannot be put back",
                      doc["length"].dump());
  } else if (doc.contains("value")) {
    why = "the key held no text: there is no value to put back";
  } else {
    why = "not a dead letter (no value)";
  }
  return std::nullopt;
}

}  // namespace

absl::StatusOr<ReplaySummary> ReplayDeadLetters(const base::Context& ctx, base::Redis& redis,
                                                std::string_view pattern,
                                                const std::function<void(const std::string& line)>& out) {
  const std::string prefix = kDeadLetterPrefix;
  std::vector<std::string> letters;
  // An empty pattern means "*", so the walk matches "dead:*". The callback returns true to keep
  // the walk going, and every letter is collected before any is touched.
  auto walked = redis.ScanEach(ctx, prefix + std::string(pattern.empty() ? "*" : pattern), kScanCount,
                               [&](std::vector<std::string>& keys) {
                                 letters.insert(letters.end(), keys.begin(), keys.end());
                                 return true;
                               });
  if (!walked.ok()) return walked.status();
  // When the walk reports that it did not finish, the context's error is returned and nothing is
  // replayed.
  if (!*walked) return ctx.Err();

  ReplaySummary s;
  for (const std::string& letter : letters) {
    // Stripping the prefix gives the queue key: "dead:answer:7" becomes "answer:7".
    const std::string key = letter.substr(prefix.size());
    const std::string shown = OneLine(letter);
    auto text = redis.Get(ctx, letter);
    if (!text.ok()) {
      // A letter missing at GET gets no line and no count.
      if (base::IsRedisNil(text.status())) continue;  // expired, or put back by another run
      s.failed++;
      out(fmt::format("left {}: {}", shown, OneLine(std::string(text.status().message()))));
      continue;
    }
    std::string why;
    std::optional<std::string> value = ValueOf(*text, why);
    if (!value) {
      s.partial++;
      out(fmt::format("left {}: {}", shown, why));
      continue;
    }
    // The script compares the letter with the text just read, so a letter rewritten since counts
    // as changed (-1) rather than being replayed with a stale value.
    auto r = redis.Do(ctx, {"EVAL", kPutBackScript, "2", letter, key, *text, *value});
    if (!r.ok()) {
      s.failed++;
      out(fmt::format("left {}: {}", shown, OneLine(std::string(r.status().message()))));
    } else if (r->integer == 1) {
      s.moved++;
      out(fmt::format("put back {}", OneLine(key)));
    } else if (r->integer == 0) {
      s.taken++;
      out(fmt::format("left {}: {} holds an entry already", shown, OneLine(key)));
    } else {
      s.failed++;
      out(fmt::format("left {}: it changed or went while being put back", shown));
    }
  }
  return s;
}

std::string SummaryLine(const ReplaySummary& s) {
  // Same order as the ReplaySummary fields: moved, taken, partial, failed.
  return fmt::format("replay: {} put back, {} left because their key holds an entry, {} left not kept whole, {} failed",
                     s.moved, s.taken, s.partial, s.failed);
}

}  // namespace answerwc
