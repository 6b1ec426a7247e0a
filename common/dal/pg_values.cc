/*
 * Converts between C++ values and PostgreSQL's text format. Arg turns a value into a text
 * parameter, with nullopt standing for NULL. ScanValue parses the text the server sends for a
 * column back into a value; the NULL flag is checked before the text is read. ParseUUID and
 * UUID::String do the UUID conversion for both directions. Result::Scan calls one ScanValue per
 * destination, chosen by the destination's type.
 */
#include "common/dal/pg_values.h"

#include <cctype>
#include <charconv>
#include <limits>
#include <system_error>

#include "fmt/format.h"

namespace dal {

// Writes each byte as two lower-case hex digits, high nibble first, so 0xAB becomes "ab". A dash
// goes before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 layout of 36 characters.
std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[b[i] >> 4];
    s += kHex[b[i] & 15];
  }
  return s;
}

absl::StatusOr<UUID> ParseUUID(std::string_view in) {
  std::string_view s = in;
  auto bad = [&] { return absl::InvalidArgumentError(fmt::format("invalid UUID \"{}\"", in)); };
  // The braced form is 38 characters long; only its inner 36 go through the dashed check below.
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  std::string hex;
  if (s.size() == 36) {
    for (size_t i = 0; i < 36; ++i) {
      // A dash must stand at positions 8, 13, 18 and 23 and at no other position. Every other
      // character is kept and checked as a hex digit below.
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (s[i] == '-')) return bad();
      if (!dash) hex += s[i];
    }
  } else if (s.size() == 32) {
    hex = std::string(s);
  } else {
    return bad();
  }
  UUID u;
  for (size_t i = 0; i < 16; ++i) {
    int v = 0;
    // Builds each byte from two digits, high digit first: "3f" gives 3*16+15 = 63. Any character
    // outside 0-9, a-f and A-F fails the whole parse.
    for (char c : {hex[2 * i], hex[2 * i + 1]}) {
      int d = std::isdigit(static_cast<unsigned char>(c))                     ? c - '0'
              : (c >= 'a' && c <= 'f')                                         ? c - 'a' + 10
              : (c >= 'A' && c <= 'F')                                         ? c - 'A' + 10
                                                                               : -1;
      if (d < 0) return bad();
      v = v * 16 + d;
    }
    u.b[i] = static_cast<uint8_t>(v);
  }
  return u;
}

Param Arg(std::nullopt_t) { return std::nullopt; }
Param Arg(const std::string& v) { return v; }
Param Arg(std::string_view v) { return std::string(v); }
Param Arg(const char* v) { return std::string(v); }
Param Arg(int64_t v) { return std::to_string(v); }
Param Arg(int32_t v) { return std::to_string(v); }
Param Arg(int16_t v) { return std::to_string(v); }
Param Arg(uint64_t v) { return std::to_string(v); }
Param Arg(bool v) { return v ? "true" : "false"; }
// Always sent at UTC with nine fraction digits and a "+00" offset, so the server gets the full
// nanosecond value whatever the offset of the Time.
Param Arg(const model::Time& v) {
  model::Time::Civil c = v.UTC().Local();
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:09d}+00", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, c.nanosecond);
}
Param Arg(const UUID& v) { return v.String(); }
// An empty vector gives "{}".
Param Arg(const std::vector<int32_t>& v) {
  std::string s = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(v[i]);
  }
  return s + "}";
}

namespace {

absl::Status NullInto(std::string_view type) {
  return absl::InvalidArgumentError(fmt::format("cannot scan NULL into {}", type));
}

// Parses into int64 and then checks the range of T. "40000" into int16 fails because it is above
// 32767. Trailing text such as "12 " fails because the parse must end at the end of the string.
template <class T>
absl::Status ScanInt(const char* v, bool null, T& out, std::string_view type) {
  if (null) return NullInto(type);
  std::string_view s(v);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || n < std::numeric_limits<T>::min() ||
      n > std::numeric_limits<T>::max()) {
    return absl::InvalidArgumentError(fmt::format("cannot scan \"{}\" into {}", s, type));
  }
  out = static_cast<T>(n);
  return absl::OkStatus();
}

}  // namespace

absl::Status ScanValue(const char* v, bool null, std::string& out) {
  if (null) return NullInto("text");
  out = v;
  return absl::OkStatus();
}
absl::Status ScanValue(const char* v, bool null, int64_t& out) { return ScanInt(v, null, out, "int64"); }
absl::Status ScanValue(const char* v, bool null, int32_t& out) { return ScanInt(v, null, out, "int32"); }
absl::Status ScanValue(const char* v, bool null, int16_t& out) { return ScanInt(v, null, out, "int16"); }

