// Putting dead letters back in their queues (`zarvo-worker replay`).
//
// A dead letter "dead:<key>" (queue.h) keeps the value of an entry dropped
// from the queue key <key>, as JSON: "value" (text) or "value_base64". Each
// letter whose key matches the pattern is put back by one script that checks
// the letter is still the one read and <key> is free, writes the value under
// <key> and deletes the letter: a kill at any point leaves the letter or the
// entry, never neither nor both. The entry is then handled at the next scan
// like any other (a lead charged before is not charged again).
//
// Left alone, and said so: a letter whose <key> holds an entry already (put
// back later, once that one is handled), one that kept only the first bytes of
// a value over the limit, or none (a key that held no text), and one that is
// not a dead letter of this service.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "base/context.h"
#include "base/redis.h"

namespace answerwc {

struct ReplaySummary {
  int moved = 0;   // put back under their keys
  int taken = 0;   // left: their key holds an entry
  int partial = 0; // left: not kept whole (or not a dead letter)
  int failed = 0;  // left: a command failed, or the letter changed meanwhile
};

// Puts back the dead letters of the queue keys matching `pattern` (a Redis
// glob such as "answer:*"; "*" for all), writing one line per letter to `out`
// ("put back answer:1", "left dead:answer:2: answer:2 holds an entry"). Fails
// only when the letters cannot be listed.
absl::StatusOr<ReplaySummary> ReplayDeadLetters(const base::Context& ctx, base::Redis& redis,
                                                std::string_view pattern,
                                                const std::function<void(const std::string& line)>& out);

// The closing line: "replay: <n> put back, <n> left ...".
std::string SummaryLine(const ReplaySummary& s);

}  // namespace answerwc
