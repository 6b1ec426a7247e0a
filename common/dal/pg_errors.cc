#include "common/dal/pg_errors.h"

#include <string>
#include <string_view>
#include <utility>

#include "absl/strings/cord.h"
#include "base/errors.h"
#include "base/strings.h"
#include "common/dal/pg_internal.h"
#include "fmt/format.h"

namespace dal {

namespace {

// The names of the layer's sentinel failures (base::HasReason).
constexpr char kNotFoundReason[] = "dal.not-found";
constexpr char kNoRowsReason[] = "dal.no-rows";
constexpr char kCommitUnknownReason[] = "dal.commit-unknown";
constexpr char kClosedReason[] = "dal.closed";
constexpr char kSqlStatePayload[] = "zarvo/sqlstate";

}  // namespace

// No connection, or the server went away: an outage.
absl::Status Unreachable(const std::string& text) {
  return base::WithKind(absl::UnavailableError(text), base::ErrorKind::kUnavailable);
}

std::string ConnError(PGconn* c) { return std::string(base::Trim(c ? PQerrorMessage(c) : "out of memory")); }

absl::Status ResultError(const PGresult* r) {
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (msg == nullptr) return Unreachable(std::string(base::Trim(PQresultErrorMessage(r))));
  std::string text = fmt::format("{}: {} (SQLSTATE {})", sev ? sev : "ERROR", msg, code ? code : "");
  // The server going away (shut down, restarting, connection ended by an
  // administrator, a connection failure) is an outage like no answer at all.
  std::string_view sqlstate = code ? code : "";
  if (sqlstate.starts_with("08") || sqlstate == "57P01" || sqlstate == "57P02" || sqlstate == "57P03") {
    return Unreachable(text);
  }
  // Data the statement cannot take (classes 22 and 23) is the work's fault;
  // a lock held by another transaction past the lock wait is that work's
  // alone to wait for; any other refusal (permissions, resources) the server's.
  const bool dataError = sqlstate.starts_with("22") || sqlstate.starts_with("23");
  const base::ErrorKind kind = dataError            ? base::ErrorKind::kBadData
                               : sqlstate == "55P03" ? base::ErrorKind::kLockTimeout
                                                     : base::ErrorKind::kServerError;
  absl::Status st = base::WithKind(absl::UnknownError(text), kind);
  st.SetPayload(kSqlStatePayload, absl::Cord(std::string(sqlstate)));
  return st;
}

// A time limit of the pool's own that passed.
absl::Status TimedOut(std::string text) {
  return base::WithKind(absl::DeadlineExceededError(std::move(text)), base::ErrorKind::kTimeout);
}

absl::Status CommitOutcomeUnknown(std::string text) {
  return base::WithKind(absl::UnknownError(std::move(text)), base::ErrorKind::kOutcomeUnknown, kCommitUnknownReason);
}

absl::Status ErrNotFound() {
  return base::WithKind(absl::NotFoundError("not found"), base::ErrorKind::kNotFound, kNotFoundReason);
}
bool IsNotFound(const absl::Status& st) { return base::HasReason(st, kNotFoundReason); }
absl::Status ErrNoRows() {
  return base::WithKind(absl::NotFoundError("no rows in result set"), base::ErrorKind::kNotFound, kNoRowsReason);
}
bool IsNoRows(const absl::Status& st) { return base::HasReason(st, kNoRowsReason); }
bool IsCommitOutcomeUnknown(const absl::Status& st) { return base::HasReason(st, kCommitUnknownReason); }
absl::Status ErrPoolClosed() {
  return base::WithKind(absl::FailedPreconditionError("database is closed"), base::ErrorKind::kStopped, kClosedReason);
}
bool IsPoolClosed(const absl::Status& st) { return base::HasReason(st, kClosedReason); }
bool IsUniqueViolation(const absl::Status& st) {
  auto code = st.GetPayload(kSqlStatePayload);
  return code.has_value() && std::string(*code) == "23505";
}
bool IsLockTimeout(const absl::Status& st) { return base::KindOf(st) == base::ErrorKind::kLockTimeout; }

}  // namespace dal
