// Dead letters: what is kept of a queue entry dropped as bad data, for an
// operator to read and put back (replay.h). Their key and format are
// described with kDeadLetterPrefix (queue.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "base/redis.h"
#include "service/answerwc/queue.h"

namespace answerwc {

// What the dead letter of a value over the limit keeps of it: its first bytes.
inline constexpr size_t kDeadLetterValuePrefix = 4096;

// Keeps the entry `value` (none: the key held no text) of `queueKey`, dropped
// for `reason`, as its dead letter for `ttl` (under kWriteBackTimeout);
// nothing when `ttl` is not above zero.
absl::Status WriteDeadLetter(base::Redis& redis, std::chrono::milliseconds ttl, const std::string& queueKey,
                             const std::optional<std::string>& value, std::string_view reason);
// The dead letter of a value of `length` bytes over the limit: only its first
// bytes, `prefix`, are kept.
absl::Status WriteDeadLetterOfPrefix(base::Redis& redis, std::chrono::milliseconds ttl, const std::string& queueKey,
                                     const std::string& prefix, int64_t length, std::string_view reason);

}  // namespace answerwc
