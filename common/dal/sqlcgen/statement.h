// A fixed statement: its name, its kind and its text.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace sqlcgen {

enum class Kind { kOne, kMany, kExec };

struct Statement {
  std::string_view name;
  Kind kind;
  std::string_view text;  // begins with its "-- name: X :kind" line
};

// A statement text put together from fixed parts when the program is
// compiled, so that a part several statements share is written once.
template <size_t N>
struct Text {
  char chars[N] = {};
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

template <size_t... N>
consteval Text<(N + ...) - sizeof...(N) + 1> Join(const char (&... parts)[N]) {
  Text<(N + ...) - sizeof...(N) + 1> out;
  size_t at = 0;
  ((std::copy_n(parts, N - 1, out.chars + at), at += N - 1), ...);
  return out;
}

}  // namespace sqlcgen
