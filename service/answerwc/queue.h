// The scan shared by the two Redis-fed mail workers: take each queued entry
// with GETDEL, handle it, and write it back under its key when it must be
// tried again.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "base/context.h"
#include "base/error_queue.h"
#include "base/redis.h"

namespace answerwc {

// What becomes of an entry after it was handled.
enum class Disposition {
  kDone,  // delivered, parked, skipped or dropped after a report
  kKeep,  // written back under its key (no expiry) for the next scan
};

// The line "<message>: <error text>" on standard output, then the error itself
// on the queue. Nothing for an absent error; gives up when `ctx` is done.
void reportError(const base::Context& ctx, base::ErrorQueue& errChan, const absl::Status& err,
                 std::string_view message);

// True when a failure lies outside the entry (database, cache or service down,
// cancelled, timed out), so the entry is kept; false for not-found, no-rows and
// bad data, which no retry mends.
bool IsOutage(const absl::Status& st);

struct ScanMessages {
  std::string pattern;  // "answer:*"
  // KEYS failed. With `keysLineOnly` only the message is printed (no error text).
  std::string keysFailed;
  bool keysLineOnly = false;
  std::string getDelFailed;
};

using EntryHandler =
    std::function<Disposition(const base::Context& ctx, const std::string& key, const std::string& value)>;

// One scan: KEYS, then GETDEL and `handle` per key in the order Redis listed
// them. A fault escaping `handle` prints "recovering from panic or error setting
// redis value <fault>" and stores the value back, like kKeep.
void ScanQueue(const base::Context& ctx, base::Redis& redis, base::ErrorQueue& errChan,
               const ScanMessages& msgs, const EntryHandler& handle);

}  // namespace answerwc
