// The PostgreSQL layer's errors: the sentinels the stores share and the
// predicates that recognise a failure's cause.
#pragma once

#include "absl/status/status.h"

namespace dal {

// The shared "not found" error of the stores; test with IsNotFound.
absl::Status ErrNotFound();
bool IsNotFound(const absl::Status& st);
// The driver's no-rows condition of a "one" statement; test with IsNoRows.
absl::Status ErrNoRows();
bool IsNoRows(const absl::Status& st);
// Every statement on a closed pool fails with this; test with IsPoolClosed.
absl::Status ErrPoolClosed();
bool IsPoolClosed(const absl::Status& st);
// Other failures carry the kind of base/errors.h: no connection or the server
// going away is kUnavailable, data the server refuses (SQLSTATE classes 22 and
// 23) kBadData, any other error the server reports kServerError. A time limit
// of the pool's own that passes (the default statement bound, the connect
// time-out, the wait for a free connection) is kTimeout with code
// DeadlineExceeded; a caller's own context ending gives that context's error.
//
// A COMMIT whose reply never came (the connection ended, or no answer within
// its bound) may have been carried out by the server: WithTx gives an error of
// kind kOutcomeUnknown then, never one that says the transaction was rolled
// back; test with IsCommitOutcomeUnknown.
bool IsCommitOutcomeUnknown(const absl::Status& st);
// The server refused a row because its key exists already (SQLSTATE 23505).
bool IsUniqueViolation(const absl::Status& st);
// A statement waited for a lock longer than the pool's lock wait
// (PoolOptions::lock_timeout; SQLSTATE 55P03): of kind kLockTimeout.
bool IsLockTimeout(const absl::Status& st);

}  // namespace dal