absl::Status ScanValue(const char* v, bool null, bool& out) {
  if (null) return NullInto("bool");
  std::string_view s(v);
  // Accepts the server's "t"/"f" and the spelled-out words. Any other text, such as "1", fails.
  if (s == "t" || s == "true") {
    out = true;
  } else if (s == "f" || s == "false") {
    out = false;
  } else {
    return absl::InvalidArgumentError(fmt::format("cannot scan \"{}\" into bool", s));
  }
  return absl::OkStatus();
}

// Timestamps as the server writes them with DateStyle ISO: "2026-12-15 11:50:55.123456",
// with "+03", "+03:00" or "+03:30:15" after it for timestamptz. Without an offset the
// value is UTC (connections run with TimeZone UTC).
absl::Status ScanValue(const char* v, bool null, model::Time& out) {
  if (null) return NullInto("timestamp");
  std::string s(v);
  auto bad = [&] { return absl::InvalidArgumentError(fmt::format("cannot scan \"{}\" into timestamp", s)); };
  // Requires at least "YYYY-MM-DD HH:MM:SS" with a space at index 10. The space is replaced by 'T'
  // so that ParseRFC3339 takes the text.
  if (s.size() < 19 || s[10] != ' ') return bad();
  s[10] = 'T';
  size_t pos = 19;
  // Skips any fraction digits. Whatever follows them is taken as the zone offset.
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
  }
  std::string zone = s.substr(pos);
  std::string text = s.substr(0, pos);
  if (zone.empty()) {
    text += "Z";
  } else {
    if (zone[0] != '+' && zone[0] != '-') return bad();
    // A bare hour offset such as "+03" is widened to "+03:00". A six-character offset passes
    // unchanged.
    if (zone.size() == 3) {
      text += zone + ":00";
    } else if (zone.size() == 6) {
      text += zone;
    } else if (zone.size() == 9) {  // seconds in the offset: keep the instant, drop the seconds from the offset
      auto t = model::ParseRFC3339(text + zone.substr(0, 6));
      if (!t.ok()) return bad();
      // For "+03:30:15", the time is parsed with "+03:30" and secs is 15. A further +15 s offset
      // means the instant is 15 s earlier, so Unix() - 15 is used, and the offset becomes +03:30
      // plus 15 s.
      int secs = (zone[7] - '0') * 10 + (zone[8] - '0');
      int sign = zone[0] == '-' ? -1 : 1;
      out = model::Time::FromUnix(t->Unix() - sign * secs, t->Nanosecond(), t->Offset() + sign * secs);
      return absl::OkStatus();
    } else {
      return bad();
    }
  }
  auto t = model::ParseRFC3339(text);
  if (!t.ok()) return bad();
  out = *t;
  return absl::OkStatus();
}

absl::Status ScanValue(const char* v, bool null, UUID& out) {
  if (null) return NullInto("uuid");
  auto u = ParseUUID(v);
  if (!u.ok()) return u.status();
  out = *u;
  return absl::OkStatus();
}

absl::Status ScanValue(const char* v, bool null, std::vector<int32_t>& out) {
  // Cleared first, so a NULL array reads as an empty list and a failed parse also leaves the list
  // empty.
  out.clear();
  if (null) return absl::OkStatus();
  std::string_view s(v);
  auto bad = [&] { return absl::InvalidArgumentError(fmt::format("cannot scan \"{}\" into int4[]", s)); };
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return bad();
  // Only flat, unquoted elements are read. For "{}" the body is empty and the result is an empty
  // list.
  std::string_view body = s.substr(1, s.size() - 2);
  std::vector<int32_t> vals;
  while (!body.empty()) {
    size_t comma = body.find(',');
    std::string_view item = body.substr(0, comma);
    if (item == "NULL") return NullInto("int4 array element");
    int32_t n = 0;
    auto [p, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
    if (ec != std::errc() || p != item.data() + item.size()) return bad();
    vals.push_back(n);
    if (comma == std::string_view::npos) break;
    body.remove_prefix(comma + 1);
    // A trailing comma, as in "{1,}", fails here. "{1,,2}" fails earlier, because the empty item
    // does not parse.
    if (body.empty()) return bad();
  }
  out = std::move(vals);
  return absl::OkStatus();
}

}  // namespace dal
