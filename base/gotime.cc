#include "base/gotime.h"

#include <time.h>

#include <cstdint>
#include <cstdio>

namespace base {
namespace {

const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

// Writes, right to left into buf[0..w), the fraction of v / 10^prec without
// trailing zeros (no point when it is zero); returns v / 10^prec and moves w.
uint64_t FmtFrac(char* buf, int& w, uint64_t v, int prec) {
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
  localtime_r(&secs, &p.tm);
  p.gmtoff = p.tm.tm_gmtoff;
  return p;
}

std::string Offset(long gmtoff) {
  char sign = gmtoff < 0 ? '-' : '+';
  long a = gmtoff < 0 ? -gmtoff : gmtoff;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%02ld%02ld", sign, (a / 3600) % 100, (a / 60) % 60);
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
  char buf[40];
  int w = sizeof buf;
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
  FmtFrac(frac, w, static_cast<uint64_t>(SubSecondNanos(wall)), 9);
  out.append(frac + w, sizeof frac - w);
  out += ' ';
  out += Offset(p.gmtoff);
  out += ' ';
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
  int64_t sec = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  return static_cast<double>(sec) + static_cast<double>(frac) / 1e9;
}

}  // namespace base
