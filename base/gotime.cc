#include "base/gotime.h"

#include <time.h>

#include <cstdint>
#include <cstdio>

namespace base {
namespace {

const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

// Writes the fraction of v / 10^prec (without trailing zeros, no point when zero)
// in front of `out`; returns v / 10^prec.
uint64_t PrependFrac(std::string& out, uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + frac);
  return v;
}

void PrependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

struct LocalParts {
  struct tm tm;
  long gmtoff;
};

LocalParts Local(SystemTime t) {
  time_t secs = static_cast<time_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  LocalParts p{};
  localtime_r(&secs, &p.tm);
  p.gmtoff = p.tm.tm_gmtoff;
  return p;
}

std::string Offset(long gmtoff) {
  char sign = gmtoff < 0 ? '-' : '+';
  long a = gmtoff < 0 ? -gmtoff : gmtoff;
  char buf[24];
  std::snprintf(buf, sizeof buf, "%c%02ld%02ld", sign, a / 3600, (a / 60) % 60);
  return buf;
}

int64_t SubSecondNanos(SystemTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t r = ns % 1000000000;
  return r < 0 ? r + 1000000000 : r;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    int prec = 0;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      out = "ns";
      prec = 0;
    } else if (u < 1000000ULL) {
      out = "\u00b5s";
      prec = 3;
    } else {
      out = "ms";
      prec = 6;
    }
    u = PrependFrac(out, u, prec);
    PrependInt(out, u);
  } else {
    out = "s";
    u = PrependFrac(out, u, 9);
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        PrependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

std::string FormatTimeWithMonotonic(SystemTime wall, std::chrono::steady_clock::time_point mono) {
  LocalParts p = Local(wall);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.tm.tm_year + 1900,
                p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  std::string out = buf;
  std::string frac;
  PrependFrac(frac, static_cast<uint64_t>(SubSecondNanos(wall)), 9);
  out += frac;
  out += " " + Offset(p.gmtoff) + " " + (p.tm.tm_zone ? p.tm.tm_zone : "UTC");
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
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace base
