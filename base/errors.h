// The one rule for what a failure means to the work that met it.
//
// Each client tags its own failures with an ErrorKind where it knows why the
// call failed (a peer that did not answer, a reply that refused the request,
// data that cannot be read). Workers never look at codes or texts: they ask
// Classify whether the work is kept for a later try or reported and dropped.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"

namespace base {

enum class ErrorKind {
  // Try again later: nothing is wrong with the work itself.
  kUnavailable,  // no connection, the peer went away or did not answer
  kTimeout,      // a time limit passed before the peer answered
  kServerError,  // the peer failed on its side (HTTP 5xx, a database or Redis error reply)
  kRateLimited,  // the peer asked us to slow down (HTTP 429)
  kStopped,      // the service is stopping or the client was closed
  kOutcomeUnknown,  // the request may have taken effect, but its reply was lost (a COMMIT
                    // without an answer; an HTTP request sent whole whose reply timed out
                    // or broke off, or a 500, 502, 504): a retry is safe only where the
                    // work notices that it was applied already
  kRefused,  // the peer refused the request without faulting its content (a wrong or
             // rotated key, a moved URL, a redirect: HTTP 401, 403, 404, 3xx, ...):
             // our settings or the peer are wrong, not the work, which is kept
  kRejectedAll,  // the peer called the request malformed (as for kBadData), but it calls
                 // (nearly) every request so: the peer or our request format is wrong,
                 // not the work, which is kept
  kLockTimeout,  // a row or lock the work needs is held by another transaction longer than
                 // the database's lock wait allows: that work waits, the rest goes on
  // No retry mends it.
  kBadData,   // the work's data cannot be read, decoded or stored, or the peer said the
              // request itself is malformed (HTTP 400, 413, 422)
  kNotFound,  // what the work names does not exist
};

std::string_view KindName(ErrorKind kind);

// `st` marked as of `kind`; an OK status stays OK. A reason `st` carries stays.
absl::Status WithKind(absl::Status st, ErrorKind kind);
// `st` marked as of `kind` and as the failure named `reason`: a sentinel error
// of a module ("dal.no-rows"), recognised by HasReason and never by its text.
absl::Status WithKind(absl::Status st, ErrorKind kind, std::string_view reason);
// The kind a client tagged on `st`, if any.
std::optional<ErrorKind> KindOf(const absl::Status& st);
// True when `st` was marked as the failure named `reason`.
bool HasReason(const absl::Status& st, std::string_view reason);

// `st` with `text` added in front of its message ("<text>: <message>"),
// keeping its code, its kind and everything else it carries. An OK status
// stays OK.
absl::Status Annotate(const absl::Status& st, std::string_view text);

enum class Verdict {
  kRetryLater,  // keep the work; a later try may get through
  kNoRetry,     // report it; trying again gives the same failure
};

// What `st` means to the work that met it. An untagged status is judged by its
// code: cancelled, deadline exceeded, unavailable, resource exhausted, aborted,
// unknown and internal are "try again later", the rest "no retry". OK is kNoRetry
// (there is nothing to retry).
Verdict Classify(const absl::Status& st);

inline bool RetryLater(const absl::Status& st) { return Classify(st) == Verdict::kRetryLater; }

// `st` carrying how long the peer asked to be left alone before the next try
// (an HTTP "Retry-After"); an OK status stays OK. Whether and how long to wait
// is the caller's policy.
absl::Status WithRetryAfter(absl::Status st, std::chrono::milliseconds wait);
// The wait carried on `st`, if any.
std::optional<std::chrono::milliseconds> RetryAfterOf(const absl::Status& st);

// The record a failure is to be logged under. A client that knows which of its
// steps failed returns the failure with its record instead of logging it; the
// caller's report writes the record (frame::Reporter), at error level.
struct FailureRecord {
  std::string message;
  bool withError = true;  // the failure's text in the field "error"
  std::vector<std::pair<std::string, std::string>> fields;  // further text fields, in order
};
// `st` carrying `record`; an OK status stays OK.
absl::Status WithRecord(absl::Status st, const FailureRecord& record);
// The record carried on `st`, if any.
std::optional<FailureRecord> RecordOf(const absl::Status& st);

}  // namespace base
