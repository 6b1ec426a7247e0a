/*
 * Implements Time: building it from Unix seconds or from the system clock, splitting it into
 * wall-clock fields in its own offset, and parsing and formatting RFC 3339 text. Every constructor
 * goes through FromUnix, which normalises nanoseconds into [0, 1e9) by floor division, so an
 * instant before the epoch still has a non-negative fraction. Local shifts the instant by its
 * offset and splits it into whole days since the epoch and seconds within the day, then uses
 * std::chrono for the calendar date. ParseRFC3339 stores the written wall time minus the offset as
 * the instant and keeps the offset. FormatRFC3339Nano reverses this through Local.
 */
#include "common/model/time.h"

#include <cctype>
#include <limits>

#include "fmt/format.h"

namespace model {

namespace {

using std::chrono::days;
using std::chrono::sys_days;

constexpr int64_t kDay = 86400;

// Rounds toward negative infinity: FloorDiv(-1, 86400) is -1, where plain division gives 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

absl::Status BadTime(std::string_view s, std::string_view why) {
  return absl::InvalidArgumentError(fmt::format("parsing time \"{}\" as RFC 3339: {}", s, why));
}

}  // namespace

Time Time::FromUnix(int64_t sec, int64_t nsec, int32_t offset) {
  // nsec = -1 moves sec back by one and leaves nsec = 999999999.
  sec += FloorDiv(nsec, 1'000'000'000);
  nsec -= FloorDiv(nsec, 1'000'000'000) * 1'000'000'000;
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.offset_ = offset;
  return t;
}

Time Time::FromSys(std::chrono::system_clock::time_point tp, int32_t offset) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(FloorDiv(ns, 1'000'000'000), ns - FloorDiv(ns, 1'000'000'000) * 1'000'000'000, offset);
}

Time Time::Now() { return FromSys(std::chrono::system_clock::now(), 0); }

std::chrono::system_clock::time_point Time::Sys() const {
  using namespace std::chrono;
  // The clock's nanosecond count spans about 1678..2262; clamp outside it
  // (the zero time included) instead of overflowing.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (sec_ <= -kLimit) return system_clock::time_point::min();
  if (sec_ >= kLimit) return system_clock::time_point::max();
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(sec_) + nanoseconds(nsec_)));
}

Time::Civil Time::Local() const {
  // Wall-clock seconds in the time's own offset: with +10800, 00:00Z becomes 03:00.
  int64_t wall = sec_ + offset_;
  int64_t d = FloorDiv(wall, kDay);
  // Because of the floor division, rest stays in [0, 86400): wall = -1 gives d = -1 and rest =
  // 86399, that is 1969-12-31 23:59:59.
  int64_t rest = wall - d * kDay;
  sys_days sd{days(d)};
  std::chrono::year_month_day ymd(sd);
  Civil c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  c.hour = static_cast<unsigned>(rest / 3600);
  c.minute = static_cast<unsigned>(rest % 3600 / 60);
  c.second = static_cast<unsigned>(rest % 60);
  c.nanosecond = nsec_;
  // c_encoding gives 0 for Sunday, which matches the weekday convention in Civil.
  c.weekday = std::chrono::weekday(sd).c_encoding();
  return c;
}

absl::StatusOr<Time> ParseRFC3339(std::string_view s) {
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  // The size check comes after the four-digit year and before any s[4..18] read, so every indexed
  // character exists; digits() bounds-checks its own reads.
  if (!digits(0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
      !digits(8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, hour) || s[13] != ':' ||
      !digits(14, 2, minute) || s[16] != ':' || !digits(17, 2, second)) {
    return BadTime(s, "not of the form YYYY-MM-DDTHH:MM:SS");
  }
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return BadTime(s, "date out of range");
  // A leap second of 60 is rejected.
  if (hour > 23 || minute > 59 || second > 59) return BadTime(s, "time of day out of range");
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // Each fraction digit adds its place value in nanoseconds; from the tenth digit on the scale
    // is 0, so ".1234567891" gives 123456789.
    int64_t scale = 100'000'000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      nsec += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return BadTime(s, "empty fraction of a second");
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // Only the exact form ±HH:MM is accepted; the pos + 3 check makes sure s[pos + 3] exists
    // before it is read.
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om)) {
      return BadTime(s, "bad zone offset");
    }
    if (oh > 23 || om > 59) return BadTime(s, "zone offset out of range");
    // "-05:30" gives an offset of -19800 seconds.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return BadTime(s, "missing zone offset");
  }
  if (pos != s.size()) return BadTime(s, "extra text after the time");
  int64_t d = sys_days(ymd).time_since_epoch().count();
  // The instant is the wall time minus the offset: 12:00+03:00 is stored as 09:00 UTC with offset
  // 10800.
  int64_t wall = d * kDay + hour * 3600 + minute * 60 + second;
  return Time::FromUnix(wall - offset, nsec, offset);
}

std::string FormatRFC3339Nano(const Time& t) {
  Time::Civil c = t.Local();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                                c.minute, c.second);
  if (c.nanosecond != 0) {
    std::string frac = fmt::format("{:09d}", c.nanosecond);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  int32_t off = t.Offset();
  // Offset 0 always prints as "Z", never "+00:00".
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // Only whole hours and minutes of the offset are written; any leftover seconds are dropped from
  // the text.
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off % 3600 / 60);
}

}  // namespace model
