// Kinds of error carried on an absl::Status as a payload, so that callers can
// tell a failure apart without reading its text.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/strings/cord.h"

namespace base {

// `st` marked as of `kind` under the payload `key` (a module's own name).
inline absl::Status Tagged(absl::Status st, const char* key, std::string_view kind) {
  st.SetPayload(key, absl::Cord(std::string(kind)));
  return st;
}

inline bool HasTag(const absl::Status& st, const char* key, std::string_view kind) {
  auto p = st.GetPayload(key);
  return p.has_value() && std::string(*p) == kind;
}

}  // namespace base
