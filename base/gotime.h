// Text forms of durations and times as the product's other services write them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace base {

using SystemTime = std::chrono::system_clock::time_point;

// A duration as Go's time.ParseDuration reads it: a sign, then numbers with
// units ("ns", "us", "µs", "ms", "s", "m", "h"), as in "168h", "1h30m", "1.5s"
// or "-2m"; "0" alone needs no unit.
absl::StatusOr<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// "1.5s", "29m59.5s", "1h0m0s", "1.5ms", "2µs", "-1ns", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Wall time in the local zone with the monotonic reading since process start:
// "2026-12-15 11:50:55.123456789 +0000 UTC m=+0.001234567" (fraction without
// trailing zeros, dropped entirely when zero).
std::string FormatTimeWithMonotonic(SystemTime wall, std::chrono::steady_clock::time_point mono);

// Local time as "2026-12-15T11:50:55.123+0000".
std::string FormatISO8601Millis(SystemTime t);

// Seconds since the Unix epoch as a floating-point number.
double EpochSeconds(SystemTime t);

}  // namespace base
