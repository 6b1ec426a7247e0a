/*
 * Formats durations and wall times as text and parses duration strings. FormatDuration fills a
 * fixed buffer from right to left with FmtFrac and FmtInt. The time formatters break a wall time
 * into local fields with localtime_r (Local) and write the UTC offset as a sign and four digits
 * (Offset). FormatTimeWithMonotonic also appends an "m=" reading measured from kProcessStart.
 * ParseDuration reads an optional sign, then number-and-unit pairs, adding them up as unsigned
 * nanoseconds capped at 2^63.
 */
#include "base/gotime.h"

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <utility>

#include "absl/status/status.h"

namespace base {
namespace {

// Initialised when this file's statics are, so "m=" counts from about process start; an earlier
// steady time prints with a minus sign.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

// Writes, right to left into buf[0..w), the fraction of v / 10^prec without
// trailing zeros (no point when it is zero); returns v / 10^prec and moves w.
uint64_t FmtFrac(char* buf, int& w, uint64_t v, int prec) {
  // Printing starts at the first nonzero digit from the right, which drops trailing zeros: v=1500,
  // prec=3 writes ".5" and returns 1.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void FmtInt(char* buf, int& w, uint64_t v) {
  // Zero needs its own digit, as the loop below would write nothing.
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  for (; v > 0; v /= 10) buf[--w] = static_cast<char>('0' + v % 10);
}

struct LocalParts {
  struct tm tm;
  long gmtoff;
};

LocalParts Local(SystemTime t) {
  time_t secs = static_cast<time_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  LocalParts p{};
  // Uses the process time zone; the offset is taken from the tm_gmtoff field.
  localtime_r(&secs, &p.tm);
  p.gmtoff = p.tm.tm_gmtoff;
  return p;
}

std::string Offset(long gmtoff) {
  char sign = gmtoff < 0 ? '-' : '+';
  long a = gmtoff < 0 ? -gmtoff : gmtoff;
  char buf[32];
  // An offset of 19800 seconds gives "+0530"; hours are kept to two digits.
  std::snprintf(buf, sizeof buf, "%c%02ld%02ld", sign, (a / 3600) % 100, (a / 60) % 60);
  return buf;
}

int64_t SubSecondNanos(SystemTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // % keeps the sign of a time before the epoch, so -1ns becomes 999999999.
  int64_t r = ns % 1000000000;
  return r < 0 ? r + 1000000000 : r;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic keeps INT64_MIN from overflowing.
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  char buf[40];
  int w = sizeof buf;
  // Under a second, one unit with a fraction: 1500000ns takes prec 6 and prints "1.5ms".
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec = 0;
    buf[--w] = 's';
    if (u < 1000ULL) {
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FmtFrac(buf, w, u, prec);
    FmtInt(buf, w, u);
  } else {
    // From one second up: seconds with up to nine fraction digits, then minutes and hours; 3723.5s
    // prints "1h2m3.5s", and 3600s prints "1h0m0s", since a zero below a larger unit is kept.
    buf[--w] = 's';
    u = FmtFrac(buf, w, u, 9);
    FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string FormatTimeWithMonotonic(SystemTime wall, std::chrono::steady_clock::time_point mono) {
  LocalParts p = Local(wall);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.tm.tm_year + 1900,
                p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  std::string out = buf;
  char frac[16];
  int w = sizeof frac;
  // Fraction digits with trailing zeros dropped, and nothing at all on a whole second.
  FmtFrac(frac, w, static_cast<uint64_t>(SubSecondNanos(wall)), 9);
  out.append(frac + w, sizeof frac - w);
  out += ' ';
  out += Offset(p.gmtoff);
  out += ' ';
  // tm_zone may be null, and then "UTC" is written.
  out += p.tm.tm_zone ? p.tm.tm_zone : "UTC";
  auto m = std::chrono::duration_cast<std::chrono::nanoseconds>(mono - kProcessStart).count();
  char sign = m < 0 ? '-' : '+';
  uint64_t am = m < 0 ? static_cast<uint64_t>(-m) : static_cast<uint64_t>(m);
  std::snprintf(buf, sizeof buf, " m=%c%llu.%09llu", sign,
                static_cast<unsigned long long>(am / 1000000000ULL),
                static_cast<unsigned long long>(am % 1000000000ULL));
  out += buf;
  return out;
}

std::string FormatISO8601Millis(SystemTime t) {
  LocalParts p = Local(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", p.tm.tm_year + 1900,
                p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec,
                static_cast<int>(SubSecondNanos(t) / 1000000));
  return std::string(buf) + Offset(p.gmtoff);
}

double EpochSeconds(SystemTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Seconds and fraction are converted apart, so the fraction keeps its precision in the double.
  int64_t sec = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  return static_cast<double>(sec) + static_cast<double>(frac) / 1e9;
}

absl::StatusOr<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string orig(s);
  auto invalid = [&](std::string_view why) {
    return absl::InvalidArgumentError("time: " + std::string(why) + " \"" + orig + "\"");
  };
  // 2^63 is one past INT64_MAX, reachable only by a negative result, which then becomes INT64_MIN.
  constexpr uint64_t kMax = uint64_t{1} << 63;
  // A unit must match one of these names exactly, case included.
  static const std::pair<std::string_view, uint64_t> kUnits[] = {
      {"ns", 1},        {"us", 1000},         {"\u00b5s", 1000},      {"\u03bcs", 1000},
      {"ms", 1000000},  {"s", 1000000000},    {"m", 60000000000ull}, {"h", 3600000000000ull}};
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a bare "0", signed or not, needs no unit; "5" fails with a missing unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid("invalid duration");
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || digit(s[0]))) return invalid("invalid duration");
    // The whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && digit(s[i]); i++) {
      // Checked before multiplying so v*10 cannot wrap; the check after catches the added digit.
      if (v > (kMax - 1) / 10) return invalid("invalid duration");
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return invalid("invalid duration");
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction: digits past what fits are read and ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && digit(s[i]); i++) {
        // After an overflow the rest of the fraction is read and ignored, so the input is still
        // accepted.
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    // "1." and ".5" pass; a lone "." has digits on neither side and is rejected.
    if (!pre && !post) return invalid("invalid duration");
    // The unit.
    for (i = 0; i < s.size() && !(s[i] == '.' || digit(s[i])); i++) {
    }
    // The unit runs up to the next digit or point: "1h30m" reads "h", then "30m".
    if (i == 0) return invalid("missing unit in duration");
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    for (const auto& [name, ns] : kUnits) {
      if (name == u) unit = ns;
    }
    // No unit in the table is 0, so 0 marks a name not found.
    if (unit == 0) return invalid("unknown unit \"" + std::string(u) + "\" in duration");
    if (v > kMax / unit) return invalid("invalid duration");
    v *= unit;
    if (f > 0) {
      // The fraction is scaled in double and truncated: ".5h" gives f=5, scale=10, so
      // 5*(3600e9/10) = 1.8e12ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid("invalid duration");
    }
    d += v;
    if (d > kMax) return invalid("invalid duration");
  }
  if (neg) return std::chrono::nanoseconds(d == kMax ? INT64_MIN : -static_cast<int64_t>(d));
  // A positive total must fit in int64_t, at most 2^63-1.
  if (d > kMax - 1) return invalid("invalid duration");
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

}  // namespace base
