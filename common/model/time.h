// A point in time that keeps the UTC offset it was written with.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace model {

// Time is an instant (seconds and nanoseconds since the Unix epoch) plus the
// UTC offset, in seconds east of UTC, in which it is shown. The default value
// is the zero time, 0001-01-01T00:00:00Z, which reads as "not set".
class Time {
 public:
  Time() = default;

  static Time FromUnix(int64_t sec, int64_t nsec = 0, int32_t offset = 0);
  static Time FromSys(std::chrono::system_clock::time_point tp, int32_t offset = 0);
  // The current time at UTC.
  static Time Now();

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  // Seconds east of UTC.
  int32_t Offset() const { return offset_; }

  std::chrono::system_clock::time_point Sys() const;
  // The same instant shown at another offset.
  Time In(int32_t offset) const { return FromUnix(sec_, nsec_, offset); }
  Time UTC() const { return In(0); }

  // Wall-clock fields in this time's own offset.
  struct Civil {
    int year = 1;
    unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
    int32_t nanosecond = 0;
    unsigned weekday = 1;  // 0 = Sunday
  };
  Civil Local() const;

  // Same instant, whatever the offsets.
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  std::strong_ordering Compare(const Time& o) const {
    if (auto c = sec_ <=> o.sec_; c != 0) return c;
    return nsec_ <=> o.nsec_;
  }
  // Equal instant and equal offset.
  friend bool operator==(const Time&, const Time&) = default;

  // Seconds of 0001-01-01T00:00:00Z since the Unix epoch.
  static constexpr int64_t kZeroSec = -62135596800;

 private:
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// RFC 3339 text ("2026-12-15T11:50:55+03:00", optional fractional seconds).
absl::StatusOr<Time> ParseRFC3339(std::string_view s);
// "2026-12-15T11:50:55.123+03:00": fraction without trailing zeros, "Z" at UTC.
std::string FormatRFC3339Nano(const Time& t);

}  // namespace model
