#include "base/errors.h"

#include <algorithm>
#include <string>

#include "absl/strings/numbers.h"
#include "base/status_tag.h"

namespace base {

namespace {

constexpr char kKindPayload[] = "zarvo/error-kind";
constexpr char kRetryAfterPayload[] = "zarvo/retry-after-ms";

constexpr ErrorKind kAllKinds[] = {ErrorKind::kUnavailable, ErrorKind::kTimeout,  ErrorKind::kServerError,
                                   ErrorKind::kRateLimited, ErrorKind::kStopped,  ErrorKind::kOutcomeUnknown,
                                   ErrorKind::kBadData,     ErrorKind::kRefused,  ErrorKind::kNotFound};

}  // namespace

std::string_view KindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kUnavailable: return "unavailable";
    case ErrorKind::kTimeout: return "timeout";
    case ErrorKind::kServerError: return "server_error";
    case ErrorKind::kRateLimited: return "rate_limited";
    case ErrorKind::kStopped: return "stopped";
    case ErrorKind::kOutcomeUnknown: return "outcome_unknown";
    case ErrorKind::kBadData: return "bad_data";
    case ErrorKind::kRefused: return "refused";
    case ErrorKind::kNotFound: return "not_found";
  }
  return "unknown";
}

absl::Status WithKind(absl::Status st, ErrorKind kind) {
  if (st.ok()) return st;
  return Tagged(std::move(st), kKindPayload, KindName(kind));
}

std::optional<ErrorKind> KindOf(const absl::Status& st) {
  auto p = st.GetPayload(kKindPayload);
  if (!p.has_value()) return std::nullopt;
  const std::string name(*p);
  for (ErrorKind k : kAllKinds) {
    if (KindName(k) == name) return k;
  }
  return std::nullopt;
}

absl::Status WithRetryAfter(absl::Status st, std::chrono::milliseconds wait) {
  if (st.ok()) return st;
  return Tagged(std::move(st), kRetryAfterPayload, std::to_string(std::max<int64_t>(0, wait.count())));
}

std::optional<std::chrono::milliseconds> RetryAfterOf(const absl::Status& st) {
  auto p = st.GetPayload(kRetryAfterPayload);
  if (!p.has_value()) return std::nullopt;
  int64_t ms = 0;
  if (!absl::SimpleAtoi(std::string(*p), &ms) || ms < 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

Verdict Classify(const absl::Status& st) {
  if (st.ok()) return Verdict::kNoRetry;
  if (auto kind = KindOf(st)) {
    switch (*kind) {
      case ErrorKind::kUnavailable:
      case ErrorKind::kTimeout:
      case ErrorKind::kServerError:
      case ErrorKind::kRateLimited:
      case ErrorKind::kStopped:
      case ErrorKind::kOutcomeUnknown:
      case ErrorKind::kRefused:
        return Verdict::kRetryLater;
      case ErrorKind::kBadData:
      case ErrorKind::kNotFound:
        return Verdict::kNoRetry;
    }
  }
  switch (st.code()) {
    case absl::StatusCode::kCancelled:
    case absl::StatusCode::kDeadlineExceeded:
    case absl::StatusCode::kUnavailable:
    case absl::StatusCode::kResourceExhausted:
    case absl::StatusCode::kAborted:
    case absl::StatusCode::kUnknown:
    case absl::StatusCode::kInternal:
      return Verdict::kRetryLater;
    default:
      return Verdict::kNoRetry;
  }
}

}  // namespace base
