/*
 * Tags absl::Status values with string payloads (a kind name, a reason, a retry wait in
 * milliseconds and a JSON failure record) and reads them back, and Classify turns a status into a
 * retry verdict. Every setter goes through WithPayload, so an OK status comes back as it was, with
 * nothing attached. A kind is stored as its KindName text, and KindOf maps that text back by
 * scanning kAllKinds. Annotate builds a new status but copies every payload, so prefixing a
 * message keeps all the tags.
 */
#include "base/errors.h"

#include <algorithm>
#include <string>

#include "absl/strings/cord.h"
#include "absl/strings/numbers.h"
#include "nlohmann/json.hpp"

namespace base {

namespace {

constexpr char kKindPayload[] = "zarvo/error-kind";
constexpr char kReasonPayload[] = "zarvo/error-reason";
constexpr char kRetryAfterPayload[] = "zarvo/retry-after-ms";
constexpr char kRecordPayload[] = "zarvo/error-record";

// An OK status is returned unchanged: only a failing status receives the payload.
absl::Status WithPayload(absl::Status st, const char* key, std::string_view value) {
  if (!st.ok()) st.SetPayload(key, absl::Cord(std::string(value)));
  return st;
}

// The list KindOf scans to turn a stored name back into a kind; a kind KindName names but this
// list lacks would read back as nullopt.
constexpr ErrorKind kAllKinds[] = {ErrorKind::kUnavailable, ErrorKind::kTimeout,  ErrorKind::kServerError,
                                   ErrorKind::kRateLimited, ErrorKind::kStopped,  ErrorKind::kOutcomeUnknown,
                                   ErrorKind::kBadData,     ErrorKind::kRefused,  ErrorKind::kNotFound,
                                   ErrorKind::kRejectedAll, ErrorKind::kLockTimeout};

}  // namespace

// KindOf matches payload text against these names, so each must stay distinct.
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
    case ErrorKind::kRejectedAll: return "rejected_all";
    case ErrorKind::kNotFound: return "not_found";
    case ErrorKind::kLockTimeout: return "lock_timeout";
  }
  // Reached only for a value outside the enumerators, such as a cast integer.
  return "unknown";
}

absl::Status WithKind(absl::Status st, ErrorKind kind) {
  return WithPayload(std::move(st), kKindPayload, KindName(kind));
}

// The kind is set before the reason; on an OK status both steps leave it OK.
absl::Status WithKind(absl::Status st, ErrorKind kind, std::string_view reason) {
  return WithPayload(WithKind(std::move(st), kind), kReasonPayload, reason);
}

bool HasReason(const absl::Status& st, std::string_view reason) {
  auto p = st.GetPayload(kReasonPayload);
  // The whole payload text must match; a status with no reason never matches, even when `reason`
  // is empty.
  return p.has_value() && std::string(*p) == reason;
}

absl::Status Annotate(const absl::Status& st, std::string_view text) {
  if (st.ok()) return st;
  // The code is kept and the message prefixed: "read config" on "no such file" gives "read config:
  // no such file".
  absl::Status out(st.code(), std::string(text) + ": " + std::string(st.message()));
  // Copying every payload keeps the kind, reason, retry wait and record on the new status.
  st.ForEachPayload([&out](absl::string_view key, const absl::Cord& value) { out.SetPayload(key, value); });
  return out;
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
  // A negative wait is stored as 0, so -5ms is written as "0".
  return WithPayload(std::move(st), kRetryAfterPayload, std::to_string(std::max<int64_t>(0, wait.count())));
}

std::optional<std::chrono::milliseconds> RetryAfterOf(const absl::Status& st) {
  auto p = st.GetPayload(kRetryAfterPayload);
  if (!p.has_value()) return std::nullopt;
  int64_t ms = 0;
  // Text that does not parse, or is negative, reads as no wait rather than as an error.
  if (!absl::SimpleAtoi(std::string(*p), &ms) || ms < 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

absl::Status WithRecord(absl::Status st, const FailureRecord& record) {
  // Fields go out as two-element arrays, which keeps their order and any repeated keys.
  nlohmann::json fields = nlohmann::json::array();
  for (const auto& [key, value] : record.fields) fields.push_back({key, value});
  const nlohmann::json doc = {{"message", record.message}, {"error", record.withError}, {"fields", fields}};
  // The replace handler writes invalid UTF-8 as replacement characters instead of throwing.
  return WithPayload(std::move(st), kRecordPayload,
                     doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<FailureRecord> RecordOf(const absl::Status& st) {
  auto p = st.GetPayload(kRecordPayload);
  if (!p.has_value()) return std::nullopt;
  // Parsing without exceptions: malformed text yields a value that is not an object, so the record
  // reads as absent.
  const nlohmann::json doc = nlohmann::json::parse(std::string(*p), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  FailureRecord r;
  r.message = doc.value("message", std::string());
  // A missing "error" defaults to true, as in FailureRecord.
  r.withError = doc.value("error", true);
  if (auto f = doc.find("fields"); f != doc.end() && f->is_array()) {
    for (const auto& kv : *f) {
      // Entries that are not string pairs are skipped without failing the record.
      if (kv.is_array() && kv.size() == 2 && kv[0].is_string() && kv[1].is_string()) {
        r.fields.emplace_back(kv[0].get<std::string>(), kv[1].get<std::string>());
      }
    }
  }
  return r;
}

Verdict Classify(const absl::Status& st) {
  if (st.ok()) return Verdict::kNoRetry;
  // A kind tag decides before the code: a kUnavailable code tagged kNotFound gives kNoRetry.
  if (auto kind = KindOf(st)) {
    switch (*kind) {
      case ErrorKind::kUnavailable:
      case ErrorKind::kTimeout:
      case ErrorKind::kServerError:
      case ErrorKind::kRateLimited:
      case ErrorKind::kStopped:
      case ErrorKind::kOutcomeUnknown:
      case ErrorKind::kRefused:
      case ErrorKind::kRejectedAll:
      case ErrorKind::kLockTimeout:
        return Verdict::kRetryLater;
      case ErrorKind::kBadData:
      case ErrorKind::kNotFound:
        return Verdict::kNoRetry;
    }
  }
  // Reached for an untagged status or one whose kind name KindOf does not know.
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
