// Small text helpers on std::string_view (Debian's Abseil has its own string_view type).
#pragma once

#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace base {

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

inline std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}
inline std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}
inline std::string_view Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

// The error's text (the message without the code).
inline std::string ErrText(const absl::Status& s) { return std::string(s.message()); }

}  // namespace base
