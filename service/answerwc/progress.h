// Delivery progress kept beside a queue entry between its handlings.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace answerwc {

// Delivery progress of a lead that reached some of its targets and must still
// reach others, or whose mail met a verdict kept for later (mailrules.h):
// "zarvo-delivered:<queue key>", a JSON object with "digest" (the SHA-256 of
// the value it belongs to), "targets" (the lead target ids that are done with
// it), and when there were any, "unknown" (sends of unknown outcome so far),
// "retry_at" (not tried again before then, Unix milliseconds) and
// "held_since" (when a reply first called its mail malformed, Unix
// milliseconds). It is read with the claim and deleted with it.
inline constexpr char kProgressKeyPrefix[] = "zarvo-delivered:";
// How long progress is kept when the lead is not done.
inline constexpr std::chrono::hours kProgressTTL{24 * 7};
std::string ProgressKey(std::string_view queueKey);

// What is kept of an entry between its handlings (kProgressKeyPrefix).
struct Progress {
  std::set<int64_t> targets;  // done with it
  int unknown = 0;            // sends of unknown outcome
  int64_t retryAtMs = 0;      // not tried again before (Unix ms); 0: at once
  int64_t heldSinceMs = 0;    // a malformed-request reply first held (Unix ms); 0: none
};

// The progress in `text` when it belongs to the value of SHA-256 `digest`;
// none (an empty Progress) for another value's or unreadable text.
Progress ParseProgress(const std::string& text, const std::string& digest);
// The text of `progress` for the value of SHA-256 `digest`.
std::string ProgressText(const Progress& progress, const std::string& digest);

}  // namespace answerwc
