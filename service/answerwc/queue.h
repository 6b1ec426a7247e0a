// The scan shared by the two Redis-fed mail workers: walk the queued keys with
// SCAN, take each page's entries with pipelined GETDELs (claim.h), handle a
// bounded number of them side by side (lanes.h), and write an entry back under
// its key when it must be tried again. The workers plug in only their handling.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "base/context.h"
#include "base/redis.h"
#include "service/frame/reporter.h"

namespace answerwc {

// Entries handled side by side when the setting does not say otherwise.
inline constexpr int kDefaultInFlight = 16;
// Keys SCAN looks at per call.
inline constexpr int64_t kScanCount = 1000;
// How long the entries in hand may go on after the service was told to stop
// (inside its 10 s shutdown budget).
inline constexpr std::chrono::seconds kStopGrace{5};

// What becomes of an entry after it was handled.
enum class Disposition {
  kDone,  // delivered, parked, skipped or dropped after a report
  kKeep,  // written back under its key (no expiry) for the next scan
};

// The bound of a write-back and of deleting a key that holds no entry: short,
// and apart from the scan's context, so both work while the service stops too.
inline constexpr std::chrono::seconds kWriteBackTimeout{5};

// Writes an entry back under `key` (no expiry), under kWriteBackTimeout.
absl::Status WriteBack(base::Redis& redis, const std::string& key, const std::string& value);

// An entry taken from the queue: its key and the value that was under it.
struct Entry {
  std::string key;
  std::string value;
};

struct ScanMessages {
  std::string pattern;  // "answer:*"
  // SCAN failed. With `keysLineOnly` only the message is printed (no error text).
  std::string keysFailed;
  bool keysLineOnly = false;
  std::string getDelFailed;
};

// The contexts an entry is handled under.
struct EntryContext {
  // For outside calls (database, mail API, customer service). It outlives the
  // stop of the scan by kStopGrace, so the entry in hand is finished rather
  // than cut.
  base::Context work;
  // The scan's own context, done at the stop: reports are handed over under it
  // so none waits for a reader that has gone.
  base::Context scan;
};

using EntryHandler =
    std::function<Disposition(const EntryContext& ctx, const std::string& key, const std::string& value)>;

// Hands an entry to `handle` and settles it afterwards: kKeep writes it back,
// a failed write reported as "Error setting redis value"; a fault escaping
// `handle` prints "recovering from panic or error setting redis value <fault>"
// and writes it back without a report; kDone leaves it taken.
void HandleEntry(const EntryContext& ctx, base::Redis& redis, frame::Reporter& reporter,
                 const EntryHandler& handle, const Entry& e);

// One scan. SCAN with MATCH `msgs.pattern` pages through the keys; each page
// is claimed with ClaimPage (pipelined GETDELs, failures reported with
// `msgs.getDelFailed`), and every entry taken is handed to `handle` on one of
// `inFlight` Lanes (one after another, in the order taken, when it is 1) and
// settled by HandleEntry. A failed SCAN is reported with `msgs.keysFailed` and
// ends the scan, as does a failed GETDEL connection.
//
// Once `ctx` is done no further entry is taken: entries taken but not started
// are written back without a report, the entries in hand are finished under
// their `work` context (cut kStopGrace after the stop), and the call returns
// when they are.
void ScanQueue(const base::Context& ctx, base::Redis& redis, frame::Reporter& reporter,
               const ScanMessages& msgs, int inFlight, const EntryHandler& handle);

}  // namespace answerwc
